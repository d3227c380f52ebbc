/*
 * Sends the QR Code and Aztec Code handlers' barcode kit calls through a replaceable table of
 * functions and holds the steps both handlers share. INIT registers the handler's definition and
 * starts the kit, EXIT stops it, and other messages go on to CodeMatrixMessage with the handler's
 * own steps. Those steps come back here to set text, create the symbol and translate kit errors.
 * The table in use and the started flag are shared by both handlers. Since the table is fetched
 * anew for each step, it must not change while a kit handle is alive.
 */
#include "kel/code/service/code_kit.h"

#include <atomic>

#include "kel/code/code.h"
#include "kel/code/service/code_service.h"
#include "kel/code/service/code_service_internal.h"
#include "kel/trace/trace.h"

namespace code_kit {
namespace {

// Filled by position, so the order must match the fields of CodeKit. Many neighbours have the same
// signature, and swapping two of those would still compile.
constexpr CodeKit kLibzint{
    BCSetMemoryFunctions, BCInitLibrary,     BCDeInitLibrary,    BCGetLibraryVersion,
    BCAlloc,              BCFree,            BCSetEncodingMode,  BCSetTranslateEsc,
    BCSetSizeMode,        BCSetModWidthN,    BCSetBCType,        BCSet_QR_Version,
    BCSet_QR_Format,      BCSet_QR_ECLevel,  BCSet_QR_Mask,      BCSet_QR_KanjiChineseCompaction,
    BCSet_Aztec_Format,   BCSet_Aztec_ErrorCorrection, BCSet_Aztec_Size, BCSetText,
    BCCreate,             BCSetFuncDrawRow,  BCSetFuncCBData,    BCDrawCB,
};

std::atomic<const CodeKit*> g_kit{&kLibzint};
// Shared by QR Code and Aztec Code: the first INIT starts the kit, the first EXIT stops it.
std::atomic<bool> g_started{false};

}  // namespace
}  // namespace code_kit

const CodeKit& CodeKitLibzint() { return code_kit::kLibzint; }
const CodeKit& CodeKitGet() { return *code_kit::g_kit.load(); }
// Null is mapped to the libzint table, so g_kit never holds null and CodeKitGet can dereference it
// unchecked.
void CodeKitSet(const CodeKit* kit) { code_kit::g_kit = kit != nullptr ? kit : &code_kit::kLibzint; }

// Hands the code back unchanged, so a call can be wrapped in place and its result still tested.
BCErr CodeKitTrace(const char* call, BCErr code) {
    if (g_CodeTraceLevel != 0) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "%s eCode=%ld\n", call, static_cast<long>(code));
    }
    return code;
}

void CodeKitStart() {
    // The exchange sets the flag and reads its old value in one step, so two callers cannot both
    // go on to start the kit.
    if (code_kit::g_started.exchange(true)) return;
    const CodeKit& kit = CodeKitGet();
    const BCMemoryFunctions hooks{CodeMemAlloc, CodeMemCalloc, CodeMemRealloc, CodeMemFree};
    // The memory functions go in before the library is initialised, so that its allocations use
    // them from the start.
    CodeKitTrace("BCSetMemoryFunctions", kit.SetMemoryFunctions(&hooks));
    CodeKitTrace("BCInitLibrary", kit.InitLibrary());
    int major = 0, minor = 0, patch = 0, revision = 0;
    const char* date = "";
    kit.GetLibraryVersion(&major, &minor, &patch, &revision, &date);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "\nTBarCode Library V%d.%d.%d, Rev. %d, Build date %s", major, minor,
             patch, revision, date != nullptr ? date : "");
}

void CodeKitStop() {
    if (!code_kit::g_started.exchange(false)) return;
    CodeKitTrace("BCDeInitLibrary", CodeKitGet().DeInitLibrary());
}

bool CodeKitStarted() { return code_kit::g_started.load(); }

KelErr CodeKitSymbolMessage(TYcodeType type, TYcodeDef* def, const CodeMatrixSteps& steps, TYcodeMsg msg,
                            TYcodeBlk* blk) {
    switch (msg) {
        case TYcodeMsg::Init: {
            const KelErr err = CodeDefPut(type, def);
            CodeKitStart();
            return err;
        }
        case TYcodeMsg::Exit:
            CodeKitStop();
            return 0;
        default: return CodeMatrixMessage(steps, msg, blk);
    }
}

// On the gs1 path FNC1 is replaced one for one in a copy, so length stays valid and the caller's
// string is not changed.
KelErr CodeKitTextCreate(BCHandle h, const char* data, std::uint16_t length, bool gs1) {
    const CodeKit& kit = CodeKitGet();
    char* copy = nullptr;
    if (gs1) {
        copy = CodeStrFNC1GS(data, length);
        if (copy == nullptr) return CODE_MEM_E;
        data = copy;
    }
    BCErr e = CodeKitTrace("BCSetText", kit.SetText(h, data, length));
    CodeMemFree(copy);
    if (e != BC_OK) return CodeKitErr(e);
    e = CodeKitTrace("BCCreate", kit.Create(h));
    return e != BC_OK ? CodeKitErr(e) : KelErr{0};
}

// BC_OK has no case here and gives CODE_DAT_E, so callers test for success first. INFO of the QR
// handler uses this when a draw succeeds but delivers no rows.
KelErr CodeKitErr(BCErr code) {
    if (code == BC_E_TOO_LONG) return CODE_DAT_SIZE_E;
    if (code == BC_E_OUTOFMEMORY) return CODE_MEM_E;
    return CODE_DAT_E;
}
