// libFuzzer entry: XML documents from outside through the parser and the
// document model (QnXmlFuzzDocument). A saved copy that does not parse again
// is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn/fuzz/qn_xml_fuzz_body.h"

namespace {

// A folder of the process's own for the input and the saved copy, removed at exit.
struct FuzzFolder {
    std::string path;
    FuzzFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qn_xml_fuzz_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~FuzzFolder() {
        if (path.empty()) return;
        std::remove((path + "/in.xml").c_str());
        std::remove((path + "/out.xml").c_str());
        ::rmdir(path.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFolder folder;
    static CQnXmlDomParser parser;
    static const bool started = (parser.Init(), true);
    (void)started;
    if (folder.path.empty()) return 0;
    if (QnXmlFuzzDocument(parser, folder.path, data, size) == QnXmlFuzzOutcome::kSavedCopyUnreadable) std::abort();
    return 0;
}
