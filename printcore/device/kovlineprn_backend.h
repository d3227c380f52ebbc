// The record of a printer back-end: the printer ids it serves with their
// names and the device names the engine opens them by, its slots, whether
// claiming one of its printers opens the cash-drawer gateway, and the printer
// models it recognises by their USB ids with the figures the library reads
// for them, and which found devices the engine's enumeration lists for it.
// Each back-end defines one constant record in its own folder; the
// registered list (backends/) holds every record, and the library core and
// the engine read only that list: they name no back-end and no product.
#pragma once

#include <cstdint>
#include <span>

#include "printcore/device/kovlineprn.h"

// A printer id with its printer name ("KovLpUsb_1") and the device name the
// engine's Open accepts for it ("1"; KovLinePrnPrinterIdOfDevice).
struct KovLinePrnPrinterName {
    int id;
    const char* name;
    const char* deviceName;
};

// A distance in dots at 8 and at 12 dots per mm (0: none given).
struct KovLinePrnDots {
    int low = 0;
    int high = 0;
};

// A printer model: the devices of one vendor with a product id in
// [productFirst, productLast], and the figures that differ from the defaults
// below. Where the ranges of two models hold a device, the narrower one holds.
struct KovLinePrnModel {
    std::uint16_t vendorId = 0;
    std::uint16_t productFirst = 0x0000;  // 0 to 0xFFFF: every product of the vendor
    std::uint16_t productLast = 0xFFFF;

    // Opening: the back-end sets its capabilities itself; the library then
    // derives none from the kind, sets no cut defaults and reads no light
    // barrier values.
    bool ownCapabilities = false;
    std::uint8_t openMode = KOVLINEPRN_MODE_TICKET;  // the printer mode set at open

    // Capabilities: linerless label modes 4 and 5 on every kind, or mode 4
    // also on this kind (0: on kind 4 only, as every printer has it).
    bool linerlessLabels = false;
    std::uint8_t linerlessLabelOnKind = 0;

    // The distance from the print head to the cutter: the model's own (on
    // the given kind, 0: on every kind), or device parameter ids to ask for
    // it and for the form-feed base (0: none).
    KovLinePrnDots headToCutter{};
    std::uint8_t headToCutterOnKind = 0;
    int headToCutterParameter = 0;
    int formFeedBaseParameter = 0;

    // Defaults: the reverse move-in of label mode in lines, the alignment of
    // a print width (1 left, 2 centre), the paper-end threshold (0: by kind).
    std::int16_t labelReverseMoveIn = 80;
    std::int16_t defaultAlignment = 1;
    std::uint8_t defaultPaperEndThreshold = 0;

    // Sensors: linerless mode keeps a threshold of its own; the mode chains
    // send no paper-end threshold; the gap test runs over one label length
    // (otherwise one and a half).
    bool linerlessThreshold = false;
    bool noPaperEndThreshold = false;
    bool gapTestOverLabelLength = false;

    // The two status bytes of the line printers' request 01 20: in label
    // mode bit 0 means "no label"; bit 7 means the cover is open.
    bool labelStatusBit = false;
    bool coverStatusBit = false;

    // Counters kept in "KovLinePrn.cfg".
    bool keepsLastPosition = false;
    bool keepsNearPaperEnd = false;

    // Discovery: the printer kind of a found device; 0 reads it from the
    // device with the IdGet slot of the model's back-end.
    std::uint16_t discoveryKind = 1;
};

// The found devices a back-end's printers stand for in the engine's list of
// connected printers (PrintcoreEnumPrinters, through KovLinePrnListingFind):
// the devices of one vendor with a product id in [productFirst, productLast].
// The n-th such device (n from 0, one for each of the record's printers at
// most) is listed under the device name of the record's n-th printer and the
// physical name of the prefix followed by n + 1 ("VPrinter2"). No two
// records list the same device.
struct KovLinePrnListing {
    std::uint16_t vendorId = 0;
    std::uint16_t productFirst = 0;
    std::uint16_t productLast = 0;
    const char* physicalNamePrefix = nullptr;  // null: the back-end's printers are not listed
};

// One back-end. Binding copies the slots and the status poll into the
// printer record, then runs `bind` (when given) for what the back-end sets
// up itself: its state, a library and the slots that library lacks.
struct KovLinePrnBackendRecord {
    const char* name;
    std::span<const KovLinePrnPrinterName> printers;
    KovLinePrnBackend slots;
    std::uint16_t statusPoll;  // 1: the worker polls the status every 10 s
    int (*bind)(KovLinePrnPrinter* rec);  // 0, or -10 when the printer cannot be bound
    std::span<const KovLinePrnModel> models;
    // The found devices listed for its printers (none by default).
    KovLinePrnListing listing{};
    // The back-end keeps the band output itself until the flush (the
    // record's outputPending flag); the library keeps no job orders for it.
    bool keepsOutput = false;
    // A capability id its printers always report (0: none).
    std::int16_t alwaysCapability = 0;
    // Claiming one of its printers opens the cash-drawer pipe gateway
    // (gateway/): the printer also serves the drawer.
    bool opensDrawerGateway = false;
    // Stores the rows of a band write on the caller's thread when they all
    // fit the band memory as the write slot would store them: true when
    // stored, false (nothing stored) when the worker must run the write. Null:
    // every write goes to the worker.
    bool (*storeInPlace)(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine) = nullptr;
    // Its printers print only into their printed-bitmap files (no paper):
    // the engine bounds the bitmap bytes of one request ("maxbitmapbytes"),
    // and output dropped before its flush leaves no file.
    bool boundedOutput = false;
    // Its slots wait for no device: every command of its printers runs on
    // the caller's thread, under the request mutex, without the worker
    // (band writes and flushes write their bitmap files there).
    bool commandsInPlace = false;
};

// The registered list of every back-end (generated from backends/backends.list).
extern const std::span<const KovLinePrnBackendRecord* const> kKovLinePrnBackends;

// The record that serves a printer id, null for an unknown id.
const KovLinePrnBackendRecord* KovLinePrnBackendFind(int printerId);
// The name of a printer id, null for an unknown id.
const char* KovLinePrnPrinterNameGet(int printerId);
// Binds a record's slots into a printer record: 0 or -10.
int KovLinePrnBackendApply(const KovLinePrnBackendRecord& backend, KovLinePrnPrinter* rec);

// The model of a device (owner: the back-end that recognises it); the
// default model, with no owner, when no back-end recognises the device.
const KovLinePrnModel& KovLinePrnModelFind(std::uint16_t vendorId, std::uint16_t productId,
                                           const KovLinePrnBackendRecord** owner = nullptr);
// The model of the device a printer record has open (its device identification).
const KovLinePrnModel& KovLinePrnModelOf(const KovLinePrnPrinter& rec);
