// The engine's records and process-wide objects: the table of the 20 engine
// instances that every exported function works on, the configuration cache
// of an instance, the legal-metrology zone record, and the objects that live
// from the engine's start to its end (trace writer, render lock, paths).
//
// Nothing here takes a lock: the exports run one at a time, and only label
// rendering is serialised (by the render lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "printcore/engine/core/engine_request_output.h"
#include "printcore/engine/records/engine_records.h"
#include "quarn/qn_containers.h"
#include "quarn/qn_filepath.h"
#include "quarn/qn_string.h"

class CLabel;
class CQnMutex;
class CQnTrcWriter;

// ---- result codes ------------------------------------------------------------
// OPOS result codes of the exported functions.
constexpr std::int32_t OPOS_SUCCESS = 0;
constexpr std::int32_t OPOS_E_CLOSED = 101;
constexpr std::int32_t OPOS_E_CLAIMED = 102;
constexpr std::int32_t OPOS_E_NOTCLAIMED = 103;
constexpr std::int32_t OPOS_E_NOSERVICE = 104;
constexpr std::int32_t OPOS_E_DISABLED = 105;
constexpr std::int32_t OPOS_E_ILLEGAL = 106;
constexpr std::int32_t OPOS_E_NOHARDWARE = 107;
constexpr std::int32_t OPOS_E_NOEXIST = 109;
constexpr std::int32_t OPOS_E_EXISTS = 110;
constexpr std::int32_t OPOS_E_FAILURE = 111;
constexpr std::int32_t OPOS_E_TIMEOUT = 112;
constexpr std::int32_t OPOS_E_EXTENDED = 114;
// Extended codes of the paper-and-cover check.
constexpr std::int32_t PRINTCORE_EXT_COVER_OPEN = 201;
constexpr std::int32_t PRINTCORE_EXT_PAPER_EMPTY = 203;
constexpr std::int32_t PRINTCORE_EXT_NO_LABEL = 261;

// ---- instance table ---------------------------------------------------------
// Handles are indices 0..19; 20 or more is never valid (20 means "no instance").
constexpr std::uint32_t PRINTCORE_INSTANCE_COUNT = 20;
constexpr std::uint32_t PRINTCORE_NO_INSTANCE = 20;

// OPOS states.
constexpr std::int32_t PRINTCORE_STATE_CLOSED = 1;
constexpr std::int32_t PRINTCORE_STATE_IDLE = 2;
constexpr std::int32_t PRINTCORE_STATE_BUSY = 3;
constexpr std::int32_t PRINTCORE_STATE_ERROR = 4;

// Stored paper, label and cover states (paperState, labelState, coverState).
constexpr std::int32_t PRINTCORE_PAPER_UNPOLLED = 0;
constexpr std::int32_t PRINTCORE_PAPER_BAD = 1;       // paper out / no label found / cover open
constexpr std::int32_t PRINTCORE_PAPER_GOOD = 2;      // paper present / label found / cover closed
constexpr std::int32_t PRINTCORE_PAPER_POLL_FAILED = 3;

// Driver capability ids, also the index of the capability cache.
constexpr int PRINTCORE_CAP_TICKET = 1;
constexpr int PRINTCORE_CAP_LABEL = 2;
constexpr int PRINTCORE_CAP_LINERLESS = 3;
constexpr int PRINTCORE_CAP_BLACKMARK_BOTTOM = 4;
constexpr int PRINTCORE_CAP_BLACKMARK_TOP = 5;
constexpr int PRINTCORE_CAP_PAPER_CUT = 6;
constexpr int PRINTCORE_CAP_COUNTERS = 7;
constexpr int PRINTCORE_CAP_STORES_SENSOR_VALUES = 8;
constexpr int PRINTCORE_CAP_ASYNC = 9;
constexpr int PRINTCORE_CAP_ENTRIES = 10;
// Capability cache states.
constexpr std::int32_t PRINTCORE_CAP_UNREAD = 0;
constexpr std::int32_t PRINTCORE_CAP_NO = 1;
constexpr std::int32_t PRINTCORE_CAP_YES = 2;

// Printer modes of the configuration.
constexpr std::uint8_t PRINTCORE_MODE_TICKET = 1;
constexpr std::uint8_t PRINTCORE_MODE_LABEL = 2;

// The render-bridge slot that renderSlot 3 selects.
constexpr std::int32_t PRINTCORE_RENDER_SLOT_FIRST = 3;

// Trace source ids: the engine's main module and its printer-settings functions.
constexpr std::uint32_t PRINTCORE_SRC_MAIN = 0x02FFF101u;
constexpr std::uint32_t PRINTCORE_SRC_PRINTER = 0x02FFF102u;

// The printer settings an instance keeps at hand (loaded from the
// configuration store on demand, dropped when one of them is written or the
// printer is released).
// The default bound of the bitmap bytes one request writes on the virtual printer.
constexpr std::uint32_t PRINTCORE_DEFAULT_MAX_BITMAP_BYTES = 64u * 1024u * 1024u;

struct PrintcoreConfigCache {
    bool loaded = false;
    std::uint16_t paperWidth = 0;    // dots, of the cached paper type
    CQnFilePath bitmapPath;          // print-to-file path: folder (and file name) of the printed bitmaps
    std::uint8_t printerMode = PRINTCORE_MODE_TICKET;
    std::uint32_t paperType = 0;
    std::int16_t imageShiftX = 0;    // dots
    std::uint32_t maxDotsPerLine = 0;  // written when the printer is claimed
    // "maxbitmapbytes" of the driver section: the bitmap bytes a request may
    // write as files of the virtual printer (0: no bound).
    std::uint32_t maxBitmapBytes = PRINTCORE_DEFAULT_MAX_BITMAP_BYTES;
    // The engine's shared TrueType families (set once by the constructor).
    CQnMap<unsigned long, TYUPOSTTFContainerStruct>* ttfFamilies = nullptr;
    // The parts a print call has written under the file name of bitmapPath
    // (a call that is cut, or prints a logo before its text, hands several
    // parts to the printer).
    std::uint32_t fileParts = 0;

    // The file name for the next part that the current call prints: the
    // name itself for the first part, then the name with "_2", "_3", ...
    // before its extension ("receipt.bmp", "receipt_2.bmp"), so that no part
    // replaces another. Empty without a file name (the printer numbers its
    // own files then). Counts the part.
    CQnString NextFileName();
    // A print call begins: its first part takes the file name again.
    void CallBegin() { fileParts = 0; }
    // Why a bitmap cannot be written under this file name in the folder of
    // the print-to-file path (an errno of platform/folders, 0 when it can).
    int PartRefusal(const CQnString& fileName) const;
    // A "bitmappath" that the load refused (outside the dump folder, a link
    // on the way, a file where the folder should be): its text and why (an
    // errno of platform/folders; 0 when none was refused).
    CQnString refusedBitmapPath;
    int bitmapPathRefusal = 0;
    // Why no bitmap can be written into the folder of the print-to-file path
    // at this moment: the load's refusal, or the folder's now (a missing one
    // is not refused: it is made at the first print); 0 when they can. The
    // folder's text goes to folder; the folder as the check opened it to
    // opened, when one is given and the folder exists.
    int FolderRefusal(CQnString& folder, kov::BeneathFd* opened = nullptr) const;

    // Loads paper type, paper width, printer mode, "bitmappath" and image
    // shift of the instance; 0, 111 or the code of a failing query.
    static std::int32_t Load(std::uint32_t* insthdl, CQnString& errorText);
    // The print-to-file path a client asks for (DirectIO, "KOVTST="): it
    // must be absolute and one the next print can use, inside the dump
    // folder (KOV_DUMP_DIR): its folder must exist, ".." and links are
    // refused, and the file name must be missing or hold an empty file or a
    // bitmap, in a folder that can be written to; else 106 and nothing
    // changes (the path set before stays). Loads the cache first when needed.
    static std::int32_t SetPrintToFilePath(std::uint32_t* insthdl, const CQnString& path, CQnString& errorText);
};

// The barcode options that the maker's "KOVBCD;" sequence sets; -1 is unset.
struct PrintcoreBarcodeOptions {
    std::int8_t correctionLevel = -1;
    std::int8_t mask = -1;
    std::int16_t symbolSize = -1;
    std::int8_t dotWidth = -1;
    std::int32_t symbology = -1;
    std::int8_t useText2 = -1;
    std::int8_t upcNull = -1;
    std::int8_t checkDigit = -1;
    std::int8_t firstDigit = -1;
    std::int8_t calcAi = -1;
    std::int8_t clip = -1;
    std::int8_t quietZone = -1;   // "WZ"
    std::int8_t angle = -1;
    std::int8_t rows = -1;
    std::int8_t cols = -1;
    std::int32_t optimize = -1;
    std::int32_t noOptimize = -1;
};

// A pair of the line-width tables.
struct PrintcoreCharsFont {
    std::uint8_t chars = 0;
    std::uint8_t fontNumber = 0;
};

// One engine instance. Other names the records of the lifecycle and status
// code use for the same fields are given in the comments.
struct PrintcoreInstance {
    PrintcoreInstance();
    PrintcoreInstance(const PrintcoreInstance&) = delete;
    PrintcoreInstance& operator=(const PrintcoreInstance&) = delete;
    ~PrintcoreInstance();

    std::unique_ptr<CLabel> currentLabel;        // the label being built or held in page mode
    std::unique_ptr<std::uint8_t[]> bottomLogo;  // logo data of location 2
    std::unique_ptr<std::uint8_t[]> topLogo;     // logo data of location 1
    std::uint8_t labelOpen = 0;                  // a label is started (page mode)
    std::uint8_t textExtensions = 0;             // the maker's text extensions are on
    std::uint8_t deviceEnabled = 0;              // UPOS DeviceEnabled
    CQnFilePath layoutFile;                      // file of the loaded layout
    CQnMap<unsigned long, TYUPOSIconStruct> icons;  // numbered bitmap slots 1..100000
    std::uint32_t bottomLogoLength = 0;
    std::uint32_t topLogoLength = 0;
    std::int32_t printerHandle = 0;              // line-printer handle; 0 = not claimed
    std::int32_t renderSlot = PRINTCORE_RENDER_SLOT_FIRST;  // also renderTarget
    CQnString deviceName;                        // also physicalName; empty = slot free
    std::uint8_t outputWritten = 0;              // a band reached the printer or a render succeeded
    std::uint8_t renderPending = 0;              // the converter rendered a label in this call
    std::uint8_t styleFlags[4] = {};             // text style flags 1, 2, 4, 8
    std::uint8_t textAttributes[9] = {};         // second = 1 after a reset, eighth kept
    std::int32_t faceIndex = 0;                  // 1..54 are built-in font numbers
    std::uint8_t fontFlag = 0;
    CQnString fontName;                          // kept by the reset
    CQnString fontVariant;                       // kept by the reset
    std::int32_t fontNumber = 0;
    std::int32_t fontAux = 0;
    std::int32_t recLineChars = 0;               // 0 = none set
    std::uint8_t fontRecalc = 1;
    std::int32_t state = PRINTCORE_STATE_CLOSED;  // also oposState
    CQnString checkHealthText;                   // kept by the reset
    std::uint8_t transactionActive = 0;          // also inTransaction
    CQnString textCache;
    std::uint8_t printingCache = 0;
    std::uint8_t layoutReloadPending = 0;
    std::int32_t index = 0;                      // also instanceIndex; 0 or 20 = free
    std::uint8_t rightToLeft = 0;
    CQnMap<unsigned long, unsigned long> metrologyFields;  // kept by the reset
    PrintcoreBarcodeOptions barcodeOptions;
    CQnString barcodeText2;
    std::uint16_t legacyLevel = 1;
    std::uint8_t paperPollFrozen = 0;
    std::int32_t paperEmptyState = PRINTCORE_PAPER_UNPOLLED;  // also paperState
    std::int32_t labelEmptyState = PRINTCORE_PAPER_UNPOLLED;  // also labelState
    std::int32_t coverOpenState = PRINTCORE_PAPER_UNPOLLED;   // also coverState
    std::uint64_t lastPollTime = 0;              // nanoseconds
    std::uint8_t pollNeeded = 0;                 // also pollRequired
    std::uint8_t asyncMode = 0;
    std::uint8_t paperTypeResetPending = 1;
    PrintcoreConfigCache configCache;            // its loaded flag is also configCacheLoaded
    std::uint8_t dryRunPass = 0;
    std::uint8_t forceOutput = 0;
    std::int32_t fontErrorCode = 0;
    std::uint8_t directIoFlag = 0;
    // Driver capabilities by id 0..9. Entry 2 is also printerSetupMode and
    // entry 7 countersSupported (2 = yes).
    std::int32_t capabilityCache[PRINTCORE_CAP_ENTRIES] = {};
    struct {
        const std::uint8_t* data = nullptr;
        std::int32_t slot = -1;
        std::uint32_t size = 0;
    } memoryBitmapState;
    std::uint8_t recLineCharsList[9] = {};       // also lineCharsList
    PrintcoreCharsFont lineCharClasses[9];       // width class 1..9 -> chars, default font number
    PrintcoreCharsFont fontLineChars[55];        // font numbers 1..54 and 54 again, with the chars of their class
    // The calibration zone (field 239) of the layout this instance loaded.
    struct {
        std::uint8_t found = 0;
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;
    } layoutZone;
    std::uint32_t fontsCompleted = 0;            // set while a font completion runs
    std::uint8_t secondPass = 0;                 // set during the render's last-chance pass
    std::uint8_t reducedSelfTest = 0;            // DirectIO 1000
    // The output of the instance's print request: its bound, what it holds
    // and the band sink that every render of the instance is handed
    // (engine_request_output.h).
    PrintcoreRequestOutput output{*this};

    std::int32_t PrinterSetupMode() const { return capabilityCache[PRINTCORE_CAP_LABEL]; }
    std::int32_t CountersSupported() const { return capabilityCache[PRINTCORE_CAP_COUNTERS]; }
};

// The instance reset: deletes a held label (true when there was one), clears
// the icons and logos and gives every field its reset value.
bool PrintcoreResetInstance(PrintcoreInstance& instance);

// ---- legal-metrology zone record ---------------------------------------------
// The state of the zone checks: a label loaded only for the checks, the
// layout whose zone is held, its flags and the zone rectangle.
class PrintcoreEichzone {
public:
    PrintcoreEichzone();
    virtual ~PrintcoreEichzone();
    // Empties the label and the text, clears the reversing-off and
    // zone-found flags and the rectangle, refills the field ids 1, 5, 7.
    virtual void Reset();
    // "Eichzone found in <path> Properties: Reversing off;t:..;l:..;r:..;b:.."
    virtual void Dump(CQnString& out) const;
    // "Eichzone found in <path>" or "Eichzone not found in <path>".
    virtual void DumpCompact(CQnString& out) const;

    std::unique_ptr<CLabel> label;  // the label loaded for the checks
    CQnFilePath layoutPath;
    std::uint8_t reversingOff = 0;
    std::uint8_t zoneFound = 0;
    std::uint8_t onlyAcceptWithZone = 0;
    CQnString text;
    CQnMap<unsigned long, unsigned long> relevantFields;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;

private:
    void FillDefaultFields();
};

// ---- process-wide objects -----------------------------------------------------
struct PrintcoreGlobals {
    CQnTrcWriter* traceWriter = nullptr;  // every engine trace goes through it; skipped while null
    CQnMutex* renderLock = nullptr;       // serialises label rendering of all instances
    CQnString preInitFileName;            // set by PrintcoreOptionalPreInit
    CQnString installPath;
    CQnString fontsPath;
    CQnString dataPath;
    CQnString fontCachePath;
    CQnString userFontsPath;
    bool forceFrames = false;
    PrintcoreInstance instances[PRINTCORE_INSTANCE_COUNT];
    PrintcoreEichzone zone;
    CQnMap<unsigned long, TYUPOSAllFontStruct> fontCache;
    CQnMap<unsigned long, TYUPOSTTFContainerStruct> ttfFamilies;
    std::uint32_t renderingInstance = 0;  // the instance being rendered, 0 outside rendering
    std::uint32_t startCount = 0;         // successful PrintcoreInit calls not yet ended
};

// The engine's objects; built on first use and kept to the end of the
// process (nothing of them is torn down while the rendering library may
// already be gone).
PrintcoreGlobals& PrintcoreGlobalsGet();
// The instance of a handle below 20 (no check).
inline PrintcoreInstance& PrintcoreInstanceAt(std::uint32_t handle) {
    return PrintcoreGlobalsGet().instances[handle];
}
// True between a successful PrintcoreInit and the PrintcoreExit that ends it.
bool PrintcoreEngineStarted();
