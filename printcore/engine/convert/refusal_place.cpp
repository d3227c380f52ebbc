/*
 * Builds the text that tells where refused print data stood in what the application sent. The
 * constructor walks the sent data once and records where each folded pair lands in the working
 * copy. Tail later uses those positions to restore the pairs and shift the offset, then leaves the
 * wording to PrintcoreRefusalTail.
 */
#include "printcore/engine/convert/refusal_place.h"

#include <algorithm>
#include <cstdio>

namespace refusal_place_detail {

void AppendShown(std::string& out, unsigned char c) {
    switch (c) {
        case 0x1B: out += "ESC"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
        return;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
    out += hex;
}

}  // namespace refusal_place_detail

namespace rpd = refusal_place_detail;

std::string PrintcoreRefusalTail(std::string_view sent, std::uint64_t offset) {
    std::string out = ": ";
    // The limit counts sent bytes, not printed characters: one ESC byte becomes three letters.
    const std::size_t shown = std::min(sent.size(), PRINTCORE_REFUSAL_SHOWN_BYTES);
    for (std::size_t i = 0; i < shown; ++i) rpd::AppendShown(out, static_cast<unsigned char>(sent[i]));
    if (shown < sent.size()) out += "...";
    out += " at byte ";
    out += std::to_string(offset);
    return out;
}

PrintcoreSentPlaces::PrintcoreSentPlaces(std::string_view sent, PrintcoreDataOrigin origin) : origin_(origin) {
    if (origin_ == PrintcoreDataOrigin::Engine) return;
    // The same walk as the fold: a pair folds where it starts, the next
    // pair is looked for behind it.
    std::size_t folded = 0;  // pairs before the byte looked at
    for (std::size_t in = sent.find('\xC0'); in != std::string_view::npos; in = sent.find('\xC0', in)) {
        if (in + 1 < sent.size() && static_cast<unsigned char>(sent[in + 1]) == 0x80) {
            // Each earlier pair shortened the copy by one byte. For A C0 80 B C0 80 the pairs
            // start at 1 and 4, and 1 and 3 are stored, in ascending order as lower_bound needs.
            folds_.push_back(static_cast<std::uint32_t>(in - folded));
            ++folded;
            in += 2;
        } else {
            // Steps one byte only, so that in C0 C0 80 the second C0 still starts a pair.
            ++in;
        }
    }
}

std::string PrintcoreSentPlaces::Tail(std::string_view work, std::size_t at, std::size_t extent) const {
    if (origin_ == PrintcoreDataOrigin::Engine || at > work.size()) return std::string();
    extent = std::min(extent, work.size() - at);
    const auto before = [&](std::size_t position) {
        return static_cast<std::size_t>(std::lower_bound(folds_.begin(), folds_.end(), position) - folds_.begin());
    };
    // The bytes as sent: a folded NUL was the pair C0 80. No more are needed
    // than the tail shows.
    std::string sent;
    auto fold = std::lower_bound(folds_.begin(), folds_.end(), at);
    // Runs until sent exceeds the limit, because the surplus byte is what makes the tail end in
    // "...".
    for (std::size_t i = at; i < at + extent && sent.size() <= PRINTCORE_REFUSAL_SHOWN_BYTES; ++i) {
        while (fold != folds_.end() && *fold < i) ++fold;
        // A NUL sent as a plain 00 is not in folds_ and stays one byte.
        if (fold != folds_.end() && *fold == i) {
            sent += "\xC0\x80";
        } else {
            sent += work[i];
        }
    }
    return PrintcoreRefusalTail(sent, at + before(at));
}
