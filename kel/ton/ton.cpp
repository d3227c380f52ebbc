// TON manager: the 19 beep patterns, played by kovhal's beeper when it is
// bound and answers its probe, otherwise by the platform beep.
#include "kel/ton/ton.h"

#include "kel/base/kel_base.h"
#include "kel/sys/sys.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/beep/beep.h"

namespace kel_ton_detail {

constexpr TonPattern kPatterns[TON_PATTERN_COUNT] = {
    {1, 1},  {1, 2},  {1, 3}, {1, 5}, {1, 10}, {1, 20}, {2, 3}, {2, 5}, {2, 8}, {2, 10},
    {2, 12}, {2, 20}, {3, 1}, {3, 2}, {3, 0},  {4, 1},  {4, 0}, {6, 1}, {6, 0},
};

constexpr int kToneHz = 2000;
constexpr int kStepMs = 50;  // one tone step, and one step of kind 1
constexpr std::uint32_t kPauseTicks = 5;

using HalBeepFn = int (*)(std::uint8_t kind, std::uint8_t count);
HalBeepFn g_halBeep = nullptr;  // the bound hardware beeper

inline void Trace5(const char* text) { TraceOut(KEL_MGR_TON, 5, __FILE__, __LINE__, "%s", text); }

KelErr PlayOnPlatform(const TonPattern& pattern) {
    switch (pattern.kind) {
        case 1:
            kov::Beep(kToneHz, kStepMs * pattern.count);
            return 0;
        case 2:
            // count steps alternating tone and pause, beginning with a tone.
            for (int step = 0; step < pattern.count; ++step) {
                if (step % 2 == 0) {
                    kov::Beep(kToneHz, kStepMs);
                } else {
                    TasTsleep(kPauseTicks);
                }
            }
            return 0;
        default:
            return TON_ERR_KIND;
    }
}

}  // namespace kel_ton_detail

KelErr TonInit() {
    using namespace kel_ton_detail;
    if (KelMgrCheck(KEL_MGR_TON) == 0) return 0;
    TraceOut(KEL_MGR_TON, 3, __FILE__, __LINE__, "\nKelInitStatus: mgr=%-8s ...", KelMgrNameGet(KEL_MGR_TON));
    g_halBeep = nullptr;
    void* hal = SysKovHalModuleGet();
    if (hal != nullptr) {
        Trace5("TonInit: KovHal found");
        HalBeepFn fn = reinterpret_cast<HalBeepFn>(SysDllSym(hal, "KovHalBeep"));
        if (fn != nullptr) {
            Trace5("TonInit: KovHalBeep found");
            if (fn(0, 0) != 0) {
                Trace5("TonInit: KovHalBeep check returned ERROR");
            } else {
                Trace5("TonInit: KovHalBeep check returned OK");
                g_halBeep = fn;
            }
        } else {
            Trace5("TonInit: KovHalBeep not found");
        }
    } else {
        Trace5("TonInit: KovHal not found");
    }
    Trace5(g_halBeep != nullptr ? "TonInit: Using KovHalBeep function"
                                : "TonInit: Using native Beep function");
    KelMgrInitSet(KEL_MGR_TON, TonInit);
    KelMgrExitSet(KEL_MGR_TON, TonExit);
    TraceOut(KEL_MGR_TON, 3, __FILE__, __LINE__, "\nKelInitStatus: mgr=%-8s err=%d",
             KelMgrNameGet(KEL_MGR_TON), 0);
    return 0;
}

KelErr TonExit() {
    if (KelMgrCheck(KEL_MGR_TON) != 0) return TON_ERR_NOT_STARTED;
    kel_ton_detail::g_halBeep = nullptr;
    KelMgrInitClear(KEL_MGR_TON);
    return 0;
}

KelErr TonBeep(int index) {
    using namespace kel_ton_detail;
    TonInit();
    if (index < 0 || index >= TON_PATTERN_COUNT) return TON_ERR_INDEX;
    const TonPattern& pattern = kPatterns[index];
    if (g_halBeep != nullptr) {
        // The hardware's result is passed on as it stands: 0, or the failure mapped into this range.
        return g_halBeep(pattern.kind, pattern.count) == 0 ? 0 : TON_ERR_HAL;
    }
    return PlayOnPlatform(pattern);
}
