// The kit's handles over libzint symbols.
#include "platform/barcodekit/barcodekit.h"

#include <zint.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/barcodekit/barcodekit_gs1.h"
#include "platform/barcodekit/barcodekit_qrmask.h"

// The state behind a handle: recorded settings, a private copy of the data, and the libzint symbol
// made from both. An option changed after BCCreate takes effect at the next BCCreate, whereas
// BCSetText drops the symbol at once.
struct BCSymbol {
    void* block = nullptr;  // the allocation the handle lies in
    // Stays 0 until BCSetBCType; BCCreate refuses a handle without a type.
    int type = 0;
    // Recorded only.
    int encodingMode = 0;
    bool translateEsc = false;
    int sizeMode = 0;
    double modWidth = 0.0;
    bool kanji = false;
    int aztecAppIndicator = 0;
    BCRect rect{};
    // Encoding options.
    int qrVersion = 0;
    int qrFormat = 0;
    int qrLevel = 1;
    int qrMask = -1;
    int aztecFormat = 0;
    int aztecPercent = 0;
    int aztecSize = 0;
    char* text = nullptr;
    int textLength = 0;
    zint_symbol* zint = nullptr;  // the created symbol
    BCDrawRowFn drawRow = nullptr;
    void* cbData = nullptr;
    char* pattern = nullptr;  // the row text, grown as symbols need
    std::size_t patternSize = 0;
};

namespace bc_kit {
namespace {

// Checked by BCAlloc and BCCreate only; setters, drawing and BCFree work on existing handles even
// after BCDeInitLibrary.
std::atomic<bool> g_started{false};

void* HeapAlloc(std::size_t size) { return std::malloc(size); }
void* HeapCalloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* HeapRealloc(void* p, std::size_t size) { return std::realloc(p, size); }
void HeapFree(void* p) { std::free(p); }

// The kit's allocation functions; each is swapped as one atomic word.
std::atomic<void* (*)(std::size_t)> g_alloc{&HeapAlloc};
std::atomic<void* (*)(std::size_t, std::size_t)> g_calloc{&HeapCalloc};
std::atomic<void* (*)(void*, std::size_t)> g_realloc{&HeapRealloc};
std::atomic<void (*)(void*)> g_free{&HeapFree};

void* Alloc(std::size_t size) { return g_alloc.load()(size); }
void Free(void* p) {
    // A free function supplied by the caller thus never receives null.
    if (p != nullptr) g_free.load()(p);
}

void SymbolDrop(BCSymbol* s) {
    // libzint allocated the symbol, so it must release it too, not the kit's Free. The null set
    // below makes a second drop harmless.
    if (s->zint != nullptr) ZBarcode_Delete(s->zint);
    s->zint = nullptr;
}

// Error correction percentage -> libzint's Aztec level (1 10 %, 2 23 %, 3 36 %, 4 50 %).
int AztecLevel(int percent) {
    // Must come before the next test, which would turn the default 0 into level 1. Of the other
    // values, 24 gives level 3 and 40 gives level 4.
    if (percent == 0) return 2;
    if (percent <= 10) return 1;
    if (percent <= 23) return 2;
    if (percent <= 36) return 3;
    return 4;
}

BCErr FromZint(int code) {
    // libzint numbers its warnings below ZINT_ERROR.
    if (code < ZINT_ERROR) return BC_OK;  // warnings: the symbol exists
    switch (code) {
        case ZINT_ERROR_TOO_LONG: return BC_E_TOO_LONG;
        case ZINT_ERROR_INVALID_DATA:
        case ZINT_ERROR_INVALID_CHECK: return BC_E_INVALID_DATA;
        case ZINT_ERROR_INVALID_OPTION: return BC_E_INVALIDARG;
        case ZINT_ERROR_MEMORY: return BC_E_OUTOFMEMORY;
        default: return BC_E_FAIL;
    }
}

// Shared body of the setters: a null handle or a refused value leaves the handle unchanged. The
// valid argument is computed before the null test here, so it must not read through the handle.
template <typename Set>
BCErr Setting(BCHandle h, bool valid, Set set) {
    if (h == nullptr || !valid) return BC_E_INVALIDARG;
    set(*h);
    return BC_OK;
}

}  // namespace
}  // namespace bc_kit

using namespace bc_kit;

BCErr BCSetMemoryFunctions(const BCMemoryFunctions* f) {
    // One null member rejects the whole record, so that memory from one heap is never released by
    // another's free.
    if (f == nullptr || f->alloc == nullptr || f->calloc == nullptr || f->realloc == nullptr || f->free == nullptr) {
        g_alloc = &HeapAlloc;
        g_calloc = &HeapCalloc;
        g_realloc = &HeapRealloc;
        g_free = &HeapFree;
        return BC_OK;
    }
    // Free calls whichever function is set at that moment, so a block of a living handle would
    // reach the wrong one after a swap. The four stores are also separate, not one atomic step.
    g_alloc = f->alloc;
    g_calloc = f->calloc;
    g_realloc = f->realloc;
    g_free = f->free;
    return BC_OK;
}

BCErr BCInitLibrary() {
    g_started = true;
    return BC_OK;
}

BCErr BCDeInitLibrary() {
    // Starts are not counted: one stop ends the kit after two starts, and a second stop answers
    // BC_E_NOT_READY.
    return g_started.exchange(false) ? BC_OK : BC_E_NOT_READY;
}

BCErr BCGetLibraryVersion(int* major, int* minor, int* patch, int* revision, const char** buildDate) {
    if (major != nullptr) *major = BC_VERSION_MAJOR;
    if (minor != nullptr) *minor = BC_VERSION_MINOR;
    if (patch != nullptr) *patch = BC_VERSION_PATCH;
    if (revision != nullptr) *revision = ZBarcode_Version();
    if (buildDate != nullptr) *buildDate = __DATE__;
    return BC_OK;
}

BCErr BCAlloc(BCHandle* out) {
    if (out == nullptr) return BC_E_INVALIDARG;
    *out = nullptr;
    if (!g_started) return BC_E_NOT_READY;
    // Allocation functions need not align beyond 4 bytes: the handle is placed at its own alignment.
    std::size_t room = sizeof(BCSymbol) + alignof(BCSymbol);
    void* block = g_calloc.load()(1, room);
    if (block == nullptr) return BC_E_OUTOFMEMORY;
    void* at = block;
    // Moves the handle up to its alignment: with alignment 8, a block at 0x1004 gives a handle at
    // 0x1008. The extra alignof bytes in room cover the shift, so this cannot fail.
    std::align(alignof(BCSymbol), sizeof(BCSymbol), at, room);
    *out = new (at) BCSymbol();
    (*out)->block = block;
    return BC_OK;
}

BCErr BCFree(BCHandle h) {
    if (h == nullptr) return BC_E_INVALIDARG;
    SymbolDrop(h);
    Free(h->text);
    Free(h->pattern);
    // Read before the destructor ends the handle's life. The block, not the handle, is what the
    // allocator gave out, and the two addresses can differ.
    void* block = h->block;
    h->~BCSymbol();
    Free(block);
    return BC_OK;
}

BCErr BCSetEncodingMode(BCHandle h, int mode) {
    return Setting(h, true, [&](BCSymbol& s) { s.encodingMode = mode; });
}
BCErr BCSetTranslateEsc(BCHandle h, bool translate) {
    return Setting(h, true, [&](BCSymbol& s) { s.translateEsc = translate; });
}
BCErr BCSetSizeMode(BCHandle h, int mode) {
    return Setting(h, true, [&](BCSymbol& s) { s.sizeMode = mode; });
}
BCErr BCSetModWidthN(BCHandle h, double width) {
    // The comparison also refuses NaN.
    return Setting(h, width > 0.0, [&](BCSymbol& s) { s.modWidth = width; });
}
BCErr BCSetBCType(BCHandle h, int type) {
    // BCCreate relies on this check: it treats a type other than QR Code as Aztec.
    return Setting(h, type == BC_TYPE_QRCODE || type == BC_TYPE_AZTEC, [&](BCSymbol& s) { s.type = type; });
}
BCErr BCSet_QR_Version(BCHandle h, int version) {
    return Setting(h, version >= 0 && version <= 40, [&](BCSymbol& s) { s.qrVersion = version; });
}
BCErr BCSet_QR_Format(BCHandle h, int format) {
    return Setting(h, format >= 0 && format <= 2, [&](BCSymbol& s) { s.qrFormat = format; });
}
BCErr BCSet_QR_ECLevel(BCHandle h, int level) {
    return Setting(h, level >= 0 && level <= 3, [&](BCSymbol& s) { s.qrLevel = level; });
}
BCErr BCSet_QR_Mask(BCHandle h, int mask) {
    return Setting(h, mask >= -1 && mask <= 7, [&](BCSymbol& s) { s.qrMask = mask; });
}
BCErr BCSet_QR_KanjiChineseCompaction(BCHandle h, bool on) {
    return Setting(h, true, [&](BCSymbol& s) { s.kanji = on; });
}
BCErr BCSet_Aztec_Format(BCHandle h, int format, int appIndicator) {
    return Setting(h, format >= 0 && format <= 2, [&](BCSymbol& s) {
        s.aztecFormat = format;
        s.aztecAppIndicator = appIndicator;
    });
}
BCErr BCSet_Aztec_ErrorCorrection(BCHandle h, int percent) {
    return Setting(h, percent >= 0 && percent <= 89, [&](BCSymbol& s) { s.aztecPercent = percent; });
}
BCErr BCSet_Aztec_Size(BCHandle h, int size) {
    return Setting(h, size >= 0 && size <= 33, [&](BCSymbol& s) { s.aztecSize = size; });
}

BCErr BCSetText(BCHandle h, const char* data, int length) {
    // Null data with length 0 is accepted and stored as an empty text, which BCCreate then refuses
    // with BC_E_INVALID_DATA.
    if (h == nullptr || length < 0 || (data == nullptr && length > 0)) return BC_E_INVALIDARG;
    // The copy is made before the old text goes, so a failed allocation leaves text and symbol as
    // they were, and data may even point into the old text.
    auto* copy = static_cast<char*>(Alloc(static_cast<std::size_t>(length) + 1));
    if (copy == nullptr) return BC_E_OUTOFMEMORY;
    if (length > 0) std::memcpy(copy, data, static_cast<std::size_t>(length));
    copy[length] = '\0';
    Free(h->text);
    h->text = copy;
    h->textLength = length;
    // Otherwise BCDrawCB would go on drawing the previous data; now it answers BC_E_NOT_READY
    // until BCCreate.
    SymbolDrop(h);
    return BC_OK;
}

BCErr BCCreate(BCHandle h) {
    if (h == nullptr || h->type == 0) return BC_E_INVALIDARG;
    if (!g_started) return BC_E_NOT_READY;
    // Dropped before the steps that can fail, so a failed BCCreate leaves no symbol rather than an
    // outdated one.
    SymbolDrop(h);
    if (h->text == nullptr || h->textLength == 0) return BC_E_INVALID_DATA;
    zint_symbol* z = ZBarcode_Create();
    if (z == nullptr) return BC_E_OUTOFMEMORY;
    const bool qr = h->type == BC_TYPE_QRCODE;
    z->symbology = qr ? BARCODE_QRCODE : BARCODE_AZTEC;
    if (qr) {
        // The kit counts levels from 0, libzint from 1: M is 1 here and 2 there.
        z->option_1 = h->qrLevel + 1;
        z->option_2 = h->qrVersion;
        // An automatic mask is the kit's own choice over a symbol libzint encodes with mask 0:
        // the same symbol as libzint's own choice, without its cost of scoring each mask.
        z->option_3 = (std::max(h->qrMask, 0) + 1) << 8;
    } else {
        z->option_1 = AztecLevel(h->aztecPercent);
        z->option_2 = h->aztecSize;
    }
    const bool gs1 = (qr ? h->qrFormat : h->aztecFormat) != 0;
    BCErr err = BC_OK;
    if (gs1) {
        // libzint's GS1 mode expects identifiers in square brackets, so "10AB" becomes "[10]AB".
        // For those 4 bytes BracketedSize reserves 9, and 7 are used with the terminator.
        auto* bracketed = static_cast<char*>(Alloc(bc_gs1::BracketedSize(h->textLength)));
        if (bracketed == nullptr) {
            err = BC_E_OUTOFMEMORY;
        } else {
            err = bc_gs1::ToBracketed(h->text, h->textLength, bracketed);
            if (err == BC_OK) {
                z->input_mode = GS1_MODE;
                err = FromZint(ZBarcode_Encode(z, reinterpret_cast<const unsigned char*>(bracketed),
                                               static_cast<int>(std::strlen(bracketed))));
            }
            Free(bracketed);
        }
    } else {
        z->input_mode = DATA_MODE;
        // The explicit length keeps NUL bytes inside the data, which a strlen would cut off.
        err = FromZint(ZBarcode_Encode(z, reinterpret_cast<const unsigned char*>(h->text), h->textLength));
    }
    if (err != BC_OK) {
        // The handle does not hold z yet, so BCFree would not find it.
        ZBarcode_Delete(z);
        return err;
    }
    // With qrMask -1, option_3 was (0 + 1) << 8 = 256, mask 0. The choice needs the finished
    // modules, so it runs after encoding and before the handle takes the symbol. A fixed mask such
    // as 3 (option_3 1024) skips it.
    if (qr && h->qrMask < 0) bc_qrmask::QrMaskChoose(z->encoded_data, z->width);
    h->zint = z;
    return BC_OK;
}

BCErr BCSetFuncDrawRow(BCHandle h, BCDrawRowFn fn) {
    return Setting(h, true, [&](BCSymbol& s) { s.drawRow = fn; });
}
BCErr BCSetFuncCBData(BCHandle h, void* cbData) {
    return Setting(h, true, [&](BCSymbol& s) { s.cbData = cbData; });
}

BCErr BCDrawCB(BCHandle h, void* /*deviceContext*/, const BCRect* rect) {
    if (h == nullptr || h->drawRow == nullptr) return BC_E_INVALIDARG;
    if (h->zint == nullptr) return BC_E_NOT_READY;
    if (rect != nullptr) h->rect = *rect;
    const zint_symbol& z = *h->zint;
    // One character per module and the terminator: 22 bytes for a symbol 21 modules wide.
    const std::size_t need = static_cast<std::size_t>(z.width) + 1;
    if (h->patternSize < need) {
        // On the first draw pattern is null, so a supplied realloc must accept null as a plain
        // allocation. The result goes to its own variable because a failed realloc leaves the old
        // buffer valid, still to be freed by BCFree.
        void* grown = g_realloc.load()(h->pattern, need);
        if (grown == nullptr) return BC_E_OUTOFMEMORY;
        h->pattern = static_cast<char*>(grown);
        h->patternSize = need;
    }
    char* pattern = h->pattern;
    BCErr err = BC_OK;
    for (int r = 0; r < z.rows && err == BC_OK; ++r) {
        // libzint keeps a row's modules eight to a byte, the first in the lowest bit.
        const unsigned char* bits = z.encoded_data[r];
        // Module 10, for example, is bit 2 of byte 1.
        for (int c = 0; c < z.width; ++c) pattern[c] = ((bits[c >> 3] >> (c & 7)) & 1) != 0 ? 'A' : '.';
        pattern[z.width] = '\0';
        // Each row overwrites the same buffer, so a callback that keeps the text must copy it. It
        // must not call BCSetText, BCCreate or BCFree on this handle either, since z still refers
        // to its symbol.
        if (h->drawRow(h->cbData, r, pattern, z.width) != 0) err = BC_E_ABORT;
    }
    return err;
}
