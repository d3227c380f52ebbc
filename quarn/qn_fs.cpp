/*
 * Lists folders, looks up, deletes and measures files, and reads and writes open files, using
 * POSIX calls for listings and 64-bit positions and the Kel file calls for the rest. A listing
 * runs OpenDir, ReadDir until it returns something other than QN_OK, then CloseDir; search_ and
 * findData_ live between the first and the last. CQnFile::Open depends on CQnFs::Exists, which
 * runs such a listing of the parent folder, and GetFileSize in turn opens a CQnFile. Paths pass
 * through DirText before they reach a system call.
 */
#include "quarn/qn_fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "kel/fs/fs.h"
#include "platform/folders/folders.h"
#include "quarn/qn_exception.h"

// Raw values of the record read last. OpenDir allocates it after opendir has succeeded and
// CloseDir frees it.
struct CQnFs::FindData {
    std::string name;
    std::int64_t mtime = 0;
    bool isDirectory = false;
};

namespace qnfs_detail {

std::string DirText(const CQnFilePath& path) {
    std::string dir(path.GetFullPath().GetText());
    // A drive prefix has no meaning on this system.
    const std::size_t colon = dir.find(':');
    // The colon counts as a drive mark only before the first "/": "C:/a/" becomes "/a/", while
    // "/a:b/" is left alone. With no "/" at all, find returns the largest value, so "C:" is cut to
    // nothing and becomes "." below.
    if (colon != std::string::npos && colon < dir.find('/')) dir.erase(0, colon + 1);
    return dir.empty() ? std::string(".") : dir;
}

std::string FileText(const CQnFilePath& path) { return DirText(path); }

// The Kel file calls move at most 4 GiB - 1 bytes and seek by 32 bits; larger
// counts go in chunks, 64-bit positions by the descriptor behind the Kel handle.
constexpr std::int64_t kChunkBytes = 1ll << 30;

// The position is optional; callers that just move pass nullptr.
bool Seek64(FsHandle handle, std::int64_t offset, int whence, std::int64_t* position) {
    const off_t at = lseek(handle, static_cast<off_t>(offset), whence);
    if (at < 0) return false;
    if (position != nullptr) *position = at;
    return true;
}

// Shifts a UTC time by the zone offset in force at that moment, daylight saving included: 1000 at
// one hour east of UTC gives 4600. If the conversion fails, the UTC value is returned unchanged.
std::int64_t LocalSeconds(std::int64_t utc) {
    const auto t = static_cast<std::time_t>(utc);
    std::tm parts{};
    if (localtime_r(&t, &parts) == nullptr) return utc;
    return utc + parts.tm_gmtoff;
}

}  // namespace qnfs_detail

// ---- directory entries ----

TQuarnResult CQnFsDirEntry::Dump(CQnStringBase& out) const {
    out += ",CQnFsDirEntry:";
    DumpCompact(out);
    out += ",LastModified:";
    CQnString time;
    lastModified_.FormatTo(time, CQnString());
    out += time;
    return QN_OK;
}

TQuarnResult CQnFsDirEntry::DumpCompact(CQnStringBase& out) const {
    out += ",CQnFsDirEntry:";
    out += name_;
    return QN_OK;
}

// ---- listing ----

CQnFs::~CQnFs() { CloseDir(); }

TQuarnResult CQnFs::OpenDir(const CQnFilePath& path, const CQnSecCon&) {
    // Checked before CloseDir, so a path with a file name does not end a listing that is already
    // running.
    if (!path.IsFileNameEmpty()) return QN_ERR_INVALID_ARG;
    CloseDir();
    // Stored before the open is tried; after a failure the dumps therefore name the folder that
    // could not be opened.
    directory_ = path;
    DIR* dir = opendir(qnfs_detail::DirText(path).c_str());
    if (dir == nullptr) return QN_ERR_FAILED;
    search_ = dir;
    findData_ = new FindData;
    firstEntry_ = true;
    return QN_OK;
}

// Reads one record and fills entry only if its name is valid path text. It needs an open listing,
// which ReadDir checks.
TQuarnResult CQnFs::NextRecord(CQnFsDirEntry& entry, bool& valid) {
    auto* dir = static_cast<DIR*>(search_);
    errno = 0;
    dirent* record = readdir(dir);
    // The end of the folder and a read error both arrive here, and callers see the same
    // QN_ERR_FAILED for either.
    if (record == nullptr) return QN_ERR_FAILED;
    findData_->name = record->d_name;
    struct stat info {};
    // With flags 0 the call follows symbolic links, so a link to a folder counts as a directory. A
    // link without a target fails here and falls back to the record's own type and a time of 0.
    if (fstatat(dirfd(dir), record->d_name, &info, 0) == 0) {
        findData_->mtime = info.st_mtime;
        findData_->isDirectory = S_ISDIR(info.st_mode);
    } else {
        findData_->mtime = 0;
        findData_->isDirectory = record->d_type == DT_DIR;
    }
    const CQnString name(findData_->name.c_str());
    // The names "." and ".." pass this check and are delivered like other entries, so callers that
    // descend into folders have to skip them.
    valid = CQnFilePath::IsValid(name);
    if (!valid) return QN_OK;
    entry.name_ = name;
    entry.lastModified_ = CQnTime(CQnDateGreg70(static_cast<std::int32_t>(qnfs_detail::LocalSeconds(findData_->mtime))));
    entry.isDirectory_ = findData_->isDirectory;
    return QN_OK;
}

TQuarnResult CQnFs::ReadDir(CQnFsDirEntry& entry) {
    if (search_ == nullptr) return QN_ERR_FAILED;
    firstEntry_ = false;
    // An entry whose name is no valid path text is skipped, never delivered under another name.
    while (true) {
        bool valid = false;
        const TQuarnResult r = NextRecord(entry, valid);
        if (r != QN_OK) return r;
        if (valid) return QN_OK;
    }
}

// Can be called with no listing open, as the destructor and OpenDir do; clearing both pointers
// makes a second call harmless.
TQuarnResult CQnFs::CloseDir() {
    if (search_ != nullptr) {
        closedir(static_cast<DIR*>(search_));
        search_ = nullptr;
    }
    delete findData_;
    findData_ = nullptr;
    return QN_OK;
}

// Answers by listing the parent folder and comparing names exactly, byte case included. For
// "/a/b.txt" as a file it lists "/a/" and looks for "b.txt"; for the directory "/a/b/" it lists
// "/a/" and looks for "b". A parent that cannot be opened gives false, and the cost grows with the
// number of entries.
bool CQnFs::Exists(const CQnFilePath& path, const CQnSecCon& secCon, int isFile) {
    if (!isFile && !path.IsFileNameEmpty()) return false;
    CQnFilePath parent(path);
    CQnString wanted;
    if (isFile) {
        wanted = path.GetFileName();
        parent.SetFileName(CQnString());
    } else {
        parent.SplitOffLastDirectory(wanted);
    }
    if (wanted.IsEmpty()) return false;
    const CQnFilePath listed(parent.GetDirectory(), CQnFilePath::kKindAuto);
    // A separate object, whose destructor closes the listing on each way out of the function.
    CQnFs fs;
    // A bare file name leaves no parent directory, so the current folder is listed as "./".
    if (fs.OpenDir(listed.GetDirectory().IsEmpty() ? CQnFilePath(CQnString("./"), CQnFilePath::kKindDirectory) : listed,
                   secCon) != QN_OK) {
        return false;
    }
    CQnFsDirEntry entry;
    while (fs.ReadDir(entry) == QN_OK) {
        if (entry.GetName() == wanted) return true;
    }
    return false;
}

TQuarnResult CQnFs::Delete(const CQnFilePath& path, int kind) {
    if (kind == 1) return FsFileDelete(qnfs_detail::FileText(path).c_str()) == KEL_OK ? QN_OK : QN_ERR_FAILED;
    if (kind == 0 && !path.IsFileNameEmpty()) return QN_ERR_INVALID_ARG;
    // Rebuilt from the directory part, so that no file name reaches FsDirRemove.
    const CQnFilePath dir(path.GetDirectory(), CQnFilePath::kKindDirectory);
    return FsDirRemove(qnfs_detail::DirText(dir).c_str()) == KEL_OK ? QN_OK : QN_ERR_FAILED;
}

// Measures a file by opening it, seeking to the end and reading the position. With isFile set,
// path needs a file name, since the CQnFile constructor throws without one. Open's own code is
// passed on, so a missing file and one in use stay distinguishable, and size is written on success
// only.
TQuarnResult CQnFs::GetFileSize(const CQnFilePath& path, std::uint64_t& size, int isFile) {
    if (!isFile) return path.HasFileName() ? QN_ERR_INVALID_ARG : QN_ERR_NOT_SUPPORTED;
    CQnFile file(path, CQnSecCon());
    const TQuarnResult opened = file.Open(CQnFile::kModeReadOnly, 0);
    if (opened != QN_OK) return opened;
    std::int64_t position = 0;
    // A failed seek or position query is a failure, never a size of 0.
    if (file.Seek(0, 2) != QN_OK || file.Tell(position) != QN_OK) {
        file.Close();
        return QN_ERR_FAILED;
    }
    size = static_cast<std::uint64_t>(position);
    file.Close();
    return QN_OK;
}

TQuarnResult CQnFs::GetLastModified(const CQnFilePath& path, CQnTime& time, int isFile) {
    if (!isFile && !path.IsFileNameEmpty()) return QN_ERR_INVALID_ARG;
    FsHandle handle = FS_INVALID_HANDLE;
    if (FsFileOpen(qnfs_detail::FileText(path).c_str(), FS_MODE_READ, 0, &handle) != KEL_OK) return QN_ERR_FAILED;
    std::uint32_t seconds = 0;
    const bool ok = FsFileTimeGet(handle, &seconds) == KEL_OK;
    // Closed before either result is looked at, so a failed time query does not leave the handle
    // open.
    const bool closed = FsFileCloseEx(handle, 0) == KEL_OK;
    if (!ok || !closed) return QN_ERR_FAILED;
    time = CQnTime(CQnDateGreg70(static_cast<std::int32_t>(seconds)));
    return QN_OK;
}

TQuarnResult CQnFs::Dump(CQnStringBase& out) const {
    // dirfd needs a live DIR, so without a listing the handle is shown as all ones.
    const std::uint32_t handle = search_ != nullptr ? static_cast<std::uint32_t>(dirfd(static_cast<DIR*>(search_)))
                                                    : 0xFFFFFFFFu;
    CQnString text;
    out += ",CQnFs:Handle:0x";
    CQnUInt32(handle).FormatTo(text, CQnString("00000000x"), nullptr, nullptr);
    out += text;
    out += " sdata:0x";
    CQnUInt32(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(findData_)))
        .FormatTo(text, CQnString("00000000x"), nullptr, nullptr);
    out += text;
    out += " ";
    out += directory_.GetFullPath();
    out += firstEntry_ ? " m_b=TRUE" : " m_b=FALSE";
    return QN_OK;
}

TQuarnResult CQnFs::DumpCompact(CQnStringBase& out) const {
    out += ",CQnFs:";
    out += directory_.GetFullPath();
    return QN_OK;
}

// ---- open files ----

CQnFile::CQnFile(const CQnFilePath& path, const CQnSecCon& secCon) : path_(path), secCon_(secCon) {
    // Thrown before the allocation below: the destructor does not run for an object whose
    // constructor throws, so memory taken earlier would be lost.
    if (path.IsFileNameEmpty()) throw CQnException(CQnSourcePos(QN_FILEID_FILE, 77));
    handle_ = new int(-1);
}

CQnFile::~CQnFile() {
    // A value below 0 means that no file is open; Open, Close and the transfer methods use the
    // same test.
    if (*handle_ >= 0) Close();
    delete handle_;
}

// Opens an existing file and never gets as far as FsFileOpen for a missing one, which returns
// QN_ERR_NOT_EXIST. A mode other than kModeReadWrite is treated as read-only. The object's handle
// and mode change only after the last step has succeeded.
TQuarnResult CQnFile::Open(int mode, int append) {
    if (!CQnFs::Exists(path_, secCon_, 1)) return QN_ERR_NOT_EXIST;
    if (*handle_ >= 0) return QN_ERR_ALREADY;
    const bool readWrite = mode == kModeReadWrite;
    // Read-write openers share with nobody; readers share with readers.
    const std::uint32_t kelMode = readWrite ? (FS_MODE_READWRITE | FS_MODE_NO_SHARING) : FS_MODE_READ;
    FsHandle handle = FS_INVALID_HANDLE;
    const KelErr err = FsFileOpen(qnfs_detail::FileText(path_).c_str(), kelMode, 0, &handle);
    if (err == FS_ERR_SHARING) return QN_ERR_FILE_IN_USE;
    if (err != KEL_OK) return QN_ERR_FAILED;
    // Moves to the end once, at opening; a later Seek can still place writes elsewhere.
    if (append == 1 && !qnfs_detail::Seek64(handle, 0, SEEK_END, nullptr)) {
        // The handle is still a local here, so the destructor would not close it.
        FsFileCloseEx(handle, 0);
        return QN_ERR_FAILED;
    }
    *handle_ = handle;
    mode_ = readWrite ? kModeReadWrite : kModeReadOnly;
    return QN_OK;
}

// Reads from the current position; the unnamed parameter has no effect. With 10 bytes left and a
// count of 16, the first round gets 10 and the second 0, so the result is QN_OK with countOut 10.
// The next call gets nothing and returns QN_ERR_FILE_EOF with countOut 0. A count of 0 or less
// returns QN_OK and leaves countOut alone.
TQuarnResult CQnFile::Read(void* buffer, const std::int64_t&, const std::int64_t& count, std::int64_t& countOut) {
    if (count <= 0) return QN_OK;
    if (*handle_ < 0 || buffer == nullptr) return QN_ERR_FAILED;
    std::int64_t total = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (total < count) {
        const std::int64_t left = count - total;
        // Keeps each request within 32 bits: a count of 2.5 GiB is asked for as 1, 1 and 0.5 GiB
        // when the reads are filled completely.
        const auto wanted = static_cast<std::uint32_t>(std::min(left, qnfs_detail::kChunkBytes));
        std::uint32_t got = 0;
        // An error in a later chunk fails the whole call without setting countOut, though the file
        // position has already moved.
        if (FsFileRead(*handle_, bytes + total, wanted, &got) != KEL_OK) return QN_ERR_FAILED;
        if (got == 0) break;
        total += got;
    }
    countOut = total;
    return total == 0 ? QN_ERR_FILE_EOF : QN_OK;
}

TQuarnResult CQnFile::Write(const void* buffer, const std::int64_t& count, std::int64_t& countOut) {
    if (count <= 0) return QN_OK;
    if (*handle_ < 0 || mode_ != kModeReadWrite || buffer == nullptr) return QN_ERR_FAILED;
    std::int64_t total = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    while (total < count) {
        const std::int64_t left = count - total;
        const auto chunk = static_cast<std::uint32_t>(std::min(left, qnfs_detail::kChunkBytes));
        std::uint32_t written = 0;
        const KelErr err = FsFileWrite(*handle_, bytes + total, chunk, &written);
        // Added before the error is checked, so countOut includes what a failing call still
        // managed to write.
        total += written;
        if (err != KEL_OK) {
            countOut = total;
            return QN_ERR_FAILED;
        }
    }
    countOut = total;
    return QN_OK;
}

TQuarnResult CQnFile::Seek(std::int64_t offset, int origin) {
    if (*handle_ < 0) return QN_ERR_FAILED;
    // Origins 0, 1 and 2 mean start, current position and end; -1 marks other values, which are
    // refused.
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return QN_ERR_FAILED;
    return qnfs_detail::Seek64(*handle_, offset, whence, nullptr) ? QN_OK : QN_ERR_FAILED;
}

TQuarnResult CQnFile::Tell(std::int64_t& position) const {
    if (*handle_ < 0) return QN_ERR_FAILED;
    // A move by 0 from the current position changes nothing and returns where the file stands.
    return qnfs_detail::Seek64(*handle_, 0, SEEK_CUR, &position) ? QN_OK : QN_ERR_FAILED;
}

TQuarnResult CQnFile::Close() {
    if (*handle_ < 0) return QN_ERR_FAILED;
    // A file written through this object is flushed as it is closed.
    const KelErr err = FsFileCloseEx(*handle_, mode_ == kModeReadWrite ? 1 : 0);
    *handle_ = -1;
    // The handle has been reset by now even if closing failed, so the destructor does not close it
    // again, and a second Close returns QN_ERR_FAILED.
    return err == KEL_OK ? QN_OK : QN_ERR_FAILED;
}

TQuarnResult CQnFile::Dump(CQnStringBase& out) const {
    out += ",CQnFile:";
    DumpCompact(out);
    out += mode_ == kModeReadWrite ? "(ReadWrite)" : " (ReadOnly)";
    out += "\nCurrent position: ";
    // Stays 0 in the text when Tell fails, for instance because the file is not open.
    std::int64_t position = 0;
    Tell(position);
    CQnString text;
    CQnInt64(position).FormatTo(text, CQnString("d"), nullptr, nullptr);
    out += text;
    return QN_OK;
}

TQuarnResult CQnFile::DumpCompact(CQnStringBase& out) const {
    out += path_.GetFullPath();
    return QN_OK;
}

// ---- special folders and numbers ----

TQuarnResult QnGetSpecialFolder(int kind, CQnFilePath& path) {
    kov::Folder folder;
    if (kind == QN_SPECIAL_FOLDER_COMMON_APPDATA) folder = kov::Folder::CommonData;
    else if (kind == QN_SPECIAL_FOLDER_TEMP) folder = kov::Folder::Temp;
    else return QN_ERR_FAILED;
    const std::string text = kov::FolderGet(folder);
    if (text.empty() || text.size() > 1024) return QN_ERR_FAILED;
    const CQnFilePath parsed(CQnString(text.c_str()), CQnFilePath::kKindDirectory);
    // Catches a folder text that passes the 1024 limit above but is refused by CQnFilePath, whose
    // own limit is lower; path keeps its old value.
    if (parsed.GetDirectory().IsEmpty()) return QN_ERR_FAILED;
    path = parsed;
    return QN_OK;
}

// Accepts decimal digits only, with no sign or blanks, and returns 0 on success. An empty or null
// text or a foreign character gives 5003, a number too large 5001; value is written on success
// only. Whichever is met first decides, so "99999999999x" gives 5001.
std::uint16_t QnParseUInt32(const char* text, std::uint32_t& value) {
    if (text == nullptr || *text == '\0') return 5003;
    std::uint64_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 5003;
        result = result * 10 + static_cast<std::uint64_t>(*p - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the text is:
        // 4294967295 passes and 4294967296 is refused.
        if (result > 0xFFFFFFFFull) return 5001;
    }
    value = static_cast<std::uint32_t>(result);
    return 0;
}
