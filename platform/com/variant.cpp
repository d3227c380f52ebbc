// VARIANT life cycle and type conversion.
#include <cstring>
#include <limits>

#include "platform/com/com_types.h"
#include "platform/com/interfaces.h"

namespace kov::com {

namespace variant_detail {

// These are the types this code can own, copy and convert. A type added here also needs its case
// in Dereference and in the conversions, and in VariantClear and VariantCopy if it holds a
// resource. VT_VARIANT is absent because it is accepted only behind VT_BYREF.
bool IsKnownBaseType(VARTYPE base) {
    switch (base) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I4:
        case VT_CY:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_UI8:
            return true;
        default:
            return false;
    }
}

// VT_EMPTY and VT_NULL carry no value, so a reference to either is refused. VT_BYREF | VT_VARIANT
// is the one reference whose target type is not a base type.
bool IsKnownType(VARTYPE vt) {
    if ((vt & VT_BYREF) != 0) {
        const VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
        return base == VT_VARIANT || (IsKnownBaseType(base) && base != VT_EMPTY && base != VT_NULL);
    }
    return IsKnownBaseType(vt);
}

// The value that a by-reference variant points at, as a non-owning by-value
// view; false when the reference is null or of an unknown type.
bool Dereference(const VARIANT& src, VARIANT* view) {
    // The view shares the source's BSTR or interface pointer without a copy or an AddRef. It must
    // therefore never go to VariantClear, and it is usable only while the source keeps its value.
    if ((src.vt & VT_BYREF) == 0) {
        *view = src;
        return true;
    }
    if (src.byref == nullptr) return false;
    VariantInit(view);
    const VARTYPE base = static_cast<VARTYPE>(src.vt & ~VT_BYREF);
    view->vt = base;
    switch (base) {
        case VT_I4: view->lVal = *src.plVal; return true;
        case VT_BOOL: view->boolVal = *src.pboolVal; return true;
        case VT_BSTR: view->bstrVal = *src.pbstrVal; return true;
        case VT_DISPATCH: view->pdispVal = *src.ppdispVal; return true;
        case VT_UNKNOWN: view->punkVal = *src.ppunkVal; return true;
        case VT_UI8: view->ullVal = *src.pullVal; return true;
        case VT_CY: view->cyVal = *src.pcyVal; return true;
        // The inner variant may itself be a reference, so the call repeats until a by-value
        // variant is reached. A null pointer found on the way makes the whole call false.
        case VT_VARIANT: return Dereference(*src.pvarVal, view);
        default: return false;
    }
}

// A number on its way between types: an integer (signed or unsigned) or a
// currency value scaled by 10000.
struct Number {
    enum class Kind { Signed, Unsigned, Currency } kind = Kind::Signed;
    // Holds the value for both Signed and Currency, so kind must be checked before it is read:
    // 15000 is fifteen thousand as Signed but 1.5 as Currency. Only Unsigned uses u, and the field
    // not in use means nothing.
    std::int64_t s = 0;
    std::uint64_t u = 0;
};

// Rounds a currency value to an integer, ties to even.
std::int64_t RoundCurrency(std::int64_t scaled) {
    // Division truncates toward zero and the remainder takes the sign of the value, hence the two
    // mirrored tests. 25000 (2.5) gives q 2, which is even and stays 2; 15000 (1.5) gives q 1,
    // which is odd and becomes 2; -15000 becomes -2.
    std::int64_t q = scaled / 10000;
    const std::int64_t r = scaled % 10000;
    if (r > 5000 || (r == 5000 && (q & 1) != 0)) ++q;
    if (r < -5000 || (r == -5000 && (q & 1) != 0)) --q;
    return q;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Folds ASCII letters only, which is enough for the words "true" and "false" and does not depend
// on a locale.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    // Equal lengths are a precondition of the loop, which indexes b by a's length.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

// Parses a decimal text (blanks around, optional sign, digits, optional
// fraction). Integers become Signed/Unsigned, fractions Currency (rounded to
// four places, ties to even).
HRESULT ParseNumber(std::u16string_view text, Number* out) {
    std::size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    text = text.substr(b, e - b);
    // Empty or blank text is not zero here, unlike a VT_EMPTY variant, which ToNumber turns into
    // 0.
    if (text.empty()) return DISP_E_TYPEMISMATCH;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == u'+' || text[0] == u'-') {
        negative = text[0] == u'-';
        ++i;
    }
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(text[i] - u'0');
        // Tests before multiplying whether whole * 10 + d still fits. With whole at
        // 1844674407370955161 a further 5 gives exactly the 64-bit maximum, while a 6 sets the
        // flag. Scanning goes on after an overflow, so that malformed text is still reported as a
        // type mismatch rather than as an overflow.
        if (whole > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        whole = whole * 10 + d;
    }
    std::uint32_t fraction = 0;  // four places
    int places = 0;  // fraction digits seen (up to 5)
    // The fifth fraction digit decides the rounding: above 5 sets roundUp, exactly 5 sets half. A
    // later digit that is not zero sets sticky, which turns a tie into a value above the tie.
    bool roundUp = false, sticky = false, half = false;
    if (i < text.size() && text[i] == u'.') {
        ++i;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
            const int d = text[i] - u'0';
            if (places < 4) {
                fraction = fraction * 10 + static_cast<std::uint32_t>(d);
                ++places;
            } else if (places == 4) {
                half = d == 5;
                roundUp = d > 5;
                ++places;
            } else if (d != 0) {
                sticky = true;
            }
        }
        // Pads a short fraction to four places, so ".5" becomes 5000 and ".05" becomes 500.
        for (; places < 4; ++places) fraction *= 10;
    }
    // The scan must have used up the whole text and met at least one digit on either side of the
    // point. So "5." and ".5" are numbers, while ".", "-" and "1e5" are mismatches.
    if (i != text.size() || digits == 0) return DISP_E_TYPEMISMATCH;
    if (overflow) return DISP_E_OVERFLOW;
    if (fraction == 0 && !half && !roundUp && !sticky) {
        // no fraction or an all-zero one: an integer
        if (negative) {
            // The negative range reaches one further than the positive one, so a magnitude of 2^63
            // is accepted. Negating in unsigned arithmetic then yields the smallest int64 without
            // signed overflow.
            if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                return DISP_E_OVERFLOW;
            }
            out->kind = Number::Kind::Signed;
            out->s = static_cast<std::int64_t>(0 - whole);
        } else {
            out->kind = Number::Kind::Unsigned;
            out->u = whole;
        }
        return S_OK;
    }
    // The limit stays one below the largest whole part, which leaves room for the four fraction
    // digits and a round-up without overflowing scaled.
    if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 10000) - 1) {
        return DISP_E_OVERFLOW;
    }
    std::int64_t scaled = static_cast<std::int64_t>(whole) * 10000 + fraction;
    // A tie goes to the even last place: "2.00015" gives scaled 20001 with half set and becomes
    // 20002, while "2.00025" stays at 20002. With "2.000251" sticky is set, so it rounds up to
    // 20003. The sign is applied afterwards, so negative numbers round the same way.
    if (roundUp || (half && (sticky || (scaled & 1) != 0))) ++scaled;
    out->kind = Number::Kind::Currency;
    out->s = negative ? -scaled : scaled;
    return S_OK;
}

HRESULT ToNumber(const VARIANT& v, Number* out) {
    switch (v.vt) {
        case VT_EMPTY: out->kind = Number::Kind::Signed; out->s = 0; return S_OK;
        case VT_I4: out->kind = Number::Kind::Signed; out->s = v.lVal; return S_OK;
        // True counts as -1, so it converts to the VT_I4 value -1, and to VT_UI8 it overflows.
        case VT_BOOL: out->kind = Number::Kind::Signed; out->s = v.boolVal != 0 ? -1 : 0; return S_OK;
        case VT_UI8: out->kind = Number::Kind::Unsigned; out->u = v.ullVal; return S_OK;
        case VT_CY: out->kind = Number::Kind::Currency; out->s = v.cyVal.int64; return S_OK;
        case VT_BSTR: {
            const std::u16string_view text = BstrView(v.bstrVal);
            // The words are compared with the text as it stands. Blanks around them are not
            // removed, so " true" goes on to ParseNumber and is a mismatch, whereas " 12 " is a
            // number.
            if (EqualsNoCase(text, u"true")) {
                out->kind = Number::Kind::Signed;
                out->s = -1;
                return S_OK;
            }
            if (EqualsNoCase(text, u"false")) {
                out->kind = Number::Kind::Signed;
                out->s = 0;
                return S_OK;
            }
            return ParseNumber(text, out);
        }
        default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT NumberToI8(const Number& n, std::int64_t* out) {
    switch (n.kind) {
        case Number::Kind::Signed: *out = n.s; return S_OK;
        case Number::Kind::Unsigned:
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return DISP_E_OVERFLOW;
            *out = static_cast<std::int64_t>(n.u);
            return S_OK;
        case Number::Kind::Currency: *out = RoundCurrency(n.s); return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

// Currency is tested before any rounding, so 0.25 (2500) is not zero and becomes a true VT_BOOL
// although it becomes 0 as VT_I4.
bool IsZero(const Number& n) {
    return n.kind == Number::Kind::Unsigned ? n.u == 0 : n.s == 0;
}

std::u16string FormatUnsigned(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the buffer suffices. Digits are filled in from
    // the end, and the do-while makes 0 print as "0".
    char16_t buf[24];
    int pos = 24;
    do {
        buf[--pos] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    return std::u16string(buf + pos, buf + 24);
}

std::u16string FormatSigned(std::int64_t value) {
    if (value >= 0) return FormatUnsigned(static_cast<std::uint64_t>(value));
    // The magnitude is taken in unsigned arithmetic because the smallest int64 has no positive
    // counterpart.
    std::u16string out = FormatUnsigned(0 - static_cast<std::uint64_t>(value));
    out.insert(out.begin(), u'-');
    return out;
}

std::u16string FormatCurrency(std::int64_t scaled) {
    // The sign is kept apart from the whole part, since -5000 has a whole part of 0 and would
    // otherwise print without its minus; it gives "-0.5".
    const bool negative = scaled < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
    std::u16string text = (negative ? u"-" : u"") + FormatUnsigned(magnitude / 10000);
    std::uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        // Adding 10000 keeps the leading zeros. For scaled 10050 the fraction 50 becomes "10050",
        // then "0050", and without its trailing zero "005", so the text is "1.005".
        std::u16string digits = FormatUnsigned(fraction + 10000).substr(1);  // four digits, leading zeros
        while (!digits.empty() && digits.back() == u'0') digits.pop_back();
        text += u"." + digits;
    }
    return text;
}

HRESULT ConvertScalar(const VARIANT& src, WORD flags, VARTYPE vt, VARIANT* result) {
    // The result is made empty first and gets its type only on success, so a caller may pass it to
    // VariantClear after a failure.
    VariantInit(result);
    if (src.vt == VT_NULL || src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    Number n;
    if (vt == VT_BSTR) {
        std::u16string text;
        switch (src.vt) {
            case VT_EMPTY: break;
            case VT_I4: text = FormatSigned(src.lVal); break;
            case VT_UI8: text = FormatUnsigned(src.ullVal); break;
            case VT_CY: text = FormatCurrency(src.cyVal.int64); break;
            case VT_BOOL:
                // Without VARIANT_ALPHABOOL a boolean prints as the number ToNumber makes of it.
                // Both forms convert back to the same boolean.
                if ((flags & VARIANT_ALPHABOOL) != 0) {
                    text = src.boolVal != 0 ? u"True" : u"False";
                } else {
                    text = src.boolVal != 0 ? u"-1" : u"0";
                }
                break;
            default: return DISP_E_TYPEMISMATCH;
        }
        BSTR bstr = SysAllocString(std::u16string_view(text));
        if (bstr == nullptr) return E_OUTOFMEMORY;
        result->vt = VT_BSTR;
        result->bstrVal = bstr;
        return S_OK;
    }
    HRESULT hr = ToNumber(src, &n);
    if (FAILED(hr)) return hr;
    switch (vt) {
        case VT_EMPTY: return S_OK;
        case VT_BOOL:
            result->vt = VT_BOOL;
            result->boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
            return S_OK;
        case VT_I4: {
            std::int64_t v = 0;
            hr = NumberToI8(n, &v);
            if (FAILED(hr)) return hr;
            // The range is checked after rounding: currency 2147483647.5 is a tie on an odd
            // number, rounds to 2147483648 and overflows.
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
                return DISP_E_OVERFLOW;
            }
            result->vt = VT_I4;
            result->lVal = static_cast<std::int32_t>(v);
            return S_OK;
        }
        case VT_UI8: {
            if (n.kind == Number::Kind::Unsigned) {
                result->ullVal = n.u;
            } else {
                const std::int64_t v = n.kind == Number::Kind::Currency ? RoundCurrency(n.s) : n.s;
                // The sign is also tested after rounding, so currency -0.5 becomes 0 and passes,
                // while -1 overflows.
                if (v < 0) return DISP_E_OVERFLOW;
                result->ullVal = static_cast<std::uint64_t>(v);
            }
            result->vt = VT_UI8;
            return S_OK;
        }
        case VT_CY: {
            // The largest whole number that can be multiplied by 10000 within an int64,
            // 922337203685477. Integers are held against it before scaling, while a currency value
            // is already scaled and is taken over as it is.
            constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 10000;
            std::int64_t scaled = 0;
            if (n.kind == Number::Kind::Currency) {
                scaled = n.s;
            } else if (n.kind == Number::Kind::Unsigned) {
                if (n.u > static_cast<std::uint64_t>(kLimit)) return DISP_E_OVERFLOW;
                scaled = static_cast<std::int64_t>(n.u) * 10000;
            } else {
                if (n.s > kLimit || n.s < -kLimit) return DISP_E_OVERFLOW;
                scaled = n.s * 10000;
            }
            result->vt = VT_CY;
            result->cyVal.int64 = scaled;
            return S_OK;
        }
        default: return DISP_E_BADVARTYPE;
    }
}

// The default value of an object: its DISPID_VALUE property.
HRESULT DefaultValue(IDispatch* object, VARIANT* value) {
    if (object == nullptr) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VariantInit(value);
    const HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value,
                                      nullptr, nullptr);
    // Whatever the object's own error was, the caller sees a type mismatch: an object without a
    // readable default value cannot be converted.
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    // Only a plain value is accepted. A default value that is again an object is not followed, so
    // conversion never walks a chain of objects. On success the caller owns the value and must
    // clear it.
    if (value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN || (value->vt & VT_BYREF) != 0) {
        VariantClear(value);
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

}  // namespace variant_detail

void VariantInit(VARIANT* v) {
    if (v == nullptr) return;
    // Overwrites without releasing anything, so a variant that holds a string or an object must go
    // through VariantClear instead.
    std::memset(v, 0, sizeof(VARIANT));
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    // A variant with an unknown type, such as one never initialised, is left untouched, because
    // its contents cannot be released by type.
    if (!variant_detail::IsKnownType(v->vt)) return DISP_E_BADVARTYPE;
    switch (v->vt) {
        case VT_BSTR: SysFreeString(v->bstrVal); break;
        case VT_DISPATCH:
            if (v->pdispVal != nullptr) v->pdispVal->Release();
            break;
        case VT_UNKNOWN:
            if (v->punkVal != nullptr) v->punkVal->Release();
            break;
        // By-reference types end up here too: the variant does not own what it points at, so only
        // the pointer is forgotten.
        default: break;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!variant_detail::IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
    if (dest == src) return S_OK;
    // The copy gets its own string or reference before dest is cleared. A failed allocation thus
    // leaves dest as it was, and the source may be something that only dest kept alive.
    // By-reference variants are copied as references to the same target.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
        copy.bstrVal = SysCopyString(src->bstrVal);
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if (src->vt == VT_DISPATCH && src->pdispVal != nullptr) {
        src->pdispVal->AddRef();
    } else if (src->vt == VT_UNKNOWN && src->punkVal != nullptr) {
        src->punkVal->AddRef();
    }
    const HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        // dest could not be cleared, so the string or reference just taken for the copy is given
        // back.
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!variant_detail::IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    if (!variant_detail::Dereference(*src, &view)) return E_INVALIDARG;
    VARIANT copy;
    VariantInit(&copy);
    // The view only borrows, so VariantCopy makes an owned value from it. dest is cleared after
    // that, which lets dest and src be the same variant.
    const HRESULT hr = VariantCopy(&copy, &view);
    if (FAILED(hr)) return hr;
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD flags, VARTYPE vt) {
    using namespace variant_detail;
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
    if ((vt & VT_BYREF) != 0 || !IsKnownBaseType(vt)) return vt == VT_NULL ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
    VARIANT view;
    if (!Dereference(*src, &view)) return E_INVALIDARG;

    // The conversion is built here and reaches dest only when it is complete. dest may therefore
    // be src itself, and on failure it keeps its old value.
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = S_OK;
    // An equal type is just a copy, which is also how VT_NULL to VT_NULL succeeds although other
    // conversions to VT_NULL are refused below.
    if (view.vt == vt) {
        hr = VariantCopy(&result, &view);
    } else if (vt == VT_EMPTY) {
        hr = S_OK;
    } else if (vt == VT_NULL) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (vt == VT_UNKNOWN) {
        if (view.vt != VT_DISPATCH) {
            hr = DISP_E_TYPEMISMATCH;
        } else {
            result.vt = VT_UNKNOWN;
            result.punkVal = view.pdispVal;
            // The view's pointer is borrowed, so the result needs a reference of its own. A null
            // object stays a null VT_UNKNOWN.
            if (result.punkVal != nullptr) result.punkVal->AddRef();
        }
    } else if (vt == VT_DISPATCH) {
        if (view.vt != VT_UNKNOWN || view.punkVal == nullptr) {
            hr = DISP_E_TYPEMISMATCH;
        } else {
            void* object = nullptr;
            if (FAILED(view.punkVal->QueryInterface(IID_IDispatch, &object))) {
                hr = DISP_E_TYPEMISMATCH;
            } else {
                result.vt = VT_DISPATCH;
                // QueryInterface has already counted this reference, so no AddRef follows;
                // clearing the result releases it.
                result.pdispVal = static_cast<IDispatch*>(object);
            }
        }
    } else if (view.vt == VT_DISPATCH) {
        VARIANT value;
        hr = DefaultValue(view.pdispVal, &value);
        if (SUCCEEDED(hr)) {
            // ConvertScalar has no case for a source that needs no conversion, such as string to
            // string, so an equal type is copied. Both ways leave result independent of value,
            // which is then cleared.
            hr = value.vt == vt ? VariantCopy(&result, &value) : ConvertScalar(value, flags, vt, &result);
            VariantClear(&value);
        }
    } else {
        hr = ConvertScalar(view, flags, vt, &result);
    }
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

namespace variant_detail {
// The member pointer picks the union field that belongs to vt; the two must match, as nothing here
// checks them. T is deduced from both field and value, so their types must agree exactly.
template <class T>
VARIANT Filled(VARTYPE vt, T VARIANT::*field, T value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.*field = value;
    return v;
}
}  // namespace variant_detail

VARIANT VariantI4(std::int32_t value) { return variant_detail::Filled(VT_I4, &VARIANT::lVal, value); }
VARIANT VariantBool(bool value) {
    return variant_detail::Filled(VT_BOOL, &VARIANT::boolVal, value ? VARIANT_TRUE : VARIANT_FALSE);
}
VARIANT VariantUI8(std::uint64_t value) { return variant_detail::Filled(VT_UI8, &VARIANT::ullVal, value); }
// Takes ten-thousandths, not whole units: 1.5 is passed as 15000.
VARIANT VariantCY(std::int64_t scaled) { return variant_detail::Filled(VT_CY, &VARIANT::cyVal, CY{scaled}); }
// The string is not copied: the variant takes over the pointer, and VariantClear on it frees the
// string. The caller must not free it as well.
VARIANT VariantBstr(BSTR bstr) { return variant_detail::Filled(VT_BSTR, &VARIANT::bstrVal, bstr); }

}  // namespace kov::com
