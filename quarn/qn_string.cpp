/*
 * Implements a UTF-8 string whose copies share one reference-counted buffer until one of them is
 * changed. A mutating method first calls PrepareWrite, which leaves the string with a buffer of
 * its own, and then edits the bytes in place or moves them to a larger block. A string may also
 * have no buffer, which reads as the empty text. buffer_ is a raw copy of the pointer held by
 * shared_, so both must change together. Stored lengths are in bytes and include the NUL, while
 * positions and counts in the search and substring methods are in characters.
 */
#include "quarn/qn_string.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kel/str/str.h"
#include "kel/text/text.h"
#include "quarn/qn_exception.h"
#include "quarn/qn_utf8.h"

namespace qnstring_detail {

// The process-wide empty buffer handed out for strings without a buffer; never written.
CQnSharedPtr<CQnStringUTF8Buffer>& SharedEmpty() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static CQnSharedPtr<CQnStringUTF8Buffer> empty = [] {
        CQnSharedPtr<CQnStringUTF8Buffer> p = CQnSharedPtr<CQnStringUTF8Buffer>::Make();
        p->Allocate(10);
        return p;
    }();
    return empty;
}

// Bytes of a buffer's text without its NUL (0 for a buffer without data).
std::uint32_t TextBytes(const CQnStringUTF8Buffer& b) {
    // A buffer whose allocation failed has length 0, so the test also keeps the subtraction from
    // wrapping.
    return b.GetLength() > 0 && b.GetCapacity() > 0 ? b.GetLength() - 1 : 0;
}

// Byte offset of character index within text (the NUL's offset when past the end).
std::size_t ByteOffset(const char* text, std::uint32_t index) {
    return static_cast<std::size_t>(qnutf8::SkipChars(text, index) - text);
}

// The Kel string compare by code point, a text that ends first being the
// lesser: 0 equal, 4904 a greater, 4905 a less. The Kel compare reads every
// invalid sequence as the same value; texts whose bytes differ are still told
// apart (by byte order), so that no two distinct texts count as one map key or
// make an assignment skip.
//
// The Kel compare walks character by character from the start. Every
// character that lies wholly inside the bytes both texts share is the same
// character in both, so the walk may start at the first character that does
// not (behind a shared prefix of plain ASCII bytes, right at the difference).
KelErr CompareTexts(const char* a, std::uint32_t lengthA, const char* b, std::uint32_t lengthB) {
    const std::uint32_t n = lengthA < lengthB ? lengthA : lengthB;
    std::uint32_t k = 0;
    std::uint64_t highBits = 0;
    // Compares eight bytes at a time and stops before the first block that differs or holds a NUL;
    // the byte loop below then finds the exact position.
    for (; k + 8 <= n; k += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + k, 8);
        std::memcpy(&wb, b + k, 8);
        // Non-zero exactly when one of the eight bytes is 0: subtracting 1 sets the top bit of a
        // zero byte, and ~wa masks out bytes that had it set already.
        const bool hasNul = ((wa - 0x0101010101010101ull) & ~wa & 0x8080808080808080ull) != 0;
        if (wa != wb || hasNul) break;
        highBits |= wa;
    }
    for (; k < n && a[k] == b[k] && a[k] != '\0'; ++k) highBits |= static_cast<unsigned char>(a[k]);
    if (k == n && lengthA == lengthB) return 0;  // the same bytes
    std::uint32_t from = k;
    // A byte of 0x80 or more in the shared prefix means that k may lie inside a character, so the
    // boundary is found by walking from the start. Example: C3 A9 against C3 A8 differ at k = 1,
    // the first step of 2 passes k, and from stays 0. With a pure ASCII prefix k is itself a
    // boundary.
    if ((highBits & 0x8080808080808080ull) != 0) {
        from = 0;
        while (true) {
            const auto step = static_cast<std::uint32_t>(StrChrLenUtf8(a + from));
            if (from + step > k) break;
            from += step;
        }
    }
    const KelErr r = StrCmp(a + from, b + from, 0);
    if (r != 0) return r;
    // Reached when the Kel compare sees no difference. The bytes before k are known to be equal,
    // so strcmp can start there, and its order by unsigned byte decides.
    const int bytes = std::strcmp(a + k, b + k);
    return bytes == 0 ? 0 : bytes < 0 ? STR_LESS : STR_GREATER;
}

KelErr CompareBuffers(const CQnStringUTF8Buffer& a, const CQnStringUTF8Buffer& b) {
    return CompareTexts(a.GetData(), TextBytes(a), b.GetData(), TextBytes(b));
}

// Kel's text search skips layout markup ("^...;") and placeholders ("&$NAME1;")
// in the pattern; a string search matches every character of the pattern, so
// such patterns are matched by a literal walk with the Kel character compare.
bool PatternIsLiteralForTextFind(const char* pattern) {
    return std::strchr(pattern, '^') == nullptr && std::strstr(pattern, "&$") == nullptr;
}

// Searches pattern in text from the character index start (towards the
// beginning with TEXT_FIND_BACKWARD, case folded with TEXT_FIND_FOLD); the
// 0-based character index of the match, or -1.
std::int32_t SearchText(const char* text, const char* pattern, std::int32_t start, std::uint32_t flags) {
    // An empty pattern counts as not found, not as a match at the start.
    if (*text == '\0' || *pattern == '\0') return -1;
    if (PatternIsLiteralForTextFind(pattern)) {
        std::int32_t at = -1;
        return TextFind(text, pattern, start, flags, nullptr, 0, &at, nullptr) == 0 ? at : -1;
    }
    const std::uint32_t patternChars = qnutf8::CountChars(pattern);
    // The TEXT_FIND flags are masked with a STR flag, so folding works here only while
    // TEXT_FIND_FOLD and STR_FLAG_FOLD share the same bit.
    const std::uint32_t cmpFlags = flags & STR_FLAG_FOLD;
    const bool backward = (flags & TEXT_FIND_BACKWARD) != 0;
    std::int32_t found = -1;
    std::int32_t index = 0;
    // Walks from the first character in both directions, because index has to count characters.
    // Going backward, each later match up to start replaces the earlier one: "a^" in "a^a^" from 3
    // matches at 0 and 2 and gives 2.
    for (const char* p = text; *p != '\0'; p = StrChrNextUtf8(p), ++index) {
        if (backward && index > start) break;
        if (!backward && index < start) continue;
        if (StrNCmp(p, pattern, patternChars, cmpFlags) != 0) continue;
        found = index;
        if (!backward) break;
    }
    return found;
}

}  // namespace qnstring_detail

// ---- CQnStringUTF8Buffer ----

CQnStringUTF8Buffer::~CQnStringUTF8Buffer() {
    ReleaseData();
    length_ = 0;
    capacity_ = 0;
}

// inline_ is part of the object and must not reach free. length_ and capacity_ are left as they
// were, so the caller has to set them or install a new block.
void CQnStringUTF8Buffer::ReleaseData() {
    if (data_ != inline_) std::free(data_);
    data_ = nullptr;
}

// Gives the buffer room for n bytes, NUL included, and resets it to the empty text; the old
// content is lost. A block of the same capacity is reused, and sizes up to kInlineBytes need no
// heap block.
void CQnStringUTF8Buffer::Allocate(std::uint32_t n) {
    if (n != capacity_ || data_ == nullptr) {
        ReleaseData();
        // Even a request for 0 bytes gets one, since the NUL is written below in any case;
        // capacity_ still records 0.
        const std::uint32_t bytes = n == 0 ? 1 : n;
        data_ = bytes <= kInlineBytes ? inline_ : static_cast<char*>(std::malloc(bytes));
        if (data_ == nullptr) {
            // Leaves a consistent buffer without data behind before throwing.
            length_ = 0;
            capacity_ = 0;
            throw CQnException(CQnSourcePos(QN_FILEID_STRING, 1642));
        }
        capacity_ = n;
    }
    data_[0] = '\0';
    length_ = 1;
}

// ---- construction and assignment ----

CQnStringBase::CQnStringBase(CQnStringBase&& other) noexcept
    : buffer_(other.buffer_), shared_(std::move(other.shared_)) {
    // The raw pointer must be cleared along with the share, or the moved-from string would still
    // point at a block it no longer holds.
    other.buffer_ = nullptr;
    other.shared_.reset();
}

// The raw pointer is read first, because the move hands the share on. The string's previous share
// is dropped here.
void CQnStringBase::TakeBuffer(CQnSharedPtr<CQnStringUTF8Buffer> fresh) {
    buffer_ = fresh.get();
    shared_ = std::move(fresh);
}

// Replaces the string's buffer by a new empty one of at least 10 bytes. The allocation comes
// before TakeBuffer, so the string keeps its old buffer if it throws.
void CQnStringBase::CreateBuffer(std::uint32_t requested) {
    CQnSharedPtr<CQnStringUTF8Buffer> fresh = CQnSharedPtr<CQnStringUTF8Buffer>::Make();
    fresh->Allocate(requested > 10 ? requested : 10);
    TakeBuffer(std::move(fresh));
}

// sizeWithNul must be at least 1. The NUL is written here, so bytes need not be terminated, but
// they must not lie in the string's present buffer, which CreateBuffer drops before the copy.
void CQnStringBase::AssignBytes(const char* bytes, std::uint32_t sizeWithNul) {
    CreateBuffer(sizeWithNul);
    std::memcpy(buffer_->data_, bytes, sizeWithNul - 1);
    buffer_->data_[sizeWithNul - 1] = '\0';
    buffer_->length_ = sizeWithNul;
}

// Converts the text to UTF-8 and stores it. A null text gives an empty string that does have a
// buffer.
CQnStringBase::CQnStringBase(const void* text, const TQuarnStringEncoding& encoding) {
    if (text == nullptr) {
        CreateBuffer();
        return;
    }
    // Any value other than the three named here is taken as UTF-8 and copied without a check of
    // its bytes.
    if (encoding != QUARN_ENC_CODEPAGE && encoding != QUARN_ENC_UTF16 && encoding != QUARN_ENC_UCS4) {
        const char* bytes = static_cast<const char*>(text);
        AssignBytes(bytes, static_cast<std::uint32_t>(std::strlen(bytes) + 1));
        return;
    }
    // The Kel conversions write into a temporary block that holds the longest UTF-8 form.
    std::vector<char> utf8;
    if (encoding == QUARN_ENC_CODEPAGE) {
        const auto* bytes = static_cast<const std::uint8_t*>(text);
        // Room for three UTF-8 bytes per input byte, plus the NUL.
        utf8.resize(3 * std::strlen(static_cast<const char*>(text)) + 1);
        if (StrKovToUtf8N(bytes, utf8.data(), utf8.size()) != 0) return;  // a byte without character: no buffer
    } else if (encoding == QUARN_ENC_UTF16) {
        const auto* units = static_cast<const char16_t*>(text);
        std::size_t count = 0;
        while (units[count] != 0) ++count;
        // A single unit needs at most 3 UTF-8 bytes. A surrogate pair needs 4 for its two units,
        // which is still below the 6 reserved.
        utf8.resize(3 * count + 2);
        StrWcsToUtf8N(units, utf8.data(), utf8.size());
    } else {
        const auto* points = static_cast<const char32_t*>(text);
        std::size_t count = 0;
        while (points[count] != 0) ++count;
        // Code points are converted one by one, so the block is sized by the longest form of a
        // single character, and at adds up the bytes really written.
        utf8.resize(static_cast<std::size_t>(STR_CHR_MAX_BYTES) * count + 1);
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            at += static_cast<std::size_t>(StrChrPutUtf8(utf8.data() + at, static_cast<std::uint32_t>(points[i])));
        }
        utf8[at] = '\0';
    }
    // The block is usually larger than the text, so the size is measured again up to the NUL.
    AssignBytes(utf8.data(), static_cast<std::uint32_t>(std::strlen(utf8.data()) + 1));
}

// Unlike the constructor with an encoding, a null or empty text leaves the string without a
// buffer, because the assignment calls Release for both.
CQnStringBase::CQnStringBase(const char* text) { operator=(text); }

// ToUtf8 returns the number of bytes; AssignBytes adds the NUL behind them.
CQnStringBase::CQnStringBase(const CQnChar& c) {
    char bytes[8];
    const int n = c.ToUtf8(bytes);
    AssignBytes(bytes, static_cast<std::uint32_t>(n + 1));
}

// The total counts both NULs, one byte more than the result needs, so neither Append has to grow
// the block. Example: "ab" and "cd" store 3 bytes each, 6 are requested and 5 are used.
CQnStringBase::CQnStringBase(const CQnStringBase& a, const CQnStringBase& b) {
    const std::uint32_t total = a.StoredLength() + b.StoredLength();
    if (total == 0) return;
    CreateBuffer(total);
    if (a.buffer_ != nullptr) Append(a.buffer_->GetData(), a.buffer_->length_);
    if (b.buffer_ != nullptr) Append(b.buffer_->GetData(), b.buffer_->length_);
}

// A null b has size 0 and adds nothing; an empty b has size 1, so the result then gets a buffer
// even if a has none.
CQnStringBase::CQnStringBase(const CQnStringBase& a, const char* b) {
    std::uint32_t sizeB = 0;
    SizeOfText(b, sizeB);
    const std::uint32_t total = a.StoredLength() + sizeB;
    if (total == 0) return;
    CreateBuffer(total);
    if (a.buffer_ != nullptr) Append(a.buffer_->GetData(), a.buffer_->length_);
    if (b != nullptr) Append(b, sizeB);
}

// Shares the other's buffer without copying bytes. When the texts are already equal, the string
// keeps its own buffer and no sharing starts.
CQnStringBase& CQnStringBase::operator=(const CQnStringBase& other) {
    if (&other == this || IsEqual(other)) return *this;
    buffer_ = other.buffer_;
    shared_ = other.shared_;
    return *this;
}

CQnStringBase& CQnStringBase::operator=(CQnStringBase&& other) noexcept {
    if (&other == this) return *this;
    buffer_ = other.buffer_;
    shared_ = std::move(other.shared_);
    other.buffer_ = nullptr;
    other.shared_.reset();
    return *this;
}

// Null and empty text both drop the buffer. Otherwise the text is stored in a block of exactly its
// size.
CQnStringBase& CQnStringBase::operator=(const char* text) {
    if (text == nullptr || *text == '\0') {
        Release();
        return *this;
    }
    // The text may lie in this string's own block: keep a copy while reallocating.
    const std::string copy(text);
    const auto size = static_cast<std::uint32_t>(copy.size() + 1);
    // Must come before Allocate, which clears the block: without it, other strings sharing this
    // buffer would lose their text.
    PrepareWrite();
    buffer_->Allocate(size);
    std::memcpy(buffer_->data_, copy.c_str(), size);
    buffer_->length_ = size;
    return *this;
}

void CQnStringBase::Release() {
    buffer_ = nullptr;
    shared_.reset();
}

// ---- buffer rules ----

void CQnStringBase::PrepareWrite() {
    if (buffer_ == nullptr) {
        CreateBuffer();
        return;
    }
    // The sole owner may write in place. Pointers into the text stay valid in this case only;
    // after the copy below they refer to the old block.
    if (shared_.use_count() == 1) return;
    // This share keeps the old block alive while CreateBuffer replaces the string's own one; its
    // bytes are still to be copied.
    CQnSharedPtr<CQnStringUTF8Buffer> old = shared_;
    const std::uint32_t length = old->length_;
    CreateBuffer(length);
    std::memcpy(buffer_->data_, old->GetData(), length);
    buffer_->data_[length - 1] = '\0';
    buffer_->length_ = length;
}

// Needs a buffer that no other string shares, so callers run PrepareWrite or CreateBuffer first.
// size includes a NUL, and 0 or 1 adds nothing.
void CQnStringBase::Append(const char* bytes, std::uint32_t size) {
    if (size <= 1) return;
    CQnStringUTF8Buffer& b = *buffer_;
    // The two texts share one NUL. Example: "ab" (3) plus "cde" (4) gives 6, and the new bytes
    // start at offset 2, over the old NUL.
    const std::uint32_t newLength = b.length_ + size - 1;
    if (b.capacity_ >= newLength) {
        std::memmove(b.data_ + b.length_ - 1, bytes, size - 1);
        b.data_[newLength - 1] = '\0';
        b.length_ = newLength;
        return;
    }
    // Grows to exactly the new length with no reserve, so a following append normally allocates
    // again.
    char* grown = static_cast<char*>(std::malloc(newLength));
    if (grown == nullptr) throw CQnException(CQnSourcePos(QN_FILEID_STRING, 1642));  // buffer untouched
    std::memcpy(grown, b.data_, b.length_ - 1);
    std::memcpy(grown + b.length_ - 1, bytes, size - 1);
    grown[newLength - 1] = '\0';
    // The old block is released only after both copies, because bytes may point into it.
    b.ReleaseData();
    b.data_ = grown;
    b.length_ = newLength;
    b.capacity_ = newLength;
}

// ---- comparison ----

bool CQnStringBase::IsEqual(const CQnStringBase& other) const {
    // A missing buffer and a buffer with empty text compare equal.
    if (other.buffer_ == nullptr) return IsEmpty();
    if (buffer_ == nullptr) return other.IsEmpty();
    // Strings that share a buffer need no compare of their bytes.
    if (buffer_->GetData() == other.buffer_->GetData()) return true;
    // Texts of different byte lengths never compare equal (see CompareTexts).
    if (buffer_->length_ != other.buffer_->length_) return false;
    return qnstring_detail::CompareBuffers(*buffer_, *other.buffer_) == 0;
}

// A missing buffer ranks as the empty text: nothing is less than it, and it is less than any text
// that is not empty.
bool CQnStringBase::operator<(const CQnStringBase& other) const {
    if (other.buffer_ == nullptr) return false;
    if (buffer_ == nullptr) return !other.IsEmpty();
    return qnstring_detail::CompareBuffers(*buffer_, *other.buffer_) == STR_LESS;
}

bool CQnStringBase::operator>(const CQnStringBase& other) const {
    if (buffer_ == nullptr) return false;
    if (other.buffer_ == nullptr) return !IsEmpty();
    return qnstring_detail::CompareBuffers(*buffer_, *other.buffer_) == STR_GREATER;
}

// ---- concatenation ----

CQnString CQnStringBase::operator+(const CQnStringBase& other) const { return CQnString(CQnStringBase(*this, other)); }

CQnString CQnStringBase::operator+(const char* text) const { return CQnString(CQnStringBase(*this, text)); }

// operator+= runs PrepareWrite on the copy, so this string's text does not change.
CQnString CQnStringBase::operator+(const CQnChar& c) const {
    CQnString copy(*this);
    copy += c;
    return copy;
}

// The left operand becomes a temporary string first; a null text counts as empty.
CQnStringBase operator+(const char* text, const CQnStringBase& s) {
    return CQnStringBase(CQnStringBase(text, QUARN_ENC_UTF8), s);
}

CQnStringBase& CQnStringBase::operator+=(const CQnStringBase& other) {
    // Keep a share of the other's buffer: it may be this string's own.
    CQnSharedPtr<CQnStringUTF8Buffer> keep = other.shared_;
    // Read before PrepareWrite, which changes other.buffer_ too when other is this string. For s
    // += s the extra share in keep makes PrepareWrite move to a new block, while ob still points
    // at the old text.
    const CQnStringUTF8Buffer* ob = other.buffer_;
    PrepareWrite();
    if (ob != nullptr) {
        if (ob == buffer_) {
            const std::string copy(ob->GetData());
            Append(copy.c_str(), static_cast<std::uint32_t>(copy.size() + 1));
        } else {
            Append(ob->GetData(), ob->length_);
        }
    }
    return *this;
}

CQnStringBase& CQnStringBase::operator+=(const CQnChar& c) {
    char bytes[8];
    const int n = c.ToUtf8(bytes);
    PrepareWrite();
    Append(bytes, static_cast<std::uint32_t>(n + 1));
    return *this;
}

CQnStringBase& CQnStringBase::operator+=(const char* text) {
    // Null acts as the empty text: nothing is appended, but the string has its own buffer
    // afterwards.
    if (text == nullptr) text = "";
    const char* own = buffer_ != nullptr ? buffer_->data_ : nullptr;
    // The whole capacity is tested, not just the text, so a pointer to the final NUL also counts
    // as the string's own.
    const bool aliases = own != nullptr && text >= own && text < own + buffer_->capacity_;
    if (aliases) {
        // The text lies in this string's own block, which the append may move.
        const std::string copy(text);
        PrepareWrite();
        Append(copy.c_str(), static_cast<std::uint32_t>(copy.size() + 1));
        return *this;
    }
    const auto size = static_cast<std::uint32_t>(std::strlen(text) + 1);
    PrepareWrite();
    Append(text, size);
    return *this;
}

// ---- queries ----

std::uint32_t CQnStringBase::GetLength() const { return qnutf8::CountChars(GetText()); }

// The size in bytes with the NUL, against GetLength, which counts characters without it: for a
// text of the one character C3 A9 this gives 3 and GetLength gives 1.
TQuarnResult CQnStringBase::GetSize(std::uint32_t& size) const {
    size = buffer_ != nullptr ? buffer_->length_ : 1;
    return QN_OK;
}

// Null gives 0 and the empty text gives 1, so callers can tell the two apart.
TQuarnResult CQnStringBase::SizeOfText(const char* text, std::uint32_t& size) {
    size = text != nullptr ? static_cast<std::uint32_t>(std::strlen(text) + 1) : 0;
    return QN_OK;
}

bool CQnStringBase::IsEmpty() const { return buffer_ == nullptr || GetText()[0] == '\0'; }

CQnChar CQnStringBase::GetCharAt(const std::uint32_t& index) const {
    // A text never has more characters than bytes, so an index at or above the byte length is past
    // the end without a walk. Smaller indexes may still be past it; the walk then stops at the NUL
    // and the result is 0 as well.
    if (buffer_ == nullptr || index >= buffer_->length_) return CQnChar(0u);
    const char* p = SkipChars(GetText(), index);
    return CQnChar(*p == '\0' ? 0u : StrChrGetUtf8(p));
}

const char* CQnStringBase::SkipChars(const char* text, std::uint32_t count) {
    return qnutf8::SkipChars(text, count);
}

CQnString CQnStringBase::ToString() const { return CQnString(*this); }

// Does not return null: a string without a buffer hands out the process-wide empty one. The
// returned share counts as a user, so the string's next change copies the text while the caller
// holds it.
CQnSharedPtr<CQnStringUTF8Buffer> CQnStringBase::GetBuffer() const {
    return buffer_ != nullptr ? shared_ : qnstring_detail::SharedEmpty();
}

TQuarnResult CQnStringBase::AssignBuffer(CQnSharedPtr<CQnStringUTF8Buffer>& target) const {
    target = GetBuffer();
    return QN_OK;
}

// ---- substrings ----

CQnString CQnStringBase::Mid(std::uint32_t start, std::uint32_t count) const {
    // Counts of 0 and strings without a buffer give a result without a buffer, while a start past
    // the end gives a buffer with empty text. Example: Mid(1, 1) of the bytes 61 C3 A9 62 spans
    // offsets 1 to 3, so 2 bytes are taken and the stored length is 3.
    CQnString result;
    if (buffer_ == nullptr || count == 0) return result;
    const char* begin = SkipChars(GetText(), start);
    const char* end = SkipChars(begin, count);
    const auto taken = static_cast<std::uint32_t>(end - begin);
    CQnSharedPtr<CQnStringUTF8Buffer> fresh = CQnSharedPtr<CQnStringUTF8Buffer>::Make();
    fresh->Allocate(taken + 1);
    std::memcpy(fresh->data_, begin, taken);
    fresh->data_[taken] = '\0';
    fresh->length_ = taken + 1;
    result.TakeBuffer(std::move(fresh));
    return result;
}

CQnString CQnStringBase::Left(std::uint32_t count) const { return Mid(0, count); }

CQnString CQnStringBase::Right(std::uint32_t count) const {
    const std::uint32_t length = GetLength();
    // Asking for more characters than there are gives an empty string, whereas Left returns the
    // whole text: Right(5) of "abc" is empty, Right(2) is Mid(1, 2), "bc".
    if (count > length) {
        CQnString empty;
        empty.CreateBuffer();
        return empty;
    }
    return Mid(length - count, count);
}

// ---- changes ----

TQuarnResult CQnStringBase::InsertBytes(const char* bytes, std::uint32_t size, std::uint32_t position) {
    // The copy is made before PrepareWrite because bytes may lie in this string's own block, which
    // can be moved or shifted below.
    const std::string copy(bytes != nullptr && size > 1 ? std::string(bytes, size - 1) : std::string());
    PrepareWrite();
    if (copy.empty()) return QN_OK;
    CQnStringUTF8Buffer& b = *buffer_;
    // A position past the end yields the offset of the NUL, so the text is appended.
    const std::size_t at = qnstring_detail::ByteOffset(b.data_, position);
    const auto add = static_cast<std::uint32_t>(copy.size());
    const std::uint32_t newLength = b.length_ + add;
    if (b.capacity_ >= newLength) {
        // The tail moves together with its NUL. Example: "XY" put into "abc" at 1 moves the 3
        // bytes from offset 1 to offset 3, and the length goes from 4 to 6.
        std::memmove(b.data_ + at + add, b.data_ + at, b.length_ - at);
        std::memcpy(b.data_ + at, copy.data(), add);
    } else {
        char* grown = static_cast<char*>(std::malloc(newLength));
        if (grown == nullptr) throw CQnException(CQnSourcePos(QN_FILEID_STRING, 1642));
        std::memcpy(grown, b.data_, at);
        std::memcpy(grown + at, copy.data(), add);
        std::memcpy(grown + at + add, b.data_ + at, b.length_ - at);
        b.ReleaseData();
        b.data_ = grown;
        b.capacity_ = newLength;
    }
    b.length_ = newLength;
    return QN_OK;
}

TQuarnResult CQnStringBase::InsertChar(std::uint32_t position, CQnChar c) {
    char bytes[8];
    const int n = c.ToUtf8(bytes);
    return InsertBytes(bytes, static_cast<std::uint32_t>(n + 1), position);
}

TQuarnResult CQnStringBase::InsertString(std::uint32_t position, CQnStringBase s) {
    return InsertBytes(s.GetText(), static_cast<std::uint32_t>(std::strlen(s.GetText()) + 1), position);
}

// Both ends stop at the NUL, so a start past the end removes nothing and too large a count cuts
// off the rest. The block keeps its capacity.
TQuarnResult CQnStringBase::Remove(std::uint32_t start, std::uint32_t count) {
    PrepareWrite();
    CQnStringUTF8Buffer& b = *buffer_;
    const char* from = SkipChars(b.data_, start);
    const char* to = SkipChars(from, count);
    const auto fromOff = static_cast<std::size_t>(from - b.data_);
    const auto toOff = static_cast<std::size_t>(to - b.data_);
    // Closes the gap and brings the NUL along. Example: Remove(1, 2) on "abcdef" moves 4 bytes
    // from offset 3 to offset 1, leaving "adef" with length 5.
    std::memmove(b.data_ + fromOff, b.data_ + toOff, b.length_ - toOff);
    b.length_ -= static_cast<std::uint32_t>(toOff - fromOff);
    return QN_OK;
}

TQuarnResult CQnStringBase::RemoveChars(const char* set) {
    PrepareWrite();
    if (set == nullptr || *set == '\0') return QN_OK;
    // The Kel find-any-of-a-set function finds each next character to drop.
    const char* text = GetText();
    std::string kept;
    bool removed = false;
    const char* rest = text;
    std::int32_t index = -1;
    // Each search begins at rest, so index counts from there and not from the start of the text.
    // Example: "a-b-c" with the set "-" keeps "a", then "b", and the tail "c" is added after the
    // loop.
    while (*rest != '\0' && StrFindAny(rest, set, 0, 0, &index) == 0) {
        const char* hit = qnutf8::SkipChars(rest, static_cast<std::uint32_t>(index));
        kept.append(rest, static_cast<std::size_t>(hit - rest));
        rest = StrChrNextUtf8(hit);
        removed = true;
    }
    if (!removed) return QN_OK;
    kept.append(rest);
    CQnStringBase joined;
    joined.CreateBuffer(static_cast<std::uint32_t>(kept.size() + 1));
    joined.Append(kept.c_str(), static_cast<std::uint32_t>(kept.size() + 1));
    *this = joined;
    return QN_OK;
}

TQuarnResult CQnStringBase::Replace(const CQnStringBase& from, const CQnStringBase& to, bool firstOnly) {
    // Runs before the early returns, so the string has its own buffer afterwards even if nothing
    // is replaced.
    PrepareWrite();
    if (from.IsEqual(to)) return QN_OK;
    if (buffer_ == nullptr || from.buffer_ == nullptr || from.IsEmpty() || IsEmpty()) return QN_OK;
    // Keep shares of the operands: either may be this string itself.
    const CQnString pattern(from);
    const CQnString replacement(to);
    const CQnString original(*this);
    const char* text = original.GetText();
    const std::uint32_t patternChars = qnutf8::CountChars(pattern.GetText());
    std::string joined;
    const char* rest = text;
    bool replaced = false;
    // Inserted text goes to joined and is not searched again, so replacing "a" by "aa" comes to an
    // end. Example: "aa" to "b" in "aaa" matches once, leaves rest at "a" and gives "ba".
    while (*rest != '\0') {
        // Each search starts behind the previous match, so matches never overlap.
        const std::int32_t at = qnstring_detail::SearchText(rest, pattern.GetText(), 0, 0);
        if (at < 0) break;
        const char* hit = qnutf8::SkipChars(rest, static_cast<std::uint32_t>(at));
        joined.append(rest, static_cast<std::size_t>(hit - rest));
        joined += replacement.GetText();
        // The match is skipped by its number of characters, since SkipChars does not count bytes.
        rest = qnutf8::SkipChars(hit, patternChars);
        replaced = true;
        if (firstOnly) break;
    }
    if (!replaced) return QN_OK;
    joined.append(rest);
    CQnStringBase result;
    result.CreateBuffer(static_cast<std::uint32_t>(joined.size() + 1));
    result.Append(joined.c_str(), static_cast<std::uint32_t>(joined.size() + 1));
    *this = result;
    return QN_OK;
}

// ---- search ----

std::uint32_t CQnStringBase::Find(const CQnStringBase& what, std::uint32_t start, bool caseSensitive,
                                  std::uint8_t backward) const {
    // start is 0-based but the result is 1-based, with 0 for no match. A forward result can
    // therefore be passed back as start to go on behind the match's first character: "b" in "abcb"
    // gives 2 from 0, and 4 from 2.
    if (buffer_ == nullptr || what.buffer_ == nullptr) return 0;
    // The search takes a signed index; a larger start would turn negative in the cast.
    if (start > 0x7FFFFFFFu) return 0;
    const std::uint32_t flags = (caseSensitive ? 0u : TEXT_FIND_FOLD) | (backward == 1 ? TEXT_FIND_BACKWARD : 0u);
    const std::int32_t at =
        qnstring_detail::SearchText(GetText(), what.GetText(), static_cast<std::int32_t>(start), flags);
    return at < 0 ? 0u : static_cast<std::uint32_t>(at) + 1;
}

std::uint32_t CQnStringBase::FindOneOf(const char* set, std::uint16_t start, bool caseSensitive,
                                       std::uint8_t backward) const {
    // Here start is 1-based, unlike in Find, and 0 means 1. Example: ",;" in "a,b;c" from 3
    // searches from index 2, hits index 3 and returns 4.
    if (start == 0) start = 1;
    if (buffer_ == nullptr || IsEmpty() || set == nullptr) return 0;
    // A backward search from the first character reports no match without looking at that
    // character.
    if (backward == 1 && start == 1) return 0;
    const std::uint32_t flags = (caseSensitive ? 0u : STR_FLAG_FOLD) | (backward == 1 ? STR_FLAG_BACKWARD : 0u);
    std::int32_t index = -1;
    if (StrFindAny(GetText(), set, static_cast<std::int32_t>(start) - 1, flags, &index) != 0) return 0;
    return static_cast<std::uint32_t>(index) + 1;
}

// ---- copies out ----

TQuarnResult CQnStringBase::GetUtf8Copy(char** text, std::uint32_t* size) const {
    if (text == nullptr) return QN_ERR_INVALID_ARG;
    // The caller's block is used only when both a pointer and a non-zero size are given. Otherwise
    // a new block replaces *text, and the caller must release it with FreeCopy.
    const bool calleeAllocates = *text == nullptr || size == nullptr || *size == 0;
    const std::uint32_t need = buffer_ != nullptr ? buffer_->length_ : 1;
    // The size is not updated on this failure, so the caller does not learn the size needed.
    if (!calleeAllocates && *size < need) return QN_ERR_BUFFER_TOO_SMALL;
    char* block = calleeAllocates ? static_cast<char*>(std::malloc(need)) : *text;
    if (block == nullptr) return QN_ERR_FAILED;
    std::memcpy(block, GetText(), need);
    block[need - 1] = '\0';
    *text = block;
    if (calleeAllocates && size != nullptr) *size = need;
    return QN_OK;
}

// Follows the allocation rule of GetUtf8Copy, but sizes are in bytes, not in units.
TQuarnResult CQnStringBase::GetUtf16Copy(char16_t** units, std::uint32_t* sizeBytes) const {
    if (units == nullptr) return QN_ERR_INVALID_ARG;
    const bool calleeAllocates = *units == nullptr || sizeBytes == nullptr || *sizeBytes == 0;
    // Characters above U+FFFF take two units, so the size follows the units, not the characters.
    // The Kel conversion only counts when it is given no output.
    std::int32_t count = 0x7FFFFFFF;
    StrUtf8ToWcs(nullptr, GetText(), &count);
    // Computed in 64 bits, as adding the NUL and doubling could overflow a 32-bit int. Example:
    // one character above U+FFFF counts 2 units and needs (2 + 1) * 2 = 6 bytes.
    const auto need = static_cast<std::uint32_t>((static_cast<std::uint64_t>(count) + 1) * 2);
    if (!calleeAllocates && *sizeBytes < need) return QN_ERR_BUFFER_TOO_SMALL;
    char16_t* block = calleeAllocates ? static_cast<char16_t*>(std::malloc(need)) : *units;
    if (block == nullptr) return QN_ERR_FAILED;
    std::int32_t room = count + 1;
    StrUtf8ToWcs(block, GetText(), &room);  // an invalid sequence becomes U+FFFD
    *units = block;
    if (calleeAllocates && sizeBytes != nullptr) *sizeBytes = need;
    return QN_OK;
}

// Characters outside ASCII are left out, not replaced, so the copy can be shorter than the text.
TQuarnResult CQnStringBase::GetAsciiCopy(char** text, std::uint32_t* size) const {
    if (text == nullptr) return QN_ERR_INVALID_ARG;
    const bool calleeAllocates = *text == nullptr || size == nullptr || *size == 0;
    // An upper bound of one byte per character plus the NUL. A caller's block must have this size
    // even if fewer bytes get written.
    const std::uint32_t need = GetLength() + 1;
    if (!calleeAllocates && *size < need) return QN_ERR_BUFFER_TOO_SMALL;
    char* block = calleeAllocates ? static_cast<char*>(std::malloc(need)) : *text;
    if (block == nullptr) return QN_ERR_FAILED;
    const std::uint32_t limit = calleeAllocates ? need : *size;
    std::uint32_t written = 0;
    for (const char* p = GetText(); *p != '\0' && written + 1 < limit; ++p) {
        // In UTF-8 all bytes of a longer character are 0x80 or above, so this drops such
        // characters whole. Example: 61 C3 A9 62 becomes "ab", with 4 bytes needed at first and 3
        // reported.
        if (static_cast<unsigned char>(*p) < 0x80) block[written++] = *p;
    }
    block[written] = '\0';
    if (calleeAllocates) {
        // If shrinking fails, the larger block is still valid and is handed out instead.
        char* shrunk = static_cast<char*>(std::realloc(block, written + 1));
        if (shrunk != nullptr) block = shrunk;
        if (size != nullptr) *size = written + 1;
    }
    *text = block;
    return QN_OK;
}

// For blocks allocated by the copy methods, not for a caller's own buffer. The pointer is cleared,
// so a second call frees null, which does nothing.
void CQnStringBase::FreeCopy(char*& block) {
    std::free(block);
    block = nullptr;
}

void CQnStringBase::FreeCopy(char16_t*& block) {
    std::free(block);
    block = nullptr;
}

// ---- object interface ----

TQuarnResult CQnStringBase::Dump(CQnStringBase& out) const {
    // Appends to out and keeps what it already holds.
    out += ",Content:";
    return DumpCompact(out);
}

TQuarnResult CQnStringBase::DumpCompact(CQnStringBase& out) const {
    out += GetText();
    return QN_OK;
}

TQuarnResult CQnStringBase::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                                     const CQnInternationalInfo* locale) const {
    return FormatToChecked(out, spec, width, locale);
}

// The new object is handed out as a raw pointer, so the caller has to delete it.
TQuarnResult CQnStringBase::Clone(CQnDatatype** out) const {
    *out = new CQnStringBase(*this);
    return QN_OK;
}

CQnStringBase CQnStringBase::FormatOrThrow(const CQnStringBase& spec, const std::int16_t* width,
                                           const CQnInternationalInfo* locale) const {
    CQnStringBase result;
    // Every failure becomes the same exception; the result code itself is not passed on.
    if (FormatToChecked(result, spec, width, locale) != QN_OK) throw CQnException(CQnSourcePos(QN_FILEID_STRING, 1727));
    return result;
}

// Pads or cuts the text to the width in characters; the format spec is ignored. A positive width
// aligns right and keeps the last characters, a negative one aligns left and keeps the first.
// Example: "abcdef" gives "cdef" for 4 and "abcd" for -4, and "abc" for 5 gets two spaces in
// front.
TQuarnResult CQnStringBase::FormatToChecked(CQnStringBase& out, const CQnStringBase&, const std::int16_t* width,
                                            const CQnInternationalInfo* locale) const {
    if (locale != nullptr) return QN_ERR_INVALID_ARG;
    if (width == nullptr) {
        out = *this;
        return QN_OK;
    }
    // Widened to int first, so that negating -32768 gives 32768.
    const int w = *width;
    const auto field = static_cast<std::uint32_t>(w < 0 ? -w : w);
    const std::uint32_t length = GetLength();
    CQnString text(*this);
    if (length < field) {
        const std::string pad(field - length, ' ');
        text = w < 0 ? CQnString(text + pad.c_str()) : CQnString(CQnString(pad.c_str()) + text);
    } else if (w < 0) {
        text = Left(field);
    } else {
        text = Right(field);
    }
    // Assigned last, after the text has been fully built, so out may be this string itself.
    out = text;
    return QN_OK;
}

// Drops the locale, so a call that the base class would reject for it succeeds here.
TQuarnResult CQnString::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                                 const CQnInternationalInfo*) const {
    return FormatToChecked(out, spec, width, nullptr);
}

TQuarnResult CQnString::Clone(CQnDatatype** out) const {
    *out = new CQnString(*this);
    return QN_OK;
}

// Returns the mangled name itself when it cannot be demangled. The demangler allocates its result
// with malloc, so it is freed after the copy; freeing null does nothing.
CQnString QnTypeName(const char* mangled) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    CQnString name(status == 0 && readable != nullptr ? readable : mangled);
    std::free(readable);
    return name;
}
