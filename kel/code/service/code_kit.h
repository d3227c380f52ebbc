// The barcode kit as the QR Code and Aztec Code handlers reach it: a table of
// the kit's BC* calls, the libzint kit (platform/barcodekit) unless a test
// puts a scripted one in its place, and the kit's start and stop, shared by
// both handlers.
#pragma once

#include "kel/base/kel_types.h"
#include "platform/barcodekit/barcodekit.h"

struct CodeKit {
    BCErr (*SetMemoryFunctions)(const BCMemoryFunctions*);
    BCErr (*InitLibrary)();
    BCErr (*DeInitLibrary)();
    BCErr (*GetLibraryVersion)(int*, int*, int*, int*, const char**);
    BCErr (*Alloc)(BCHandle*);
    BCErr (*Free)(BCHandle);
    BCErr (*SetEncodingMode)(BCHandle, int);
    BCErr (*SetTranslateEsc)(BCHandle, bool);
    BCErr (*SetSizeMode)(BCHandle, int);
    BCErr (*SetModWidthN)(BCHandle, double);
    BCErr (*SetBCType)(BCHandle, int);
    BCErr (*SetQrVersion)(BCHandle, int);
    BCErr (*SetQrFormat)(BCHandle, int);
    BCErr (*SetQrECLevel)(BCHandle, int);
    BCErr (*SetQrMask)(BCHandle, int);
    BCErr (*SetQrKanjiChineseCompaction)(BCHandle, bool);
    BCErr (*SetAztecFormat)(BCHandle, int, int);
    BCErr (*SetAztecErrorCorrection)(BCHandle, int);
    BCErr (*SetAztecSize)(BCHandle, int);
    BCErr (*SetText)(BCHandle, const char*, int);
    BCErr (*Create)(BCHandle);
    BCErr (*SetFuncDrawRow)(BCHandle, BCDrawRowFn);
    BCErr (*SetFuncCBData)(BCHandle, void*);
    BCErr (*DrawCB)(BCHandle, void*, const BCRect*);
};

// The libzint kit.
const CodeKit& CodeKitLibzint();
// The kit in use.
const CodeKit& CodeKitGet();
// Puts another kit in place (null: the libzint kit again). For tests; set it
// while no symbol is open.
void CodeKitSet(const CodeKit* kit);

// Starts the kit once for both handlers: its memory goes through the
// handlers' hooks; the version is traced. A second start is skipped.
void CodeKitStart();
// Stops the kit when it was started.
void CodeKitStop();
bool CodeKitStarted();

// Traces a kit call with its code when the barcode trace is on.
BCErr CodeKitTrace(const char* call, BCErr code);

// A kit error as the handlers' result: data too long 4709, no memory 4715,
// anything else 4703.
KelErr CodeKitErr(BCErr code);
