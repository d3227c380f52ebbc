// The Epson adapter stub libkvoemprn.so: the adapter library's entry points
// as the line-printer library resolves them by name, plus a control
// interface for tests. Every entry point takes the printer record as an
// untyped pointer (the stub never looks into it), records its name in the
// call log and answers the slot's usual result.
//
// A simulator: it includes no system code.
#pragma once

extern "C" {

// ---- entry points -------------------------------------------------------------
int KovEpsonOpenIntern(void* rec);
int KovEpsonCloseIntern(void* rec);
int KovEpsonIdGetIntern(void* rec);
int KovEpsonSetReverseModeNormalIntern(void* rec);
int KovEpsonSetReverseModeIgnoreIntern(void* rec);
int KovEpsonMoveInPaperIntern(void* rec, unsigned char lines);
int KovEpsonFeedIntern(void* rec, unsigned char lines);
int KovEpsonSpeedSetIntern(void* rec);
int KovEpsonSpeedGetIntern(void* rec, unsigned char* out);
int KovEpsonGapBetweenLabelsSetIntern(void* rec);
int KovEpsonGapBetweenLabelsGetIntern(void* rec, unsigned char* out);
int KovEpsonThresholdSensorValuePaperEndSetIntern(void* rec);
int KovEpsonFormFeedToCuttingEdgeSetIntern(void* rec);
int KovEpsonMaxDistanceBetweenLabelsSetIntern(void* rec);
int KovEpsonModeSetIntern(void* rec);
int KovEpsonStatusGetIntern(void* rec, unsigned char* status15);
int KovEpsonVersionGetIntern(void* rec, unsigned char* version6);  // not in the noversion build
int KovEpsonAdValueGetIntern(void* rec, unsigned char* out);
int KovEpsonPosValueCorrectionGetIntern(void* rec, unsigned char* out);
int KovEpsonStrobeTimeIntern(void* rec);
int KovEpsonTrainIntern(void* rec);
int KovEpsonMotorStopped(void* rec, int* motorArg);
int KovEpsonWriteToPrinterBufferIntern(void* rec, int size, const unsigned char* rows, int bytesPerLine,
                                       const char* bitmapName);
int KovEpsonResyncIntern(void* rec);
int KovLinePrnSetBitmapDirectory(void* rec, const char* folder);
int PrnTraceSetPointer(void* rec, const char* logFileName);
int KovEpsonPaperCutIntern(void* rec, unsigned char a, unsigned char b);

// ---- control interface for tests -------------------------------------------------
// Sets the first byte that VersionGet answers (default 2).
void KvoemprnTestVersionMajorSet(int major);
// What StatusGet answers from now on: the flags byte (bit 0 paper out, bit 1
// no label found, bit 2 cover open) and the near-paper-end byte (default 0, 0).
void KvoemprnTestStatusSet(int flags, int nearPaperEnd);
// The names of the entry points called so far, each followed by "\n".
// Copied into buffer (size bytes, zero-terminated); the full length.
int KvoemprnTestCallsGet(char* buffer, int size);
void KvoemprnTestReset();
}
