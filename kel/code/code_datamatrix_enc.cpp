// Data Matrix ECC 200 encodation: ASCII, C40, Text, X12, EDIFACT and Base 256
// with the look-ahead that chooses between them, GS1 mode, padding, and the
// size that grows while the data does not fit.
#include <algorithm>
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code_datamatrix.h"
#include "kel/trace/trace.h"

// The order matters: squares come first, then rectangles, and data capacity rises within each
// group, so the first size that fits is also the smallest. Each row must agree with its layout. 32
// x 32 has two regions each way, each with a border of one module per side, which leaves 28 x 28 =
// 784 modules or 98 codewords, equal to 62 + 36.
const TYcodeDMsize CodeDMsize[CODE_DM_SIZE_COUNT] = {
    {10, 10, 3, 5, 1, 1, 1},         {12, 12, 5, 7, 1, 1, 1},         {14, 14, 8, 10, 1, 1, 1},
    {16, 16, 12, 12, 1, 1, 1},       {18, 18, 18, 14, 1, 1, 1},       {20, 20, 22, 18, 1, 1, 1},
    {22, 22, 30, 20, 1, 1, 1},       {24, 24, 36, 24, 1, 1, 1},       {26, 26, 44, 28, 1, 1, 1},
    {32, 32, 62, 36, 2, 2, 1},       {36, 36, 86, 42, 2, 2, 1},       {40, 40, 114, 48, 2, 2, 1},
    {44, 44, 144, 56, 2, 2, 1},      {48, 48, 174, 68, 2, 2, 1},      {52, 52, 204, 84, 2, 2, 2},
    {64, 64, 280, 112, 4, 4, 2},     {72, 72, 368, 144, 4, 4, 4},     {80, 80, 456, 192, 4, 4, 4},
    {88, 88, 576, 224, 4, 4, 4},     {96, 96, 696, 272, 4, 4, 4},     {104, 104, 816, 336, 4, 4, 6},
    {120, 120, 1050, 408, 6, 6, 6},  {132, 132, 1304, 496, 6, 6, 8},  {144, 144, 1558, 620, 6, 6, 10},
    {8, 18, 5, 7, 1, 1, 1},          {8, 32, 10, 11, 2, 1, 1},        {12, 26, 16, 14, 1, 1, 1},
    {12, 36, 22, 18, 2, 1, 1},       {16, 36, 32, 24, 2, 1, 1},       {16, 48, 49, 28, 2, 1, 1},
};

// Zero rows means automatic: zero columns starts at the smallest square, and any other column
// value starts at the smallest rectangle without being looked at further. Nonzero rows ask for one
// exact size. The outputs are written only on success.
KelErr CodeDMsizeStart(int codeRows, int codeCols, int* sizeIndex, bool* fixed) {
    if (codeRows == 0) {
        *fixed = false;
        *sizeIndex = codeCols == 0 ? 0 : CODE_DM_FIRST_RECT;
        return 0;
    }
    if (codeCols == 0 || codeRows % 2 != 0 || codeCols % 2 != 0) return CODE_DAT_E;
    // Rows and columns must match in table orientation, so 8 x 18 is found and 18 x 8 is refused.
    for (int i = 0; i < CODE_DM_SIZE_COUNT; ++i) {
        if (CodeDMsize[i].rows == codeRows && CodeDMsize[i].cols == codeCols) {
            *sizeIndex = i;
            *fixed = true;
            return 0;
        }
    }
    return CODE_DAT_E;
}

namespace code_dm_enc {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsC40Basic(int c) { return c == ' ' || IsDigit(c) || (c >= 'A' && c <= 'Z'); }
bool IsTextBasic(int c) { return c == ' ' || IsDigit(c) || (c >= 'a' && c <= 'z'); }
bool IsX12(int c) { return c == 13 || c == '*' || c == '>' || IsC40Basic(c); }
bool IsX12Terminator(int c) { return c == 13 || c == '*' || c == '>'; }
// The upper limit 94 keeps the value 31 free: '^' gives 94 & 63 = 30, while '_' would give 31,
// which EdifactFlush writes as the unlatch.
bool IsEdifact(int c) { return c >= 32 && c <= 94; }
// Rounds a cost in twelfths up to whole codewords: 15 becomes 24, 24 stays 24.
int Ceil12(int v) { return (v + 11) / 12 * 12; }

// C40 (text false) or Text (text true) values of one byte, 1 to 4 of them.
int C40Values(int c, bool text, int* out) {
    int n = 0;
    // The upper shift pair comes first, and the rest then encodes the byte less 128. In C40, 0xE9
    // gives 1, 30 and then 'i' as 2, 9, the longest case, so out needs room for four values.
    if (c >= 128) {
        out[n++] = 1;
        out[n++] = 30;
        c -= 128;
    }
    if (c == ' ') {
        out[n++] = 3;
    } else if (IsDigit(c)) {
        out[n++] = c - '0' + 4;
    } else if (!text && c >= 'A' && c <= 'Z') {
        out[n++] = c - 'A' + 14;
    } else if (text && c >= 'a' && c <= 'z') {
        out[n++] = c - 'a' + 14;
    } else if (c < 32) {
        out[n++] = 0;
        out[n++] = c;
    } else if (c >= '!' && c <= '/') {
        out[n++] = 1;
        out[n++] = c - '!';
    } else if (c >= ':' && c <= '@') {
        out[n++] = 1;
        out[n++] = c - ':' + 15;
    } else if (c >= '[' && c <= '_') {
        out[n++] = 1;
        out[n++] = c - '[' + 22;
    } else if (c == '`') {
        out[n++] = 2;
        out[n++] = 0;
    } else if (!text && c >= 'a' && c <= 'z') {
        out[n++] = 2;
        out[n++] = c - 'a' + 1;
    } else if (text && c >= 'A' && c <= 'Z') {
        out[n++] = 2;
        out[n++] = c - 'A' + 1;
    } else {  // { | } ~ DEL
        // Only 123 to 127 get here, as the letters of the other case were taken above; they give
        // 27 to 31.
        out[n++] = 2;
        out[n++] = c - '{' + 27;
    }
    return n;
}

// The caller must have checked IsX12 first: the last line takes whatever is left for a capital
// letter.
int X12Value(int c) {
    if (c == 13) return 0;
    if (c == '*') return 1;
    if (c == '>') return 2;
    if (c == ' ') return 3;
    if (IsDigit(c)) return c - '0' + 4;
    return c - 'A' + 14;
}

// One encodation: the body (every step but the end rules) depends only on
// the data; the end rules also on the symbol's data capacity, so one body
// serves every candidate size (a copy of the encoder finishes for each).
class Encoder {
public:
    // Keeps only the pointer, so the data must outlive the encoder and its copies. The reserve is
    // a first guess, not a limit.
    Encoder(const std::uint8_t* data, int length) : data_(data), length_(length) {
        out_.reserve(static_cast<std::size_t>(length) + 8);
    }

    // The body of the default encodation.
    KelErr Body() {
        // A step either consumes input or only changes the mode, so one character can take several
        // rounds. When the loop ends, an unfinished triple, EDIFACT group or Base 256 run is still
        // open and waits for Finish.
        while (pos_ < length_) {
            KelErr err = 0;
            switch (mode_) {
                case CODE_DM_ASCII: err = AsciiStep(); break;
                case CODE_DM_C40:
                case CODE_DM_TEXT: err = C40Step(); break;
                case CODE_DM_X12: err = X12Step(); break;
                case CODE_DM_EDIFACT: err = EdifactStep(); break;
                default: err = Base256Step(); break;
            }
            if (err != 0) return err;
        }
        return 0;
    }

    // The end of the data for a symbol of `capacity` data codewords.
    KelErr Finish(int capacity) {
        // To be called once per encoder, after the body: the end rules append to the output or
        // rewrite it in place. A second capacity needs a fresh copy of the encoder as the body
        // left it.
        capacity_ = capacity;
        return Finish();
    }

    // The GS1 encodation (it has no end rules).
    KelErr BodyGs1() {
        // Makes Finish return at once. The mode stays ASCII throughout, so no run can be open at
        // the end.
        gs1_ = true;
        out_.push_back(232);
        while (pos_ < length_) {
            const int c = data_[pos_];
            // Tested before the range check, so the separator is accepted whatever its value.
            if (c == CODE_FNC1) {
                out_.push_back(232);
                ++pos_;
            } else if (c > 126) {
                return CODE_DAT_E;
            } else if (pos_ + 1 < length_ && IsDigit(c) && IsDigit(data_[pos_ + 1])) {
                // A pair becomes 130 plus its two-digit number: "01" gives 131.
                out_.push_back(static_cast<std::uint8_t>(130 + (c - '0') * 10 + (data_[pos_ + 1] - '0')));
                pos_ += 2;
            } else {
                out_.push_back(static_cast<std::uint8_t>(c + 1));
                ++pos_;
            }
        }
        return 0;
    }

    const std::vector<std::uint8_t>& Output() const { return out_; }

private:
    // Negative once the output has outgrown the candidate size. The end rules then save nothing,
    // and the caller sees from the output length that the size is too small. Meaningful only after
    // Finish has set the capacity.
    int Left() const { return capacity_ - static_cast<int>(out_.size()); }

    void AsciiChar(int c) {
        // The shift codeword 235 stands for the 128 taken off: byte 200 becomes 235, 73, where 73
        // is 200 - 128 + 1.
        if (c >= 128) {
            out_.push_back(235);
            out_.push_back(static_cast<std::uint8_t>(c - 127));
        } else {
            out_.push_back(static_cast<std::uint8_t>(c + 1));
        }
    }

    // ASCII for data[from..to), digit pairs packed.
    void AsciiRange(int from, int to) {
        // Pairs are taken greedily from the left: "123" becomes 142 for "12" and 52 for the single
        // '3'.
        for (int i = from; i < to;) {
            if (i + 1 < to && IsDigit(data_[i]) && IsDigit(data_[i + 1])) {
                out_.push_back(static_cast<std::uint8_t>(130 + (data_[i] - '0') * 10 + (data_[i + 1] - '0')));
                i += 2;
            } else {
                AsciiChar(data_[i]);
                ++i;
            }
        }
    }

    int LookAhead() const { return CodeDMlookAheadTest(mode_, data_ + pos_, length_ - pos_); }

    // Expects the encoder to be in ASCII, since the latch codewords are written as ASCII
    // codewords. A target that is no latchable mode leaves everything as it was.
    void LatchFromAscii(int target) {
        switch (target) {
            case CODE_DM_C40: out_.push_back(230); break;
            case CODE_DM_TEXT: out_.push_back(239); break;
            case CODE_DM_X12: out_.push_back(238); break;
            case CODE_DM_EDIFACT:
                out_.push_back(240);
                edifactCount_ = 0;
                break;
            case CODE_DM_BASE256:
                out_.push_back(231);
                // Kept as an index, not a pointer, so it stays valid when out_ reallocates or the
                // encoder is copied.
                base256Start_ = static_cast<int>(out_.size());
                out_.push_back(0);  // length, written when the run ends
                break;
            default: return;
        }
        mode_ = target;
        // A new run starts with nothing pending; otherwise values of an earlier run would count
        // towards its first triple.
        runValues_.clear();
        runOwners_.clear();
        emitted_ = 0;
    }

    KelErr AsciiStep() {
        const int c = data_[pos_];
        // A digit pair costs one codeword in ASCII, so it is written without asking the
        // look-ahead.
        if (pos_ + 1 < length_ && IsDigit(c) && IsDigit(data_[pos_ + 1])) {
            AsciiRange(pos_, pos_ + 2);
            pos_ += 2;
            return 0;
        }
        // Right after leaving a mode for ASCII the character is written in
        // ASCII, so that two modes can never hand it back and forth.
        const int next = pos_ == unlatchedAt_ ? CODE_DM_ASCII : LookAhead();
        if (next != CODE_DM_ASCII && next != CODE_DM_END) {
            LatchFromAscii(next);
            return 0;
        }
        AsciiChar(c);
        ++pos_;
        return 0;
    }

    // Leaves C40, Text or X12 at a triple boundary with the unlatch.
    void UnlatchTriple(int next) {
        // There is no direct change between these modes: the unlatch returns to ASCII, and the
        // latch of the next mode follows. C40 to EDIFACT writes 254, 240.
        out_.push_back(254);
        mode_ = CODE_DM_ASCII;
        unlatchedAt_ = pos_;
        if (next != CODE_DM_ASCII) LatchFromAscii(next);
    }

    void EmitTriples() {
        while (static_cast<int>(runValues_.size()) - emitted_ >= 3) {
            // Three values go into 16 bits. "ABC" in C40 is 14, 15, 16, so v = 22400 + 600 + 16 +
            // 1 = 23017, written as 89, 233. With values up to 39, v is at most 64000 and the
            // first byte at most 250, so it can't be mistaken for the unlatch 254.
            const int v = 1600 * runValues_[emitted_] + 40 * runValues_[emitted_ + 1] + runValues_[emitted_ + 2] + 1;
            out_.push_back(static_cast<std::uint8_t>(v >> 8));
            out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
            // Written values stay in the vectors, because FinishC40 may have to take triples back.
            emitted_ += 3;
        }
    }

    KelErr C40Step() {
        // The mode may change only when no value is pending, as the unlatch has to stand between
        // whole triples. Until then characters are added without a look-ahead, even when they cost
        // several values.
        if (static_cast<int>(runValues_.size()) == emitted_) {
            const int next = LookAhead();
            if (next != mode_) {
                UnlatchTriple(next);
                return 0;
            }
        }
        int values[4];
        const int n = C40Values(data_[pos_], mode_ == CODE_DM_TEXT, values);
        for (int i = 0; i < n; ++i) {
            runValues_.push_back(values[i]);
            // One owner entry per value keeps both vectors the same length and shows where a
            // character is split over two triples.
            runOwners_.push_back(pos_);
        }
        ++pos_;
        EmitTriples();
        return 0;
    }

    KelErr X12Step() {
        const int c = data_[pos_];
        const bool boundary = static_cast<int>(runValues_.size()) == emitted_;
        // Checked before the look-ahead, since X12 has no shift values to express such a
        // character.
        if (!IsX12(c)) {
            // The characters of an unfinished triple go back into ASCII.
            const int from = boundary ? pos_ : runOwners_[emitted_];
            runValues_.resize(emitted_);
            runOwners_.resize(emitted_);
            out_.push_back(254);
            mode_ = CODE_DM_ASCII;
            // X12 has one value per character, so the pending values are exactly the characters
            // from `from` to pos_, and no written triple has to be taken back. At a boundary the
            // range is empty.
            AsciiRange(from, pos_);
            unlatchedAt_ = pos_;
            return 0;
        }
        if (boundary) {
            const int next = LookAhead();
            if (next != CODE_DM_X12) {
                UnlatchTriple(next);
                return 0;
            }
        }
        runValues_.push_back(X12Value(c));
        runOwners_.push_back(pos_);
        ++pos_;
        EmitTriples();
        return 0;
    }

    // Four values fill three bytes exactly. With an unlatch the last byte is filled up with zero
    // bits: a pending 'A' (value 1) gives 1, 31 in 12 bits, shifted by 4 to the bytes 5, 240. With
    // nothing pending the unlatch alone is the byte 124.
    void EdifactFlush(bool unlatch) {
        // Packs the pending values (and the unlatch value 31) into bytes.
        std::uint32_t bits = 0;
        int count = 0;
        for (int i = 0; i < edifactCount_; ++i) {
            bits = (bits << 6) | static_cast<std::uint32_t>(edifact_[i] & 0x3F);
            count += 6;
        }
        if (unlatch) {
            bits = (bits << 6) | 31u;
            count += 6;
        }
        const int bytes = (count + 7) / 8;
        bits <<= (bytes * 8 - count);
        for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF));
        edifactCount_ = 0;
    }

    KelErr EdifactStep() {
        const int c = data_[pos_];
        if (edifactCount_ == 0) {
            // A group needs four values, so with fewer than three characters left the rest goes to
            // ASCII without a look-ahead.
            const int next = (!IsEdifact(c) || length_ - pos_ < 3) ? CODE_DM_ASCII : LookAhead();
            if (next != CODE_DM_EDIFACT) {
                EdifactFlush(true);
                mode_ = CODE_DM_ASCII;
                unlatchedAt_ = pos_;
                if (next != CODE_DM_ASCII) LatchFromAscii(next);
                return 0;
            }
        } else if (!IsEdifact(c)) {
            // Unlike in a triple, the unlatch may take any place in a group, so the pending
            // characters stay in EDIFACT.
            EdifactFlush(true);
            mode_ = CODE_DM_ASCII;
            unlatchedAt_ = pos_;
            return 0;
        }
        edifact_[edifactCount_++] = c;
        ++pos_;
        // Flushing at four keeps edifact_ within its bounds.
        if (edifactCount_ == 4) EdifactFlush(false);
        return 0;
    }

    KelErr Base256End() {
        int count = static_cast<int>(out_.size()) - base256Start_ - 1;
        if (count > CODE_DM_MAX_BASE256) return CODE_DAT_E;
        // Up to 249 the length takes one byte, above that two: 300 is written as 300 / 250 + 249 =
        // 250 and 300 % 250 = 50. The limit of 1555 leaves room in the 1558 codewords of the
        // largest symbol for the latch and both length bytes.
        if (count <= 249) {
            out_[base256Start_] = static_cast<std::uint8_t>(count);
        } else {
            out_.insert(out_.begin() + base256Start_ + 1, static_cast<std::uint8_t>(count % 250));
            out_[base256Start_] = static_cast<std::uint8_t>(count / 250 + 249);
            ++count;
        }
        // The 255-state randomising of the length field and the data.
        for (int i = base256Start_; i < static_cast<int>(out_.size()); ++i) {
            const int p = i + 1;
            int v = out_[i] + ((149 * p) % 255) + 1;
            if (v > 255) v -= 256;
            out_[i] = static_cast<std::uint8_t>(v);
        }
        mode_ = CODE_DM_ASCII;
        unlatchedAt_ = pos_;
        return 0;
    }

    KelErr Base256Step() {
        const int next = LookAhead();
        if (next != CODE_DM_BASE256) {
            // Base 256 has no unlatch codeword; the length tells the reader where the run stops.
            // The run is closed first, because a following latch must come after its last byte.
            KelErr err = Base256End();
            if (err != 0) return err;
            if (next != CODE_DM_ASCII && next != CODE_DM_END) LatchFromAscii(next);
            return 0;
        }
        out_.push_back(data_[pos_++]);
        // Stops an oversized run at once instead of reading the remaining data.
        if (static_cast<int>(out_.size()) - base256Start_ - 1 > CODE_DM_MAX_BASE256) return CODE_DAT_E;
        return 0;
    }

    // The end of the data in C40 or Text.
    void FinishC40() {
        const int pending = static_cast<int>(runValues_.size()) - emitted_;
        if (pending == 0) {
            // With one codeword left or none, no unlatch is written, as the reader falls back to
            // ASCII by itself.
            if (Left() >= 2) out_.push_back(254);
            return;
        }
        // Two values and two codewords left: a 0, the first shift value, completes the triple with
        // no character after it, and the symbol is full without an unlatch.
        if (pending == 2 && Left() == 2) {
            runValues_.push_back(0);
            EmitTriples();
            return;
        }
        // Step back over emitted triples until the pending values start with
        // a whole character; those characters are then written in ASCII.
        int keep = emitted_;
        // In C40, "ABa" gives 14, 15, 2 and a pending 1, so 'a' is split. The triple and its two
        // codewords are taken back and all three characters go to ASCII. Something is pending
        // here, so runOwners_[keep] exists.
        while (keep > 0 && runOwners_[keep] == runOwners_[keep - 1]) {
            keep -= 3;
            out_.pop_back();
            out_.pop_back();
        }
        const int from = runOwners_[keep];
        // The last character fits the last codeword as ASCII, and the unlatch is implied. After a
        // step back this can't apply, as more than one character has to be rewritten.
        if (keep == emitted_ && pending == 1 && Left() == 1 && data_[from] < 128 && from == length_ - 1) {
            AsciiRange(from, length_);
            return;
        }
        out_.push_back(254);
        AsciiRange(from, length_);
    }

    void FinishX12() {
        const int pending = static_cast<int>(runValues_.size()) - emitted_;
        if (pending == 0) {
            if (Left() >= 2) out_.push_back(254);
            return;
        }
        const int from = runOwners_[emitted_];
        // An X12 character is below 128 and takes a single ASCII codeword, which fills the symbol
        // without an unlatch.
        if (pending == 1 && Left() == 1) {
            AsciiRange(from, length_);
            return;
        }
        // Two pending digits pack into one codeword, so "12" costs two codewords here with the
        // unlatch.
        out_.push_back(254);
        AsciiRange(from, length_);
    }

    void FinishEdifact() {
        const int left = Left();
        if (edifactCount_ == 0 && left <= 2) return;
        // Each pending character needs at most one ASCII codeword, so the rest fits whenever there
        // are no more characters than codewords left. Otherwise the group is closed with the
        // unlatch.
        if (left >= 1 && left <= 2 && edifactCount_ <= left) {
            // Implied unlatch: the reader returns to ASCII with two codewords or fewer left.
            const int from = length_ - edifactCount_;
            edifactCount_ = 0;
            AsciiRange(from, length_);
            return;
        }
        EdifactFlush(true);
    }

    KelErr Finish() {
        if (gs1_) return 0;
        switch (mode_) {
            case CODE_DM_C40:
            case CODE_DM_TEXT: FinishC40(); break;
            case CODE_DM_X12: FinishX12(); break;
            case CODE_DM_EDIFACT: FinishEdifact(); break;
            case CODE_DM_BASE256: return Base256End();
            default: break;
        }
        return 0;
    }

    const std::uint8_t* data_;
    int length_;
    // Zero until Finish; the body must not depend on it, or it could not be shared between sizes.
    int capacity_ = 0;
    bool gs1_ = false;
    std::vector<std::uint8_t> out_;
    int pos_ = 0;
    int mode_ = CODE_DM_ASCII;
    int unlatchedAt_ = -1;        // data position where a mode was just left for ASCII
    std::vector<int> runValues_;  // C40/Text/X12 values of the current run
    std::vector<int> runOwners_;  // data position of the character of each value
    int emitted_ = 0;             // values of the run already written as codewords
    // Holds the plain characters; they are cut to six bits when packed.
    int edifact_[4] = {};
    int edifactCount_ = 0;
    int base256Start_ = 0;
};

}  // namespace code_dm_enc

// The mask also brings a negative value from a signed char into 0 to 255.
int CodeDMc40Values(int byte, bool text, int* out) { return code_dm_enc::C40Values(byte & 0xFF, text, out); }

int CodeDMx12Value(int byte) { return code_dm_enc::IsX12(byte) ? code_dm_enc::X12Value(byte) : -1; }

// Adds up, character by character, what the data would cost in each mode and returns once one mode
// leads clearly or the data ends. The starting values hold the cost of getting there: nothing for
// staying, a codeword for each latch or unlatch, and a little more for Base 256 with its length
// field.
int CodeDMlookAheadTest(int current, const std::uint8_t* data, int length) {
    using namespace code_dm_enc;
    if (length <= 0) return current == CODE_DM_BASE256 ? CODE_DM_ASCII : CODE_DM_END;
    // Counts in twelfths of a codeword.
    int a, c, t, x, e, b;
    if (current == CODE_DM_ASCII) {
        a = 0;
        c = t = x = e = 12;
        b = 15;
    } else {
        a = 12;
        c = t = x = e = 24;
        b = 27;
        switch (current) {
            case CODE_DM_C40: c = 0; break;
            case CODE_DM_TEXT: t = 0; break;
            case CODE_DM_X12: x = 0; break;
            case CODE_DM_EDIFACT: e = 0; break;
            default: b = 0; break;
        }
    }
    for (int k = 0;; ++k) {
        // Short data is decided here on whole codewords; on a tie the order of the tests decides,
        // ASCII first and C40 last.
        if (k == length) {
            a = Ceil12(a);
            c = Ceil12(c);
            t = Ceil12(t);
            x = Ceil12(x);
            e = Ceil12(e);
            b = Ceil12(b);
            const int best = std::min({a, b, e, t, x, c});
            if (a == best) return CODE_DM_ASCII;
            if (b == best) return CODE_DM_BASE256;
            if (e == best) return CODE_DM_EDIFACT;
            if (t == best) return CODE_DM_TEXT;
            if (x == best) return CODE_DM_X12;
            return CODE_DM_C40;
        }
        const int ch = data[k];
        // Step N (ASCII), O (C40), P (Text), Q (X12), EDIFACT and Base 256.
        if (IsDigit(ch)) {
            a += 6;
        } else {
            // A lone digit can't share its codeword with a letter, so the half is rounded up
            // first: "1A" costs 6, then 12 + 12 = 24.
            a = Ceil12(a) + (ch >= 128 ? 24 : 12);
        }
        // One C40 or Text value is two thirds of a codeword, hence 8, and 16 or 32 for two or four
        // values. An EDIFACT character is three quarters, hence 9.
        c += IsC40Basic(ch) ? 8 : (ch >= 128 ? 32 : 16);
        t += IsTextBasic(ch) ? 8 : (ch >= 128 ? 32 : 16);
        x += IsX12(ch) ? 8 : (ch >= 128 ? 52 : 40);
        e += IsEdifact(ch) ? 9 : (ch >= 128 ? 51 : 39);
        b += 12;
        // No early decision before four characters have been counted.
        if (k < 3) continue;
        // Step R.
        if (a + 12 <= b && a + 12 <= e && a + 12 <= t && a + 12 <= x && a + 12 <= c) return CODE_DM_ASCII;
        if (b + 12 <= a && b + 12 <= e && b + 12 <= t && b + 12 <= x && b + 12 <= c) return CODE_DM_BASE256;
        if (e + 12 < a && e + 12 < b && e + 12 < t && e + 12 < x && e + 12 < c) return CODE_DM_EDIFACT;
        if (t + 12 < a && t + 12 < b && t + 12 < e && t + 12 < x && t + 12 < c) return CODE_DM_TEXT;
        if (x + 12 < a && x + 12 < b && x + 12 < e && x + 12 < t && x + 12 < c) return CODE_DM_X12;
        // X12 is left out because it often ties with C40. From ASCII, 13 capitals give C40 and X12
        // 116 each, EDIFACT 129 and ASCII 156, so 116 + 12 is below the others for the first time.
        if (c + 12 < a && c + 12 < b && c + 12 < e && c + 12 < t) {
            if (c < x) return CODE_DM_C40;
            if (c == x) {
                // On a tie, X12 wins only if one of its terminators comes before the first
                // character outside its set.
                for (int j = k + 1; j < length; ++j) {
                    if (IsX12Terminator(data[j])) return CODE_DM_X12;
                    if (!IsX12(data[j])) break;
                }
                return CODE_DM_C40;
            }
        }
    }
}

KelErr CodeDMencodeRaw(const std::uint8_t* data, int length, bool gs1, int capacity,
                       std::vector<std::uint8_t>* codewords) {
    if (length <= 0) return CODE_DAT_E;
    code_dm_enc::Encoder enc(data, length);
    KelErr err = gs1 ? enc.BodyGs1() : enc.Body();
    // The capacity only steers the end rules. The result may be longer than that, and the caller
    // has to compare.
    if (err == 0) err = enc.Finish(capacity);
    if (err != 0) return err;
    *codewords = enc.Output();
    return 0;
}

void CodeDMfillPadding(std::uint8_t* codewords, int count, int capacity) {
    for (int i = count; i < capacity; ++i) {
        // The first pad is the plain 129 that marks the end of the data; only those after it are
        // varied by position. For index 2, p is 3 and 129 + 194 + 1 = 324, less 254 gives 70.
        if (i == count) {
            codewords[i] = 129;
            continue;
        }
        const int p = i + 1;
        int v = 129 + ((149 * p) % 253) + 1;
        if (v > 254) v -= 254;
        codewords[i] = static_cast<std::uint8_t>(v);
    }
}

KelErr CodeDMencodationTest(const std::uint8_t* data, int length, bool gs1, int* sizeIndex, bool fixed,
                            std::vector<std::uint8_t>* codewords) {
    if (length <= 0) return CODE_DAT_E;
    // No symbol holds more than two digits per data codeword; longer data
    // is refused before the look-ahead spends time on it.
    if (length > 2 * CODE_DM_MAX_DATA) return CODE_DAT_SIZE_E;
    const int start = *sizeIndex;
    // Growth stays in the shape it started with: a square never turns into a rectangle, nor the
    // reverse.
    const int last = fixed ? start : (start >= CODE_DM_FIRST_RECT ? CODE_DM_LAST_RECT : CODE_DM_LAST_SQUARE);
    code_dm_enc::Encoder body(data, length);
    KelErr err = gs1 ? body.BodyGs1() : body.Body();
    if (err != 0) return err;
    // The end rules can only save a few codewords against a roomy symbol, so
    // the search starts a little below what the largest size needs.
    auto finished = [&body](int capacity, code_dm_enc::Encoder* out) {
        *out = body;
        // Works on a new copy each time, so the end rules of one size leave no trace in the next
        // try.
        return out->Finish(capacity);
    };
    code_dm_enc::Encoder enc = body;
    err = finished(CodeDMsize[last].dataCodewords, &enc);
    if (err != 0) return err;
    const int roughly = static_cast<int>(enc.Output().size()) - 4;
    int first = start;
    while (first < last && CodeDMsize[first].dataCodewords < roughly) ++first;
    for (int s = first; s <= last; ++s) {
        const int capacity = CodeDMsize[s].dataCodewords;
        // With a single candidate, enc already holds the result for it. Otherwise it holds that of
        // another size and has to be finished again.
        if (s != last || first != last) {
            err = finished(capacity, &enc);
            if (err != 0) return err;
        }
        const int count = static_cast<int>(enc.Output().size());
        if (count <= capacity) {
            codewords->assign(enc.Output().begin(), enc.Output().end());
            // The resize makes the room that the padding then fills, so the caller gets exactly
            // the data codewords of the size.
            codewords->resize(static_cast<std::size_t>(capacity));
            CodeDMfillPadding(codewords->data(), count, capacity);
            *sizeIndex = s;
            return 0;
        }
    }
    // Not even the last allowed size holds the data; *sizeIndex and codewords are unchanged.
    return CODE_DAT_SIZE_E;
}
