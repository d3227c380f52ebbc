// libKVRPRNPAPI.so: our own stand-in for Bixolon's printer library
// ("KVRPRNPAPI.dll"), written from what the Bixolon back-end relies on, with
// a control interface for tests. One simulated receipt printer with a cash
// drawer; every function returns 0 on success, else an error code.
//
// The status word: bit 0 paper out, bit 1 cover open, bit 2 near paper end,
// bit 5 drawer open, bit 6 set while the second paper sensor sees paper.
// The library pushes the word to the registered callback on a thread of its
// own, at registration and whenever the word changes. OpenDrawer sets bit 5
// for a settable time of the library's clock.
//
// A simulator: it includes no system code.
#pragma once

#include <cstdint>

extern "C" {

using BixolonStatusCallback = int (*)(std::int32_t status);

// ---- the library's functions -------------------------------------------------------
int ConnectPrinter();
int DisconnectPrinter();
int GetSerialNumberInfo(char* buffer, int size, int* length);
int BidiSetCallBack(BixolonStatusCallback callback);
// Returns once no callback runs any more.
int BidiCancelCallBack();
int GetPrinterCurrentStatus(std::int32_t* status);
int TransactionStart();
// rows of stride bytes (each row padded to 4 bytes), size = stride x rows.
int PrintMonoBitmapInMemory(const std::uint8_t* bitmap, int size, int stride, int rows, int mode);
int TransactionEnd(int waitForResponse, int timeoutMs);
int WriteBuffer(const std::uint8_t* bytes, int length, int* written);
int LineFeed(int lines);
int FeedPaper(int count);
int CutPaper(int mode, int feed);
int OpenDrawer(int drawer);
// One character "0" to "5".
int GetPrintSpeed(char* speed);
int SetPrintSpeed(int code);
int SetPrintDensity(int value, int mode);
int SetBlackmarkMode(int on, int reserved);
int GetStatisticsData(int selector, char* buffer, int size, int* length);
int ResetStatisticsData(int selector);
int GetFirmwareVersion(char* buffer, int size, int* length);
int FirmwareDownload(const char* path);
int InitializePrinter();
int GetPrintDensity(int* value, int* mode);
int SetBackfeed(int lines);

// ---- control interface for tests ---------------------------------------------------
// Back to a connectable printer: status 0, drawer closed, open time 200 ms,
// speed "2", firmware "1.02.150318", serial "BXL-SIM-0001", statistics 0,
// no failures, nothing captured; the library's own clock.
void BixolonSimReset();
// The clock of the drawer timer (a kov::Clock of the test; null: the
// library's own).
void BixolonSimClockSet(void* clock);
// The printer's status bits (bit 5 is the drawer's: it is ORed in while open).
void BixolonSimStatusSet(std::int32_t status);
// How long the drawer stays open after OpenDrawer (0: until BixolonSimDrawerClose).
void BixolonSimDrawerOpenTimeSet(int milliseconds);
void BixolonSimDrawerClose();
void BixolonSimFirmwareVersionSet(const char* text);
void BixolonSimSerialSet(const char* text);
void BixolonSimSpeedSet(char speed);
void BixolonSimStatisticsSet(int selector, const char* text);
// From now on the named function returns code (0: works again); -1 for an unknown name.
int BixolonSimFailSet(const char* function, int code);
// The calls so far, one line each: "Name(arg,arg)\n". Copied into buffer
// (size bytes, zero-terminated); the full length.
int BixolonSimCallsGet(char* buffer, int size);
// The bitmaps printed so far (copies of what PrintMonoBitmapInMemory got).
int BixolonSimBitmapCount();
// The index-th bitmap: copies at most size bytes, fills stride and rows; its size, or -1.
int BixolonSimBitmapGet(int index, std::uint8_t* buffer, int size, int* stride, int* rows);
// Status words delivered to the callback so far, and the last one.
int BixolonSimCallbackCount();
std::int32_t BixolonSimCallbackLast();
// The path FirmwareDownload got last ("" when none).
int BixolonSimFirmwarePathGet(char* buffer, int size);
}
