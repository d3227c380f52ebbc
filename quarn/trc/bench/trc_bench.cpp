// TrcPut of one record, and a trace writer whose buffer's writer filter drops
// the record (the cost of a trace line that is filtered out).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/trc/qn_trace.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_manager.h"

namespace {

// One trace manager and one buffer for the whole run, in folders and under a
// name prefix of this process; removed at exit.
struct TrcBenchEnv {
    kov::testing::TempRoot tree{"trcbench", kov::testing::TempRoot::Layout::RunBelow};
    std::string prefix = tree.OwnIpcPrefix();
    TrcHandle buffer;
    bool ok = false;
    TrcBenchEnv() {
        kov::ipc::IpcPrefixSet("");
        ok = KelCfgOpenFile(tree.Root().c_str(), "kelcfg") == 0 && QnTraceManagerStart() == 0 &&
             TrcCreate("Bench", 1 << 20, &buffer, 1) == 0;
    }
    ~TrcBenchEnv() {
        if (buffer.data != nullptr) TrcClose(&buffer);
        QnTraceManagerStop();
        kov::ipc::IpcRemoveAll(prefix);
    }
};

TrcBenchEnv& Env() {
    static TrcBenchEnv env;
    return env;
}

void BM_TrcPut(benchmark::State& state) {
    TrcBenchEnv& env = Env();
    if (!env.ok) {
        state.SkipWithError("trace manager did not start");
        return;
    }
    const std::string text(std::size_t(state.range(0)), 'x');
    TrcMsg m;
    m.text = text.data();
    m.length = std::uint16_t(text.size());
    m.fileId = 1;
    m.line = 2;
    for (auto _ : state) benchmark::DoNotOptimize(TrcPut(&env.buffer, &m, 0x13));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrcPut)->Arg(16)->Arg(64)->Arg(256);

void BM_WriterWriteFilteredOut(benchmark::State& state) {
    TrcBenchEnv& env = Env();
    if (!env.ok) {
        state.SkipWithError("trace manager did not start");
        return;
    }
    TrcFilter f;
    f.inl.severityLimit = 2;  // drops INFO (3)
    TrcSetWriterFilter(&env.buffer, &f);
    CQnTrcWriter writer;
    writer.Open(CQnString("Bench"));
    const CQnString text("a trace line that the filter drops");
    for (auto _ : state) benchmark::DoNotOptimize(writer.Write(3, text, 10006, 294));
    state.SetItemsProcessed(state.iterations());
    TrcSetWriterFilter(&env.buffer, nullptr);
    writer.Close();
}
BENCHMARK(BM_WriterWriteFilteredOut);

}  // namespace
