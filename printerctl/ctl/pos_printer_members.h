// The members of the POS-printer control's interfaces, in vtable order: the
// one table from which the C++ interfaces, the dispatch table, the type
// information and the property table are all generated, so that DISPIDs,
// vtable positions and property indices cannot drift apart.
//
// Each POSPTR_MEMBERS_<interface>(CB, OM, FM, OP, FP) expands one entry per
// member through the macro of its kind:
//   CB(name, dispid, retval, (parameters), (arguments))
//        a callback the service object calls (hidden); retval: the last
//        pointer is the [out, retval]
//   OM(name, dispid, (parameters), (arguments))
//        a method the control answers itself (result pRC)
//   FM(name, dispid, method index, (parameters), (arguments))
//        a method forwarded to the service object's method of that index in
//        ServiceMethodNames (result pRC)
//   OP(name, dispid, type, access)
//        a property the control answers itself; access RO or RW
//   FP(name, dispid, kind, property index, minimum minor version, access)
//        a property forwarded by its index (PIDX); kind Bool, Long, Text or
//        U64; access RO, RW, OWNPUT (the put is the control's own) or OWNGET
//        (the get is the control's own)
// (parameters) is the C++ declaration list, whose names the type library
// shows (KOV_COM_OUT marks an out-only parameter); (arguments) the same names
// for the call. A property's get comes before its put in the vtable.
#pragma once

// Each consumer passes five macros and gets one expansion per entry, so one edit here changes
// declarations, forwarding bodies, dispatch entries, counts and property rows together. The order
// of entries is the binary layout: inserting or moving one shifts the slots of all later members,
// in derived interfaces too. DISPIDs need not ascend; CapCharacterSet (51) follows SetLogo (172),
// as entries with a higher minimum version come later. The 159 entries give 184 slots, because 25
// properties also have a put. Text properties use indices from 1000001 up, Bool and Long ones stay
// below 1000000.
#define POSPTR_MEMBERS_1_5(CB, OM, FM, OP, FP)                                                              \
    CB(SODataDummy, 1, false, (Long Status), (Status))                                                      \
    CB(SODirectIO, 2, false, (Long EventNumber, Long* pData, Text* pString), (EventNumber, pData, pString)) \
    CB(SOError, 3, false, (Long ResultCode, Long ResultCodeExtended, Long ErrorLocus, Long* pErrorResponse), \
       (ResultCode, ResultCodeExtended, ErrorLocus, pErrorResponse))                                        \
    CB(SOOutputComplete, 4, false, (Long OutputID), (OutputID))                                             \
    CB(SOStatusUpdate, 5, false, (Long Data), (Data))                                                       \
    CB(SOProcessID, 9, true, (Long* pProcessID), (pProcessID))                                              \
    OP(OpenResult, 49, Long, RO)                                                                            \
    FP(CheckHealthText, 13, Text, 1000001, 0, RO)                                                           \
    FP(Claimed, 14, Bool, 1, 0, RO)                                                                         \
    FP(DeviceEnabled, 17, Bool, 3, 0, OWNPUT)                                                               \
    FP(FreezeEvents, 18, Bool, 4, 0, OWNPUT)                                                                \
    FP(OutputID, 19, Long, 5, 0, RO)                                                                        \
    FP(ResultCode, 22, Long, 6, 0, OWNGET)                                                                  \
    FP(ResultCodeExtended, 23, Long, 7, 0, RO)                                                              \
    FP(State, 24, Long, 9, 0, RO)                                                                           \
    OP(ControlObjectDescription, 25, Text, RO)                                                              \
    OP(ControlObjectVersion, 26, Long, RO)                                                                  \
    FP(ServiceObjectDescription, 27, Text, 1000004, 0, RO)                                                  \
    FP(ServiceObjectVersion, 28, Long, 8, 0, RO)                                                            \
    FP(DeviceDescription, 29, Text, 1000002, 0, RO)                                                         \
    FP(DeviceName, 30, Text, 1000003, 0, RO)                                                                \
    FM(CheckHealth, 31, 6, (Long Level, Long* pRC), (Level, pRC))                                           \
    OM(ClaimDevice, 32, (Long Timeout, Long* pRC), (Timeout, pRC))                                          \
    FM(ClearOutput, 34, 8, (Long* pRC), (pRC))                                                              \
    OM(Close, 35, (Long* pRC), (pRC))                                                                       \
    FM(DirectIO, 36, 10, (Long Command, Long* pData, Text* pString, Long* pRC), (Command, pData, pString, pRC)) \
    OM(Open, 37, (Text DeviceName, Long* pRC), (DeviceName, pRC))                                           \
    OM(ReleaseDevice, 38, (Long* pRC), (pRC))                                                               \
    FP(AsyncMode, 50, Bool, 8001, 0, RW)                                                                    \
    FP(CapConcurrentJrnRec, 52, Bool, 8501, 0, RO)                                                          \
    FP(CapConcurrentJrnSlp, 53, Bool, 8502, 0, RO)                                                          \
    FP(CapConcurrentRecSlp, 54, Bool, 8503, 0, RO)                                                          \
    FP(CapCoverSensor, 55, Bool, 8504, 0, RO)                                                               \
    FP(CapJrn2Color, 56, Bool, 8505, 0, RO)                                                                 \
    FP(CapJrnBold, 57, Bool, 8506, 0, RO)                                                                   \
    FP(CapJrnDhigh, 58, Bool, 8507, 0, RO)                                                                  \
    FP(CapJrnDwide, 59, Bool, 8508, 0, RO)                                                                  \
    FP(CapJrnDwideDhigh, 60, Bool, 8509, 0, RO)                                                             \
    FP(CapJrnEmptySensor, 61, Bool, 8510, 0, RO)                                                            \
    FP(CapJrnItalic, 62, Bool, 8511, 0, RO)                                                                 \
    FP(CapJrnNearEndSensor, 63, Bool, 8512, 0, RO)                                                          \
    FP(CapJrnPresent, 64, Bool, 8513, 0, RO)                                                                \
    FP(CapJrnUnderline, 65, Bool, 8514, 0, RO)                                                              \
    FP(CapRec2Color, 66, Bool, 8515, 0, RO)                                                                 \
    FP(CapRecBarCode, 67, Bool, 8516, 0, RO)                                                                \
    FP(CapRecBitmap, 68, Bool, 8517, 0, RO)                                                                 \
    FP(CapRecBold, 69, Bool, 8518, 0, RO)                                                                   \
    FP(CapRecDhigh, 70, Bool, 8519, 0, RO)                                                                  \
    FP(CapRecDwide, 71, Bool, 8520, 0, RO)                                                                  \
    FP(CapRecDwideDhigh, 72, Bool, 8521, 0, RO)                                                             \
    FP(CapRecEmptySensor, 73, Bool, 8522, 0, RO)                                                            \
    FP(CapRecItalic, 74, Bool, 8523, 0, RO)                                                                 \
    FP(CapRecLeft90, 75, Bool, 8524, 0, RO)                                                                 \
    FP(CapRecNearEndSensor, 76, Bool, 8525, 0, RO)                                                          \
    FP(CapRecPapercut, 77, Bool, 8526, 0, RO)                                                               \
    FP(CapRecPresent, 78, Bool, 8527, 0, RO)                                                                \
    FP(CapRecRight90, 79, Bool, 8528, 0, RO)                                                                \
    FP(CapRecRotate180, 80, Bool, 8529, 0, RO)                                                              \
    FP(CapRecStamp, 81, Bool, 8530, 0, RO)                                                                  \
    FP(CapRecUnderline, 82, Bool, 8531, 0, RO)                                                              \
    FP(CapSlp2Color, 83, Bool, 8532, 0, RO)                                                                 \
    FP(CapSlpBarCode, 84, Bool, 8533, 0, RO)                                                                \
    FP(CapSlpBitmap, 85, Bool, 8534, 0, RO)                                                                 \
    FP(CapSlpBold, 86, Bool, 8535, 0, RO)                                                                   \
    FP(CapSlpDhigh, 87, Bool, 8536, 0, RO)                                                                  \
    FP(CapSlpDwide, 88, Bool, 8537, 0, RO)                                                                  \
    FP(CapSlpDwideDhigh, 89, Bool, 8538, 0, RO)                                                             \
    FP(CapSlpEmptySensor, 90, Bool, 8539, 0, RO)                                                            \
    FP(CapSlpFullslip, 91, Bool, 8540, 0, RO)                                                               \
    FP(CapSlpItalic, 92, Bool, 8541, 0, RO)                                                                 \
    FP(CapSlpLeft90, 93, Bool, 8542, 0, RO)                                                                 \
    FP(CapSlpNearEndSensor, 94, Bool, 8543, 0, RO)                                                          \
    FP(CapSlpPresent, 95, Bool, 8544, 0, RO)                                                                \
    FP(CapSlpRight90, 96, Bool, 8545, 0, RO)                                                                \
    FP(CapSlpRotate180, 97, Bool, 8546, 0, RO)                                                              \
    FP(CapSlpUnderline, 98, Bool, 8547, 0, RO)                                                              \
    FP(CharacterSet, 100, Long, 8002, 0, RW)                                                                \
    FP(CharacterSetList, 101, Text, 1008001, 0, RO)                                                         \
    FP(CoverOpen, 102, Bool, 8003, 0, RO)                                                                   \
    FP(ErrorStation, 104, Long, 8004, 0, RO)                                                                \
    FP(FlagWhenIdle, 106, Bool, 8005, 0, RW)                                                                \
    FP(JrnEmpty, 108, Bool, 8006, 0, RO)                                                                    \
    FP(JrnLetterQuality, 109, Bool, 8007, 0, RW)                                                            \
    FP(JrnLineChars, 110, Long, 8008, 0, RW)                                                                \
    FP(JrnLineCharsList, 111, Text, 1008002, 0, RO)                                                         \
    FP(JrnLineHeight, 112, Long, 8009, 0, RW)                                                               \
    FP(JrnLineSpacing, 113, Long, 8010, 0, RW)                                                              \
    FP(JrnLineWidth, 114, Long, 8011, 0, RO)                                                                \
    FP(JrnNearEnd, 115, Bool, 8012, 0, RO)                                                                  \
    FP(MapMode, 116, Long, 8013, 0, RW)                                                                     \
    FP(RecEmpty, 118, Bool, 8014, 0, RO)                                                                    \
    FP(RecLetterQuality, 119, Bool, 8015, 0, RW)                                                            \
    FP(RecLineChars, 120, Long, 8016, 0, RW)                                                                \
    FP(RecLineCharsList, 121, Text, 1008003, 0, RO)                                                         \
    FP(RecLineHeight, 122, Long, 8017, 0, RW)                                                               \
    FP(RecLineSpacing, 123, Long, 8018, 0, RW)                                                              \
    FP(RecLinesToPaperCut, 124, Long, 8019, 0, RO)                                                          \
    FP(RecLineWidth, 125, Long, 8020, 0, RO)                                                                \
    FP(RecNearEnd, 126, Bool, 8021, 0, RO)                                                                  \
    FP(RecSidewaysMaxChars, 127, Long, 8022, 0, RO)                                                         \
    FP(RecSidewaysMaxLines, 128, Long, 8023, 0, RO)                                                         \
    FP(SlpEmpty, 131, Bool, 8024, 0, RO)                                                                    \
    FP(SlpLetterQuality, 132, Bool, 8025, 0, RW)                                                            \
    FP(SlpLineChars, 133, Long, 8026, 0, RW)                                                                \
    FP(SlpLineCharsList, 134, Text, 1008004, 0, RO)                                                         \
    FP(SlpLineHeight, 135, Long, 8027, 0, RW)                                                               \
    FP(SlpLinesNearEndToEnd, 136, Long, 8028, 0, RO)                                                        \
    FP(SlpLineSpacing, 137, Long, 8029, 0, RW)                                                              \
    FP(SlpLineWidth, 138, Long, 8030, 0, RO)                                                                \
    FP(SlpMaxLines, 139, Long, 8031, 0, RO)                                                                 \
    FP(SlpNearEnd, 140, Bool, 8032, 0, RO)                                                                  \
    FP(SlpSidewaysMaxChars, 141, Long, 8033, 0, RO)                                                         \
    FP(SlpSidewaysMaxLines, 142, Long, 8034, 0, RO)                                                         \
    FP(PhysicalDeviceDescription, 159, Text, 1008013, 0, RO)                                                \
    FM(BeginInsertion, 160, 12, (Long Timeout, Long* pRC), (Timeout, pRC))                                  \
    FM(BeginRemoval, 161, 13, (Long Timeout, Long* pRC), (Timeout, pRC))                                    \
    FM(CutPaper, 162, 14, (Long Percentage, Long* pRC), (Percentage, pRC))                                  \
    FM(EndInsertion, 163, 15, (Long* pRC), (pRC))                                                           \
    FM(EndRemoval, 164, 16, (Long* pRC), (pRC))                                                             \
    FM(PrintBarCode, 165, 17,                                                                               \
       (Long Station, Text Data, Long Symbology, Long Height, Long Width, Long Alignment, Long TextPosition,  \
        Long* pRC),                                                                                         \
       (Station, Data, Symbology, Height, Width, Alignment, TextPosition, pRC))                              \
    FM(PrintBitmap, 166, 18, (Long Station, Text FileName, Long Width, Long Alignment, Long* pRC),          \
       (Station, FileName, Width, Alignment, pRC))                                                          \
    FM(PrintImmediate, 167, 19, (Long Station, Text Data, Long* pRC), (Station, Data, pRC))                 \
    FM(PrintNormal, 168, 20, (Long Station, Text Data, Long* pRC), (Station, Data, pRC))                    \
    FM(PrintTwoNormal, 169, 21, (Long Stations, Text Data1, Text Data2, Long* pRC), (Stations, Data1, Data2, pRC)) \
    FM(RotatePrint, 170, 22, (Long Station, Long Rotation, Long* pRC), (Station, Rotation, pRC))            \
    FM(SetBitmap, 171, 23,                                                                                  \
       (Long BitmapNumber, Long Station, Text FileName, Long Width, Long Alignment, Long* pRC),              \
       (BitmapNumber, Station, FileName, Width, Alignment, pRC))                                            \
    FM(SetLogo, 172, 24, (Long Location, Text Data, Long* pRC), (Location, Data, pRC))                      \
    FP(CapCharacterSet, 51, Long, 8548, 1, RO)                                                              \
    FP(CapTransaction, 99, Bool, 8549, 1, RO)                                                               \
    FP(ErrorLevel, 103, Long, 8035, 1, RO)                                                                  \
    FP(ErrorString, 105, Text, 1008005, 1, OWNGET)                                                              \
    FP(FontTypefaceList, 107, Text, 1008006, 1, RO)                                                         \
    FP(RecBarCodeRotationList, 117, Text, 1008007, 1, RO)                                                   \
    FP(RotateSpecial, 129, Long, 8036, 1, RW)                                                               \
    FP(SlpBarCodeRotationList, 130, Text, 1008008, 1, RO)                                                   \
    FM(TransactionPrint, 173, 25, (Long Station, Long Control, Long* pRC), (Station, Control, pRC))         \
    FM(ValidateData, 174, 26, (Long Station, Text Data, Long* pRC), (Station, Data, pRC))                   \
    FP(BinaryConversion, 11, Long, 11, 2, RW)                                                               \
    FP(CapPowerReporting, 12, Long, 501, 3, RO)                                                             \
    FP(PowerNotify, 20, Long, 13, 3, RW)                                                                    \
    FP(PowerState, 21, Long, 14, 3, RO)                                                                     \
    FP(CapJrnCartridgeSensor, 143, Long, 8550, 5, RO)                                                       \
    FP(CapJrnColor, 144, Long, 8551, 5, RO)                                                                 \
    FP(CapRecCartridgeSensor, 145, Long, 8552, 5, RO)                                                       \
    FP(CapRecColor, 146, Long, 8553, 5, RO)                                                                 \
    FP(CapRecMarkFeed, 147, Long, 8554, 5, RO)                                                              \
    FP(CapSlpBothSidesPrint, 148, Bool, 8555, 5, RO)                                                        \
    FP(CapSlpCartridgeSensor, 149, Long, 8556, 5, RO)                                                       \
    FP(CapSlpColor, 150, Long, 8557, 5, RO)                                                                 \
    FP(CartridgeNotify, 151, Long, 8037, 5, RW)                                                             \
    FP(JrnCartridgeState, 152, Long, 8038, 5, RO)                                                           \
    FP(JrnCurrentCartridge, 153, Long, 8039, 5, RW)                                                         \
    FP(RecCartridgeState, 154, Long, 8040, 5, RO)                                                           \
    FP(RecCurrentCartridge, 155, Long, 8041, 5, RW)                                                         \
    FP(SlpCartridgeState, 156, Long, 8043, 5, RO)                                                           \
    FP(SlpCurrentCartridge, 157, Long, 8044, 5, RW)                                                         \
    FP(SlpPrintSide, 158, Long, 8042, 5, RO)                                                                \
    FM(ChangePrintSide, 175, 27, (Long Side, Long* pRC), (Side, pRC))                                       \
    FM(MarkFeed, 176, 28, (Long Type, Long* pRC), (Type, pRC))

// These four properties take five slots, since MapCharacterSet has both a get and a put. They
// follow the 184 slots of 1.5 and so are entries 184 to 188 of the dispatch table. The minimum 7
// goes with each forwarded access, so get_MapCharacterSet becomes GetForwarded(8045, 7, out).
// Property indices run on from the 1.5 list: 8045 after 8044, 8558 after 8557 and 1008009 after
// 1008008. CB, OM, FM and OP are unused here but must remain parameters, because the consumers
// hand the same five macros to every list.
#define POSPTR_MEMBERS_1_7(CB, OM, FM, OP, FP)            \
    FP(CapMapCharacterSet, 190, Bool, 8558, 7, RO)        \
    FP(MapCharacterSet, 191, Bool, 8045, 7, RW)           \
    FP(RecBitmapRotationList, 192, Text, 1008009, 7, RO)  \
    FP(SlpBitmapRotationList, 193, Text, 1008010, 7, RO)

// The DISPIDs 39 to 43 are lower than those of 1.7, yet the members come after them in the vtable,
// as entries 189 to 193; number and position are independent. RetrieveStatistics takes a Text
// pointer where the other two methods take a Text by value, and it bears no KOV_COM_OUT, so the
// buffer is not declared out-only: the caller's string may also be input. The method indices 29 to
// 31 continue from MarkFeed's 28, as all lists share one numbering into ServiceMethodNames. Unlike
// a property, a method entry carries no minimum version.
#define POSPTR_MEMBERS_1_8(CB, OM, FM, OP, FP)                                                         \
    FP(CapStatisticsReporting, 39, Bool, 502, 8, RO)                                                   \
    FP(CapUpdateStatistics, 40, Bool, 503, 8, RO)                                                      \
    FM(ResetStatistics, 41, 29, (Text StatisticsBuffer, Long* pRC), (StatisticsBuffer, pRC))           \
    FM(RetrieveStatistics, 42, 30, (Text* pStatisticsBuffer, Long* pRC), (pStatisticsBuffer, pRC))     \
    FM(UpdateStatistics, 43, 31, (Text StatisticsBuffer, Long* pRC), (StatisticsBuffer, pRC))

// Sixteen entries give 21 slots, as five of the page mode properties are writable: horizontal and
// vertical position, print area, print direction and station. PageModePrintArea is the one
// forwarded Text property with a put, so put_PageModePrintArea is the only generated put that
// passes a string to SetForwarded. CompareFirmwareVersion has two output pointers; KOV_COM_OUT
// marks pResult, while pRC stays last as the result. The mark belongs in the parameter list only,
// because the argument list is pasted into the call, where ForwardMethod receives plain names.
#define POSPTR_MEMBERS_1_9(CB, OM, FM, OP, FP)                                                                   \
    FP(CapCompareFirmwareVersion, 44, Bool, 504, 9, RO)                                                          \
    FP(CapUpdateFirmware, 45, Bool, 505, 9, RO)                                                                  \
    FM(CompareFirmwareVersion, 46, 32, (Text FirmwareFileName, KOV_COM_OUT Long* pResult, Long* pRC),            \
       (FirmwareFileName, pResult, pRC))                                                                         \
    FM(UpdateFirmware, 47, 33, (Text FirmwareFileName, Long* pRC), (FirmwareFileName, pRC))                      \
    FP(CapConcurrentPageMode, 194, Bool, 8559, 9, RO)                                                            \
    FP(CapRecPageMode, 195, Bool, 8560, 9, RO)                                                                   \
    FP(CapSlpPageMode, 196, Bool, 8561, 9, RO)                                                                   \
    FP(PageModeArea, 197, Text, 1008011, 9, RO)                                                                  \
    FP(PageModeDescriptor, 198, Long, 8046, 9, RO)                                                               \
    FP(PageModeHorizontalPosition, 199, Long, 8047, 9, RW)                                                       \
    FP(PageModePrintArea, 200, Text, 1008012, 9, RW)                                                             \
    FP(PageModePrintDirection, 201, Long, 8048, 9, RW)                                                           \
    FP(PageModeStation, 202, Long, 8049, 9, RW)                                                                  \
    FP(PageModeVerticalPosition, 203, Long, 8050, 9, RW)                                                         \
    FM(ClearPrintArea, 177, 34, (Long* pRC), (pRC))                                                              \
    FM(PageModePrint, 178, 35, (Long Control, Long* pRC), (Control, pRC))

// A single method makes the whole interface: the count macro gives 0+1 = 1, the property table
// gets no row, and the generated body returns ForwardMethod(36, Station, Data, Type, Width,
// Alignment, pRC). IOPOSPOSPrinter_1_10_zz derives from the interface built on this list, so any
// change here also alters the layout of that hidden copy. In the dispatch table the method is
// entry 215, after the 184, 5, 5 and 21 entries of the earlier lists.
#define POSPTR_MEMBERS_1_10(CB, OM, FM, OP, FP)                                                        \
    FM(PrintMemoryBitmap, 179, 36, (Long Station, Text Data, Long Type, Long Width, Long Alignment, Long* pRC), \
       (Station, Data, Type, Width, Alignment, pRC))

// This interface derives directly from 1.10; no list exists for the versions between. Its two
// properties and one method are entries 216 to 218 of the dispatch table, and both properties
// carry the minimum 13. The parentheses around DrawRuledLine's lists are essential: they hide the
// commas, so seven parameters still count as one macro argument. The names in the second list must
// repeat those of the first in the same order, since they are pasted into the body of a function
// declared with the first. A swap of two Long names would still compile and pass wrong values.
#define POSPTR_MEMBERS_1_13(CB, OM, FM, OP, FP)                                                             \
    FP(CapRecRuledLine, 204, Long, 8562, 13, RO)                                                            \
    FP(CapSlpRuledLine, 205, Long, 8563, 13, RO)                                                            \
    FM(DrawRuledLine, 180, 37,                                                                              \
       (Long Station, Text PositionList, Long LineDirection, Long LineWidth, Long LineStyle, Long LineColor, \
        Long* pRC),                                                                                         \
       (Station, PositionList, LineDirection, LineWidth, LineStyle, LineColor, pRC))

// These members sit above 1.13 in the chain, so a member added to any earlier list moves their
// slots, now entries 219 to 223. DebugINIFile is answered by the control: it needs a handwritten
// get and put and has no property row. The two U64 properties are the only ones of that kind and
// use indices from 2008001 up, apart from the Text and the Bool and Long ranges. Test has a
// parameter called name, like the macros' own parameter; that does no harm, because tokens that
// come from an argument are not substituted a second time.
#define POSPTR_MEMBERS_UTILITY(CB, OM, FM, OP, FP)  \
    OP(DebugINIFile, 500, Text, RW)                 \
    FP(MsSinceBoot, 501, U64, 2008001, 0, RO)       \
    FP(NsSinceBoot, 502, U64, 2008002, 0, RO)       \
    FM(Test, 601, 38, (Text name, Long* pRC), (name, pRC))
