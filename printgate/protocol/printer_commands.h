// The commands of the printer protocol: the one table from which printgate's
// dispatch and handlers and the client's request methods are generated, so
// that a command's number, its request slots and its reply slots cannot
// drift apart between the two ends.
//
// KOV_PRINTER_COMMANDS(CALL, ANSWER, OWN) expands one entry per command of
// CmdTypePrn, in the order of its numbers, through the macro of its kind:
//   CALL(name, number, engine, rules, class, (params), (args), (slots))
//        printgate reads the slots from the request, calls the engine
//        function `engine` with them (in that order) and replies the result,
//        the error text and the out-slots; the client sends the in-slots and
//        copies the out-slots back.
//   ANSWER(name, number, class, (params), (args), (slots))
//        printgate answers with its handler of the same name (its handling is
//        its own); the client's method is generated from the slots as for
//        CALL.
//   OWN(name, number, return type, (params))
//        both ends have a handler of their own (printgate's handler and the
//        client's method of the same name).
// name is the command without its prefix (the enum value is Printcore<name>,
// the client's method Printcore<name>); rules is a set of printgate's
// per-command rules (0 when none: kRefuseHandleOutOfRange, kNoErrorText,
// kIllegalOnThrow, see printgate/request_handlers.cpp); class is the client's
// reply class (Examined, Checked, Unchecked); (params) the client method's
// declaration list and (args) the same names, one per slot the client fills
// or takes (a slot the client has no argument for, such as NoLines, takes
// none).
//
// Slots: the types of printer_slots.h, one description each (the field that
// carries it in and back, how the engine takes it, what the client's method
// gives), read by both ends: Handle, HandleBack, HandleOut, Err, NoErr,
// U32In<N>, I32OfU32<N>, I32In<N>, BoolIn<N>, BoolEcho<N>, TextIn<N>,
// TextNeeded<N>, PathNeeded, BytesData, BytesLength, NoLines, BoolOut<N>,
// BoolOutOr<N, v>, I32PtrOut<N>, I32RefOut<N>, I32OutU32<N>, U32Out<N>,
// ByteOut<N>, TextOut<N>, TextsOut<N>, I32PtrIn<N>, I32InOut<N, M>, TextInOut<N>, and the
// client-side wrapper SuccessOnly<S>.
#pragma once

// Slots must follow the engine function's parameter order, and args must pair with the slots.
// CutPaper shows both: FeedAndCutPaper takes insthdl, percentage, lines and err, matching Handle,
// I32OfU32<0>, NoLines and Err, while the client passes only handle, percentage and errorText
// because NoLines takes no argument. NoErr is the reverse case: GetFontTypefaceList has no err
// parameter in the engine, yet the client still passes errorText. Indexes separate values of one
// command, as in SetBitmap, whose integers use 0, 1 and 2. Both ends must be built from the same
// numbers, so a new command takes the next free one, 48.
#define KOV_PRINTER_COMMANDS(CALL, ANSWER, OWN)                                                                  \
    ANSWER(ConfigValueSet, 0, Examined,                                                                         \
           (const std::string& section, const std::string& key, const std::string& value),                     \
           (section, key, value), (TextIn<0>, TextIn<1>, TextIn<2>))                                            \
    OWN(TrcPut, 1, int, (std::int32_t severity, const std::string& text, std::int32_t sourceId, std::uint32_t line)) \
    CALL(OptionalPreInit, 2, OptionalPreInit, kNoErrorText, Examined, (const std::string& configFile),          \
         (configFile), (TextIn<0>))                                                                             \
    ANSWER(Init, 3, Examined, (std::string* errorText), (errorText), (Err))                                    \
    ANSWER(Exit, 4, Examined, (), (), ())                                                                       \
    CALL(Open, 5, Open, 0, Examined, (const std::string& deviceName, std::uint32_t* handle, std::string* errorText), \
         (deviceName, handle, errorText), (TextIn<0>, HandleOut, Err))                                          \
    CALL(Close, 6, Close, 0, Unchecked, (std::uint32_t handle, std::string* errorText), (handle, errorText),   \
         (HandleBack, Err))                                                                                     \
    CALL(Claim, 7, Claim, 0, Unchecked, (std::uint32_t handle, std::int32_t timeoutMs, std::string* errorText), \
         (handle, timeoutMs, errorText), (Handle, U32In<0>, Err))                                               \
    CALL(ReleaseDevice, 8, ReleaseDevice, 0, Checked, (std::uint32_t handle, std::string* errorText),          \
         (handle, errorText), (Handle, Err))                                                                    \
    CALL(UpdateFirmware, 9, UpdateFirmware, kIllegalOnThrow, Examined,                                          \
         (std::uint32_t handle, const std::string& file, std::string* errorText), (handle, file, errorText),   \
         (Handle, PathNeeded, Err))                                                                             \
    CALL(GetRecEmpty, 10, GetRecEmpty, 0, Examined,                                                             \
         (std::uint32_t handle, bool* paperOut, std::string* errorText, bool* noLabelFound),                   \
         (handle, paperOut, errorText, noLabelFound), (Handle, BoolOutOr<0, true>, Err, BoolOutOr<1, false>))   \
    CALL(GetCoverOpen, 11, GetCoverOpen, 0, Examined, (std::uint32_t handle, bool* coverOpen, std::string* errorText), \
         (handle, coverOpen, errorText), (Handle, BoolOutOr<0, false>, Err))                                    \
    CALL(GetRecEmptyAndCoverOpen, 12, GetRecEmptyAndCoverOpen, 0, Examined,                                     \
         (std::uint32_t handle, bool* paperOut, std::string* errorText, bool* noLabelFound, bool* coverOpen),  \
         (handle, paperOut, errorText, noLabelFound, coverOpen),                                                \
         (Handle, BoolOutOr<0, true>, Err, BoolOutOr<1, false>, BoolOutOr<2, false>))                           \
    CALL(GetRecNearEnd, 13, GetRecNearEnd, 0, Examined, (std::uint32_t handle, bool* nearEnd, std::string* errorText), \
         (handle, nearEnd, errorText), (Handle, BoolOutOr<0, false>, Err))                                      \
    CALL(SetBitmap, 14, SetBitmap, kIllegalOnThrow, Examined,                                                   \
         (std::uint32_t handle, std::int32_t bitmapNumber, const std::string& file, std::int32_t width,        \
          std::int32_t alignment, std::string* errorText),                                                     \
         (handle, bitmapNumber, file, width, alignment, errorText),                                            \
         (Handle, U32In<0>, PathNeeded, I32OfU32<1>, I32OfU32<2>, Err))                                         \
    CALL(PrintBitmap, 15, PrintBitmap, kIllegalOnThrow, Examined,                                               \
         (std::uint32_t handle, const std::string& file, std::int32_t width, std::int32_t alignment,           \
          std::string* errorText),                                                                             \
         (handle, file, width, alignment, errorText), (Handle, PathNeeded, U32In<0>, U32In<1>, Err))            \
    CALL(PrintBarcode, 16, PrintBarcode, 0, Examined,                                                           \
         (std::uint32_t handle, const char* data, std::size_t length, std::int32_t symbology,                  \
          std::int32_t height, std::int32_t width, std::int32_t alignment, std::int32_t textPosition,          \
          std::int32_t* extended, std::string* errorText),                                                     \
         (handle, data, length, symbology, height, width, alignment, textPosition, extended, errorText),       \
         (Handle, BytesData, BytesLength, I32OfU32<0>, U32In<1>, U32In<2>, I32OfU32<3>, I32OfU32<4>,            \
          I32PtrOut<0>, Err))                                                                                   \
    OWN(ValidateEscString, 17, std::int16_t,                                                                    \
        (std::uint32_t handle, const char* data, std::size_t length, std::string* errorText))                  \
    CALL(SetLogo, 18, SetLogo, 0, Examined,                                                                     \
         (std::uint32_t handle, std::int32_t location, const char* data, std::size_t length,                   \
          std::string* errorText),                                                                             \
         (handle, location, data, length, errorText), (Handle, I32OfU32<0>, BytesData, BytesLength, Err))       \
    CALL(PrintNormal, 19, PrintNormal, 0, Examined,                                                             \
         (std::uint32_t handle, const char* data, std::size_t length, std::int32_t* extended,                  \
          std::string* errorText),                                                                             \
         (handle, data, length, extended, errorText), (Handle, BytesData, BytesLength, I32PtrOut<0>, Err))      \
    CALL(CheckHealth, 20, CheckHealth, 0, Examined,                                                             \
         (std::uint32_t handle, std::int32_t level, bool* result, std::string* errorText),                     \
         (handle, level, result, errorText), (Handle, I32OfU32<0>, SuccessOnly<BoolOut<0>>, Err))               \
    CALL(CompareFirmwareVersion, 21, CompareFirmwareVersion, 0, Examined,                                       \
         (std::uint32_t handle, const std::string& file, std::uint8_t* result, std::string* errorText),        \
         (handle, file, result, errorText), (Handle, PathNeeded, ByteOut<0>, Err))                              \
    CALL(DirectIO, 22, DirectIO, 0, Examined,                                                                   \
         (std::uint32_t handle, std::int32_t command, std::int32_t* data, std::string* text,                   \
          std::string* errorText),                                                                             \
         (handle, command, data, text, errorText),                                                             \
         (Handle, I32PtrIn<0>, I32InOut<1, 0>, TextInOut<0>, Err))                                              \
    CALL(PageModePrint, 23, PageModePrint, 0, Examined,                                                         \
         (std::uint32_t handle, std::int32_t control, std::string* errorText), (handle, control, errorText),   \
         (Handle, I32In<0>, Err))                                                                               \
    CALL(GetFontTypefaceList, 24, GetFontTypefaceList, 0, Examined,                                             \
         (std::uint32_t handle, std::string* list, std::string* errorText), (handle, list, errorText),         \
         (Handle, TextOut<0>, NoErr))                                                                           \
    CALL(Test, 25, Test, kNoErrorText, Examined, (std::uint32_t handle, const std::string& name),              \
         (handle, name), (Handle, TextNeeded<0>))                                                               \
    CALL(ClearPrintArea, 26, ClearPrintArea, 0, Examined, (std::uint32_t handle, std::string* errorText),      \
         (handle, errorText), (Handle, Err))                                                                    \
    CALL(GetDeviceEnabled, 27, GetDeviceEnabled, 0, Checked,                                                    \
         (std::uint32_t handle, bool* enabled, std::string* errorText), (handle, enabled, errorText),          \
         (Handle, BoolOutOr<0, false>, Err))                                                                    \
    CALL(SetDeviceEnabled, 28, SetDeviceEnabled, 0, Checked,                                                    \
         (std::uint32_t handle, bool enable, std::string* errorText), (handle, enable, errorText),             \
         (Handle, BoolIn<0>, Err))                                                                              \
    CALL(GetState, 29, GetState, 0, Examined, (std::uint32_t handle, std::int32_t* state, std::string* errorText), \
         (handle, state, errorText), (Handle, SuccessOnly<I32OutU32<0>>, Err))                                  \
    CALL(GetCheckHealthText, 30, GetCheckHealthText, kRefuseHandleOutOfRange, Examined,                         \
         (std::uint32_t handle, std::string* text, std::string* errorText), (handle, text, errorText),         \
         (Handle, TextOut<0>, NoErr))                                                                           \
    CALL(TransactionPrint, 31, TransactionPrint, 0, Examined,                                                   \
         (std::uint32_t handle, std::int32_t control, std::string* errorText), (handle, control, errorText),   \
         (Handle, I32OfU32<0>, Err))                                                                            \
    CALL(GetRecLineChars, 32, GetRecLineChars, 0, Examined,                                                     \
         (std::uint32_t handle, std::int32_t* chars, std::string* errorText), (handle, chars, errorText),      \
         (Handle, I32OutU32<0>, Err))                                                                           \
    CALL(SetRecLineChars, 33, SetRecLineChars, kRefuseHandleOutOfRange, Examined,                               \
         (std::uint32_t handle, std::int32_t chars, std::string* errorText), (handle, chars, errorText),       \
         (Handle, I32OfU32<0>, Err))                                                                            \
    CALL(GetRecLineCharsList, 34, GetRecLineCharsList, kRefuseHandleOutOfRange, Examined,                       \
         (std::uint32_t handle, std::string* list, std::string* errorText), (handle, list, errorText),         \
         (Handle, TextOut<0>, NoErr))                                                                           \
    CALL(GetClaimed, 35, GetClaimed, 0, Checked, (std::uint32_t handle, bool* claimed, std::string* errorText), \
         (handle, claimed, errorText), (Handle, BoolOutOr<0, false>, Err))                                      \
    CALL(GetRecLinesToPaperCut, 36, GetRecLinesToPaperCut, 0, Examined,                                         \
         (std::uint32_t handle, std::int32_t* lines, std::string* errorText), (handle, lines, errorText),      \
         (Handle, U32Out<0>, Err))                                                                              \
    CALL(GetPageModeVerticalPosition, 37, GetPageModeVerticalPosition, 0, Examined,                             \
         (std::uint32_t handle, std::int32_t* position, std::string* errorText), (handle, position, errorText), \
         (Handle, I32RefOut<0>, Err))                                                                           \
    CALL(SetPageModeVerticalPosition, 38, SetPageModeVerticalPosition, 0, Examined,                             \
         (std::uint32_t handle, std::int32_t position, std::string* errorText), (handle, position, errorText), \
         (Handle, I32In<0>, Err))                                                                               \
    CALL(AsyncMode, 39, AsyncMode, kRefuseHandleOutOfRange, Examined,                                           \
         (std::uint32_t handle, bool* mode, std::string* errorText), (handle, mode, errorText),                \
         (Handle, BoolEcho<0>, Err))                                                                            \
    OWN(GetMsSinceBoot, 40, std::uint64_t, (int* result = nullptr, std::string* errorText = nullptr))           \
    OWN(GetNsSinceBoot, 41, std::uint64_t, (int* result = nullptr, std::string* errorText = nullptr))           \
    CALL(MarkFeed, 42, MarkFeed, 0, Examined, (std::uint32_t handle, std::int32_t type, std::string* errorText), \
         (handle, type, errorText), (Handle, U32In<0>, Err))                                                    \
    ANSWER(GetPhysicalDeviceDescription, 43, Examined,                                                          \
           (std::uint32_t handle, std::string* text, std::string* errorText), (handle, text, errorText),       \
           (Handle, TextOut<0>, Err))                                                                           \
    OWN(PrintMemoryBitmap, 44, int,                                                                             \
        (std::uint32_t handle, const char* data, std::uint32_t size, std::int32_t type, std::int32_t width,    \
         std::int32_t alignment, std::string* errorText))                                                      \
    CALL(CutPaper, 45, FeedAndCutPaper, 0, Examined,                                                            \
         (std::uint32_t handle, std::int32_t percentage, std::string* errorText),                              \
         (handle, percentage, errorText), (Handle, I32OfU32<0>, NoLines, Err))                                   \
    ANSWER(ServedRoot, 46, Examined,                                                                            \
           (std::string* root, std::string* prefix, std::vector<std::string>* settings, std::string* errorText),  \
           (root, prefix, settings, errorText), (TextOut<0>, TextOut<1>, TextsOut<2>, Err))                     \
    CALL(GetCapRecPapercut, 47, GetCapRecPapercut, 0, Examined,                                                 \
         (std::uint32_t handle, bool* cuts, std::string* errorText), (handle, cuts, errorText),                \
         (Handle, BoolOutOr<0, false>, Err))

// The number of commands in the table.
#define KOV_PRINTER_COMMAND_ONE(...) +1
// Each entry turns into +1 whatever its kind or arguments, so the table becomes (0 +1 +1 ...), a
// constant that is 48 for the numbers 0 to 47. The leading 0 keeps the expression valid even for
// an empty table, and the outer parentheses keep it whole inside a larger one such as 2 *
// KOV_PRINTER_COMMAND_COUNT. It counts entries and does not look at their numbers, so it equals
// the highest number plus one only while the numbering has no gap or duplicate.
// KOV_PRINTER_COMMAND_ONE must stay defined, because it is expanded where the count is used.
#define KOV_PRINTER_COMMAND_COUNT \
    (0 KOV_PRINTER_COMMANDS(KOV_PRINTER_COMMAND_ONE, KOV_PRINTER_COMMAND_ONE, KOV_PRINTER_COMMAND_ONE))
