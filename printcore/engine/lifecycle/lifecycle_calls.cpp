// The table of the health check's calls and the driver capability texts.
#include <string_view>

#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/lifecycle/lifecycle.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_calls_detail {

// Starts with every member null, which stands for the engine's own functions.
PrintcoreHealthCalls gHealthCalls;

}  // namespace lifecycle_calls_detail

// Replaces the whole table: members left null in the new one do not keep their earlier override.
void PrintcoreHealthCallsSet(const PrintcoreHealthCalls* calls) {
    lifecycle_calls_detail::gHealthCalls = calls != nullptr ? *calls : PrintcoreHealthCalls{};
}

// Fills the gaps in a copy, so the stored table keeps its nulls. A test that sets only printNormal
// records that call, while the other five still reach the engine.
PrintcoreHealthCalls PrintcoreHealthCallsGet() {
    PrintcoreHealthCalls calls = lifecycle_calls_detail::gHealthCalls;
    if (calls.printNormal == nullptr) calls.printNormal = PrintcorePrintNormal;
    if (calls.printBarcode == nullptr) calls.printBarcode = PrintcorePrintBarcode;
    if (calls.setRecLineChars == nullptr) calls.setRecLineChars = PrintcoreSetRecLineChars;
    if (calls.directIO == nullptr) calls.directIO = PrintcoreDirectIO;
    if (calls.clearPrintArea == nullptr) calls.clearPrintArea = PrintcoreClearPrintArea;
    if (calls.listFontsWithChar == nullptr) calls.listFontsWithChar = PrintcoreListFontsWithChar;
    return calls;
}

CQnString PrintcoreDriverCapText(std::int16_t value) { return CQnString(value == 1 ? "TRUE" : "FALSE"); }

// Compares the characters, not the pointers; "true" or "TRUE " with a trailing space gives false.
bool PrintcoreDriverCapIsTrue(const CQnString& text) { return std::string_view(text.GetText()) == "TRUE"; }
