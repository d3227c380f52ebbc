// The registered back-end records: every printer id has exactly one, and
// each model's figures are the ones the library applies to that device.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/epson/kovepson.h"
#include "printcore/device/gebe/kovgebe.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/lineprinter/kovlp.h"
#include "printcore/device/r5/kovr5.h"
#include "printcore/device/tests/device_test_env.h"
#include "printcore/device/virtual/kovvirtual.h"

namespace {

using devtest::DeviceTest;

// Checks both directions: each expected id is listed once, and the total leaves no room for an id
// that is not in the table.
TEST(BackendRecordsTest, EveryPrinterIdHasExactlyOneRecordAndItsName) {
    struct Printer {
        int id;
        const char* name;
        const char* backend;
    };
    const Printer printers[] = {
        {KOVLINEPRN_ID_LP1, "KovLpUsb_1", "line printer"},      {KOVLINEPRN_ID_LP2, "KovLpUsb_2", "line printer"},
        {KOVLINEPRN_ID_R5_1, "KovR5LpUsb_1", "R5 printer"},     {KOVLINEPRN_ID_R5_2, "KovR5LpUsb_2", "R5 printer"},
        {KOVLINEPRN_ID_GEBE1, "GeBE_Printer_1", "GeBE printer"}, {KOVLINEPRN_ID_GEBE2, "GeBE_Printer_2", "GeBE printer"},
        {KOVLINEPRN_ID_EPSON, "EpsonPOSPrinter", "Epson adapter"}, {KOVLINEPRN_ID_BIXOLON, "Bixolon_Printer", "Bixolon printer"},
        {KOVLINEPRN_ID_VIRTUAL, "VirtualPrinter_1", "virtual printer"},
    };
    // A multiset, because a plain set would merge an id claimed by two records and hide the
    // duplicate.
    std::multiset<int> listed;
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends)
        for (const KovLinePrnPrinterName& printer : backend->printers) listed.insert(printer.id);
    // Nine printers are expected. With each of the nine ids counted once below, a total of nine
    // means there are no others.
    EXPECT_EQ(listed.size(), std::size(printers));
    for (const Printer& p : printers) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(listed.count(p.id), 1u);
        const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(p.id);
        // An assertion, not an expectation, since the next lines read through the pointer.
        ASSERT_NE(backend, nullptr);
        EXPECT_STREQ(backend->name, p.backend);
        // This is the printer's name, which differs from the device name tested further down:
        // "KovLpUsb_1" here, "1" there.
        EXPECT_STREQ(KovLinePrnPrinterNameGet(p.id), p.name);
        EXPECT_NE(backend->slots.open, nullptr);
    }
    // Ids in the gaps between the printers and outside their range. They must find no record, and
    // opening them must give 0, which is no handle.
    for (int unknown : {0, 7, 21, 99, 101, -1}) {
        EXPECT_EQ(KovLinePrnBackendFind(unknown), nullptr) << unknown;
        EXPECT_EQ(KovLinePrnOpen(unknown), 0) << unknown;
    }
}

// The device names the engine opens printers by, the one printer whose
// claim opens the cash-drawer gateway, and the one whose output is only its
// bitmap files (the engine bounds its requests), come from the records.
TEST(BackendRecordsTest, DeviceNamesTheDrawerGatewayAndTheCutterComeFromTheRecords) {
    struct Device {
        const char* name;
        int printerId;
        bool opensDrawerGateway;
        bool hasCutter;
        // Defaults to false, so the one row that names it, TEST1, stands out.
        bool boundedOutput = false;
    };
    // One row per printer, in the order of the fields above. A new printer needs a row here, or
    // the size check below fails.
    const Device devices[] = {
        {"1", KOVLINEPRN_ID_LP1, false, false},     {"2", KOVLINEPRN_ID_LP2, false, false},
        {"3", KOVLINEPRN_ID_R5_1, false, true},     {"4", KOVLINEPRN_ID_R5_2, false, true},
        {"5", KOVLINEPRN_ID_GEBE1, false, true},    {"6", KOVLINEPRN_ID_GEBE2, false, true},
        {"20", KOVLINEPRN_ID_EPSON, false, true},   {"30", KOVLINEPRN_ID_BIXOLON, true, true},
        {"TEST1", KOVLINEPRN_ID_VIRTUAL, false, false, true},
    };
    std::set<std::string> names;
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends)
        for (const KovLinePrnPrinterName& printer : backend->printers) {
            // Must stop the test on null, because the next line builds a std::string from the
            // pointer.
            ASSERT_NE(printer.deviceName, nullptr) << printer.name;
            // insert reports false in second when the name is already there, so a device name
            // shared by two printers fails here, across records too.
            EXPECT_TRUE(names.insert(printer.deviceName).second) << printer.deviceName;
        }
    EXPECT_EQ(names.size(), std::size(devices));
    for (const Device& d : devices) {
        SCOPED_TRACE(d.name);
        // From here the lookups are checked against the table, by device name first and then by
        // the id it leads to.
        EXPECT_EQ(KovLinePrnPrinterIdOfDevice(d.name), d.printerId);
        EXPECT_EQ(KovLinePrnOpensDrawerGateway(d.printerId), d.opensDrawerGateway);
        EXPECT_EQ(KovLinePrnIdHasCutter(d.printerId), d.hasCutter);
        const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(d.printerId);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->boundedOutput, d.boundedOutput);
    }
    // The match is exact: "test1" differs in case, "TEST1 " and " 1" carry a blank, "01" is not
    // read as a number, and "KovLpUsb_1" is a printer name and not a device name.
    for (const char* unknown : {"", "0", "7", "100", "test1", "TEST1 ", " 1", "01", "KovLpUsb_1"})
        EXPECT_EQ(KovLinePrnPrinterIdOfDevice(unknown), 0) << '"' << unknown << '"';
    // Null is accepted and gives the same answer as an unknown name.
    EXPECT_EQ(KovLinePrnPrinterIdOfDevice(nullptr), 0);
    // Ids without a record must answer false to both questions.
    for (int unknown : {0, 7, 99, 101, -1}) {
        EXPECT_FALSE(KovLinePrnOpensDrawerGateway(unknown)) << unknown;
        EXPECT_FALSE(KovLinePrnIdHasCutter(unknown)) << unknown;
    }
}

// The found devices each record lists for the engine's enumeration: its USB
// range only (the devices next to it and the vendor's others are not listed),
// under its printers' device names, as many as it has printers.
TEST(BackendRecordsTest, EachRecordListsItsOwnDevicesUnderItsDeviceNames) {
    // The product range includes both ends. The number of names is also the expected maximum.
    struct Listed {
        std::uint16_t vendor, productFirst, productLast;
        const char* prefix;
        std::vector<std::string> names;
    };
    // The line printers' four products share one row, and the R5 right after them at 0x69 has its
    // own, so an overlong range in either record shows.
    const Listed expected[] = {
        {0x11B2, 0x65, 0x68, "VPrinter", {"1", "2"}},    {0x11B2, 0x69, 0x69, "R5Printer", {"3", "4"}},
        {0x19DB, 0x4FDD, 0x4FDD, "NPCutPrinter", {"5", "6"}}, {0x04B8, 0x0202, 0x0202, "EpsonTM", {"20"}},
        {0x1504, 0x0052, 0x0052, "Bixolon", {"30"}},
    };
    // Collects the listing numbers met; products of one range add the same number again, which
    // leaves the set unchanged.
    std::set<int> listings;
    // The last three vendors have no row above, so none of their products may be listed.
    for (std::uint16_t vendor : {0x11B2, 0x19DB, 0x1504, 0x04B8, 0x0483, 0x03EB, 0x0000}) {
        // The counter is an int because a 16-bit one would wrap from 0xFFFF to 0 and the loop
        // would not end.
        for (int product = 0; product <= 0xFFFF; ++product) {
            const std::uint16_t p = static_cast<std::uint16_t>(product);
            const Listed* want = nullptr;
            // The ranges do not overlap, so at most one row matches; want stays null for a device
            // that must not be listed.
            for (const Listed& l : expected)
                if (l.vendor == vendor && p >= l.productFirst && p <= l.productLast) want = &l;
            // Starts with values no listing may have, so a lookup that reports success without
            // filling them in fails the checks below.
            KovLinePrnListedDevice got{-1, -1, nullptr};
            // Assertions are used in this loop so that the first wrong device ends the test;
            // otherwise one wrong rule could report thousands of products.
            ASSERT_EQ(KovLinePrnListingFind(vendor, p, &got), want != nullptr) << std::hex << vendor << ":" << p;
            if (want == nullptr) continue;
            ASSERT_STREQ(got.physicalNamePrefix, want->prefix);
            ASSERT_EQ(got.maximum, static_cast<int>(want->names.size()));
            // The listing number must lie in 0 up to the count minus 1, as it is handed back to
            // look up the names.
            ASSERT_GE(got.listing, 0);
            ASSERT_LT(got.listing, KovLinePrnListingCount());
            // Names are numbered from 0. For the R5, 0 gives "3", 1 gives "4", and both 2 and -1
            // give null.
            for (int n = 0; n < got.maximum; ++n)
                ASSERT_STREQ(KovLinePrnListingLogicalName(got.listing, n), want->names[static_cast<std::size_t>(n)].c_str());
            ASSERT_EQ(KovLinePrnListingLogicalName(got.listing, got.maximum), nullptr);
            ASSERT_EQ(KovLinePrnListingLogicalName(got.listing, -1), nullptr);
            listings.insert(got.listing);
        }
    }
    // Five rows must give five different numbers; two records sharing one would make the set
    // smaller.
    EXPECT_EQ(listings.size(), std::size(expected)) << "one listing for each listing record";
    // A listing number just below or just above the valid range gives null.
    EXPECT_EQ(KovLinePrnListingLogicalName(-1, 0), nullptr);
    EXPECT_EQ(KovLinePrnListingLogicalName(KovLinePrnListingCount(), 0), nullptr);
    // The virtual printer is opened by its name only, never listed.
    EXPECT_EQ(KovLinePrnBackendFind(KOVLINEPRN_ID_VIRTUAL)->listing.physicalNamePrefix, nullptr);
}

// The slots each back-end's record fills (a stub that answers a constant
// counts as filled): a slot left empty by mistake would make its operation
// "not supported" on that printer.
TEST(BackendRecordsTest, EachRecordFillsItsOwnSlots) {
    // The names must stand in the order of the back-end's slots, because each is paired with the
    // pointer at the same index. A swap would go unnoticed by the size check below and would
    // mislabel both slots.
    static const char* const kSlots[] = {
        "open", "close", "idGet", "setReverseModeNormal", "setReverseModeIgnore", "moveInPaper", "feed",
        "labelFeed", "speedSet", "speedGet", "gapBetweenLabelsSet", "gapBetweenLabelsGet",
        "thresholdSensorValuePaperEndSet", "formFeedToCuttingEdgeSet", "maxDistanceBetweenLabelsSet", "modeSet",
        "statusGet", "versionGet", "adValueGet", "posValueCorrectionGet", "strobeTime", "train", "motorStopped",
        "writeToPrinterBuffer", "resync", "setBitmapDirectory", "traceSetPointer", "paperCut", "download",
        "fileVersionGet", "reserved27", "reserved28", "saveParameters", "ticketLabelCounterSet",
        "ticketLabelCounterGet", "sensorValuesRefresh", "sensorDataGet", "readLightBarrierValues", "setAsyncMode",
        "parametersSet", "parametersGet", "openCashDrawer"};
    // Ties the number of names to the table's size, so a slot added to the table stops the build
    // until it is named here.
    static_assert(std::size(kSlots) * sizeof(void*) == sizeof(KovLinePrnBackend));
    // Turns a slot table into the names of its filled slots, joined by single blanks in table
    // order; a table with just the first two filled gives "open close".
    auto filled = [](const KovLinePrnBackend& b) {
        std::uintptr_t slot[std::size(kSlots)];
        // Copies the bytes, so slots of different function types can be tested alike as numbers.
        std::memcpy(slot, &b, sizeof slot);
        std::string names;
        for (std::size_t i = 0; i < std::size(kSlots); ++i)
            if (slot[i] != 0) names += std::string(names.empty() ? "" : " ") + kSlots[i];
        return names;
    };
    struct Expected {
        int id;
        const char* slots;
    };
    // Each string must list its slots in table order with one blank between them, since it is
    // compared as a whole.
    const Expected expected[] = {
        {KOVLINEPRN_ID_LP1,
         "open close idGet setReverseModeNormal setReverseModeIgnore moveInPaper feed speedSet speedGet "
         "gapBetweenLabelsSet gapBetweenLabelsGet thresholdSensorValuePaperEndSet formFeedToCuttingEdgeSet "
         "maxDistanceBetweenLabelsSet modeSet statusGet versionGet adValueGet posValueCorrectionGet strobeTime train "
         "motorStopped writeToPrinterBuffer resync download fileVersionGet saveParameters ticketLabelCounterSet "
         "ticketLabelCounterGet sensorValuesRefresh sensorDataGet readLightBarrierValues setAsyncMode"},
        {KOVLINEPRN_ID_R5_1,
         "open close idGet setReverseModeNormal setReverseModeIgnore moveInPaper feed labelFeed speedSet speedGet "
         "gapBetweenLabelsSet gapBetweenLabelsGet thresholdSensorValuePaperEndSet formFeedToCuttingEdgeSet "
         "maxDistanceBetweenLabelsSet modeSet statusGet versionGet adValueGet posValueCorrectionGet strobeTime train "
         "motorStopped writeToPrinterBuffer resync paperCut download fileVersionGet saveParameters "
         "ticketLabelCounterSet ticketLabelCounterGet sensorValuesRefresh sensorDataGet setAsyncMode parametersSet "
         "parametersGet"},
        {KOVLINEPRN_ID_GEBE1,
         "open close idGet moveInPaper feed labelFeed speedSet speedGet modeSet statusGet versionGet strobeTime "
         "motorStopped writeToPrinterBuffer resync paperCut download fileVersionGet sensorValuesRefresh setAsyncMode "
         "parametersSet parametersGet"},
        {KOVLINEPRN_ID_BIXOLON,
         "open close idGet moveInPaper feed labelFeed speedSet speedGet gapBetweenLabelsSet gapBetweenLabelsGet "
         "formFeedToCuttingEdgeSet maxDistanceBetweenLabelsSet modeSet statusGet versionGet strobeTime motorStopped "
         "writeToPrinterBuffer resync paperCut download fileVersionGet sensorValuesRefresh setAsyncMode "
         "parametersSet parametersGet openCashDrawer"},
        {KOVLINEPRN_ID_VIRTUAL,
         "open close idGet setReverseModeNormal setReverseModeIgnore moveInPaper feed speedSet speedGet "
         "gapBetweenLabelsSet gapBetweenLabelsGet thresholdSensorValuePaperEndSet formFeedToCuttingEdgeSet "
         "maxDistanceBetweenLabelsSet modeSet statusGet versionGet adValueGet posValueCorrectionGet strobeTime train "
         "motorStopped writeToPrinterBuffer"},
        // The adapter's slots before its library is bound: one for each of its entry points.
        {KOVLINEPRN_ID_EPSON,
         "open close idGet setReverseModeNormal setReverseModeIgnore moveInPaper feed speedSet speedGet "
         "gapBetweenLabelsSet gapBetweenLabelsGet thresholdSensorValuePaperEndSet formFeedToCuttingEdgeSet "
         "maxDistanceBetweenLabelsSet modeSet statusGet versionGet adValueGet posValueCorrectionGet strobeTime train "
         "motorStopped writeToPrinterBuffer resync setBitmapDirectory traceSetPointer paperCut"},
    };
    for (const Expected& e : expected) {
        const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(e.id);
        ASSERT_NE(backend, nullptr) << e.id;
        // Equality catches an extra slot as well as a missing one; the output shows both lists.
        EXPECT_EQ(filled(backend->slots), e.slots) << backend->name;
    }
    // The second line printer is held against the first instead of repeating the long string.
    EXPECT_EQ(filled(KovLinePrnBackendFind(KOVLINEPRN_ID_LP2)->slots), filled(KovLinePrnBackendFind(KOVLINEPRN_ID_LP1)->slots));
}

TEST(BackendRecordsTest, OnlyTheAdapterKeepsItsOutputAndReportsCapabilitySix) {
    for (const KovLinePrnBackendRecord* backend : kKovLinePrnBackends) {
        // Compares record addresses, so the adapter is recognised by the id it serves and not by
        // its name.
        const bool adapter = KovLinePrnBackendFind(KOVLINEPRN_ID_EPSON) == backend;
        EXPECT_EQ(backend->keepsOutput, adapter) << backend->name;
        EXPECT_EQ(backend->alwaysCapability, adapter ? 6 : 0) << backend->name;
        // The line printers and the R5 must ask for status polling; the flag belongs to the record
        // and so holds for both printers of each.
        const bool polls = backend == KovLinePrnBackendFind(KOVLINEPRN_ID_LP1) ||
                           backend == KovLinePrnBackendFind(KOVLINEPRN_ID_R5_1);
        EXPECT_EQ(backend->statusPoll, polls ? 1 : 0) << backend->name;
    }
}

// Every product of the vendors the library knows (and two it does not): the
// figures of the model found are the rules the library kept for those
// devices, written out by vendor and product.
TEST(BackendRecordsTest, ModelFiguresFollowTheDevicesUsbIds) {
    // Eight vendors with 65536 products each make 524288 lookups.
    for (std::uint16_t vendor : {0x11B2, 0x19DB, 0x1504, 0x04B8, 0x0483, 0x03EB, 0x0000, 0xFFFF}) {
        for (int product = 0; product <= 0xFFFF; ++product) {
            const std::uint16_t p = static_cast<std::uint16_t>(product);
            const bool maker = vendor == 0x11B2;
            // The product numbers count only together with the maker's vendor id; 0x68 under
            // another vendor gets no special figures.
            const bool p67 = maker && p == 0x67, p68 = maker && p == 0x68, r5 = maker && p == 0x69;
            const bool gebe = vendor == 0x19DB, bixolon = vendor == 0x1504;
            // The lookup returns a reference, so an unknown device gets a model as well, and the
            // checks below say what its figures are.
            const KovLinePrnModel& m = KovLinePrnModelFind(vendor, p);
            // The text is built only when an assertion fails, so the passing lookups do not pay
            // for the formatting.
            const auto fail = [&] { return ::testing::Message() << std::hex << vendor << ":" << p; };
            ASSERT_EQ(m.ownCapabilities, r5 || gebe || bixolon) << fail();
            ASSERT_EQ(m.openMode, gebe ? KOVLINEPRN_MODE_LINERLESS : KOVLINEPRN_MODE_TICKET) << fail();
            ASSERT_EQ(m.linerlessLabels, p68) << fail();
            // For 0x67 the figure depends on the kind: with kind 3 linerless labels are on, while
            // the same device with kind 1 goes without, as the opened-printer table below shows.
            ASSERT_EQ(m.linerlessLabelOnKind, p67 ? 3 : 0) << fail();
            // Low and high belong to the two resolutions. For 0x68 they are 152 and 228, for 0x67
            // 296 and 444; 0 means the model sets no distance of its own.
            ASSERT_EQ(m.headToCutter.low, p68 ? 152 : p67 ? 296 : 0) << fail();
            ASSERT_EQ(m.headToCutter.high, p68 ? 228 : p67 ? 444 : 0) << fail();
            ASSERT_EQ(m.headToCutterOnKind, p67 ? 3 : 0) << fail();
            // The R5 names device parameters instead of fixed distances: 203 for the head to
            // cutter and 204 for the form-feed base.
            ASSERT_EQ(m.headToCutterParameter, r5 ? 203 : 0) << fail();
            ASSERT_EQ(m.formFeedBaseParameter, r5 ? 204 : 0) << fail();
            ASSERT_EQ(m.labelReverseMoveIn, p68 ? 72 : 80) << fail();
            ASSERT_EQ(m.defaultAlignment, p68 ? 2 : 1) << fail();
            // 0 means no threshold of the model's own. An opened printer then reports a general
            // default, 112 or 35 in the table below.
            ASSERT_EQ(m.defaultPaperEndThreshold, p68 ? 100 : 0) << fail();
            ASSERT_EQ(m.linerlessThreshold, p68) << fail();
            ASSERT_EQ(m.noPaperEndThreshold, r5 || gebe || bixolon) << fail();
            ASSERT_EQ(m.gapTestOverLabelLength, r5) << fail();
            // Holds for the four line printers 0x65 to 0x68, not for the maker's other products.
            ASSERT_EQ(m.labelStatusBit, maker && p >= 0x65 && p <= 0x68) << fail();
            ASSERT_EQ(m.coverStatusBit, p68) << fail();
            ASSERT_EQ(m.keepsLastPosition, (maker && !r5) || vendor == 0x04B8) << fail();
            ASSERT_EQ(m.keepsNearPaperEnd, gebe) << fail();
            // The R5 is tested before the maker because it is also one of the maker's devices; the
            // other way round it would get 0.
            ASSERT_EQ(m.discoveryKind, r5 ? 5 : maker ? 0 : gebe ? 3 : 1) << fail();
        }
    }
    // The maker's devices other than the R5 ask their kind with the line
    // printers' IdGet slot.
    const KovLinePrnBackendRecord* owner = nullptr;
    KovLinePrnModelFind(0x11B2, 0x0040, &owner);
    EXPECT_EQ(owner, KovLinePrnBackendFind(KOVLINEPRN_ID_LP1));
    // owner still holds the line printers' record from the call above, so this also shows that an
    // unknown vendor sets it back to null.
    KovLinePrnModelFind(0x1234, 0x0040, &owner);
    EXPECT_EQ(owner, nullptr);
}

// The figures at work: a scripted printer with a device's ids, opened
// through the library, with the results the library gives for that device.
class BackendFiguresTest : public DeviceTest {};

// Each row opens the same printer id and changes only what the script reports, so the differences
// come from the USB ids, the kind and the resolution.
TEST_F(BackendFiguresTest, OpenedPrintersUseTheirModelsFigures) {
    struct Case {
        const char* what;
        std::uint16_t vendor, product;
        std::uint8_t kind, resolution;
        int formFeed;          // CalculateFormFeed2CuttingEdgeEx(0, 1000, 10): head to cutter + form-feed base
        // With -1 in cap4 the capability query itself is expected to fail, and cap5 is not looked
        // at.
        int cap4, cap5;        // -1: capabilities left to the back-end
        int paperEnd;          // default paper-end threshold
        int reverseMoveIn;     // default label reverse move-in
        int alignment;         // the ticket alignment after PrintWidthSet(100, 0); 0: not in ticket mode
    };
    // The form-feed column is written as a sum: 0x67 with kind 3 gives 296 + 72 = 368 at
    // resolution 0 and 444 + 108 = 552 at resolution 1. The R5's 500 + 30 comes from the
    // parameters the handler below answers.
    const Case cases[] = {
        {"0x65 ticket", 0x11B2, 0x65, 1, 0, 376 + 72, 0, 0, 112, 80, 1},
        {"0x65 label kind", 0x11B2, 0x65, 2, 0, 376 + 72, 0, 0, 35, 80, 1},
        {"0x66 kind 4", 0x11B2, 0x66, 4, 0, 272 + 72, 1, 0, 112, 80, 1},
        {"0x67 ticket", 0x11B2, 0x67, 1, 0, 376 + 72, 0, 0, 112, 80, 1},
        {"0x67 linerless", 0x11B2, 0x67, 3, 0, 296 + 72, 1, 0, 112, 80, 1},
        {"0x67 linerless, 12 dots", 0x11B2, 0x67, 3, 1, 444 + 108, 1, 0, 112, 80, 1},
        {"0x68 ticket", 0x11B2, 0x68, 1, 0, 152 + 72, 1, 1, 100, 72, 2},
        {"0x68 label, 12 dots", 0x11B2, 0x68, 2, 1, 228 + 108, 1, 1, 100, 72, 2},
        {"R5: device parameters 203, 204", 0x11B2, 0x69, 1, 0, 500 + 30, -1, -1, 112, 0, 0},
        {"GeBE", 0x19DB, 0x4FDD, 1, 0, 376 + 72, -1, -1, 112, 0, 0},
        {"Bixolon", 0x1504, 0x0052, 1, 0, 376 + 72, -1, -1, 112, 0, 0},
        {"Epson", 0x04B8, 0x0202, 1, 0, 376 + 72, 0, 0, 112, 80, 1},
        {"no device ids", 0, 0, 1, 0, 376 + 72, 0, 0, 112, 80, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so no setting carries over and the override is gone before the
        // next one is registered.
        devtest::ScriptedBackend backend(KOVLINEPRN_ID_LP1);
        // Ids, kind and handler are set before the open because the open copies the first two into
        // the record.
        backend.SetDeviceIds(c.vendor, c.product);
        backend.SetKind(KovLinePrnKind{c.kind, c.resolution, 2, 1, 0, 0, 0});
        // Plays the device's parameter store: args[0] is the entry array and args[1] its length.
        // Every entry is reported as found, with 500 for 203, 30 for 204 and 0 for others.
        backend.SetHandler(devtest::Slot::ParametersGet, [](KovLinePrnPrinter*, const std::intptr_t* a) {
            auto* entries = reinterpret_cast<KovLinePrnParameter*>(a[0]);
            for (int i = 0; i < static_cast<int>(a[1]); ++i) {
                entries[i].found = 1;
                entries[i].value = entries[i].id == 203 ? 500 : entries[i].id == 204 ? 30 : 0;
            }
            return 0;
        });
        const int h = KovLinePrnOpen(KOVLINEPRN_ID_LP1);
        ASSERT_NE(h, 0);
        EXPECT_EQ(KovLinePrnCalculateFormFeed2CuttingEdgeEx(h, 0, 1000, 10), c.formFeed);
        // Starts at -1, a value no row expects, so a query that succeeds without writing is
        // noticed.
        std::int16_t cap = -1;
        if (c.cap4 < 0) {
            // The scripted back-end sets no capabilities, so the models that leave them to the
            // back-end answer -4.
            EXPECT_EQ(KovLinePrnCapGet(h, 4, &cap), -4);
        } else {
            EXPECT_EQ(KovLinePrnCapGet(h, 4, &cap), 0);
            EXPECT_EQ(cap, c.cap4);
            EXPECT_EQ(KovLinePrnCapGet(h, 5, &cap), 0);
            EXPECT_EQ(cap, c.cap5);
        }
        std::uint8_t paperEnd = 0;
        EXPECT_EQ(KovLinePrnGetDefaultParameter(h, 2, &paperEnd, 0), 0);
        EXPECT_EQ(paperEnd, c.paperEnd);
        // Default 1 is passed a 16-bit variable and default 2 an 8-bit one; keep the type with the
        // number, as the pointer must match what is written.
        std::int16_t moveIn = -1;
        EXPECT_EQ(KovLinePrnGetDefaultParameter(h, 1, &moveIn, 0), 0);
        EXPECT_EQ(moveIn, c.reverseMoveIn);
        // Rows with alignment 0 expect the width to be refused with -10, and the alignment is then
        // left unchecked.
        EXPECT_EQ(KovLinePrnPrintWidthSet(h, 100, 0), c.alignment != 0 ? 0 : -10);
        if (c.alignment != 0) {
            EXPECT_EQ(kov::lineprn_test::RecordGet(h)->params->ticket.alignment, c.alignment);
        }
        // Closed inside the loop, while this row's backend is still alive.
        KovLinePrnClose(h);
    }
}

// Opens each model as a label printer and reads the results straight from the parameter block.
TEST_F(BackendFiguresTest, TheGapTestAndTheThresholdFollowTheModel) {
    struct Case {
        const char* what;
        std::uint16_t vendor, product;
        int gapTest;         // the maximum distance LabelModeSetEx(200, 20) sets
        bool ownThreshold;   // linerless mode keeps its threshold apart from the ticket one
        int thresholdCalls;  // threshold slot calls of LinerlessModeSet(0, 50, ..)
    };
    const Case cases[] = {
        {"0x66", 0x11B2, 0x66, 300, false, 1},
        {"0x68", 0x11B2, 0x68, 300, true, 1},
        {"R5", 0x11B2, 0x69, 200, false, 0},
        {"GeBE", 0x19DB, 0x4FDD, 300, false, 0},
        {"Bixolon", 0x1504, 0x0052, 300, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devtest::ScriptedBackend backend(KOVLINEPRN_ID_LP1);
        backend.SetDeviceIds(c.vendor, c.product);
        backend.SetKind(KovLinePrnKind{2, 0, 2, 1, 0, 0, 0});  // a label printer: label and linerless modes
        const int h = KovLinePrnOpen(KOVLINEPRN_ID_LP1);
        ASSERT_NE(h, 0);
        auto rec = kov::lineprn_test::RecordGet(h);
        // The printers that set their own capabilities get every mode here.
        for (int i = 0; i < 12; ++i) rec->params->capabilities.pairs[i] = {static_cast<std::int16_t>(i + 1), 1};
        // The return value is not checked; what counts is the distance stored, which is 300 or,
        // for the R5, the 200 passed in.
        KovLinePrnLabelModeSetEx(h, 200, 20);
        EXPECT_EQ(rec->params->label.maxLinesBetweenLabels, c.gapTest);
        // Forgets the calls made by the open and the label mode, so the count below belongs to the
        // linerless call alone.
        backend.ClearCalls();
        EXPECT_GT(KovLinePrnLinerlessModeSet(h, 0, 50, 0, 0), 0);
        EXPECT_EQ(backend.Count(devtest::Slot::ThresholdSensorValuePaperEndSet), c.thresholdCalls);
        // 50 is the threshold passed in; 255 is what stays in the block when the slot is not
        // called.
        const int sent = c.thresholdCalls != 0 ? 50 : 255;
        // Worked through: 0x68 ends with linerless 50 and ticket 255, 0x66 with linerless 255 and
        // ticket 50, and the R5 with 255 in both.
        EXPECT_EQ(rec->params->linerless.sensorThreshold, c.ownThreshold ? sent : 255);
        EXPECT_EQ(rec->params->ticket.sensorThreshold, c.ownThreshold ? 255 : sent);
        KovLinePrnClose(h);
    }
}

// Works on a record built by hand, with no back-end and no open printer.
TEST(BackendModelsTest, StatusBitsAndDiscoveryKindsFollowTheModel) {
    struct Case {
        const char* what;
        std::uint16_t vendor, product;
        std::uint8_t flags;  // s0 = 0x81 (bit 0, bit 7), s1 = 0x80 (label) in label mode
        std::uint16_t discoveryKind;
    };
    const Case cases[] = {
        {"line printer 0x65", 0x11B2, 0x65, KOVLINEPRN_STATUS_NO_LABEL, 0},
        {"line printer 0x68", 0x11B2, 0x68, KOVLINEPRN_STATUS_NO_LABEL | KOVLINEPRN_STATUS_COVER_OPEN, 0},
        {"R5", 0x11B2, 0x69, KOVLINEPRN_STATUS_PAPER_OUT, 5},
        {"the maker's bootloader", 0x11B2, 0x40, KOVLINEPRN_STATUS_PAPER_OUT, 0},
        {"GeBE", 0x19DB, 0x4FDD, KOVLINEPRN_STATUS_PAPER_OUT, 3},
        {"Bixolon", 0x1504, 0x0052, KOVLINEPRN_STATUS_PAPER_OUT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds just the mode and the USB ids, which is what tells the rows apart; label mode is
        // needed for the label bit to matter.
        KovLinePrnPrinter rec;
        rec.params = std::make_unique<KovLinePrnParams>();
        rec.params->mode = KOVLINEPRN_MODE_LABEL;
        rec.deviceId = std::make_unique<KovLinePrnDeviceId>();
        rec.deviceId->vendorId = c.vendor;
        rec.deviceId->productId = c.product;
        // The same two bytes go in for every row, so a difference in the flags can come only from
        // the model: 0x65 reports no label, 0x68 an open cover as well, and the others paper out.
        const std::uint8_t s[2] = {0x81, 0x80};
        KovLinePrnStatus status{};
        KovLinePrnStatusDecode(&rec, s, &status);
        EXPECT_EQ(status.flags, c.flags);
        if (c.discoveryKind == 0) continue;  // read from the device
        KovLinePrnPrinterInfo entry{};
        entry.vendorId = c.vendor;
        entry.productId = c.product;
        // There is no device to ask, so the kind has to come from the model: 5 for the R5, 3 for
        // the GeBE, 1 for the Bixolon.
        KovLinePrnGetPrinterTypeDirectly(KOVLINEPRN_NO_DEVICE, &entry);
        EXPECT_EQ(entry.kind, c.discoveryKind);
    }
}

}  // namespace
