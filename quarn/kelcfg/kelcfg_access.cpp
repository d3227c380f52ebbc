// The store's operations: section handles, the typed workers with the write
// policy, and the flat accessors by section path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/kelcfg_store.h"
#include "quarn/kelcfg/kelcfg_text.h"

// Carries out typed reads and writes of the shared store for one section at a time. The flat
// accessors open a handle, run a worker on it and close it; the handle accessors call the same
// workers directly. A worker checks the names, has the store started and normalises the key, then
// looks it up with StoreRead or edits the content through StoreChange. A read that falls back on
// its default can end in that same write path. The handle's mode and policy may hold writes back,
// but both are 0 in a new handle, so flat calls are not restricted by them.
struct KelCfgHandle {
    std::string section;      // normalised, ends with "/"
    std::uint8_t mode = 0;    // write mode (KelCfgHdlSetWriteMode)
    std::uint8_t policy = 0;  // the section's "valuewritepolicy" once read
};

namespace kelcfg {

namespace kelcfg_access_detail {

// Section path (with "/" and NUL) plus key must stay below 1024 bytes.
bool SizesOk(const std::string& section, std::size_t keyLength) {
    // The 1 counts the NUL after the section. With a section of 100 characters, the sum allows a
    // key of at most 922, as 100 + 1 + 922 = 1023; kMaxName limits the key on its own as well.
    return keyLength <= kMaxName && section.size() + 1 + keyLength < 1024;
}

// The null tests come first because strlen needs a real text. The joint length of section and key
// is checked later, in Prepare.
bool RawNamesOk(const char* section, const char* key) {
    return section != nullptr && key != nullptr && std::strlen(section) <= kMaxName &&
           std::strlen(key) <= kMaxName;
}

// Writes one key line into the handle's section (creating the section when it
// went missing meanwhile). With isDefault, a value present meanwhile stays.
KelErr WriteValue(const KelCfgHandle& h, const std::string& key, KelCfgKind kind, std::string_view text,
                  bool isDefault) {
    // The line is built and measured before StoreChange is called, so an overlong one is refused
    // with the store untouched.
    const std::string line = BuildKeyLine(key, kind, text, isDefault);
    if (line.size() > kMaxLine) return KELCFG_ERR_FAILED;
    const std::string section = h.section;
    // Sections are added before the key line so that the line has a section to go into. Added
    // sections count as a change even when the key line itself stays as it was.
    return StoreChange([&](std::string& content, bool& changed) {
        bool added = false;
        KelErr err = EditAddSections(content, section, added);
        if (err != KEL_OK) return err;
        bool set = false;
        err = EditSetKey(content, section, key, line, isDefault, set);
        changed = added || set;
        return err;
    });
}

// Whether a read default is stored under the handle's mode and policy.
bool StoresDefault(const KelCfgHandle& h) { return h.mode == 0 || (h.mode == 1 && h.policy == 0); }
// In mode 1, policy 0 lets everything through, policy 1 holds back defaults and policy 2 holds
// back sets too. A mode above 1 holds back defaults under every policy, yet lets sets through.
bool SetsAllowed(const KelCfgHandle& h) { return !(h.mode == 1 && h.policy == 2); }

// A set under the write policy: nothing is written while sets are not allowed.
KelErr WriteSet(const KelCfgHandle& h, const std::string& key, KelCfgKind kind, std::string_view text) {
    // The caller gets 0 although nothing is stored, so the result does not tell a withheld set
    // from a written one.
    if (!SetsAllowed(h)) return KEL_OK;
    return WriteValue(h, key, kind, text, false);
}

// A default handed out by a read, stored only where mode and policy say so.
KelErr WriteDefault(const KelCfgHandle& h, const std::string& key, KelCfgKind kind, std::string_view text) {
    // Withholding is a success here, as the caller already has the default value.
    if (!StoresDefault(h)) return KEL_OK;
    return WriteValue(h, key, kind, text, true);
}

// Common first step of every worker: the handle, the sizes, the start, the key.
KelErr Prepare(KelCfgHdl h, const char* key, std::string& normKey) {
    if (h == nullptr || key == nullptr) return KELCFG_ERR_FAILED;
    const std::size_t length = std::strlen(key);
    // The raw key is measured, before normalising and before the store is started.
    if (!SizesOk(h->section, length)) return KELCFG_ERR_FAILED;
    const KelErr err = KelCfgInit();
    if (err != KEL_OK) return err;
    normKey = NormaliseKey(std::string_view(key, length));
    return KEL_OK;
}

// The first step of a worker of one value: Prepare, and the value's place.
KelErr PrepareValue(KelCfgHdl h, const char* key, const void* value, std::string& normKey) {
    const KelErr err = Prepare(h, key, normKey);
    if (err != KEL_OK) return err;
    // The value pointer is tested last, so an error from Prepare takes precedence over a null
    // pointer.
    return value == nullptr ? KELCFG_ERR_FAILED : KEL_OK;
}

// Turns stored text into T and writes out only on success. Signed 16-bit numbers have their own
// parser; the others are read as 64 bits and narrowed.
template <class T>
KelErr ParseAs(KelCfgKind kind, std::string_view text, T& out) {
    if constexpr (std::is_same_v<T, std::int16_t>) {
        return ParseInt16(text, out);
    } else {
        // The bound follows the kind, for instance 255 for UI08, so that the later cast to T loses
        // nothing. UI64 keeps the full range.
        std::uint64_t max = UINT64_MAX;
        if (kind == KELCFG_KIND_UI08) max = UINT8_MAX;
        if (kind == KELCFG_KIND_UI16) max = UINT16_MAX;
        if (kind == KELCFG_KIND_UI32) max = UINT32_MAX;
        std::uint64_t value = 0;
        const KelErr err = ParseUnsigned(text, max, value);
        if (err == KEL_OK) out = static_cast<T>(value);
        return err;
    }
}

template <class T>
std::string FormatNumber(T value) {
    // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters and a
    // NUL, so 24 bytes are enough.
    char text[24];
    if constexpr (std::is_signed_v<T>) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    }
    return text;
}

// The number workers (kinds 1, 2, 3, 4 and 6).
template <class T>
KelErr AccessNumber(KelCfgHdl h, const char* key, T* value, const T* def, bool set, KelCfgKind kind) {
    std::string normKey;
    KelErr err = PrepareValue(h, key, value, normKey);
    if (err != KEL_OK) return err;
    if (set) return WriteSet(*h, normKey, kind, FormatNumber(*value));
    const Lookup found = StoreRead(h->section, normKey);
    if (found.result == KEL_OK) {
        // Kinds must match exactly: a UI16 line read as UI32 gives 5453 even when the number would
        // fit, and a default does not help.
        if (found.kind != kind) return KELCFG_ERR_KIND;
        if (found.value.size() > kMaxNumberText) return KELCFG_ERR_FAILED;
        // Parsing goes into a local, so a text that fails to parse does not overwrite the caller's
        // value with a partial result.
        T parsed{};
        err = ParseAs(kind, found.value, parsed);
        if (err == KEL_OK) {
            *value = parsed;
        } else if (err == KELCFG_ERR_KIND && def != nullptr) {
            *value = *def;  // the stored text is no number: the default stands in, the file stays
        }
        // The parse code is returned even where the default was handed out, so a caller can see
        // 5453 together with a usable value.
        return err;
    }
    if (def == nullptr) return KELCFG_ERR_NOT_FOUND;
    *value = *def;
    // The value is already filled in at this point; a failure to store the default shows only in
    // the returned code.
    return WriteDefault(*h, normKey, kind, FormatNumber(*def));
}

// Any non-zero input counts as true: setting 5 stores "TRUE", and reading it back gives 1.
KelErr AccessBool(KelCfgHdl h, const char* key, std::uint8_t* value, const std::uint8_t* def, bool set) {
    std::string normKey;
    KelErr err = PrepareValue(h, key, value, normKey);
    if (err != KEL_OK) return err;
    if (set) return WriteSet(*h, normKey, KELCFG_KIND_BOOL, *value != 0 ? "TRUE" : "FALSE");
    const Lookup found = StoreRead(h->section, normKey);
    if (found.result == KEL_OK) {
        if (found.kind != KELCFG_KIND_BOOL) return KELCFG_ERR_KIND;
        if (found.value.size() > kMaxNumberText) return KELCFG_ERR_FAILED;
        *value = ParseBool(found.value) ? 1 : 0;
        return KEL_OK;
    }
    // Only a missing key or section leads on to the default. Another lookup failure is returned as
    // it is, with the value left alone.
    if (found.result != KELCFG_ERR_NOT_FOUND) return found.result;
    if (def == nullptr) return KELCFG_ERR_NOT_FOUND;
    *value = *def != 0 ? 1 : 0;
    return WriteDefault(*h, normKey, KELCFG_KIND_BOOL, *value != 0 ? "TRUE" : "FALSE");
}

// A new allocation holding the bytes and a NUL.
char* CopyText(std::string_view text) {
    // malloc is required here because KelCfgFree releases the block with free.
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (block == nullptr) return nullptr;
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

// The text a caller gives with its size (bytes with NUL); stops at a NUL.
std::string_view GivenText(const char* text, std::uint16_t size) {
    if (text == nullptr || size == 0) return {};
    // The size is an upper limit and the NUL may come sooner: "abcdef" with size 4 gives "abc",
    // and "abc" with size 10 gives "abc" as well. No byte beyond size - 1 is looked at, so the
    // text need not be terminated.
    return std::string_view(text, strnlen(text, static_cast<std::size_t>(size) - 1));
}

bool HoldsLineEnd(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Serves both directions: a set uses only setText and setSize, a read only text, size and the
// default. A text handed out belongs to the caller, who frees it with KelCfgFree.
KelErr AccessString(KelCfgHdl h, const char* key, char** text, std::uint16_t* size, const char* const* def,
                    std::uint16_t defSize, const char* setText, std::uint16_t setSize, bool set) {
    std::string normKey;
    KelErr err = Prepare(h, key, normKey);
    if (err != KEL_OK) return err;
    if (set) {
        // A null text is refused, but a size of 0 or 1 with a real pointer stores an empty text.
        if (setText == nullptr) return KELCFG_ERR_FAILED;
        const std::string_view given = GivenText(setText, setSize);
        // A line end inside the value would start a new line of the file.
        if (given.size() > kMaxStringText || HoldsLineEnd(given)) return KELCFG_ERR_FAILED;
        return WriteSet(*h, normKey, KELCFG_KIND_STR0, given);
    }
    if (text == nullptr) return KELCFG_ERR_FAILED;
    const Lookup found = StoreRead(h->section, normKey);
    // An empty stored text counts as missing, so the default takes its place, or 5452 is returned
    // without one. An empty value of another kind still enters this branch and gives 5453.
    if (found.result == KEL_OK && !(found.kind == KELCFG_KIND_STR0 && found.value.empty())) {
        if (found.kind != KELCFG_KIND_STR0) return KELCFG_ERR_KIND;
        if (found.value.size() > kMaxStringText) return KELCFG_ERR_FAILED;
        char* copy = CopyText(found.value);
        if (copy == nullptr) return KELCFG_ERR_FAILED;
        *text = copy;
        // The size includes the NUL, so "abc" reports 4. The cast keeps the number whole only
        // while kMaxStringText is below 65535.
        if (size != nullptr) *size = static_cast<std::uint16_t>(found.value.size() + 1);
        return KEL_OK;
    }
    if (def == nullptr || *def == nullptr || defSize == 0) return KELCFG_ERR_NOT_FOUND;
    const std::string_view fallback = GivenText(*def, defSize);
    // The default is checked for length and line ends only when it is going into the file;
    // otherwise it is handed out as given. Storing comes before copying, so a failed write leaves
    // no allocation behind and *text unchanged.
    if (StoresDefault(*h)) {
        if (fallback.size() > kMaxStringText || HoldsLineEnd(fallback)) return KELCFG_ERR_FAILED;
        err = WriteValue(*h, normKey, KELCFG_KIND_STR0, fallback, true);
        if (err != KEL_OK) return err;
    }
    char* copy = CopyText(fallback);
    if (copy == nullptr) return KELCFG_ERR_FAILED;
    *text = copy;
    if (size != nullptr) *size = defSize;
    return KEL_OK;
}

// Flat accessor frame: open (create when a default is given or for a set),
// run the worker, close.
template <class Work>
KelErr WithSection(const char* section, const char* key, bool create, Work work) {
    // Bad names are turned away before the open, which could otherwise create a section for a call
    // that is bound to fail.
    if (!RawNamesOk(section, key)) return KELCFG_ERR_FAILED;
    KelCfgHdl h = nullptr;
    const KelErr opened = create ? KelCfgSectionCreate(section, &h) : KelCfgSectionOpen(section, &h);
    if (opened != KEL_OK) return opened;
    // The worker's result is kept across the close, which runs whether the work succeeded or not.
    const KelErr err = work(h);
    KelCfgSectionClose(&h);
    return err;
}

KelErr MakeHandle(const char* section, KelCfgHdl* out, bool create) {
    if (out == nullptr) return KELCFG_ERR_FAILED;
    // A failed open leaves null in the cell, while a failed create leaves whatever stood there.
    if (!create) *out = nullptr;
    if (section == nullptr || std::strlen(section) > kMaxName) return KELCFG_ERR_FAILED;
    KelErr err = KelCfgInit();
    if (err != KEL_OK) return err;
    const std::string path = NormaliseSection(section);
    // The length is tested again because normalising can change it, for instance by the closing
    // "/".
    if (path.size() > kMaxName) return KELCFG_ERR_FAILED;
    // An empty key asks for the section itself, which is reported with kind KEY0.
    Lookup found = StoreRead(path, "");
    // Only a missing file or section is made good; any other failure is returned without an
    // attempt to write.
    if (create && (found.result == KELCFG_ERR_NO_FILE || found.result == KELCFG_ERR_NOT_FOUND)) {
        err = StoreChange(
            [&](std::string& content, bool& changed) { return EditAddSections(content, path, changed); });
        if (err != KEL_OK) return err;
        // Without this second lookup, found would still hold the missing code and a successful
        // create would return an error.
        found = StoreRead(path, "");
    }
    if (found.result != KEL_OK) return found.result;
    if (found.kind != KELCFG_KIND_KEY0) return KELCFG_ERR_FAILED;
    KelCfgHandle* h = new (std::nothrow) KelCfgHandle();
    if (h == nullptr) return KELCFG_ERR_FAILED;
    // The handle keeps just the path, no lock or open file, so the section can vanish between
    // calls; WriteValue therefore adds the sections again.
    h->section = path;
    *out = h;
    return KEL_OK;
}

}  // namespace kelcfg_access_detail

}  // namespace kelcfg

namespace kelcfg_kad = kelcfg::kelcfg_access_detail;

KelErr KelCfgSectionCreate(const char* section, KelCfgHdl* handle) {
    return kelcfg_kad::MakeHandle(section, handle, true);
}
KelErr KelCfgSectionOpen(const char* section, KelCfgHdl* handle) {
    return kelcfg_kad::MakeHandle(section, handle, false);
}

// Deleting null does nothing, so closing the same cell twice is harmless. Other copies of the
// handle must not be used afterwards.
KelErr KelCfgSectionClose(KelCfgHdl* handle) {
    if (handle == nullptr) return KEL_OK;
    delete *handle;
    *handle = nullptr;
    return KEL_OK;
}

// Uses the open path, so asking never creates the section. After a failed open the cell is null,
// which the close accepts.
KelErr KelCfgSectionExists(const char* section) {
    KelCfgHdl h = nullptr;
    const KelErr err = KelCfgSectionOpen(section, &h);
    KelCfgSectionClose(&h);
    return err;
}

KelErr KelCfgHdlGetBool(KelCfgHdl handle, const char* key, std::uint8_t* value, const std::uint8_t* def) {
    return kelcfg_kad::AccessBool(handle, key, value, def, false);
}
KelErr KelCfgHdlGetUInt16(KelCfgHdl handle, const char* key, std::uint16_t* value, const std::uint16_t* def) {
    return kelcfg_kad::AccessNumber(handle, key, value, def, false, KELCFG_KIND_UI16);
}
KelErr KelCfgHdlGetUInt32(KelCfgHdl handle, const char* key, std::uint32_t* value, const std::uint32_t* def) {
    return kelcfg_kad::AccessNumber(handle, key, value, def, false, KELCFG_KIND_UI32);
}
KelErr KelCfgHdlGetString(KelCfgHdl handle, const char* key, char** text, std::uint16_t* size,
                          const char* const* def, std::uint16_t defSize) {
    return kelcfg_kad::AccessString(handle, key, text, size, def, defSize, nullptr, 0, false);
}
KelErr KelCfgHdlSetString(KelCfgHdl handle, const char* key, const char* text, std::uint16_t size) {
    return kelcfg_kad::AccessString(handle, key, nullptr, nullptr, nullptr, 0, text, size, true);
}

KelErr KelCfgHdlSetWriteMode(KelCfgHdl handle, std::uint8_t mode) {
    if (handle == nullptr) return KELCFG_ERR_FAILED;
    std::uint8_t policy = 0;
    const std::uint8_t def = 0;
    // This read obeys the mode and policy the handle has so far: where they let defaults through,
    // a missing key is stored as 0.
    const KelErr err =
        kelcfg_kad::AccessNumber(handle, "valuewritepolicy", &policy, &def, false, KELCFG_KIND_UI08);
    // Both fields change together or not at all. The policy is not read again afterwards, so a
    // later edit of the file takes effect only at the next call of this function.
    if (err == KEL_OK) {
        handle->policy = policy;
        handle->mode = mode;
    }
    return err;
}

KelErr KelCfgGetBool(const char* section, const char* key, std::uint8_t* value, const std::uint8_t* def,
                     std::uint32_t) {
    // Passing a default is what allows the section to be created; without one the read only opens
    // it and a missing section is an error.
    return kelcfg_kad::WithSection(section, key, def != nullptr, [&](KelCfgHdl h) {
        return kelcfg_kad::AccessBool(h, key, value, def, false);
    });
}

// Type and Kind must stand for the same width: ParseAs checks against Kind and then casts to Type,
// so UI32 paired with std::uint8_t would turn 300 into 44.
#define KELCFG_FLAT_NUMBER(Name, Type, Kind)                                                   \
    KelErr KelCfgGet##Name(const char* section, const char* key, Type* value, const Type* def, \
                           std::uint32_t) {                                                    \
        return kelcfg_kad::WithSection(section, key, def != nullptr, [&](KelCfgHdl h) {        \
            return kelcfg_kad::AccessNumber<Type>(h, key, value, def, false, Kind);            \
        });                                                                                    \
    }

KELCFG_FLAT_NUMBER(UInt8, std::uint8_t, KELCFG_KIND_UI08)
KELCFG_FLAT_NUMBER(Int16, std::int16_t, KELCFG_KIND_I016)
KELCFG_FLAT_NUMBER(UInt16, std::uint16_t, KELCFG_KIND_UI16)
KELCFG_FLAT_NUMBER(UInt32, std::uint32_t, KELCFG_KIND_UI32)
KELCFG_FLAT_NUMBER(UInt64, std::uint64_t, KELCFG_KIND_UI64)
#undef KELCFG_FLAT_NUMBER

#define KELCFG_FLAT_SET(Name, Type, Kind)                                                     \
    KelErr KelCfgSet##Name(const char* section, const char* key, Type value, std::uint32_t) { \
        return kelcfg_kad::WithSection(section, key, true, [&](KelCfgHdl h) {                 \
            return kelcfg_kad::AccessNumber<Type>(h, key, &value, nullptr, true, Kind);       \
        });                                                                                   \
    }

KELCFG_FLAT_SET(UInt8, std::uint8_t, KELCFG_KIND_UI08)
KELCFG_FLAT_SET(Int16, std::int16_t, KELCFG_KIND_I016)
KELCFG_FLAT_SET(UInt16, std::uint16_t, KELCFG_KIND_UI16)
KELCFG_FLAT_SET(UInt32, std::uint32_t, KELCFG_KIND_UI32)
#undef KELCFG_FLAT_SET

KelErr KelCfgGetString(const char* section, const char* key, char** text, std::uint16_t* size,
                       const char* const* def, std::uint16_t defSize, std::uint32_t) {
    return kelcfg_kad::WithSection(section, key, def != nullptr, [&](KelCfgHdl h) {
        return kelcfg_kad::AccessString(h, key, text, size, def, defSize, nullptr, 0, false);
    });
}

KelErr KelCfgSetString(const char* section, const char* key, const char* text, std::uint16_t size,
                       std::uint32_t) {
    return kelcfg_kad::WithSection(section, key, true, [&](KelCfgHdl h) {
        return kelcfg_kad::AccessString(h, key, nullptr, nullptr, nullptr, 0, text, size, true);
    });
}

// Fits the malloc in CopyText; null is accepted, as free ignores it. Handles are not freed here
// but with KelCfgSectionClose.
KelErr KelCfgFree(void* text) {
    std::free(text);
    return KEL_OK;
}
