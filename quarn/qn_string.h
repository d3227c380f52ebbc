// The framework's string: UTF-8 text in a heap buffer shared by reference
// count and copied on the first change (copy on write). Positions and counts
// are in characters unless a name says bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>

#include "quarn/qn_object.h"

// One heap record per distinct text: length counts the NUL (1 for the empty text).
class CQnStringUTF8Buffer {
public:
    CQnStringUTF8Buffer() = default;
    ~CQnStringUTF8Buffer();
    CQnStringUTF8Buffer(const CQnStringUTF8Buffer&) = delete;
    CQnStringUTF8Buffer& operator=(const CQnStringUTF8Buffer&) = delete;

    // The NUL-terminated text; the empty text when there is no data.
    const char* GetData() const { return data_ != nullptr ? data_ : ""; }
    std::uint32_t GetLength() const { return length_; }
    std::uint32_t GetCapacity() const { return capacity_; }
    // Makes the capacity exactly n bytes (the block stays when it already has n)
    // and the text empty. Throws CQnException (10013, 1642) when memory runs out.
    void Allocate(std::uint32_t n);

private:
    friend class CQnStringBase;
    // A text of up to kInlineBytes bytes with its NUL lies in the buffer
    // itself: most texts are short, and each would otherwise be a block of
    // its own to make and free.
    static constexpr std::uint32_t kInlineBytes = 24;
    // Frees the text's block unless it is the buffer's own; no data after.
    void ReleaseData();
    std::uint32_t length_ = 0;
    std::uint32_t capacity_ = 0;
    char* data_ = nullptr;
    char inline_[kInlineBytes];
};

// A shared pointer with atomic use and weak counts.
template <class T>
class CQnSharedPtr : public CQnObject {
public:
    CQnSharedPtr() = default;
    explicit CQnSharedPtr(T* target) : ptr_(target) {}
    explicit CQnSharedPtr(std::shared_ptr<T> target) : ptr_(std::move(target)) {}
    // A new T and its counts in one block.
    template <class... Args>
    static CQnSharedPtr Make(Args&&... args) {
        return CQnSharedPtr(std::make_shared<T>(std::forward<Args>(args)...));
    }
    CQnSharedPtr(const CQnSharedPtr&) = default;
    CQnSharedPtr& operator=(const CQnSharedPtr&) = default;
    T* get() const { return ptr_.get(); }
    T* operator->() const { return ptr_.get(); }
    T& operator*() const { return *ptr_; }
    long use_count() const { return ptr_.use_count(); }
    void reset() { ptr_.reset(); }
    explicit operator bool() const { return static_cast<bool>(ptr_); }

    const char* GetClassName() const override;
    TQuarnResult GetVersion(CQnVersion&) const override { return 101; }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    std::shared_ptr<T> ptr_;
};

class CQnStringBase : public CQnDatatype {
public:
    CQnStringBase() = default;
    CQnStringBase(const CQnStringBase& other) = default;
    CQnStringBase(CQnStringBase&& other) noexcept;
    // A text in the given form (null: a buffer holding the empty text).
    CQnStringBase(const void* text, const TQuarnStringEncoding& encoding);
    // A UTF-8 text; null or empty gives a string without buffer.
    CQnStringBase(const char* text);  // NOLINT: implicit on purpose, texts read as strings
    explicit CQnStringBase(const CQnChar& c);
    // Concatenations.
    CQnStringBase(const CQnStringBase& a, const CQnStringBase& b);
    CQnStringBase(const CQnStringBase& a, const char* b);
    ~CQnStringBase() override = default;

    CQnStringBase& operator=(const CQnStringBase& other);
    CQnStringBase& operator=(CQnStringBase&& other) noexcept;
    CQnStringBase& operator=(const char* text);
    void Release();

    bool IsEqual(const CQnStringBase& other) const;
    bool operator==(const CQnStringBase& other) const { return IsEqual(other); }
    bool operator!=(const CQnStringBase& other) const { return !IsEqual(other); }
    bool operator<(const CQnStringBase& other) const;
    bool operator>(const CQnStringBase& other) const;

    CQnString operator+(const CQnStringBase& other) const;
    CQnString operator+(const char* text) const;
    CQnString operator+(const CQnChar& c) const;
    CQnStringBase& operator+=(const CQnStringBase& other);
    CQnStringBase& operator+=(const CQnChar& c);
    CQnStringBase& operator+=(const char* text);

    std::uint32_t GetLength() const;
    TQuarnResult GetSize(std::uint32_t& size) const;
    static TQuarnResult SizeOfText(const char* text, std::uint32_t& size);
    bool IsEmpty() const;
    CQnChar GetCharAt(const std::uint32_t& index) const;
    static const char* SkipChars(const char* text, std::uint32_t count);
    CQnString ToString() const;
    CQnSharedPtr<CQnStringUTF8Buffer> GetBuffer() const;
    TQuarnResult AssignBuffer(CQnSharedPtr<CQnStringUTF8Buffer>& target) const;
    // The text (the empty text without buffer); valid until the string changes.
    const char* GetText() const { return buffer_ != nullptr ? buffer_->GetData() : ""; }
    bool HasBuffer() const { return buffer_ != nullptr; }

    CQnString Mid(std::uint32_t start, std::uint32_t count) const;
    CQnString Left(std::uint32_t count) const;
    CQnString Right(std::uint32_t count) const;

    TQuarnResult InsertBytes(const char* bytes, std::uint32_t size, std::uint32_t position);
    TQuarnResult InsertChar(std::uint32_t position, CQnChar c);
    TQuarnResult InsertString(std::uint32_t position, CQnStringBase s);
    TQuarnResult Remove(std::uint32_t start, std::uint32_t count);
    TQuarnResult RemoveChars(const char* set);
    TQuarnResult Replace(const CQnStringBase& from, const CQnStringBase& to, bool firstOnly);

    // 1-based character position of what, 0 when not found.
    std::uint32_t Find(const CQnStringBase& what, std::uint32_t start, bool caseSensitive,
                       std::uint8_t backward) const;
    std::uint32_t FindOneOf(const char* set, std::uint16_t start, bool caseSensitive, std::uint8_t backward) const;

    // Copies out; the callee allocates when *text is null, size is null or *size is 0.
    TQuarnResult GetUtf8Copy(char** text, std::uint32_t* size) const;
    TQuarnResult GetUtf16Copy(char16_t** units, std::uint32_t* sizeBytes) const;
    TQuarnResult GetAsciiCopy(char** text, std::uint32_t* size) const;
    static void FreeCopy(char*& block);
    static void FreeCopy(char16_t*& block);

    const char* GetClassName() const override { return "CQnStringBase"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                          const CQnInternationalInfo* locale) const override;
    TQuarnResult Clone(CQnDatatype** out) const override;
    virtual CQnStringBase FormatOrThrow(const CQnStringBase& spec, const std::int16_t* width,
                                        const CQnInternationalInfo* locale) const;
    // Pads or cuts the text to the width; 100003 when locale information is given.
    virtual TQuarnResult FormatToChecked(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                                         const CQnInternationalInfo* locale) const;

protected:
    void PrepareWrite();
    void CreateBuffer(std::uint32_t requested = 10);
    // Appends size bytes whose last is the NUL; PrepareWrite must have run.
    void Append(const char* bytes, std::uint32_t size);
    std::uint32_t StoredLength() const { return buffer_ != nullptr ? buffer_->length_ : 0; }

private:
    void TakeBuffer(CQnSharedPtr<CQnStringUTF8Buffer> fresh);
    void AssignBytes(const char* bytes, std::uint32_t sizeWithNul);

    CQnStringUTF8Buffer* buffer_ = nullptr;
    CQnSharedPtr<CQnStringUTF8Buffer> shared_;
};

class CQnString : public CQnStringBase {
public:
    CQnString() = default;
    CQnString(const CQnString&) = default;
    CQnString(CQnString&&) noexcept = default;
    CQnString(const CQnStringBase& other) : CQnStringBase(other) {}  // NOLINT: a base string is a string
    CQnString(const void* text, const TQuarnStringEncoding& encoding) : CQnStringBase(text, encoding) {}
    CQnString(const char* text) : CQnStringBase(text) {}  // NOLINT
    explicit CQnString(const CQnChar& c) : CQnStringBase(c) {}
    ~CQnString() override = default;
    CQnString& operator=(const CQnString& other) {
        CQnStringBase::operator=(other);
        return *this;
    }
    CQnString& operator=(CQnString&& other) noexcept {
        CQnStringBase::operator=(static_cast<CQnStringBase&&>(other));
        return *this;
    }
    CQnString& operator=(const CQnStringBase& other) {
        CQnStringBase::operator=(other);
        return *this;
    }
    CQnString& operator=(const char* text) {
        CQnStringBase::operator=(text);
        return *this;
    }

    const char* GetClassName() const override { return "CQnString"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 101); }
    TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                          const CQnInternationalInfo* locale) const override;
    TQuarnResult Clone(CQnDatatype** out) const override;
};

// A text followed by a string.
CQnStringBase operator+(const char* text, const CQnStringBase& s);

// The run-time name of a type, demangled ("CQnString", "unsigned int").
CQnString QnTypeName(const char* mangled);

template <class T>
const char* CQnSharedPtr<T>::GetClassName() const {
    static const CQnString name = CQnString("CQnSharedPtr<") + QnTypeName(typeid(T).name()) + ">";
    return name.GetText();
}

template <class T>
TQuarnResult CQnSharedPtr<T>::DumpCompact(CQnStringBase& out) const {
    out = GetClassName();
    return QN_OK;
}
