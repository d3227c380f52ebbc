/*
 * Static typed gets and sets over the KelCfg C functions, which take C strings where callers hold
 * CQnString. A call first makes UTF-8 copies of section path and key in a Names object, hands them
 * to the store function for its type, and turns the KelErr into a TQuarnResult through MapGet or
 * MapSet. Number types share two templates; bool and string convert their values by hand around
 * the same steps. No get or set touches a CQnConfig object's own state.
 */
#include "quarn/kelcfg/qn_config.h"

#include <cstdlib>

#include "quarn/kelcfg/kelcfg.h"

namespace qn_config_detail {

// The store's code as a framework result.
TQuarnResult MapGet(KelErr err) {
    // Not-found keeps a code of its own so that a caller can tell an absent entry from a store
    // failure.
    if (err == 0) return QN_OK;
    return err == KELCFG_ERR_NOT_FOUND ? QN_ERR_NOT_EXIST : QN_ERR_FAILED;
}
// Not-found has no separate answer here: for a set, any nonzero code becomes QN_ERR_FAILED.
TQuarnResult MapSet(KelErr err) { return err == 0 ? QN_OK : QN_ERR_FAILED; }

// UTF-8 copies of section path and key for one store call, freed afterwards.
class Names {
  public:
    Names(const CQnString& section, const CQnString& key) {
        std::uint32_t size = 0;
        // A failed copy is put back to null, so Ok() reports it and the destructor has no stray
        // pointer to free.
        if (section.GetUtf8Copy(&section_, &size) != QN_OK) section_ = nullptr;
        size = 0;
        if (key.GetUtf8Copy(&key_, &size) != QN_OK) key_ = nullptr;
    }
    ~Names() {
        CQnStringBase::FreeCopy(section_);
        CQnStringBase::FreeCopy(key_);
    }
    // The object owns both buffers; a copied one would free them a second time.
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    bool Ok() const { return section_ != nullptr && key_ != nullptr; }
    const char* Section() const { return section_; }
    const char* Key() const { return key_; }

  private:
    char* section_ = nullptr;
    char* key_ = nullptr;
};

// T is deduced from value and def alike, so both must have the same type, and fn must take
// pointers to it. The store function gets the address of value itself, with no local in between,
// and a null def goes through unchanged. When a name cannot be copied, fn is not called and value
// is untouched.
template <class T, class Fn>
TQuarnResult GetNumber(const CQnString& section, const CQnString& key, T& value, const T* def,
                       std::uint32_t flags, Fn fn) {
    const Names names(section, key);
    if (!names.Ok()) return QN_ERR_FAILED;
    return MapGet(fn(names.Section(), names.Key(), &value, def, flags));
}

template <class T, class Fn>
TQuarnResult SetNumber(const CQnString& section, const CQnString& key, T value, std::uint32_t flags, Fn fn) {
    const Names names(section, key);
    if (!names.Ok()) return QN_ERR_FAILED;
    return MapSet(fn(names.Section(), names.Key(), value, flags));
}

}  // namespace qn_config_detail

CQnConfig::CQnConfig() : reserved_(new std::uint32_t(0)) {}
CQnConfig::~CQnConfig() { delete reserved_; }

TQuarnResult CQnConfig::Dump(CQnStringBase& out) const {
    out += "CQnConfigInstance";
    return QN_OK;
}

TQuarnResult CQnConfig::DumpCompact(CQnStringBase& out) const {
    Dump(out);
    return QN_ERR_FAILED;
}

TQuarnResult CQnConfig::GetUInt8(const CQnString& section, const CQnString& key, std::uint8_t& value,
                                 const std::uint8_t* def, std::uint32_t flags) {
    return qn_config_detail::GetNumber(section, key, value, def, flags, KelCfgGetUInt8);
}
TQuarnResult CQnConfig::GetInt16(const CQnString& section, const CQnString& key, std::int16_t& value,
                                 const std::int16_t* def, std::uint32_t flags) {
    return qn_config_detail::GetNumber(section, key, value, def, flags, KelCfgGetInt16);
}
TQuarnResult CQnConfig::GetUInt16(const CQnString& section, const CQnString& key, std::uint16_t& value,
                                  const std::uint16_t* def, std::uint32_t flags) {
    return qn_config_detail::GetNumber(section, key, value, def, flags, KelCfgGetUInt16);
}
TQuarnResult CQnConfig::GetUInt32(const CQnString& section, const CQnString& key, std::uint32_t& value,
                                  const std::uint32_t* def, std::uint32_t flags) {
    return qn_config_detail::GetNumber(section, key, value, def, flags, KelCfgGetUInt32);
}

TQuarnResult CQnConfig::GetBool(const CQnString& section, const CQnString& key, bool& value, const bool* def,
                                std::uint32_t flags) {
    const qn_config_detail::Names names(section, key);
    if (!names.Ok()) return QN_ERR_FAILED;
    // The default is rewritten as a strict 0 or 1 byte, the form KelCfgGetBool takes. Its address
    // is passed only when def was given, so a default of false stays distinct from no default.
    const std::uint8_t byteDefault = (def != nullptr && *def) ? 1 : 0;
    std::uint8_t byte = value ? 1 : 0;
    const KelErr err =
        KelCfgGetBool(names.Section(), names.Key(), &byte, def != nullptr ? &byteDefault : nullptr, flags);
    // Only a byte of exactly 1 reads as true: 2 would give false. On an error value is not
    // assigned.
    if (err == 0) value = byte == 1;
    return qn_config_detail::MapGet(err);
}

TQuarnResult CQnConfig::GetString(const CQnString& section, const CQnString& key, CQnString& value,
                                  const CQnString* def, std::uint32_t flags) {
    const qn_config_detail::Names names(section, key);
    if (!names.Ok()) return QN_ERR_FAILED;
    char* defText = nullptr;
    std::uint32_t defSize = 0;
    if (def != nullptr && def->GetUtf8Copy(&defText, &defSize) != QN_OK) return QN_ERR_FAILED;
    // The store takes a 16-bit length. 65535 bytes still pass; 65536 would become 0 in the cast
    // below, so longer defaults fail before the store is called.
    if (defSize > 0xFFFF) {
        CQnStringBase::FreeCopy(defText);
        return QN_ERR_FAILED;
    }
    // The store wants a pointer to the text pointer; a null outer pointer means no default, which
    // differs from an empty one.
    const char* defPointer = defText;
    char* text = nullptr;
    std::uint16_t size = 0;
    const KelErr err =
        KelCfgGetString(names.Section(), names.Key(), &text, &size, def != nullptr ? &defPointer : nullptr,
                        static_cast<std::uint16_t>(defSize), flags);
    CQnStringBase::FreeCopy(defText);
    if (err == 0 && text != nullptr) value = CQnString(text);
    // Released whatever err says, and only after value has been built from it.
    if (text != nullptr) KelCfgFree(text);
    return qn_config_detail::MapGet(err);
}

TQuarnResult CQnConfig::SetUInt8(const CQnString& section, const CQnString& key, std::uint8_t value,
                                 std::uint32_t flags) {
    return qn_config_detail::SetNumber(section, key, value, flags, KelCfgSetUInt8);
}
TQuarnResult CQnConfig::SetInt16(const CQnString& section, const CQnString& key, std::int16_t value,
                                 std::uint32_t flags) {
    return qn_config_detail::SetNumber(section, key, value, flags, KelCfgSetInt16);
}
TQuarnResult CQnConfig::SetUInt16(const CQnString& section, const CQnString& key, std::uint16_t value,
                                  std::uint32_t flags) {
    return qn_config_detail::SetNumber(section, key, value, flags, KelCfgSetUInt16);
}
TQuarnResult CQnConfig::SetUInt32(const CQnString& section, const CQnString& key, std::uint32_t value,
                                  std::uint32_t flags) {
    return qn_config_detail::SetNumber(section, key, value, flags, KelCfgSetUInt32);
}

TQuarnResult CQnConfig::SetString(const CQnString& section, const CQnString& key, const CQnString& value,
                                  std::uint32_t flags) {
    const qn_config_detail::Names names(section, key);
    if (!names.Ok()) return QN_ERR_FAILED;
    char* text = nullptr;
    std::uint32_t size = 0;
    if (value.GetUtf8Copy(&text, &size) != QN_OK) return QN_ERR_FAILED;
    // A text over 65535 bytes skips the store call and takes the same way out as a store failure,
    // so the copy is freed in both cases.
    const KelErr err = size > 0xFFFF ? KELCFG_ERR_FAILED
                                     : KelCfgSetString(names.Section(), names.Key(), text,
                                                       static_cast<std::uint16_t>(size), flags);
    CQnStringBase::FreeCopy(text);
    return qn_config_detail::MapSet(err);
}
