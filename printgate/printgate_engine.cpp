// Forwards every operation to the engine linked into printgate.
#include "printgate/printgate_engine.h"

#include "printcore/engine/service/printcore_service.h"

#include <time.h>

namespace printgate {

// Pastes name onto Printcore, so the Close entry becomes a method that returns
// PrintcoreClose(insthdl, err); a listed name without such an export does not compile.
#define PRINTGATE_ENGINE_FORWARD(ret, name, params, args) \
    ret PrintgateLinkedEngine::name params { return Printcore##name args; }
// Expands to nothing, because the bodies of the OWN entries are written by hand below; one left
// out there fails at link time.
#define PRINTGATE_ENGINE_OWN(...)
PRINTGATE_ENGINE_OPERATIONS(PRINTGATE_ENGINE_FORWARD, PRINTGATE_ENGINE_OWN)
#undef PRINTGATE_ENGINE_FORWARD
#undef PRINTGATE_ENGINE_OWN

int32_t PrintgateLinkedEngine::Init() {
    return PrintcoreServiceInit();
}
int32_t PrintgateLinkedEngine::ConfigValueCheck(const CQnString& section, const CQnString& key,
                                                const CQnString& value, CQnString& err) {
    return PrintcoreServiceConfigValueCheck(section, key, value, err);
}
uint64_t PrintgateLinkedEngine::GetNsSinceBoot() {
    timespec now{};
    // A failed clock read is reported as 0, so callers cannot tell it from a time by any other
    // sign.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    // The cast comes first so that the product is 64-bit: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace printgate
