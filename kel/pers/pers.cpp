// PERS: the persistence store. One 8192-byte little-endian image holds the
// records; with "--kel-pers" above 0 it is loaded from the ".pers" file (or its
// mirror ".pers2") at start and written to both after every change.
#include "kel/pers/pers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "kel/base/kel_base.h"
#include "kel/base/fs_path.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/bytes/bytes.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"

using kov::bytes::LoadLe16;
using kov::bytes::LoadLe32;
using kov::bytes::StoreLe16;
using kov::bytes::StoreLe32;

namespace kel_pers_store {

// Offsets of the image header and trailer.
constexpr std::size_t kOffMagicHead = 0;   // "PERS"
constexpr std::size_t kOffMarkHead = 4;    // valid mark
constexpr std::size_t kOffVersion = 8;
constexpr std::size_t kOffVersionPad = 9;
constexpr std::size_t kOffImageSize = 10;
constexpr std::size_t kOffCount = 12;
constexpr std::size_t kOffUsedEnd = 14;
constexpr std::size_t kOffLimit = 16;
constexpr std::size_t kOffMarkTail = 8184;
constexpr std::size_t kOffMagicTail = 8188;  // "OTTT"
constexpr std::size_t kMaxRecords = (PERS_RECORDS_LIMIT - PERS_RECORDS_BEGIN) / PERS_RECORD_SIZE;  // 509
constexpr std::uint16_t kIntLength = 4;
constexpr std::uint32_t kAppMagicBytes = 4;

std::uint8_t g_image[PERS_IMAGE_SIZE];
bool g_on = false;          // "--kel-pers" above 0 at the last start
std::string g_primary;      // ".pers"
std::string g_mirror;       // ".pers2"
std::uint32_t g_appMagic = 0;

// The store lock: a Kel mutex made on first use once TAS runs. Its creation is
// guarded so that two first users cannot make two.
std::mutex g_lockCreation;
bool g_lockCreated = false;
std::uint32_t g_lockId = 0;

void Format(std::uint8_t* image) {
    std::memset(image, 0, PERS_IMAGE_SIZE);
    std::memcpy(image + kOffMagicHead, "PERS", 4);
    StoreLe32(image + kOffMarkHead, PERS_VALID_MARK);
    image[kOffVersion] = PERS_VERSION;
    StoreLe16(image + kOffImageSize, static_cast<std::uint16_t>(PERS_IMAGE_SIZE));
    StoreLe16(image + kOffUsedEnd, static_cast<std::uint16_t>(PERS_RECORDS_BEGIN));
    StoreLe16(image + kOffLimit, static_cast<std::uint16_t>(PERS_RECORDS_LIMIT));
    StoreLe32(image + kOffMarkTail, PERS_VALID_MARK);
    std::memcpy(image + kOffMagicTail, "OTTT", 4);
}

// True when the image can be trusted: both marks, version 1, and a record
// area whose header agrees with its content (count, used end, limit, ids
// ascending and the list ended where the header says).
bool Valid(const std::uint8_t* image) {
    if (LoadLe32(image + kOffMarkHead) != PERS_VALID_MARK ||
        LoadLe32(image + kOffMarkTail) != PERS_VALID_MARK)
        return false;
    if (image[kOffVersion] != PERS_VERSION || image[kOffVersionPad] != 0) return false;
    if (LoadLe16(image + kOffLimit) != PERS_RECORDS_LIMIT) return false;
    const std::size_t count = LoadLe16(image + kOffCount);
    const std::size_t usedEnd = LoadLe16(image + kOffUsedEnd);
    if (count > kMaxRecords || usedEnd != PERS_RECORDS_BEGIN + PERS_RECORD_SIZE * count) return false;
    if (usedEnd > PERS_RECORDS_LIMIT) return false;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* rec = image + PERS_RECORDS_BEGIN + i * PERS_RECORD_SIZE;
        const std::uint32_t id = LoadLe32(rec);
        if (id == 0 || id <= previous || rec[4] == 0) return false;
        previous = id;
    }
    // The walks stop at the first record whose id is 0: it must follow the last one.
    if (usedEnd < PERS_RECORDS_LIMIT && LoadLe32(image + usedEnd) != 0) return false;
    return true;
}

// Reads a whole image; false when the file is missing, short or longer.
bool ReadImage(const std::string& path, std::uint8_t* image) {
    if (path.empty()) return false;
    // A regular file only: no link is followed, a FIFO never holds the start.
    const int fd = kov::OpenFileAt(path);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < PERS_IMAGE_SIZE) {
        const ssize_t n = ::read(fd, image + done, PERS_IMAGE_SIZE - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok) {
        std::uint8_t extra = 0;
        if (::read(fd, &extra, 1) != 0) ok = false;
    }
    ::close(fd);
    return ok;
}

// A committed write: a new file beside the target ("<target>.tmp"), written,
// flushed to the medium and renamed over the target (platform/folders), so that a crash
// leaves either the old or the new content and whatever stood under the
// name (a link, a hard link's other file) is replaced, never written through.
bool WriteCommitted(const std::string& path, const void* data, std::size_t size) {
    if (path.empty()) return false;
    kov::BeneathOptions options;
    options.mode = KEL_FILE_MODE;
    options.tempSuffix = ".tmp";
    const int written =
        kov::ReplaceFileWhole(path, std::string_view(static_cast<const char*>(data), size), true, options);
    if (written != 0)
        KelFileFailureSay("Kel pers", (written == -EBUSY ? path + ".tmp" : path).c_str(), "not written", -written);
    return written == 0;
}

KelErr Flush() {
    if (!g_on) return 0;
    const bool primary = WriteCommitted(g_primary, g_image, PERS_IMAGE_SIZE);
    const bool mirror = WriteCommitted(g_mirror, g_image, PERS_IMAGE_SIZE);
    if (!primary || !mirror) {
        TraceOut(KEL_MGR_PERS, 2, __FILE__, __LINE__, "\nPersFlush: primary %d, mirror %d", primary ? 1 : 0,
                 mirror ? 1 : 0);
    }
    return primary || mirror ? KelErr{0} : PERS_ERR_WRITE;
}

// Loads the image from the primary file, else from the mirror; a valid copy
// repairs a damaged or missing other copy at once. Neither valid: a fresh
// image (written to both files with the next change).
void Load() {
    std::memset(g_image, 0, sizeof g_image);
    if (!g_on) return;
    static std::uint8_t s_mirror[PERS_IMAGE_SIZE];
    const bool primaryOk = ReadImage(g_primary, g_image) && Valid(g_image);
    const bool mirrorOk = ReadImage(g_mirror, s_mirror) && Valid(s_mirror);
    if (primaryOk) {
        if (!mirrorOk || std::memcmp(g_image, s_mirror, PERS_IMAGE_SIZE) != 0) {
            TraceOut(KEL_MGR_PERS, 3, __FILE__, __LINE__, "\nPersLoad: mirror renewed from %s", g_primary.c_str());
            WriteCommitted(g_mirror, g_image, PERS_IMAGE_SIZE);
        }
        return;
    }
    if (mirrorOk) {
        std::memcpy(g_image, s_mirror, PERS_IMAGE_SIZE);
        TraceOut(KEL_MGR_PERS, 2, __FILE__, __LINE__, "\nPersLoad: %s damaged, taken from the mirror",
                 g_primary.c_str());
        WriteCommitted(g_primary, g_image, PERS_IMAGE_SIZE);
        return;
    }
    Format(g_image);
}

// Makes sure that calls before the manager's start find a formatted image
// (they then work in memory, as with persistence off).
inline void EnsureFormatted() {
    if (!Valid(g_image)) Format(g_image);
}

// Holds the store lock for one operation; without TAS no lock is taken.
class StoreGuard {
public:
    StoreGuard() {
        {
            std::lock_guard<std::mutex> creation(g_lockCreation);
            if (!g_lockCreated && KelMgrCheck(KEL_MGR_TAS) == 0) {
                if (TasMcreate(0, &g_lockId, __FILE__, __LINE__) == 0) g_lockCreated = true;
            }
            id_ = g_lockCreated ? g_lockId : 0;
        }
        locked_ = id_ != 0 && TasMlock(id_, 0) == 0;
    }
    ~StoreGuard() {
        if (locked_) TasMunlock(id_);
    }
    StoreGuard(const StoreGuard&) = delete;
    StoreGuard& operator=(const StoreGuard&) = delete;

private:
    std::uint32_t id_ = 0;
    bool locked_ = false;
};

}  // namespace kel_pers_store

KelErr PersFlush() { return kel_pers_store::Flush(); }

KelErr PersLoad() {
    kel_pers_store::Load();
    return 0;
}

namespace kel_pers_store {

KelErr Put(std::uint32_t id, std::uint32_t value) {
    if (id == 0) return PERS_ERR_INVALID;  // id 0 marks the end of the record list
    StoreGuard guard;
    EnsureFormatted();
    std::uint8_t* rec = nullptr;
    for (std::size_t off = PERS_RECORDS_BEGIN; off < PERS_RECORDS_LIMIT; off += PERS_RECORD_SIZE) {
        std::uint8_t* at = g_image + off;
        const std::uint32_t atId = LoadLe32(at);
        if (atId != 0 && atId < id) continue;
        if (atId == id && id != 0) {
            rec = at;
            break;
        }
        const std::size_t usedEnd = LoadLe16(g_image + kOffUsedEnd);
        const std::size_t limit = LoadLe16(g_image + kOffLimit);
        if (atId != 0) {
            // A larger id: move it and all following records up by one record.
            if (limit < usedEnd + PERS_RECORD_SIZE) return PERS_ERR_FULL;
            std::memmove(at + PERS_RECORD_SIZE, at, usedEnd - off);
        } else if (off + PERS_RECORD_SIZE > limit) {
            return PERS_ERR_FULL;
        }
        std::memset(at, 0, PERS_RECORD_SIZE);
        StoreLe32(at, id);
        at[4] = static_cast<std::uint8_t>(PERS_TYPE_INT);
        StoreLe16(at + 6, kIntLength);
        StoreLe16(g_image + kOffCount, static_cast<std::uint16_t>(LoadLe16(g_image + kOffCount) + 1));
        StoreLe16(g_image + kOffUsedEnd, static_cast<std::uint16_t>(usedEnd + PERS_RECORD_SIZE));
        rec = at;
        break;
    }
    if (rec == nullptr) return PERS_ERR_FULL;
    if (rec[4] != static_cast<std::uint8_t>(PERS_TYPE_INT)) return PERS_ERR_TYPE;
    StoreLe32(rec + 12, value);
    return Flush();
}

}  // namespace kel_pers_store

KelErr PersPut(std::uint32_t id, std::uint32_t value) {
    return kel_pers_store::Put(id, value);
}

namespace kel_pers_store {

KelErr Get(std::uint32_t id, std::uint32_t* value) {
    StoreGuard guard;
    EnsureFormatted();
    if (value != nullptr) *value = 0;
    for (std::size_t off = PERS_RECORDS_BEGIN; off < PERS_RECORDS_LIMIT; off += PERS_RECORD_SIZE) {
        const std::uint8_t* at = g_image + off;
        if (at[4] == 0) break;
        if (LoadLe32(at) == id) {
            if (value != nullptr) *value = LoadLe32(at + 12);
            return 0;
        }
    }
    return PERS_ERR_ABSENT;
}

}  // namespace kel_pers_store

KelErr PersGet(std::uint32_t id, std::uint32_t* value) {
    return kel_pers_store::Get(id, value);
}

KelErr PersAreaGet(int area, std::uintptr_t* address, std::uint32_t* size) {
    // No battery-backed memory is ever present: every area is empty.
    if (address != nullptr) *address = 0;
    if (size != nullptr) *size = 0;
    if (area < 1 || area > 6) return PERS_ERR_INVALID;
    return 0;
}

namespace kel_pers_store {

KelErr AppMagicSet(std::uint32_t value) {
    g_appMagic = value;
    if (KelInitArgFlagGet("--kel-pers") <= 0) return 0;
    char path[FS_PATH_MAX];
    if (KelInitFileNameBuild(path, sizeof path, nullptr, ".appmagic") != 0) return 0;
    std::uint8_t bytes[kAppMagicBytes];
    StoreLe32(bytes, value);
    if (!WriteCommitted(path, bytes, sizeof bytes)) {
        TraceOut(KEL_MGR_PERS, 2, __FILE__, __LINE__, "\nSysAppMagicSet(0x%x): %s not written", value, path);
    }
    return 0;
}

}  // namespace kel_pers_store

KelErr PersAppMagicWrite(std::uint32_t value) { return kel_pers_store::AppMagicSet(value); }

namespace kel_pers_store {

KelErr MgrInit() {
    std::memset(g_image, 0, sizeof g_image);
    g_on = KelInitArgFlagGet("--kel-pers") > 0;
    g_primary.clear();
    g_mirror.clear();
    if (g_on) {
        char path[FS_PATH_MAX];
        if (KelPersFileNameBuild(path, sizeof path, nullptr, ".pers") == 0) {
            g_primary = path;
            g_mirror = g_primary + "2";
            const std::size_t slash = g_primary.rfind('/');
            if (slash != std::string::npos && slash > 0) kov::FolderEnsure(g_primary.substr(0, slash));
        }
        Load();
    }
    {
        // The lock is made anew on first use (an id from before may belong to a
        // task manager that has been restarted since).
        std::lock_guard<std::mutex> creation(g_lockCreation);
        g_lockCreated = false;
        g_lockId = 0;
    }
    if (!Valid(g_image)) Format(g_image);
    KelMgrInitSet(KEL_MGR_PERS, PersMgrInit);
    return 0;
}

}  // namespace kel_pers_store

KelErr PersMgrInit() {
    return kel_pers_store::MgrInit();
}

namespace kel_pers_store {

KelErr MgrExit() {
    {
        std::lock_guard<std::mutex> creation(g_lockCreation);
        if (g_lockCreated) TasMdelete(g_lockId, 0);
        g_lockCreated = false;
        g_lockId = 0;
    }
    KelMgrInitClear(KEL_MGR_PERS);
    return 0;
}

}  // namespace kel_pers_store

KelErr PersMgrExit() {
    return kel_pers_store::MgrExit();
}
