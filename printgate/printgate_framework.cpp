#include "printgate/printgate_framework.h"

namespace printgate {

int32_t PrintgateLinkedFramework::ConfigSetString(const std::string&, const std::string&, const std::string&,
                                                  uint32_t) {
    return 106;
}

std::unique_ptr<PrintgateTraceWriter> PrintgateLinkedFramework::CreateTraceWriter() { return nullptr; }

}  // namespace printgate
