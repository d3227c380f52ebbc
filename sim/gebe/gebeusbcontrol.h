// libGebeUsbControl.so: our own stand-in for GeBE's USB control library
// ("GebeUsbControl.dll"), written from what the GeBE back-end relies on,
// with a control interface for tests. It simulates GeBE printers (vendor
// 0x19DB) in printer mode (product 0x4FDD) and in download mode (0x0300,
// the bootloader).
//
// Printer mode: every write is captured; a status request 1E 6B 02 queues
// the status triple; text requests 1E "[11:G,S:0]" queue a reply message of
// group G, id S; 1E 78 72 24 the printer type (group 36), 1E 78 69 19 00 and
// 1E 78 69 04 00 the versions (group 6, ids 25 and 4), 1E 78 73 n a
// parameter (group 115, id n); a print job (1B 2F 02 02 1B 76 02 ... 1B 71)
// is captured row by row; 1E 10 FF relists the printer in download mode.
//
// Replies: "[RSP" + payload length (10 hex digits) + two blanks + payload +
// "]" + fourteen "0" + "]", payload "RPLY:000000 0x%08X:%d,%d:%s" (group
// and id, code, sub, value).
//
// Download mode: the bootloader answers with group-2 messages (code = id):
// a processor reset gives 0, ESC "B3GO_BOOT" 1 (boot active, value set by
// the test), the key message (ESC, six bytes, ESC, six characters and
// their terminator: 15 bytes) 13 when it
// equals the key the test set (nothing otherwise), ESC "B6" + 32-bit mode
// 14 requests for the firmware bytes (packet by packet) and 10 when all
// arrived, ESC "B5" 7, ESC "B7" 14 requests for one add-on (its 8-byte
// record, then its length) and 10; ESC "B3GO_BOOT" ESC "B9" relists the
// printer in printer mode.
//
// Reads return queued output; a read waits up to its time-out (at most
// 1000 ms of real time) for output. A simulator: it includes no system code.
#pragma once

#include <cstdint>

extern "C" {

// ---- the library's functions -----------------------------------------------------------
// Fills up to 10 entries of 4104 bytes of a zeroed buffer of 41040 bytes:
// device path (text at 0), vendor id (32-bit at 2048), product id (at 2052),
// serial number (text at 2056). Returns the count.
int GeBEUSBPrinterGetAllPrinters(void* buffer);
int GeBEUSBPrinterOpen(int vendorId, int productId, const char* serial);  // a handle, -1 on failure
int GeBEUSBPrinterClose(int handle);
// Nonzero on success, with the count written.
int GeBEUSBPrinterWrite(int handle, const std::uint8_t* bytes, int length, int* written, int timeoutMs);
// Nonzero when bytes were read (the count in *read).
int GeBEUSBPrinterRead(int handle, std::uint8_t* buffer, int size, int* read, int timeoutMs);
int GeBEUSBPrinterResetProcessor(int handle, int timeoutMs);

// ---- control interface for tests -------------------------------------------------------------
// No printers, no captures, the default bootloader (packets of 1024 bytes,
// boot-active value 0, no key set).
void GebeSimReset();
// Adds a printer (product 0x4FDD or 0x0300): its index. Defaults: 576 dots,
// resolution 800, type "GeBE-COMPACT Plus", versions "V 107" (id 25) and
// none (id 4), status 81 40 10 (paper, no near end), firmware size 0.
int GebeSimPrinterAdd(const char* serial, int productId);
void GebeSimPrinterRemove(int index);
int GebeSimProductGet(int index);
void GebeSimDotsSet(int index, int dots);
void GebeSimResolutionSet(int index, int resolution);
void GebeSimTypeSet(int index, const char* text);
// Version texts of ids 25 and 4 (null or "": the request gets no reply).
void GebeSimVersionSet(int index, const char* id25, const char* id4);
void GebeSimStatusSet(int index, int s0, int s1, int s2);
// How the status triple goes out: 0 whole, 1 not at all, 2 split over two
// reads, 3 together with a reply text in one read.
void GebeSimStatusModeSet(int index, int mode);
// The value of parameter request n.
void GebeSimParameterSet(int index, int n, long long value);
// Queues raw output bytes.
void GebeSimOutputPush(int index, const std::uint8_t* bytes, int length);
// The next n writes write one byte less.
void GebeSimShortWritesSet(int index, int n);
// Bootloader: the 12 key bytes, the packet size, the value of the
// boot-active message, the firmware bytes it asks for.
void GebeSimBootKeySet(const std::uint8_t* key12);
void GebeSimBootPacketSet(int bytes);
void GebeSimBootActiveValueSet(int value);
void GebeSimBootFirmwareSizeSet(int index, int bytes);
// What the bootloader received in its transfers, in order (firmware, then add-ons).
int GebeSimBootReceivedGet(int index, std::uint8_t* buffer, int size);
// The events of the printer, one per line ("RESET", "B3GO_BOOT", "KEY",
// "KEY?" (a wrong key), "B6 <mode>", "DATA <n>", "B5", "B7", "B9",
// "DOWNLOAD MODE", "OPEN <product>", "CLOSE"). Copied as a text; the full length.
int GebeSimEventsGet(int index, char* buffer, int size);
// Captured writes (printer and download mode) and print jobs (rows).
int GebeSimWriteCount(int index);
int GebeSimWriteGet(int index, int n, std::uint8_t* buffer, int size);
int GebeSimJobCount(int index);
int GebeSimJobGet(int index, int n, std::uint8_t* buffer, int size);
// Reads served so far (all printers).
int GebeSimReadCount();
}
