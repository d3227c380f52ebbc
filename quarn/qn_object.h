// The root of every framework class, the formatting interface, the boxed
// native values, the character and version values, the number pictures and
// the atomic counters.
#pragma once

#include <cstdint>

#include "quarn/qn_result.h"

class CQnStringBase;
class CQnString;
class CQnVersion;
class CQnInternationalInfo;

// Every framework class: a class name, a class version and two dumps. Dumps
// append to out and never clear it.
class CQnObject {
public:
    virtual ~CQnObject() = default;
    virtual const char* GetClassName() const = 0;
    virtual TQuarnResult GetVersion(CQnVersion& out) const = 0;
    virtual TQuarnResult Dump(CQnStringBase& out) const = 0;
    virtual TQuarnResult DumpCompact(CQnStringBase& out) const = 0;
};

// Values that can be formatted into text by a spec, an optional field width and
// optional locale information.
class IQnFormatable : public CQnObject {
public:
    // A new string filled by FormatTo with the same arguments.
    virtual CQnString Format(const CQnStringBase& spec, const std::int16_t* width,
                             const CQnInternationalInfo* locale) const;
    // Replaces out by the formatted value.
    virtual TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,
                                  const CQnInternationalInfo* locale) const = 0;
};

// Value classes: a heap copy through Clone, owned by the caller.
class CQnDatatype : public IQnFormatable {
public:
    virtual TQuarnResult Clone(CQnDatatype** out) const = 0;
};

// A class version (one byte), dumped with "%2.2d".
class CQnVersion : public CQnObject {
public:
    CQnVersion() = default;
    explicit CQnVersion(std::uint8_t value) : value_(value) {}
    CQnVersion& operator=(std::uint8_t value) {
        value_ = value;
        return *this;
    }
    std::uint8_t GetValue() const { return value_; }
    const char* GetClassName() const override { return "CQnVersion"; }
    TQuarnResult GetVersion(CQnVersion& out) const override;
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    std::uint8_t value_ = 0;
};

// Stores the framework's usual class version, 100.
inline TQuarnResult QnStoreVersion(CQnVersion& out, std::uint8_t version = 100) {
    out = version;
    return QN_OK;
}

// Common part of the boxed values: the value, the setter and CopyTo.
template <class T, class Self>
class CQnBoxedValue : public CQnDatatype {
public:
    CQnBoxedValue() = default;
    explicit CQnBoxedValue(const T& value) : value_(value) {}
    Self& operator=(const T& value) {
        value_ = value;
        return static_cast<Self&>(*this);
    }
    T GetValue() const { return value_; }
    TQuarnResult CopyTo(Self& target) const {
        target.value_ = value_;
        return QN_OK;
    }
    TQuarnResult Clone(CQnDatatype** out) const override {
        *out = new Self(value_);
        return QN_OK;
    }
    TQuarnResult Clone(Self** out) const {
        *out = new Self(value_);
        return QN_OK;
    }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;

protected:
    virtual const char* DumpLabel() const = 0;
    T value_{};
};

#define QN_DECLARE_BOXED(Name, Type)                                                                        \
    class Name : public CQnBoxedValue<Type, Name> {                                                         \
    public:                                                                                                 \
        using CQnBoxedValue<Type, Name>::CQnBoxedValue;                                                     \
        using CQnBoxedValue<Type, Name>::operator=;                                                         \
        using CQnBoxedValue<Type, Name>::Clone;                                                             \
        const char* GetClassName() const override { return #Name; }                                         \
        TQuarnResult DumpCompact(CQnStringBase& out) const override;                                        \
        TQuarnResult FormatTo(CQnStringBase& out, const CQnStringBase& spec, const std::int16_t* width,     \
                              const CQnInternationalInfo* locale) const override;                           \
                                                                                                            \
    protected:                                                                                              \
        const char* DumpLabel() const override { return #Name ":"; }                                        \
    }

QN_DECLARE_BOXED(CQnBool, std::uint8_t);
QN_DECLARE_BOXED(CQnUInt8, std::uint8_t);
QN_DECLARE_BOXED(CQnUInt16, std::uint16_t);
QN_DECLARE_BOXED(CQnUInt32, std::uint32_t);
QN_DECLARE_BOXED(CQnInt32, std::int32_t);
QN_DECLARE_BOXED(CQnUInt64, std::uint64_t);
QN_DECLARE_BOXED(CQnInt64, std::int64_t);

#undef QN_DECLARE_BOXED

// Divides by another value; the divisor must not be 0.
inline CQnUInt32& operator/=(CQnUInt32& value, const CQnUInt32& divisor) {
    value = value.GetValue() / divisor.GetValue();
    return value;
}

// Form of a zero-terminated text given to the string and character constructors.
using TQuarnStringEncoding = std::uint8_t;
constexpr TQuarnStringEncoding QUARN_ENC_UTF8 = 1;
constexpr TQuarnStringEncoding QUARN_ENC_CODEPAGE = 2;
constexpr TQuarnStringEncoding QUARN_ENC_UTF16 = 3;
constexpr TQuarnStringEncoding QUARN_ENC_UCS4 = 4;

// One Unicode character.
class CQnChar : public CQnObject {
public:
    CQnChar() = default;
    explicit CQnChar(unsigned char byte) : codePoint_(byte) {}
    explicit CQnChar(std::uint32_t codePoint) : codePoint_(codePoint) {}
    explicit CQnChar(char ascii) : codePoint_(static_cast<unsigned char>(ascii)) {}
    // Encoding 1: the first UTF-8 character; 2 and 3: the first byte through the
    // 8-bit code page; any other: 0.
    CQnChar(const char* text, TQuarnStringEncoding encoding);
    CQnChar(const CQnChar&) = default;
    CQnChar& operator=(const CQnChar&) = default;

    bool operator==(const CQnChar& other) const { return codePoint_ == other.codePoint_; }
    bool operator!=(const CQnChar& other) const { return codePoint_ != other.codePoint_; }
    bool IsNull() const { return codePoint_ == 0; }
    std::uint32_t GetCodePoint() const { return codePoint_; }
    CQnUInt32 GetValue() const { return CQnUInt32(codePoint_); }
    // A new 7-byte block with the UTF-8 form and a NUL; free it with CQnStringBase::FreeCopy.
    char* ToUtf8() const;
    // Writes the UTF-8 form into out (at least 7 bytes) with a NUL; returns the bytes before the NUL.
    int ToUtf8(char* out) const;

    const char* GetClassName() const override { return "CQnChar"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    std::uint32_t codePoint_ = 0;
};

// The security context that file objects carry; no behaviour.
class CQnSecCon : public CQnObject {
public:
    const char* GetClassName() const override { return "CQnSecCon"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
};

// Applies the number picture of spec (all but its last letter, which must be
// 'd' or 'f') to the decimal text number. 100000 when spec does not end in 'd'
// or 'f' (number unchanged), else 0.
TQuarnResult QnApplyNumberPicture(CQnStringBase& number, const CQnStringBase& spec,
                                  const CQnInternationalInfo* locale);
// Puts "-" in front of the text; returns 0.
TQuarnResult QnPrefixMinus(CQnStringBase& number);

// Interlocked change by one; returns the new value. Safe on shared memory.
std::int32_t QnAtomicIncrement(std::int32_t* counter);
std::int32_t QnAtomicDecrement(std::int32_t* counter);
