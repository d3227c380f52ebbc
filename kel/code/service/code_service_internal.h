// Routines the service build's handlers share: data access, the GS1 copy,
// symbol placement, the module painter of QR Code and Aztec Code, and their
// message handling and symbol creation over the barcode kit.
// Internal to kel/code/service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "kel/code/code.h"
#include "kel/code/service/code_service.h"
#include "platform/barcodekit/barcodekit.h"

// Largest module matrix the painter takes (QR Code: 177, Aztec Code: 151).
constexpr int CODE_MATRIX_MAX = 192;

// The block's data and its length (codeStringSizeLinear, or the text's when
// 0); false for a null block, no data or an empty text.
bool CodeServiceData(const TYcodeBlk* blk, const char** data, std::uint16_t* length);

// A copy of length bytes of data in which every FNC1 mark (0x80) is a GS
// (29), from CodeMemAlloc (free it with CodeMemFree); null without memory.
char* CodeStrFNC1GS(const char* data, std::uint16_t length);

// The rectangle of a symbol of width x height dots anchored in codeRect by
// codeAngle: top left (0), top right (1, turned), bottom right (2), bottom
// left (3, turned).
TYgrRect CodeRectPlace(const TYcodeBlk* blk, int width, int height);

// True when the rectangle lies inside the port's clip.
bool CodeServiceInsideClip(const TYgrPort* port, const TYgrRect& rect);

// Packs a row text ("A" dark, anything else light) into bits, first module
// in the high bit of the first byte, at most `limit` modules; returns the
// modules stored.
int CodeRowPack(const char* pattern, int length, std::uint8_t* bits, int limit);

// Draws the dark modules of a matrix of rowCount x columns bits (rowBytes a
// row) as squares of codeDots: module (r, c) with the offsets xo, yo in
// modules, placed inside codeRect by codeAngle (angle 0: left edge at
// left + (xo + c) x d, top edge at top + (yo + r) x d; the other angles turn
// that about the corner CodeRectPlace anchors at). Rows go into the port's
// bitmap a byte at a time, clipped to the port's clip.
void CodeMatrixPaint(TYcodeBlk* blk, const std::uint8_t* rows, int rowBytes, int rowCount, int columns, int xo,
                     int yo);

// PAINT of QR and Aztec: CodeMatrixPaint with the offsets of the left and
// top quiet zones (quietModules each, when their flags are set); 0, or 4701
// when the symbol of width x height dots, placed in codeRect as it stands
// now (the layout may move it after INFO), is cut by the port's clip. The
// part inside the clip is drawn either way.
KelErr CodeMatrixPaintPlaced(TYcodeBlk* blk, const std::uint8_t* rows, int rowBytes, int rowCount, int columns,
                             int quietModules, int width, int height);

// The steps of a symbol kept open between OPEN and CLOSE (QR and Aztec).
struct CodeMatrixSteps {
    KelErr (*open)(TYcodeBlk*);
    KelErr (*info)(TYcodeBlk*);
    KelErr (*paint)(TYcodeBlk*);
    KelErr (*close)(TYcodeBlk*);
    // PAINT goes on after an INFO of 4701 (the symbol is drawn clipped).
    bool drawOversized;
};

// PAINT (OPEN and INFO first when nothing is open, CLOSE after; the result
// is PAINT's, or CLOSE's when PAINT gave 0), INFO (OPEN, then INFO when OPEN
// gave 0), OPEN, CLOSE; 4705 for any other message.
KelErr CodeMatrixMessage(const CodeMatrixSteps& steps, TYcodeMsg msg, TYcodeBlk* blk);

// The messages of a symbology the barcode kit encodes (QR and Aztec): INIT
// registers def under type and starts the kit (once for both), EXIT stops
// it, every other message runs steps through CodeMatrixMessage.
KelErr CodeKitSymbolMessage(TYcodeType type, TYcodeDef* def, const CodeMatrixSteps& steps, TYcodeMsg msg,
                            TYcodeBlk* blk);

// Hands length bytes of data to the kit symbol h (every FNC1 mark as a GS
// when gs1) and creates the symbol: 0, 4715 without memory for the GS1
// copy, or the kit's error as CodeKitErr gives it.
KelErr CodeKitTextCreate(BCHandle h, const char* data, std::uint16_t length, bool gs1);

// A zeroed handler state of type T (with a `void* block` member) from Kel
// pool 1, placed at T's alignment: a managed pool hands out blocks aligned
// to 4 bytes only. Null without memory.
template <class T>
T* CodeStateNew() {
    std::size_t room = sizeof(T) + alignof(T);
    void* block = CodeMemCalloc(1, room);
    if (block == nullptr) return nullptr;
    void* at = block;
    std::align(alignof(T), sizeof(T), at, room);
    T* state = new (at) T{};
    state->block = block;
    return state;
}

template <class T>
void CodeStateFree(T* state) {
    if (state == nullptr) return;
    void* block = state->block;
    state->~T();
    CodeMemFree(block);
}
