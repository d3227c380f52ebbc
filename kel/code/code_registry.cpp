// The barcode registry: 20 slots of definition records, the dispatcher, the
// manager's start and stop, the patches, the code blocks and the name tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/code/code.h"
#include "kel/code/code_mem.h"
#include "kel/str/str.h"
#include "kel/trace/trace.h"

// Handlers of the symbologies defined in their own files.
extern KelErr CodePdfHandler(TYcodeDef*, TYcodeMsg, TYcodeBlk*);
extern KelErr CodePdfCcHandler(TYcodeDef*, TYcodeMsg, TYcodeBlk*);
extern KelErr CodeRss14Handler(TYcodeDef*, TYcodeMsg, TYcodeBlk*);
extern KelErr CodeRssXHandler(TYcodeDef*, TYcodeMsg, TYcodeBlk*);
extern KelErr CodeCompositeHandler(TYcodeDef*, TYcodeMsg, TYcodeBlk*);
extern KelErr CodeDatamatrixHandler(TYcodeDef*, TYcodeMsg, TYcodeBlk*);
extern KelErr CodeMaxiHandler(TYcodeDef*, TYcodeMsg, TYcodeBlk*);

// CodeInit reloads the trace flags from the start options, so a value stored in them before the
// start is overwritten. Zero means off in the tests of this file.
std::int32_t g_CodeTraceLevel = 0;
std::int32_t g_CodeTraceInfo = 0;
std::int32_t g_CodeTracePaint = 0;
std::int32_t g_CodeTraceTime = 0;
std::int32_t g_CodeTraceStat = 0;
// Indexed directly by patch number 1 to 11, hence twelve entries; CodeInit does not fill entry 0.
std::int32_t g_CodePatch[12] = {};
std::int32_t g_CodeRssxSwitch = 1;
std::int32_t g_CodeModuleSwitch = 0;

namespace code_registry {

// A null slot is free. The records are not owned here: CodeDefPut stores the caller's pointer, and
// the slots are emptied again only by CodeInit, not by CodeExit.
TYcodeDef* g_slots[CODE_TYPE_COUNT] = {};

// Indexed by the type number, so the order must follow the type constants: entry 8 is PDF417, the
// type that CodePdfHandler serves.
constexpr const char* kTypeNames[CODE_TYPE_COUNT] = {
    "EAN13", "EAN8",   "EAN128",    "CODE128",   "25INT",     "CODE39",     "ITF",
    "EAND3", "PDF417", "RSS14",     "RSSX",      "COMPOSITE", "PDFCC",      "UPCADDON2",
    "UPCADDON5", "DATAMATRIX", "MAXICODE", "QR", "CODABAR", "AZTEC",
};

constexpr const char* kMsgNames[8] = {"INIT", "EXIT", "PAINT", "CHECK", "INFO", "VARPZ", "OPEN", "CLOSE"};

// The conversion to 16 unsigned bits turns a negative type into a large number, so one comparison
// rejects both ends: -1 becomes 65535 and fails. On failure *index is left unwritten, which is why
// callers must test the result first.
bool SlotIndex(TYcodeType type, unsigned* index) {
    const unsigned t = static_cast<std::uint16_t>(type);
    if (t >= CODE_TYPE_COUNT) return false;
    *index = t;
    return true;
}

// The handler is expected to register itself: CodePdfHandler, for one, answers Init with
// CodeDefPut on its own static record. The result is dropped, so a handler that fails does not
// stop the start of the others.
void InitSend(TYcodeHandler handler) {
    if (handler != nullptr) handler(nullptr, TYcodeMsg::Init, nullptr);
}

std::int32_t OptionRead(const char* name) { return KelInitArgFlagGet(name); }

// The name is right-aligned to 34 columns so that the values line up. The hexadecimal form shows
// the low 16 bits only: -1 prints as -1 (0xffff).
void InfoValueTrace(const char* name, std::int32_t value) {
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "INFO:%*s = %d (0x%4.4x)\n", 34, name, value,
             static_cast<unsigned>(value) & 0xFFFFu);
}

// `bytes` must include the terminating zero; the callers pass strlen + 1. The memory comes from
// CodeMemCalloc, so it has to go back through CodeMemFree, as CodeBlkFree does. Returns null when
// the allocation fails.
char* TextDup(const char* text, std::size_t bytes) {
    void* p = nullptr;
    if (CodeMemCalloc(bytes, &p, __LINE__) != 0) return nullptr;
    std::memcpy(p, text, bytes);
    return static_cast<char*>(p);
}

}  // namespace code_registry

// ---------------------------------------------------------------------------
// Registry.
// ---------------------------------------------------------------------------
KelErr CodeDefPut(TYcodeType type, TYcodeDef* def) {
    // A taken slot is never replaced: a second registration of the same type gets CODE_ID_E and
    // the first record stays. The record is kept by pointer and its type field is written here, so
    // it must be writable and outlive its use in the registry, like the static g_defPdf.
    unsigned i = 0;
    if (!code_registry::SlotIndex(type, &i) || code_registry::g_slots[i] != nullptr || def == nullptr) {
        return CODE_ID_E;
    }
    def->type = static_cast<std::int16_t>(i);
    code_registry::g_slots[i] = def;
    return 0;
}

KelErr CodeDefGet(TYcodeType type, TYcodeDef** out) {
    // Success means only that the type number is in range. An empty slot also returns 0, with *out
    // null, so callers have to test the pointer as well as, or instead of, the result.
    unsigned i = 0;
    if (!code_registry::SlotIndex(type, &i)) {
        if (out != nullptr) *out = nullptr;
        return CODE_ID_E;
    }
    if (out != nullptr) *out = code_registry::g_slots[i];
    return 0;
}

KelErr CodeFktSet(TYcodeType type, TYcodeHandler handler) {
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "\nCodeFktSet(%d,%p): ", type,
             reinterpret_cast<void*>(handler));
    // `type` serves only to check that the slot is free. The handler gets no type with Init and
    // picks its own slot in CodeDefPut, so the caller must pass the type that the handler
    // registers.
    unsigned i = 0;
    if (!code_registry::SlotIndex(type, &i) || code_registry::g_slots[i] != nullptr) return CODE_ID_E;
    if (handler == nullptr) return CODE_FKT_E;
    return handler(nullptr, TYcodeMsg::Init, nullptr);
}

KelErr CodeDef(TYcodeBlk* blk, TYcodeMsg msg) {
    if (blk == nullptr) return CODE_DAT_E;
    // The result of CodeDefGet can be ignored because it sets def to null for a type out of range
    // too. Both that case and an empty slot therefore end in CODE_ID_E below.
    TYcodeDef* def = nullptr;
    CodeDefGet(blk->codeID, &def);
    if (g_CodeTraceInfo) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeDefGet(%d): %s --> %p\n", blk->codeID,
                 CodeIdName(blk->codeID), static_cast<void*>(def));
    }
    if (def == nullptr) return CODE_ID_E;
    if (def->handler == nullptr) return CODE_FKT_E;
    if (g_CodeTraceInfo) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeDef(%s,%s)\n", CodeIdName(blk->codeID),
                 CodeMsgName(msg));
        if (msg == TYcodeMsg::Paint) {
            TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "INFO:%*s = (%d,%d ... %d,%d)\n", 34,
                     "codeBlkPtr->codeRect", blk->codeRect.left, blk->codeRect.top, blk->codeRect.right,
                     blk->codeRect.bottom);
        }
    }
    // The clock is read only when timing is on, and the elapsed time is printed only when info
    // tracing is on as well.
    std::uint64_t start = 0;
    if (g_CodeTraceTime) start = GrTimeNs();
    const KelErr err = def->handler(def, msg, blk);
    if (g_CodeTraceTime && g_CodeTraceInfo) {
        const long long ns = static_cast<long long>(GrTimeNs() - start);
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeDef(%s,%s): %lldns\n", CodeIdName(blk->codeID),
                 CodeMsgName(msg), ns);
    }
    // Traced after the handler has run, because the handler computes these sizes: for PDF417,
    // Prepare sets them through CodeInfoSizeSet for both Info and Paint.
    if (g_CodeTraceInfo && (msg == TYcodeMsg::Info || msg == TYcodeMsg::Paint)) {
        code_registry::InfoValueTrace("codeBlkPtr->codeInfo.codeBreite", blk->codeInfo.codeBreite);
        code_registry::InfoValueTrace("codeBlkPtr->codeInfo.codeHoehe", blk->codeInfo.codeHoehe);
    }
    return err;
}

KelErr CodeInfo(TYcodeBlk* blk) {
    // For QR and AZTEC the Info message is followed at once by Close, whose result is dropped so
    // that the caller sees the error of Info. CodeInfoSend sends Info alone and leaves any Close
    // to its caller.
    const KelErr err = CodeDef(blk, TYcodeMsg::Info);
    if (blk != nullptr && (blk->codeID == CODE_TYPE_QR || blk->codeID == CODE_TYPE_AZTEC)) {
        CodeDef(blk, TYcodeMsg::Close);
    }
    return err;
}

KelErr CodeInfoSend(TYcodeBlk* blk) { return CodeDef(blk, TYcodeMsg::Info); }
KelErr CodeCheck(TYcodeBlk* blk) { return CodeDef(blk, TYcodeMsg::Check); }
KelErr CodeClose(TYcodeBlk* blk) { return CodeDef(blk, TYcodeMsg::Close); }

KelErr CodePaint(TYcodeBlk* blk) {
    // The start has to come first, since CodeInit fills the slots that CodeDef looks up. A caller
    // may thus paint without having called CodeInit.
    if (!CodeStarted()) {
        const KelErr err = CodeInit();
        if (err != 0) return err;
    }
    if (blk == nullptr) return CODE_DAT_E;
    if (g_CodeTraceInfo) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodePaint(%s): \n", CodeIdName(blk->codeID));
    }
    if (blk->grafHdl == nullptr) return GR_ERR_NULL_PORT;
    // Handlers change the port's text state (CodePdfPaint sets the text direction), so it is saved
    // here and put back after the call. There is no return between setting the clip rectangle and
    // resetting it; keep it so, or an error would leave the port clipped to this field.
    GrTextInfo saved{};
    KelErr err = GrTextInfoGet(blk->grafHdl, &saved);
    if (err != 0) return err;
    GrClipRectSet(blk->grafHdl, &blk->codeRect);
    // This writes to the caller's block. Too large an angle becomes 0 instead of wrapping: 5
    // paints as angle 0, not as 5 & 3 = 1.
    if (blk->codeAngle > 3) blk->codeAngle = 0;
    err = CodeDef(blk, TYcodeMsg::Paint);
    GrClipRectReset(blk->grafHdl);
    GrTextInfoPut(blk->grafHdl, &saved);
    if (g_CodeTraceInfo) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodePaint: err=%s\n", CodeErrName(err));
    }
    return err;
}

KelErr CodeDatLenCheck(TYcodeBlk* blk) {
    TYcodeDef* def = nullptr;
    if (blk == nullptr) return CODE_DAT_E;
    CodeDefGet(blk->codeID, &def);
    if (def == nullptr) return CODE_ID_E;
    if (blk->codeStr == nullptr) return CODE_DAT_E;
    std::uint16_t count = 0;
    if (StrSize(blk->codeStr, &count) != 0) return CODE_DAT_E;
    // The length must equal maxSize exactly; a shorter string gives CODE_DAT_E just like a longer
    // one.
    return count == def->maxSize ? KelErr{0} : KelErr{CODE_DAT_E};
}

// ---------------------------------------------------------------------------
// Start and stop.
// ---------------------------------------------------------------------------
bool CodeStarted() { return KelMgrCheck(KEL_MGR_CODE) == 0; }

KelErr CodeInit() {
    if (CodeStarted()) return 0;
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "\nKelInitStatus: mgr=%-8s ...", "CODE_");

    g_CodeTraceLevel = code_registry::OptionRead("--kel-code-trace-level");
    g_CodeTraceInfo = code_registry::OptionRead("--kel-code-trace-info");
    code_registry::OptionRead("--kel-code-trace-func");
    code_registry::OptionRead("--kel-code-trace-text");
    g_CodeTracePaint = code_registry::OptionRead("--kel-code-trace-paint");
    g_CodeTraceTime = code_registry::OptionRead("--kel-code-trace-time");
    g_CodeTraceStat = code_registry::OptionRead("--kel-code-trace-stat");
    // The number is padded to four digits, so patch 1 is read from --kel-code-patch-0001 and patch
    // 11 from --kel-code-patch-0011. Each entry is overwritten, including one that CodePatchSet
    // stored before the start.
    for (int n = 1; n <= 11; ++n) {
        char name[40];
        std::snprintf(name, sizeof name, "--kel-code-patch-%04d", n);
        g_CodePatch[n] = code_registry::OptionRead(name);
    }
    if (g_CodeTraceInfo) {
        code_registry::InfoValueTrace("g_CodeTraceLevel", g_CodeTraceLevel);
        code_registry::InfoValueTrace("g_CodeTraceInfo", g_CodeTraceInfo);
        code_registry::InfoValueTrace("g_CodeTracePaint", g_CodeTracePaint);
        code_registry::InfoValueTrace("g_CodeTraceTime", g_CodeTraceTime);
        code_registry::InfoValueTrace("g_CodeTraceStat", g_CodeTraceStat);
        for (int n = 1; n <= 11; ++n) {
            char name[24];
            std::snprintf(name, sizeof name, "g_CodePatch%04d", n);
            code_registry::InfoValueTrace(name, g_CodePatch[n]);
        }
    }

    // Both switches go back to their initial values, so a restart after CodeExit does not inherit
    // earlier settings.
    g_CodeModuleSwitch = 0;
    g_CodeRssxSwitch = 1;
    CodeRotTablesInstall();

    // CodeExit leaves the old pointers in place, and CodeDefPut refuses an occupied slot. Without
    // this loop each handler registering again after a restart would get CODE_ID_E.
    for (auto& slot : code_registry::g_slots) slot = nullptr;
    using code_registry::InitSend;
    InitSend(Code128Handler);
    InitSend(Ean128Handler);
    InitSend(Code25Handler);
    InitSend(Code39Handler);
    InitSend(CodeCompositeHandler);
    InitSend(CodeEan13Handler);
    InitSend(CodeEan8Handler);
    InitSend(CodeEand3Handler);
    InitSend(CodePdfHandler);
    InitSend(CodePdfCcHandler);
    InitSend(CodeRss14Handler);
    InitSend(CodeRssXHandler);
    InitSend(CodeUpcAddOn2Handler);
    InitSend(CodeUpcAddOn5Handler);
    InitSend(CodeItfHandler);
    // Unlike InitSend, CodeFktSet first checks that the slot is free and traces the call. Its
    // result is ignored here too, so a failure leaves the slot empty and the start goes on.
    CodeFktSet(CODE_TYPE_DATAMATRIX, CodeDatamatrixHandler);
    CodeFktSet(CODE_TYPE_MAXICODE, CodeMaxiHandler);

    KelMgrInitSet(KEL_MGR_CODE, CodeInit);
    KelMgrExitSet(KEL_MGR_CODE, CodeExit);
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "\nKelInitStatus: mgr=%-8s err=%d", "CODE_", 0);
    return 0;
}

KelErr CodeInitCheck() { return CodeStarted() ? KelErr{0} : CodeInit(); }

KelErr CodeExit() {
    if (g_CodeTraceInfo) TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeExit(): \n");
    if (!CodeStarted()) return CODE_INIT_E;
    // Every registered handler gets Exit, whatever the others return. An error here is only traced
    // and can be quite normal: CodePdfHandler has no case for Exit and answers CODE_FKT_E.
    for (TYcodeDef* def : code_registry::g_slots) {
        if (def == nullptr || def->handler == nullptr) continue;
        if (g_CodeTraceInfo) {
            TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CODE_EXIT_M(%s): \n", CodeIdName(def->type));
        }
        const KelErr err = def->handler(def, TYcodeMsg::Exit, nullptr);
        if (g_CodeTraceInfo) TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, " err=%d\n", err);
    }
    KelMgrInitClear(KEL_MGR_CODE);
    KelMgrExitClear(KEL_MGR_CODE);
    return 0;
}

KelErr CodePatchSet(int number) {
    // Only patches 1 and 8 can be set by call. Other numbers change nothing, yet the call still
    // returns 0; the test also keeps the index inside the array.
    if (number == 1 || number == 8) g_CodePatch[number] = 1;
    if (g_CodeTraceLevel) TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodePatchSet(%d,%d)\n", number, 1);
    return 0;
}

KelErr CodePatchGet(int number, std::int32_t* out) {
    // Numbers other than 1 and 8 read as 0 here, even if an option has set their entry in
    // g_CodePatch.
    const std::int32_t value = (number == 1 || number == 8) ? g_CodePatch[number] : 0;
    if (out != nullptr) *out = value;
    if (g_CodeTraceLevel) TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodePatchGet(%d): %d\n", number, value);
    return 0;
}

// ---------------------------------------------------------------------------
// Code blocks.
// ---------------------------------------------------------------------------
KelErr CodeBlkDefault(TYcodeBlk* blk) {
    // The old contents are overwritten, not released. A block that owns its strings must not be
    // reset this way, or their pointers are lost.
    if (blk != nullptr) *blk = TYcodeBlk{};
    return 0;
}

TYcodeBlk* CodeBlkCopy(const TYcodeBlk* source, void* /*ignored*/, TYcodeBlkCopyFn copy) {
    if (source == nullptr) return nullptr;
    void* p = nullptr;
    if (CodeMemCalloc(sizeof(TYcodeBlk), &p, __LINE__) != 0) return nullptr;
    auto* blk = static_cast<TYcodeBlk*>(p);
    *blk = *source;
    // The structure assignment also copied the source's string pointers. They are cleared before
    // the first allocation so that CodeBlkFree, on the failure path, frees only strings belonging
    // to the copy and not those of the source.
    blk->codeStr = nullptr;
    blk->codeStrComposite = nullptr;
    blk->codeOcrStr = nullptr;
    bool ok = true;
    if (source->codeStr != nullptr) {
        // A nonzero codeStringSizeLinear takes precedence over strlen, so zero bytes inside the
        // data survive. One byte beyond that size is copied too and must be readable in the
        // source: size 5 copies 6 bytes into an allocation of 7.
        const std::size_t n = source->codeStringSizeLinear != 0 ? source->codeStringSizeLinear + 1u
                                                                : std::strlen(source->codeStr) + 1;
        // The extra byte terminates a sized copy too.
        void* q = nullptr;
        if (CodeMemCalloc(n + 1, &q, __LINE__) == 0) {
            std::memcpy(q, source->codeStr, n);
            blk->codeStr = static_cast<char*>(q);
        } else {
            ok = false;
        }
    }
    if (ok && source->codeStrComposite != nullptr) {
        blk->codeStrComposite =
            code_registry::TextDup(source->codeStrComposite, std::strlen(source->codeStrComposite) + 1);
        ok = blk->codeStrComposite != nullptr;
    }
    if (ok && source->codeOcrStr != nullptr) {
        blk->codeOcrStr = code_registry::TextDup(source->codeOcrStr, std::strlen(source->codeOcrStr) + 1);
        ok = blk->codeOcrStr != nullptr;
    }
    if (!ok) {
        // Nothing half-copied is handed out.
        CodeBlkFree(blk);
        return nullptr;
    }
    // The assignment has copied codeUserPtr as a plain pointer, shared with the source. The
    // callback runs last, on a finished block, and can replace it; without a callback both blocks
    // keep pointing to the same data.
    if (source->codeUserPtr != nullptr && copy != nullptr) copy(blk, source, 1);
    return blk;
}

KelErr CodeBlkFree(TYcodeBlk* blk) {
    // The block itself is freed along with its three strings, so this suits blocks from
    // CodeBlkCopy but not one on the stack or inside another object. codeUserPtr is not released;
    // whoever owns that data must deal with it before the call.
    if (blk == nullptr) return 0;
    if (blk->codeStr != nullptr) CodeMemFree(blk->codeStr, __LINE__);
    blk->codeStr = nullptr;
    if (blk->codeStrComposite != nullptr) CodeMemFree(blk->codeStrComposite, __LINE__);
    blk->codeStrComposite = nullptr;
    if (blk->codeOcrStr != nullptr) CodeMemFree(blk->codeOcrStr, __LINE__);
    blk->codeOcrStr = nullptr;
    CodeMemFree(blk, __LINE__);
    return 0;
}

// ---------------------------------------------------------------------------
// Names.
// ---------------------------------------------------------------------------
const char* CodeIdName(TYcodeType type) {
    unsigned i = 0;
    return code_registry::SlotIndex(type, &i) ? code_registry::kTypeNames[i] : "???";
}

const char* CodeMsgName(TYcodeMsg msg) {
    // Message numbers start at 4700, so 4702 gives entry 2, PAINT. The unsigned conversion sends a
    // negative value above the range, to the fallback.
    const unsigned v = static_cast<unsigned>(msg);
    return (v >= 4700 && v <= 4707) ? code_registry::kMsgNames[v - 4700] : "???";
}

const char* CodeErrName(KelErr code) {
    switch (code) {
        case 0: return "RET_OK";
        case CODE_OVF_E: return "CODE_OVF_E";
        case CODE_DAT_E: return "CODE_DAT_E";
        case CODE_INIT_E: return "CODE_INIT_E";
        case CODE_FKT_E: return "CODE_FKT_E";
        case CODE_ID_E: return "CODE_ID_E";
        case CODE_DAT_SIZE_E: return "CODE_DAT_SIZE_E";
        case CODE_MEM_E: return "CODE_MEM_E";
        case CODE_ERR: return "CODE_ERR";
        case CODE_CHECK_E: return "CODE_CHECK_E";
        default: return "???";
    }
}
