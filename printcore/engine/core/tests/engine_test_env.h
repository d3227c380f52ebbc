// The environment of the engine core tests: folders, names and a
// configuration store of the test's own, a manual clock, the engine started
// on them, an instance opened and claimed the way the claim does it (the
// lifecycle exports are not part of the core), and the engine's trace
// records read back from the shared trace buffer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/ipc/ipc.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/testing/kovlineprn_testing.h"
#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_hooks.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_start.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/tests/proc_test_root.h"
#include "quarn/trc/qn_trace.h"
#include "quarn/trc/tests/trc_test_env.h"

namespace engine_test {

namespace fs = std::filesystem;
using kov::lineprn_test::ScriptedBackend;
using kov::lineprn_test::Slot;

inline const char* Text(const CQnString& s) { return s.GetText(); }

// One trace record of the engine.
struct TraceLine {
    std::uint32_t severity;
    std::uint32_t sourceId;
    std::string text;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc_test_root::Enter("eng", &tree_, &prefix_, &root_);
        tree_->MakeFolder("cfg");
        tree_->MakeFolder("korvane/commondata");
        tree_->SetFolder("KOV_DUMP_DIR", "dumps");
    }

    void TearDown() override {
        for (std::uint32_t h = 0; h < PRINTCORE_INSTANCE_COUNT; ++h) ReleaseInstance(h);
        while (PrintcoreEngineStarted()) PrintcoreExit();
        PrintcoreConfigStoreSet(nullptr);
        PrintcoreFontCoverageHookSet(nullptr);
        PrintcoreLayoutReadHookSet(nullptr);
        PrintcoreCodeInstallHookSet(nullptr);
        PrintcorePreInitCheckHookSet(nullptr);
        PrintcoreGlobalsGet().preInitFileName = "";
        PrintcoreGlobalsGet().zone.onlyAcceptWithZone = 0;
        backend_.reset();
        kov::ipc::IpcRemoveAll(prefix_);
        tree_.reset();
    }

    // In the configuration folder, where the service build takes a pre-init store.
    std::string StoreFile() const { return (root_ / "korvane" / "commondata" / "engine.ini").string(); }

    // The engine's own options, with every trace level kept by the writer.
    static constexpr const char* kTestOptions = "--trcreaderon FALSE --kel-init-nokovhal --trcwriterseverity 6";

    // Starts the engine on the test's store with these Kel options
    // ("store*options"); StartPlain gives the store's name alone.
    void Start(const std::string& options = kTestOptions) { StartWith(StoreFile() + "*" + options); }
    void StartPlain() { StartWith(StoreFile()); }
    static void StartWith(const std::string& name) {
        ASSERT_EQ(PrintcoreOptionalPreInit(CQnString(name.c_str())), 0);
        ASSERT_EQ(PrintcoreInit(), 0);
        ASSERT_TRUE(PrintcoreEngineStarted());
    }

    // Writes a value into the test's store (the engine must be started).
    static void SetString(const char* section, const char* key, const std::string& value) {
        ASSERT_EQ(CQnConfig::SetString(section, key, value.c_str()), 0);
    }
    static std::string PrinterSection(const char* device = "TEST1") {
        return std::string(PRINTCORE_SECTION_PRINTER) + device;
    }

    // What the open does to a free record.
    static void OpenInstance(std::uint32_t h, const char* device = "TEST1") {
        PrintcoreInstance& r = PrintcoreInstanceAt(h);
        PrintcoreResetInstance(r);
        r.deviceName = device;
        r.index = static_cast<std::int32_t>(h);
        r.deviceEnabled = 0;
        r.state = PRINTCORE_STATE_IDLE;
    }

    // What the claim does with its printer: the scripted back-end stands in
    // for the printer (the virtual one unless another id is given) unless
    // real is true.
    void ClaimInstance(std::uint32_t h, bool real = false, bool setup = true, int printerId = KOVLINEPRN_ID_VIRTUAL) {
        if (!real && !backend_) backend_ = std::make_unique<ScriptedBackend>(printerId);
        PrintcoreInstance& r = PrintcoreInstanceAt(h);
        r.printerHandle = KovLinePrnOpen(printerId);
        ASSERT_NE(r.printerHandle, 0);
        CQnString text;
        std::uint32_t dots = 432;
        PrintcoreGetPrinterMaxDotsPerLine(&h, dots, text);
        r.configCache.maxDotsPerLine = dots;
        for (int id = 1; id <= 8; ++id) PrintcoreReadCapCache(r, id, text);
        if (setup) {
            if (r.PrinterSetupMode() == PRINTCORE_CAP_YES) {
                PrintcoreSetPrinterConfig(&h, text);
            } else if (PrintcoreSetPrinterMode(&h, PRINTCORE_MODE_TICKET, text) == OPOS_E_ILLEGAL) {
                PrintcoreSetPrinterMode(&h, PRINTCORE_MODE_TICKET, text);
            }
        }
        PrintcoreConfigCache::Load(&h, text);
    }

    void OpenAndClaim(std::uint32_t h, bool real = false) {
        OpenInstance(h);
        ClaimInstance(h, real);
    }

    static void ReleaseInstance(std::uint32_t h) {
        PrintcoreInstance& r = PrintcoreInstanceAt(h);
        if (r.printerHandle != 0) {
            KovLinePrnClose(r.printerHandle);
            r.printerHandle = 0;
        }
    }

    // The engine's trace records (both source ids) in the order written.
    static std::vector<TraceLine> Traces() {
        std::vector<TraceLine> out;
        CQnTrcWriter* writer = PrintcoreGlobalsGet().traceWriter;
        if (writer == nullptr || writer->GetHandle()->header == nullptr) return out;
        for (const auto& r : trc_test::ScanRing(writer->GetHandle()->header)) {
            if (r.fileId == PRINTCORE_SRC_MAIN || r.fileId == PRINTCORE_SRC_PRINTER) {
                out.push_back({static_cast<std::uint32_t>(r.flags & 0xF), r.fileId, r.text});
            }
        }
        return out;
    }
    static int CountTraces(const std::string& text) {
        int n = 0;
        for (const auto& t : Traces()) n += t.text == text ? 1 : 0;
        return n;
    }
    static bool HasTraceStarting(const std::string& prefix) {
        for (const auto& t : Traces()) {
            if (t.text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    kov::ScopedManualClock clock_;
    std::optional<kov::testing::TempRoot> tree_;
    std::string prefix_;
    fs::path root_;
    std::unique_ptr<ScriptedBackend> backend_;
};

}  // namespace engine_test
