// Starting a trace reader from its options.
#include <cstring>

#include "kel/base/kel_base.h"
#include "quarn/trc/trc_opt.h"
#include "quarn/trc/trc_reader.h"

namespace trc_reader_start_detail {

// Yields a handle in write mode whether or not the section was there before; a failed open or
// create returns its code and leaves the mode alone.
KelErr OpenOrCreate(const std::string& path, KelCfgHdl* h) {
    const KelErr rc = KelCfgSectionExists(path.c_str()) == 0 ? KelCfgSectionOpen(path.c_str(), h)
                                                             : KelCfgSectionCreate(path.c_str(), h);
    if (rc == 0) KelCfgHdlSetWriteMode(*h, 1);
    return rc;
}

}  // namespace trc_reader_start_detail

// A result of 0 does not prove that a thread runs: with readerOn at 0 it returns early, leaving
// configured false and taskId at -1. Filter, network settings, format and output are all in place
// before the thread starts, because the thread reads them without a lock.
KelErr TrcReaderStart(TrcReaderConfig* config, const TrcHandle* handle, TrcReaderState* state, int folderSelector) {
    namespace d = trc_reader_start_detail;
    if (config == nullptr || handle == nullptr || state == nullptr || handle->header == nullptr) return TRC_ERR_BAD_ARG;
    char name[TRC_NAME_MAX + 1] = {};
    // The extra byte of name stays zero, so a name that fills all TRC_NAME_MAX bytes still ends
    // for strcmp.
    std::memcpy(name, handle->header + TRC_HDR_NAME, TRC_NAME_MAX);
    const bool useCommandLine = config->commandLineForAnyBuffer || std::strcmp(name, TRC_GLOBAL_BUFFER_NAME) == 0;

    // 1. The writer filter of the buffer.
    TrcHandle writerHandle = *handle;
    TrcWriterSetup(&writerHandle, folderSelector, useCommandLine);

    // 2. The reader's options and filter.
    TrcReaderStateInit(state);
    const std::string section = TrcSectionPath(folderSelector, name, "reader");
    KelCfgHdl h = nullptr;
    const KelErr status = d::OpenOrCreate(section, &h);
    config->formatOptions.htmlTable = TRC_HTML_NO_TABLE;
    const char* program = KelInitProgNameGet();
    // A failed open does not end the start; its status is handed on here, and readerOn alone
    // decides below.
    TrcReaderConfigRead(h, section.c_str(), status, useCommandLine, program, config);
    if (h != nullptr) KelCfgSectionClose(&h);
    if (config->readerOn == 0) return 0;
    TrcReaderFilterBuild(*config, &state->filter);
    state->configured = true;
    state->output = config->output;
    state->output.fd = -1;
    state->peer.options = config->formatOptions;
    state->fromNet = config->fromNet;
    state->toNet = config->toNet;
    state->net = config->net;

    // 3. Format and output.
    TrcFormatFn format = TrcFormatText;
    // A format value that matches none of these three keeps the text format.
    if (config->format == TRC_FORMAT_BINARY) format = TrcFormatBinary;
    if (config->format == TRC_FORMAT_HTML) format = TrcFormatHtml;
    if (config->format == TRC_FORMAT_CSV) format = TrcFormatCsv;
    // Neither registration can be refused, since TrcReaderStateInit has just cleared formatSet and
    // outputSet.
    TrcReaderFormatSet(state, format, nullptr);
    TrcReaderOutputSet(state, config->toFile != 0 ? TrcOutFile : TrcOutDebug, nullptr);
    if (config->format == TRC_FORMAT_HTML) {
        char head[2048];
        std::uint32_t length = 0;
        // Written before the thread exists, so no record can come out ahead of the head.
        if (TrcHtmlHead(head, sizeof head, &length) == 0) state->outputFn(head, length, &state->output, nullptr);
    }
    // 4. The thread.
    return TrcReaderThreadStart(state, handle);
}

// ---- the reader of the global debug buffer ----

namespace trc_reader_start_detail {
// Made once and never destroyed: a reader thread may still look at it while
// the process ends.
TrcReaderState& GlobalState() {
    static TrcReaderState* state = [] {
        auto* s = new TrcReaderState();
        TrcReaderStateInit(s);
        return s;
    }();
    return *state;
}
TrcReaderConfig& GlobalConfig() {
    static TrcReaderConfig* config = new TrcReaderConfig();
    return *config;
}
}  // namespace trc_reader_start_detail

TrcReaderState* TrcGlobalReaderStateGet() { return &trc_reader_start_detail::GlobalState(); }
TrcReaderConfig* TrcGlobalReaderConfigGet() { return &trc_reader_start_detail::GlobalConfig(); }

void TrcGlobalReaderClear() {
    namespace d = trc_reader_start_detail;
    TrcReaderState& state = d::GlobalState();
    // The stop must come first: TrcReaderStateInit sets taskId to -1, after which a running thread
    // could no longer be joined.
    if (state.taskId >= 0) TrcReaderStop(&state);
    TrcReaderStateInit(&state);
    d::GlobalConfig() = TrcReaderConfig{};
}

KelErr TrcGlobalReaderStart() {
    namespace d = trc_reader_start_detail;
    // Clearing comes before the handle check, so even a start that fails ends the previous reader
    // and resets the global configuration.
    TrcGlobalReaderClear();
    const TrcHandle* global = TrcGlobalHandleGet();
    if (global == nullptr || global->data == nullptr) return TRC_ERR_BAD_ARG;
    return TrcReaderStart(&d::GlobalConfig(), global, &d::GlobalState(), TRC_FOLDER_KEL);
}

KelErr TrcGlobalReaderStop() {
    namespace d = trc_reader_start_detail;
    TrcReaderState& state = d::GlobalState();
    // If thread creation failed, taskId is -1 but configured is set, so an HTML head already
    // written still gets its tail.
    if (state.configured || state.taskId >= 0 || state.outputSet) TrcReaderFinish(&state);
    TrcGlobalReaderClear();
    return 0;
}
