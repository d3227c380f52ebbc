// Where a refused part of the print data stands: every refusal of the
// converter names the bytes it refuses as the application sent them and
// their byte offset in the call, so that a shop finds the line of its
// application that sent them ("...: ESC|99Z at byte 12").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The bytes shown of a refused part at most; longer parts end in "...".
constexpr std::size_t PRINTCORE_REFUSAL_SHOWN_BYTES = 24;

// ": <bytes> at byte <offset>": the bytes as sent, at most 24 of them, ESC
// shown as "ESC", line feed, carriage return and tab as "\n", "\r", "\t",
// a backslash as "\\", every other control and non-ASCII byte as "\xNN";
// the text is plain ASCII.
std::string PrintcoreRefusalTail(std::string_view sent, std::uint64_t offset);

// Who wrote the data a call converts: the application, or the engine itself
// (the sequence of PrintBarCode, the bitmap sequence of PrintBitmap), whose
// refusals name no bytes: the application sent none. A call made inside a
// conversion (a logo) converts data of the same origin.
enum class PrintcoreDataOrigin { Application, Engine };

// The working copy of a call folds every C0 80 pair of the sent data into
// one NUL byte. This maps places of the working copy back to the sent data.
class PrintcoreSentPlaces {
public:
    PrintcoreSentPlaces() = default;
    // Notes the pairs of the data before it is folded (none for the engine's data).
    PrintcoreSentPlaces(std::string_view sent, PrintcoreDataOrigin origin);

    PrintcoreDataOrigin Origin() const { return origin_; }
    // The tail naming the bytes [at, at + extent) of the working copy, as
    // they were sent and where; empty for data the engine built itself.
    std::string Tail(std::string_view work, std::size_t at, std::size_t extent) const;

private:
    std::vector<std::uint32_t> folds_;  // positions in the working copy of the NULs folded from C0 80
    PrintcoreDataOrigin origin_ = PrintcoreDataOrigin::Application;
};
