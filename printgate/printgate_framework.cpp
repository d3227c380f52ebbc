// The framework's configuration store and trace writer behind printgate's
// small interface.
#include "printgate/printgate_framework.h"

#include <new>

#include "platform/ipc/ipc.h"
#include "printcore/engine/service/printcore_service.h"
#include "quarn/kelcfg/kelcfg_lock.h"
#include "quarn/kelcfg/kelcfg_store.h"
#include "quarn/kelcfg/qn_config.h"
#include "quarn/trc/qn_trace.h"

namespace printgate {

namespace printgate_framework_detail {

// A CQnTrcWriter: closed by Close and by its destruction.
class QuarnTraceWriter final : public PrintgateTraceWriter {
public:
    int32_t OpenLocalDebugTraceBuffer() override { return static_cast<int32_t>(writer_.OpenLocalDebugTraceBuffer()); }
    int32_t WriteRaw(uint32_t severity, const void* data, std::size_t size, uint32_t sourceId,
                     uint32_t line) override {
        // A record holds at most 65535 bytes; a longer one is not written.
        if (size > 0xFFFF) return 0;
        return static_cast<int32_t>(writer_.WriteRaw(severity, static_cast<const char*>(data),
                                                     static_cast<std::uint32_t>(size), sourceId,
                                                     static_cast<std::uint16_t>(line)));
    }
    int32_t Write(uint32_t severity, const std::string& text, uint32_t sourceId, uint32_t line) override {
        return static_cast<int32_t>(
            writer_.Write(severity, CQnString(text.c_str()), sourceId, static_cast<std::uint16_t>(line)));
    }
    void Close() override { writer_.Close(); }

private:
    CQnTrcWriter writer_;
};

}  // namespace printgate_framework_detail

int32_t PrintgateLinkedFramework::ConfigSetString(const std::string& section, const std::string& key,
                                                  const std::string& value, uint32_t flags) {
    // ConfigFailureText tells this call's failure only.
    kelcfg::StoreChangeFailureForget();
    return static_cast<int32_t>(
        CQnConfig::SetString(CQnString(section.c_str()), CQnString(key.c_str()), CQnString(value.c_str()), flags));
}

std::unique_ptr<PrintgateTraceWriter> PrintgateLinkedFramework::CreateTraceWriter() {
    try {
        return std::make_unique<printgate_framework_detail::QuarnTraceWriter>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::string PrintgateLinkedFramework::ConfigFailureText() { return kelcfg::StoreChangeFailure(); }

std::string PrintgateLinkedFramework::InitFailureText() {
    // Why the library's start failed (the lock file that cannot be opened
    // and why, the named object it refused; each start forgets the text of
    // the one before), else a named object refused elsewhere, else the
    // configuration store's semaphore or folder, whose settings the engine
    // reads first.
    const std::string library = PrintcoreServiceInitFailureText();
    if (!library.empty()) return library;
    const std::string refused = kov::ipc::IpcRefusalLast();
    return refused.empty() ? kelcfg::StoreRefusal() : refused;
}

}  // namespace printgate
