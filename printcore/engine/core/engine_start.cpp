/*
 * Starts and stops the engine for the whole process, counting the starts so that only the first
 * one builds everything up and only the last exit takes it down. A start goes from the bottom up:
 * the Kel framework, the configuration store, the Quarn library, the trace writer, the rendering
 * modules and the paths, since each step reads or traces through those before it. A step that
 * makes the start fail closes the libraries already up and leaves the count at 0, so a later call
 * can try again. An optional pre-init name has to be stored before the first start, which alone
 * reads it. The state lives in PrintcoreGlobals.
 */
#include "printcore/engine/core/engine_start.h"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/init/kel_init.h"
#include "kel/lay/lay.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_hooks.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label_bridge.h"
#include "quarn/init/qn_library.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/program_start.h"
#include "quarn/qn_thread.h"
#include "quarn/trc/qn_trace.h"

namespace engine_start_detail {

// Answered by an exit without a start, and by a last exit whose KelExit failed.
constexpr std::int32_t kExitFailed = 100;
constexpr std::uint32_t kPreInitPauseMs = 1000;
constexpr std::int32_t kRenderDeviceWidth = 640;
constexpr const char kNonClosedLayout[] =
    "Called PrintcoreExit/Release/Reset for a non closed Layout: You forgot PAGEMODE(PTR_PM_CANCEL) or "
    "PAGEMODE(PTR_PM_NORMAL)";

// Splits "file*options": the file keeps the text before the first "*".
CQnString TakeOptions(CQnString& preInitName) {
    // "shop.ini*abc" leaves "shop.ini" in preInitName and returns "abc". Only the first star
    // splits, so "a*b*c" gives the options "b*c". Without a star the name stays as it is and the
    // default options are returned.
    const std::string name(preInitName.GetText());
    const std::size_t star = name.find('*');
    if (star == std::string::npos) return CQnString(PRINTCORE_DEFAULT_KEL_OPTIONS);
    preInitName = name.substr(0, star).c_str();
    return CQnString(name.substr(star + 1).c_str());
}

// Whether the pre-init check takes the name: its file before the first "*"
// and the options after it (none without "*").
bool PreInitAccepted(const CQnString& preInitName) {
    // Splits at the same star as TakeOptions but changes nothing. It has to run before
    // TakeOptions, which cuts the options off the stored name.
    const std::string name(preInitName.GetText());
    const std::size_t star = name.find('*');
    return PrintcorePreInitCheck(name.substr(0, star), star == std::string::npos ? "" : name.substr(star + 1));
}

// Reopens the configuration store on the pre-init file; false when the file
// cannot be used. The store adds ".ini" itself, so a name ending in ".ini"
// is given without it.
bool OpenPreInitStore(const CQnString& fileName) {
    // Whatever the path class throws counts as a file that cannot be used, so the start can still
    // shut the framework down in order. A name that is only a folder is refused as well.
    try {
        const CQnFilePath path(fileName, CQnFilePath::kKindFile);
        if (!path.HasFileName()) return false;
        const std::string extension(path.GetExtension().GetText());
        // Setting bit 0x20 turns an ASCII capital into its small letter, so "INI" and "Ini" match
        // too. "Shop.INI" is opened as "Shop", while "shop.cfg" keeps its whole name.
        const bool ini = extension.size() == 3 && (extension[0] | 0x20) == 'i' && (extension[1] | 0x20) == 'n' &&
                         (extension[2] | 0x20) == 'i';
        const CQnString name = ini ? path.GetBaseName() : path.GetFileName();
        return KelCfgOpenFile(path.GetDirectory().GetText(), name.GetText()) == 0;
    } catch (...) {
        return false;
    }
}

// The trace reader, when the store names its program and the file exists.
void StartTraceReader() {
    char* image = nullptr;
    std::uint16_t size = 0;
    if (KelCfgGetString("./components/duntrcreader/", "image", &image, &size, nullptr, 0) != 0 || image == nullptr) {
        return;
    }
    // A missing program or a failed launch is passed over, because the engine runs without the
    // reader. The handle is closed at once: nothing here waits for the program or stops it later.
    if (*image != '\0' && access(image, F_OK) == 0) {
        ProcHandle handle = PROC_INVALID_HANDLE;
        if (ProcStartProgram(&handle, image, "", 2) == 0) ProcCloseHandle(&handle);
    }
    // The store allocated the string, so it is given back through the store's own free function,
    // after the last use of image.
    KelCfgFree(image);
}

// The printer log settings of the driver section.
void ApplyPrinterLogSettings() {
    PrintcoreConfigStore& store = PrintcoreConfigStoreGet();
    std::uint32_t level = 0;
    const std::uint32_t noLevel = 0;
    store.GetUInt32(PRINTCORE_SECTION_DRIVER, "tracelevel", level, &noLevel);
    // A level above 16 bits is held at the maximum: 70000 is sent as 65535, where a bare cast
    // would make it 4464. A missing setting gives level 0.
    KovLinePrnTraceLevelSet(static_cast<std::uint16_t>(level > 0xFFFF ? 0xFFFF : level));
    CQnString file;
    const CQnString noFile;
    store.GetString(PRINTCORE_SECTION_DRIVER, "tracefile", file, &noFile);
    // The printer log lies below the log folder; a file elsewhere is refused.
    if (!file.IsEmpty() && KovLinePrnTraceFileSet(file.GetText()) != 0)
        PrintcoreTrace(PRINTCORE_SEV_ERROR, CQnString("tracefile refused (too long or not below the log folder), "
                                                      "the printer log is off: ") + file);
    bool forceFrames = false;
    const bool noForce = false;
    store.GetBool(PRINTCORE_SECTION_DRIVER, "forceframes", forceFrames, &noForce);
    PrintcoreGlobalsGet().forceFrames = forceFrames;
}

// The rendering modules, with the hook for extra symbologies between the
// barcode and the layout module.
void StartRendering() {
    PrintcoreRenderInit();
    CodeInit();
    PrintcoreCodeInstallHookGet()();
    LayInit();
    CodePatchSet(1);
    FontCallbackSet(PrintcoreFontErrorCallbackGet());
}

// The font and data paths; the result of the "fontcache" read.
std::int32_t ReadPaths(PrintcoreGlobals& g) {
    // Each default is built from a path read before it, so the order of the reads matters. With
    // only an install path "/opt/p/", the fonts and data paths are both "/opt/p/fonts/", and the
    // cache is "/opt/p/fonts/fontcache/". The data path falls back to the folder below the install
    // path even when "fontspath" names another. No separator is added, so configured install and
    // data paths must end in a slash.
    PrintcoreConfigStore& store = PrintcoreConfigStoreGet();
    const CQnString empty;
    g.installPath = "";
    store.GetString(PRINTCORE_SECTION_COMPONENTS, "installpath", g.installPath, &empty);
    const CQnString fontsDefault = g.installPath + "fonts/";
    g.fontsPath = fontsDefault;
    store.GetString(PRINTCORE_SECTION_APPARGS, "fontspath", g.fontsPath, &fontsDefault);
    g.dataPath = fontsDefault;
    store.GetString(PRINTCORE_SECTION_COMPONENTS, "datapath", g.dataPath, &fontsDefault);
    const CQnString cacheDefault = g.dataPath + "fontcache/";
    g.fontCachePath = cacheDefault;
    // Only this read decides whether the start succeeds; the results of the earlier ones are
    // ignored, since their fields already hold a default.
    const std::int32_t result =
        static_cast<std::int32_t>(store.GetString(PRINTCORE_SECTION_APPARGS, "fontcache", g.fontCachePath, &cacheDefault));
    PrintcoreTrace(PRINTCORE_SEV_INFO, CQnString("fontcache: ") + g.fontCachePath);
    g.userFontsPath = g.dataPath + "userfonts/";
    return result;
}

// Does nothing without a writer, which is the normal case after the tracer failed to open. The
// pointer is cleared so that a later start or exit does not meet a deleted writer.
void CloseTraceWriter(PrintcoreGlobals& g) {
    if (g.traceWriter == nullptr) return;
    g.traceWriter->Close();
    delete g.traceWriter;
    g.traceWriter = nullptr;
}

// Undoes a start that failed after the framework came up.
void UndoStart(PrintcoreGlobals& g) {
    // Goes from the top down: the trace buffer and the writer close while the Quarn library is
    // still up, and the framework goes last.
    CQnTrcWriter::CloseGlobalDebugBuffer();
    CloseTraceWriter(g);
    CQnLibrary::Exit();
    KelExit();
}

}  // namespace engine_start_detail

namespace estd = engine_start_detail;

// Only stores the name; its content is checked by PrintcoreEngineInit. An empty name or one above
// the limit is refused and leaves an earlier stored name in place.
std::int32_t PrintcoreEngineOptionalPreInit(const CQnString& fileName) {
    std::uint32_t size = 0;
    fileName.GetSize(size);
    if (fileName.IsEmpty() || size > PRINTCORE_PREINIT_NAME_LIMIT) return OPOS_E_ILLEGAL;
    PrintcoreGlobalsGet().preInitFileName = fileName;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreEngineInit() {
    PrintcoreGlobals& g = PrintcoreGlobalsGet();
    // A repeated start only counts, and needs an exit of its own. Options or a pre-init name given
    // in between have no effect on the running engine.
    if (g.startCount > 0) {
        ++g.startCount;
        return OPOS_SUCCESS;
    }
    CQnLibrary library;
    // What an earlier failed start refused is no cause of this one's.
    CQnLibrary::InitFailureForget();

    if (!estd::PreInitAccepted(g.preInitFileName)) {
        std::printf("PrintcoreOptionalPreInit got an invalid filename!!!\n");
        std::fflush(stdout);
        return OPOS_E_ILLEGAL;
    }
    const CQnString options = estd::TakeOptions(g.preInitFileName);
    // The name carries the process number in hexadecimal: process 4660 gives "oem1234.exe". Even a
    // 64-bit number fits the 32 bytes.
    char program[32];
    std::snprintf(program, sizeof program, "oem%lx.exe", static_cast<unsigned long>(getpid()));
    const KelErr kel = KelInitEx(program, nullptr, nullptr, options.GetText());
    if (kel != 0) {
        std::printf("FATAL: KelInitEx failed with error %d\n", kel);
        std::fflush(stdout);
        return kel;
    }
    // The file is opened after the framework is up and before KelCfgInit, so the reads that
    // follow, from the trace reader's program on, come after the switch. A stored name with
    // options only, such as "*abc", is empty by now and skips this step.
    if (!g.preInitFileName.IsEmpty() && !estd::OpenPreInitStore(g.preInitFileName)) {
        std::printf("PrintcoreOptionalPreInit got an invalid filename!!!\n");
        std::fflush(stdout);
        KelExit();
        return OPOS_E_ILLEGAL;
    }
    KelCfgInit();
    estd::StartTraceReader();

    const TQuarnResult quarn = CQnLibrary::Init();
    if (quarn != 0) {
        // The cause (the object or lock file refused) follows the code.
        const std::string& cause = CQnLibrary::InitFailureText();
        std::printf("FATAL: quarnlib.Init failed with error %lu%s%s\n", static_cast<unsigned long>(quarn),
                    cause.empty() ? "" : ": ", cause.c_str());
        std::fflush(stdout);
        KelExit();
        return static_cast<std::int32_t>(quarn);
    }

    // Tracing is optional: when the writer cannot be created or opened, the start prints a line
    // and goes on with a null traceWriter. The global is set only once the writer is open.
    CQnTrcWriter* writer = new (std::nothrow) CQnTrcWriter;
    if (writer == nullptr) {
        std::printf("New tracer failed !!!\n");
    } else if (writer->OpenLocalDebugTraceBuffer() != QN_TRC_OPENED) {
        std::printf("Open tracer failed !!!\n");
        delete writer;
    } else {
        g.traceWriter = writer;
        PrintcoreTrace(PRINTCORE_SEV_INFO, "Entering.. PrintcoreInit");
    }
    std::fflush(stdout);

    if (!g.preInitFileName.IsEmpty()) CQnThread::Sleep(estd::kPreInitPauseMs);
    CQnTrcWriter::OpenGlobalDebugBuffer();
    estd::ApplyPrinterLogSettings();
    estd::StartRendering();

    const std::int32_t result = estd::ReadPaths(g);
    // The render lock and the count are not set yet, so undoing the start has only the libraries
    // and the trace to close.
    if (result != 0) {
        estd::UndoStart(g);
        return result;
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreGetLibVersionInfo());
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreCallTrace::ExitLine("PrintcoreInit", result, {}));
    PrintcoreRenderDeviceCreate(estd::kRenderDeviceWidth);
    CQnFilePath current;
    // An unknown working directory does not fail the start; the setting is then simply not
    // written.
    if (current.AssignCurrentDirectory() == QN_OK) {
        PrintcoreConfigStoreGet().SetString(PRINTCORE_SECTION_OEMPRINTER, "currentpath", current.GetFullPath());
    }
    g.renderLock = new CQnMutex;
    // Set as the very last step, because a count above 0 makes the next call skip the whole start.
    g.startCount = 1;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreEngineExit() {
    PrintcoreGlobals& g = PrintcoreGlobalsGet();
    if (g.startCount == 0) return estd::kExitFailed;
    // After three starts the first two exits only count down, and the third runs the shutdown
    // below.
    if (--g.startCount > 0) return OPOS_SUCCESS;

    PrintcoreTrace(PRINTCORE_SEV_INFO, "Entering.. PrintcoreExit");
    // No thread may still hold the render lock or wait for it when the last exit is called, since
    // the mutex is destroyed here.
    delete g.renderLock;
    g.renderLock = nullptr;
    CQnLibrary library;
    for (PrintcoreInstance& r : g.instances) {
        // A printer still claimed is closed, with its cash-drawer gateway
        // first, so that their threads stop before the libraries beneath
        // them do.
        if (r.printerHandle != 0) {
            PrintcoreBeforePrinterClose(r.printerHandle);
            KovLinePrnClose(r.printerHandle);
        }
        // Runs for every instance, claimed or not. It comes before the trace writer closes so that
        // the message about a layout left open is still written.
        if (PrintcoreResetInstance(r)) PrintcoreTrace(PRINTCORE_SEV_INFO, estd::kNonClosedLayout);
    }
    g.renderingInstance = 0;
    CQnTrcWriter::CloseGlobalDebugBuffer();
    if (g.traceWriter != nullptr) {
        PrintcoreTrace(PRINTCORE_SEV_INFO, "CLOSING TRACEWRITER FOR PRINTCORE");
        estd::CloseTraceWriter(g);
    }
    CQnLibrary::Exit();
    // A failure here changes only the answer: the count is already 0 and the rest is down, so
    // calling exit again would not retry it.
    return KelExit() != 0 ? estd::kExitFailed : OPOS_SUCCESS;
}
