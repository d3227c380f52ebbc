#include "quarn/qn_string.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quarn/qn_exception.h"
#include "quarn/qn_utf8.h"

namespace qnstring_detail {

// The process-wide empty buffer handed out for strings without a buffer; never written.
CQnSharedPtr<CQnStringUTF8Buffer>& SharedEmpty() {
    static CQnSharedPtr<CQnStringUTF8Buffer> empty = [] {
        CQnSharedPtr<CQnStringUTF8Buffer> p(new CQnStringUTF8Buffer);
        p->Allocate(10);
        return p;
    }();
    return empty;
}

std::vector<std::uint32_t> CodePoints(const char* text, bool fold) {
    std::vector<std::uint32_t> out;
    std::uint32_t cp;
    int n;
    while ((n = qnutf8::Decode(text, &cp)) > 0) {
        out.push_back(fold ? qnutf8::FoldCase(cp) : cp);
        text += n;
    }
    return out;
}

// Byte offset of character index within text (the NUL's offset when past the end).
std::size_t ByteOffset(const char* text, std::uint32_t index) {
    const char* p = text;
    for (std::uint32_t i = 0; i < index && *p != '\0'; ++i) p = qnutf8::Next(p);
    return static_cast<std::size_t>(p - text);
}

// String compare by code point (byte order is code-point order for UTF-8; a
// prefix is the lesser): 0 equal, 4904 a greater, 4905 a less.
int CompareBuffers(const CQnStringUTF8Buffer& a, const CQnStringUTF8Buffer& b) {
    const std::uint32_t la = a.GetLength() > 0 ? a.GetLength() - 1 : 0;
    const std::uint32_t lb = b.GetLength() > 0 ? b.GetLength() - 1 : 0;
    const int r = std::memcmp(a.GetData(), b.GetData(), la < lb ? la : lb);
    if (r != 0) return r > 0 ? 4904 : 4905;
    return la == lb ? 0 : (la > lb ? 4904 : 4905);
}

}  // namespace qnstring_detail

// ---- CQnStringUTF8Buffer ----

CQnStringUTF8Buffer::~CQnStringUTF8Buffer() {
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

void CQnStringUTF8Buffer::Allocate(std::uint32_t n) {
    if (n != capacity_ || data_ == nullptr) {
        std::free(data_);
        data_ = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
        if (data_ == nullptr) {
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
    other.buffer_ = nullptr;
    other.shared_.reset();
}

void CQnStringBase::TakeBuffer(CQnStringUTF8Buffer* fresh) {
    shared_ = CQnSharedPtr<CQnStringUTF8Buffer>(fresh);
    buffer_ = fresh;
}

void CQnStringBase::CreateBuffer(std::uint32_t requested) {
    auto* fresh = new CQnStringUTF8Buffer;
    try {
        fresh->Allocate(requested > 10 ? requested : 10);
    } catch (...) {
        delete fresh;
        throw;
    }
    TakeBuffer(fresh);
}

void CQnStringBase::AssignBytes(const char* bytes, std::uint32_t sizeWithNul) {
    CreateBuffer(sizeWithNul);
    std::memcpy(buffer_->data_, bytes, sizeWithNul - 1);
    buffer_->data_[sizeWithNul - 1] = '\0';
    buffer_->length_ = sizeWithNul;
}

CQnStringBase::CQnStringBase(const void* text, const TQuarnStringEncoding& encoding) {
    if (text == nullptr) {
        CreateBuffer();
        return;
    }
    std::string utf8;
    switch (encoding) {
        case QUARN_ENC_CODEPAGE:
            if (!qnutf8::CodePageToUtf8(static_cast<const unsigned char*>(text), utf8)) return;  // no buffer
            break;
        case QUARN_ENC_UTF16:
            qnutf8::Utf16ToUtf8(static_cast<const char16_t*>(text), utf8);
            break;
        case QUARN_ENC_UCS4:
            for (const char32_t* p = static_cast<const char32_t*>(text); *p != 0; ++p) {
                qnutf8::AppendEncoded(utf8, static_cast<std::uint32_t>(*p));
            }
            break;
        default:
            utf8 = static_cast<const char*>(text);
            break;
    }
    AssignBytes(utf8.c_str(), static_cast<std::uint32_t>(utf8.size() + 1));
}

CQnStringBase::CQnStringBase(const char* text) { operator=(text); }

CQnStringBase::CQnStringBase(const CQnChar& c) {
    char bytes[8];
    const int n = c.ToUtf8(bytes);
    AssignBytes(bytes, static_cast<std::uint32_t>(n + 1));
}

CQnStringBase::CQnStringBase(const CQnStringBase& a, const CQnStringBase& b) {
    const std::uint32_t total = a.StoredLength() + b.StoredLength();
    if (total == 0) return;
    CreateBuffer(total);
    if (a.buffer_ != nullptr) Append(a.buffer_->GetData(), a.buffer_->length_);
    if (b.buffer_ != nullptr) Append(b.buffer_->GetData(), b.buffer_->length_);
}

CQnStringBase::CQnStringBase(const CQnStringBase& a, const char* b) {
    std::uint32_t sizeB = 0;
    SizeOfText(b, sizeB);
    const std::uint32_t total = a.StoredLength() + sizeB;
    if (total == 0) return;
    CreateBuffer(total);
    if (a.buffer_ != nullptr) Append(a.buffer_->GetData(), a.buffer_->length_);
    if (b != nullptr) Append(b, sizeB);
}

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

CQnStringBase& CQnStringBase::operator=(const char* text) {
    if (text == nullptr || *text == '\0') {
        Release();
        return *this;
    }
    // The text may lie in this string's own block: keep a copy while reallocating.
    const std::string copy(text);
    const auto size = static_cast<std::uint32_t>(copy.size() + 1);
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
    if (shared_.use_count() == 1) return;
    CQnSharedPtr<CQnStringUTF8Buffer> old = shared_;
    const std::uint32_t length = old->length_;
    CreateBuffer(length);
    std::memcpy(buffer_->data_, old->GetData(), length);
    buffer_->data_[length - 1] = '\0';
    buffer_->length_ = length;
}

void CQnStringBase::Append(const char* bytes, std::uint32_t size) {
    if (size <= 1) return;
    CQnStringUTF8Buffer& b = *buffer_;
    const std::uint32_t newLength = b.length_ + size - 1;
    if (b.capacity_ >= newLength) {
        std::memmove(b.data_ + b.length_ - 1, bytes, size - 1);
        b.data_[newLength - 1] = '\0';
        b.length_ = newLength;
        return;
    }
    char* grown = static_cast<char*>(std::malloc(newLength));
    if (grown == nullptr) throw CQnException(CQnSourcePos(QN_FILEID_STRING, 1642));  // buffer untouched
    std::memcpy(grown, b.data_, b.length_ - 1);
    std::memcpy(grown + b.length_ - 1, bytes, size - 1);
    grown[newLength - 1] = '\0';
    std::free(b.data_);
    b.data_ = grown;
    b.length_ = newLength;
    b.capacity_ = newLength;
}

// ---- comparison ----

bool CQnStringBase::IsEqual(const CQnStringBase& other) const {
    if (other.buffer_ == nullptr) return IsEmpty();
    if (buffer_ == nullptr) return other.IsEmpty();
    if (buffer_->GetData() == other.buffer_->GetData()) return true;
    return qnstring_detail::CompareBuffers(*buffer_, *other.buffer_) == 0;
}

bool CQnStringBase::operator<(const CQnStringBase& other) const {
    if (other.buffer_ == nullptr) return false;
    if (buffer_ == nullptr) return !other.IsEmpty();
    return qnstring_detail::CompareBuffers(*buffer_, *other.buffer_) == 4905;
}

bool CQnStringBase::operator>(const CQnStringBase& other) const {
    if (buffer_ == nullptr) return false;
    if (other.buffer_ == nullptr) return !IsEmpty();
    return qnstring_detail::CompareBuffers(*buffer_, *other.buffer_) == 4904;
}

// ---- concatenation ----

CQnString CQnStringBase::operator+(const CQnStringBase& other) const { return CQnString(CQnStringBase(*this, other)); }

CQnString CQnStringBase::operator+(const char* text) const { return CQnString(CQnStringBase(*this, text)); }

CQnString CQnStringBase::operator+(const CQnChar& c) const {
    CQnString copy(*this);
    copy += c;
    return copy;
}

CQnStringBase operator+(const char* text, const CQnStringBase& s) {
    return CQnStringBase(CQnStringBase(text, QUARN_ENC_UTF8), s);
}

CQnStringBase& CQnStringBase::operator+=(const CQnStringBase& other) {
    // Keep a share of the other's buffer: it may be this string's own.
    CQnSharedPtr<CQnStringUTF8Buffer> keep = other.shared_;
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
    if (text == nullptr) text = "";
    const char* own = buffer_ != nullptr ? buffer_->data_ : nullptr;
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

TQuarnResult CQnStringBase::GetSize(std::uint32_t& size) const {
    size = buffer_ != nullptr ? buffer_->length_ : 1;
    return QN_OK;
}

TQuarnResult CQnStringBase::SizeOfText(const char* text, std::uint32_t& size) {
    size = text != nullptr ? static_cast<std::uint32_t>(std::strlen(text) + 1) : 0;
    return QN_OK;
}

bool CQnStringBase::IsEmpty() const { return buffer_ == nullptr || GetText()[0] == '\0'; }

CQnChar CQnStringBase::GetCharAt(const std::uint32_t& index) const {
    if (buffer_ == nullptr || index >= buffer_->length_) return CQnChar(0u);
    const char* p = SkipChars(GetText(), index);
    std::uint32_t cp;
    qnutf8::Decode(p, &cp);
    return CQnChar(cp);
}

const char* CQnStringBase::SkipChars(const char* text, std::uint32_t count) {
    if (text == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < count && *text != '\0'; ++i) text = qnutf8::Next(text);
    return text;
}

CQnString CQnStringBase::ToString() const { return CQnString(*this); }

CQnSharedPtr<CQnStringUTF8Buffer> CQnStringBase::GetBuffer() const {
    return buffer_ != nullptr ? shared_ : qnstring_detail::SharedEmpty();
}

TQuarnResult CQnStringBase::AssignBuffer(CQnSharedPtr<CQnStringUTF8Buffer>& target) const {
    target = GetBuffer();
    return QN_OK;
}

// ---- substrings ----

CQnString CQnStringBase::Mid(std::uint32_t start, std::uint32_t count) const {
    CQnString result;
    if (buffer_ == nullptr || count == 0) return result;
    const char* begin = SkipChars(GetText(), start);
    const char* end = SkipChars(begin, count);
    const auto taken = static_cast<std::uint32_t>(end - begin);
    auto* fresh = new CQnStringUTF8Buffer;
    try {
        fresh->Allocate(taken + 1);
    } catch (...) {
        delete fresh;
        throw;
    }
    std::memcpy(fresh->data_, begin, taken);
    fresh->data_[taken] = '\0';
    fresh->length_ = taken + 1;
    result.TakeBuffer(fresh);
    return result;
}

CQnString CQnStringBase::Left(std::uint32_t count) const { return Mid(0, count); }

CQnString CQnStringBase::Right(std::uint32_t count) const {
    const std::uint32_t length = GetLength();
    if (count > length) {
        CQnString empty;
        empty.CreateBuffer();
        return empty;
    }
    return Mid(length - count, count);
}

// ---- changes ----

TQuarnResult CQnStringBase::InsertBytes(const char* bytes, std::uint32_t size, std::uint32_t position) {
    const std::string copy(bytes != nullptr && size > 1 ? std::string(bytes, size - 1) : std::string());
    PrepareWrite();
    if (copy.empty()) return QN_OK;
    CQnStringUTF8Buffer& b = *buffer_;
    const std::size_t at = qnstring_detail::ByteOffset(b.data_, position);
    const auto add = static_cast<std::uint32_t>(copy.size());
    const std::uint32_t newLength = b.length_ + add;
    if (b.capacity_ >= newLength) {
        std::memmove(b.data_ + at + add, b.data_ + at, b.length_ - at);
        std::memcpy(b.data_ + at, copy.data(), add);
    } else {
        char* grown = static_cast<char*>(std::malloc(newLength));
        if (grown == nullptr) throw CQnException(CQnSourcePos(QN_FILEID_STRING, 1642));
        std::memcpy(grown, b.data_, at);
        std::memcpy(grown + at, copy.data(), add);
        std::memcpy(grown + at + add, b.data_ + at, b.length_ - at);
        std::free(b.data_);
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

TQuarnResult CQnStringBase::Remove(std::uint32_t start, std::uint32_t count) {
    PrepareWrite();
    CQnStringUTF8Buffer& b = *buffer_;
    const char* from = SkipChars(b.data_, start);
    const char* to = SkipChars(from, count);
    const auto fromOff = static_cast<std::size_t>(from - b.data_);
    const auto toOff = static_cast<std::size_t>(to - b.data_);
    std::memmove(b.data_ + fromOff, b.data_ + toOff, b.length_ - toOff);
    b.length_ -= static_cast<std::uint32_t>(toOff - fromOff);
    return QN_OK;
}

TQuarnResult CQnStringBase::RemoveChars(const char* set) {
    PrepareWrite();
    const auto wanted = qnstring_detail::CodePoints(set != nullptr ? set : "", false);
    std::string kept;
    bool removed = false;
    const char* p = GetText();
    std::uint32_t cp;
    int n;
    while ((n = qnutf8::Decode(p, &cp)) > 0) {
        bool inSet = false;
        for (std::uint32_t w : wanted) inSet = inSet || (w == cp);
        if (inSet) removed = true;
        else kept.append(p, static_cast<std::size_t>(n));
        p += n;
    }
    if (!removed) return QN_OK;
    CQnStringBase joined;
    joined.CreateBuffer(static_cast<std::uint32_t>(kept.size() + 1));
    joined.Append(kept.c_str(), static_cast<std::uint32_t>(kept.size() + 1));
    *this = joined;
    return QN_OK;
}

TQuarnResult CQnStringBase::Replace(const CQnStringBase& from, const CQnStringBase& to, bool firstOnly) {
    PrepareWrite();
    if (from.IsEqual(to)) return QN_OK;
    if (buffer_ == nullptr || from.buffer_ == nullptr || from.IsEmpty() || IsEmpty()) return QN_OK;
    const std::string text(GetText());
    const std::string pattern(from.GetText());
    const std::string replacement(to.GetText());
    std::string joined;
    std::size_t pos = 0;
    bool replaced = false;
    while (true) {
        const std::size_t hit = text.find(pattern, pos);
        if (hit == std::string::npos) break;
        joined.append(text, pos, hit - pos);
        joined += replacement;
        pos = hit + pattern.size();
        replaced = true;
        if (firstOnly) break;
    }
    if (!replaced) return QN_OK;
    joined.append(text, pos, std::string::npos);
    CQnStringBase result;
    result.CreateBuffer(static_cast<std::uint32_t>(joined.size() + 1));
    result.Append(joined.c_str(), static_cast<std::uint32_t>(joined.size() + 1));
    *this = result;
    return QN_OK;
}

// ---- search ----

std::uint32_t CQnStringBase::Find(const CQnStringBase& what, std::uint32_t start, bool caseSensitive,
                                  std::uint8_t backward) const {
    if (buffer_ == nullptr || what.buffer_ == nullptr) return 0;
    const auto text = qnstring_detail::CodePoints(GetText(), !caseSensitive);
    const auto pattern = qnstring_detail::CodePoints(what.GetText(), !caseSensitive);
    if (text.empty() || pattern.empty() || start >= text.size() || pattern.size() > text.size()) return 0;
    const std::size_t last = text.size() - pattern.size();
    auto matchesAt = [&](std::size_t i) {
        for (std::size_t k = 0; k < pattern.size(); ++k) {
            if (text[i + k] != pattern[k]) return false;
        }
        return true;
    };
    if (backward == 1) {
        for (std::size_t i = start < last ? start : last;; --i) {
            if (matchesAt(i)) return static_cast<std::uint32_t>(i + 1);
            if (i == 0) break;
        }
        return 0;
    }
    for (std::size_t i = start; i <= last; ++i) {
        if (matchesAt(i)) return static_cast<std::uint32_t>(i + 1);
    }
    return 0;
}

std::uint32_t CQnStringBase::FindOneOf(const char* set, std::uint16_t start, bool caseSensitive,
                                       std::uint8_t backward) const {
    if (start == 0) start = 1;
    if (buffer_ == nullptr || IsEmpty() || set == nullptr) return 0;
    const auto text = qnstring_detail::CodePoints(GetText(), !caseSensitive);
    const auto wanted = qnstring_detail::CodePoints(set, !caseSensitive);
    auto inSet = [&](std::uint32_t cp) {
        for (std::uint32_t w : wanted) {
            if (w == cp) return true;
        }
        return false;
    };
    if (backward == 1) {
        if (start == 1) return 0;
        std::size_t i = start - 1u;
        if (i >= text.size()) i = text.size() - 1;
        for (;; --i) {
            if (inSet(text[i])) return static_cast<std::uint32_t>(i + 1);
            if (i == 0) break;
        }
        return 0;
    }
    if (start > text.size()) return 0;
    for (std::size_t i = start - 1u; i < text.size(); ++i) {
        if (inSet(text[i])) return static_cast<std::uint32_t>(i + 1);
    }
    return 0;
}

// ---- copies out ----

TQuarnResult CQnStringBase::GetUtf8Copy(char** text, std::uint32_t* size) const {
    if (text == nullptr) return QN_ERR_INVALID_ARG;
    const bool calleeAllocates = *text == nullptr || size == nullptr || *size == 0;
    const std::uint32_t need = buffer_ != nullptr ? buffer_->length_ : 1;
    if (!calleeAllocates && *size < need) return QN_ERR_BUFFER_TOO_SMALL;
    char* block = calleeAllocates ? static_cast<char*>(std::malloc(need)) : *text;
    if (block == nullptr) return QN_ERR_FAILED;
    std::memcpy(block, GetText(), need);
    block[need - 1] = '\0';
    *text = block;
    if (calleeAllocates && size != nullptr) *size = need;
    return QN_OK;
}

TQuarnResult CQnStringBase::GetUtf16Copy(char16_t** units, std::uint32_t* sizeBytes) const {
    if (units == nullptr) return QN_ERR_INVALID_ARG;
    const bool calleeAllocates = *units == nullptr || sizeBytes == nullptr || *sizeBytes == 0;
    // Characters above U+FFFF take two units, so the size follows the units, not the characters.
    const std::u16string converted = qnutf8::Utf8ToUtf16(GetText());
    const auto need = static_cast<std::uint32_t>((converted.size() + 1) * 2);
    if (!calleeAllocates && *sizeBytes < need) return QN_ERR_BUFFER_TOO_SMALL;
    char16_t* block = calleeAllocates ? static_cast<char16_t*>(std::malloc(need)) : *units;
    if (block == nullptr) return QN_ERR_FAILED;
    std::memcpy(block, converted.c_str(), need);
    *units = block;
    if (calleeAllocates && sizeBytes != nullptr) *sizeBytes = need;
    return QN_OK;
}

TQuarnResult CQnStringBase::GetAsciiCopy(char** text, std::uint32_t* size) const {
    if (text == nullptr) return QN_ERR_INVALID_ARG;
    const bool calleeAllocates = *text == nullptr || size == nullptr || *size == 0;
    const std::uint32_t need = GetLength() + 1;
    if (!calleeAllocates && *size < need) return QN_ERR_BUFFER_TOO_SMALL;
    char* block = calleeAllocates ? static_cast<char*>(std::malloc(need)) : *text;
    if (block == nullptr) return QN_ERR_FAILED;
    const std::uint32_t limit = calleeAllocates ? need : *size;
    std::uint32_t written = 0;
    for (const char* p = GetText(); *p != '\0' && written + 1 < limit; ++p) {
        if (static_cast<unsigned char>(*p) < 0x80) block[written++] = *p;
    }
    block[written] = '\0';
    if (calleeAllocates) {
        char* shrunk = static_cast<char*>(std::realloc(block, written + 1));
        if (shrunk != nullptr) block = shrunk;
        if (size != nullptr) *size = written + 1;
    }
    *text = block;
    return QN_OK;
}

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

TQuarnResult CQnStringBase::Clone(CQnDatatype** out) const {
    *out = new CQnStringBase(*this);
    return QN_OK;
}

CQnStringBase CQnStringBase::FormatOrThrow(const CQnStringBase& spec, const std::int16_t* width,
                                           const CQnInternationalInfo* locale) const {
    CQnStringBase result;
    if (FormatToChecked(result, spec, width, locale) != QN_OK) throw CQnException(CQnSourcePos(QN_FILEID_STRING, 1727));
    return result;
}

TQuarnResult CQnStringBase::FormatToChecked(CQnStringBase& out, const CQnStringBase&, const std::int16_t* width,
                                            const CQnInternationalInfo* locale) const {
    if (locale != nullptr) return QN_ERR_INVALID_ARG;
    if (width == nullptr) {
        out = *this;
        return QN_OK;
    }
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
    out = text;
    return QN_OK;
}

TQuarnResult CQnString::FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                                 const CQnInternationalInfo*) const {
    return FormatToChecked(out, spec, width, nullptr);
}

TQuarnResult CQnString::Clone(CQnDatatype** out) const {
    *out = new CQnString(*this);
    return QN_OK;
}

CQnString QnTypeName(const char* mangled) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    CQnString name(status == 0 && readable != nullptr ? readable : mangled);
    std::free(readable);
    return name;
}
