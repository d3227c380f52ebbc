// CQnConfig: typed reads and writes of the KELCFG configuration store by
// section path and key, for code that works with CQnString.
//
// Results: 0 success; 100002 when a get finds no section or key and no
// default is given; 100000 for every other failure of the store (wrong kind,
// bad file, lengths, locks). A get with a default returns the default for a
// missing key (and the store keeps it under its write policy).
#pragma once

#include <cstdint>

#include "quarn/qn_object.h"
#include "quarn/qn_string.h"

class CQnConfig : public CQnObject {
  public:
    // Value kinds, for callers that keep tables of key names and kinds.
    enum Type : std::uint8_t {
        kTypeUInt8,
        kTypeInt16,
        kTypeUInt16,
        kTypeUInt32,
        kTypeBool,
        kTypeString,
    };

    CQnConfig();
    CQnConfig(const CQnConfig&) = delete;
    CQnConfig& operator=(const CQnConfig&) = delete;
    ~CQnConfig() override;

    const char* GetClassName() const override { return "CQnConfig"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    // Both append "CQnConfigInstance"; the compact dump then answers 100000.
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

    // Gets: def may be null (no default). flags are passed on and not used.
    static TQuarnResult GetUInt8(const CQnString& section, const CQnString& key, std::uint8_t& value,
                                 const std::uint8_t* def, std::uint32_t flags = 0);
    static TQuarnResult GetInt16(const CQnString& section, const CQnString& key, std::int16_t& value,
                                 const std::int16_t* def, std::uint32_t flags = 0);
    static TQuarnResult GetUInt16(const CQnString& section, const CQnString& key, std::uint16_t& value,
                                  const std::uint16_t* def, std::uint32_t flags = 0);
    static TQuarnResult GetUInt32(const CQnString& section, const CQnString& key, std::uint32_t& value,
                                  const std::uint32_t* def, std::uint32_t flags = 0);
    static TQuarnResult GetBool(const CQnString& section, const CQnString& key, bool& value, const bool* def,
                                std::uint32_t flags = 0);
    // On failure value stays as it was.
    static TQuarnResult GetString(const CQnString& section, const CQnString& key, CQnString& value,
                                  const CQnString* def, std::uint32_t flags = 0);

    // Sets: 0 or 100000.
    static TQuarnResult SetUInt8(const CQnString& section, const CQnString& key, std::uint8_t value,
                                 std::uint32_t flags = 0);
    static TQuarnResult SetInt16(const CQnString& section, const CQnString& key, std::int16_t value,
                                 std::uint32_t flags = 0);
    static TQuarnResult SetUInt16(const CQnString& section, const CQnString& key, std::uint16_t value,
                                  std::uint32_t flags = 0);
    static TQuarnResult SetUInt32(const CQnString& section, const CQnString& key, std::uint32_t value,
                                  std::uint32_t flags = 0);
    static TQuarnResult SetString(const CQnString& section, const CQnString& key, const CQnString& value,
                                  std::uint32_t flags = 0);

  private:
    std::uint32_t* reserved_;  // allocated with the object, used by nothing
};
