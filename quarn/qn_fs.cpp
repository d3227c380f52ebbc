#include "quarn/qn_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/folders/folders.h"
#include "quarn/qn_exception.h"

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
    if (colon != std::string::npos && colon < dir.find('/')) dir.erase(0, colon + 1);
    return dir.empty() ? std::string(".") : dir;
}

std::string FileText(const CQnFilePath& path) { return DirText(path); }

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
    if (!path.IsFileNameEmpty()) return QN_ERR_INVALID_ARG;
    CloseDir();
    directory_ = path;
    DIR* dir = opendir(qnfs_detail::DirText(path).c_str());
    if (dir == nullptr) return QN_ERR_FAILED;
    search_ = dir;
    findData_ = new FindData;
    firstEntry_ = true;
    return QN_OK;
}

TQuarnResult CQnFs::NextRecord(CQnFsDirEntry& entry, bool& valid) {
    auto* dir = static_cast<DIR*>(search_);
    errno = 0;
    dirent* record = readdir(dir);
    if (record == nullptr) return QN_ERR_FAILED;
    findData_->name = record->d_name;
    struct stat info {};
    if (fstatat(dirfd(dir), record->d_name, &info, 0) == 0) {
        findData_->mtime = info.st_mtime;
        findData_->isDirectory = S_ISDIR(info.st_mode);
    } else {
        findData_->mtime = 0;
        findData_->isDirectory = record->d_type == DT_DIR;
    }
    const CQnString name(findData_->name.c_str());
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

TQuarnResult CQnFs::CloseDir() {
    if (search_ != nullptr) {
        closedir(static_cast<DIR*>(search_));
        search_ = nullptr;
    }
    delete findData_;
    findData_ = nullptr;
    return QN_OK;
}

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
    CQnFs fs;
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
    if (kind == 1) return unlink(qnfs_detail::FileText(path).c_str()) == 0 ? QN_OK : QN_ERR_FAILED;
    if (kind == 0 && !path.IsFileNameEmpty()) return QN_ERR_INVALID_ARG;
    const CQnFilePath dir(path.GetDirectory(), CQnFilePath::kKindDirectory);
    return rmdir(qnfs_detail::DirText(dir).c_str()) == 0 ? QN_OK : QN_ERR_FAILED;
}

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
    const int fd = open(qnfs_detail::FileText(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return QN_ERR_FAILED;
    struct stat info {};
    const bool ok = fstat(fd, &info) == 0;
    const bool closed = close(fd) == 0;
    if (!ok || !closed) return QN_ERR_FAILED;
    time = CQnTime(CQnDateGreg70(static_cast<std::int32_t>(info.st_mtime)));
    return QN_OK;
}

TQuarnResult CQnFs::Dump(CQnStringBase& out) const {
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
    if (path.IsFileNameEmpty()) throw CQnException(CQnSourcePos(QN_FILEID_FILE, 77));
    handle_ = new int(-1);
}

CQnFile::~CQnFile() {
    if (*handle_ >= 0) Close();
    delete handle_;
}

TQuarnResult CQnFile::Open(int mode, int append) {
    if (!CQnFs::Exists(path_, secCon_, 1)) return QN_ERR_NOT_EXIST;
    if (*handle_ >= 0) return QN_ERR_ALREADY;
    const bool readWrite = mode == kModeReadWrite;
    const int fd = open(qnfs_detail::FileText(path_).c_str(), (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return QN_ERR_FAILED;
    // No sharing for read-write openers: an exclusive lock; readers share.
    if (flock(fd, (readWrite ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? QN_ERR_FILE_IN_USE : QN_ERR_FAILED;
    }
    if (append == 1 && lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        return QN_ERR_FAILED;
    }
    *handle_ = fd;
    mode_ = readWrite ? kModeReadWrite : kModeReadOnly;
    return QN_OK;
}

TQuarnResult CQnFile::Read(void* buffer, const std::int64_t&, const std::int64_t& count, std::int64_t& countOut) {
    if (count <= 0) return QN_OK;
    if (*handle_ < 0 || buffer == nullptr) return QN_ERR_FAILED;
    std::int64_t total = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (total < count) {
        const ssize_t n = read(*handle_, bytes + total, static_cast<std::size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return QN_ERR_FAILED;
        }
        if (n == 0) break;
        total += n;
    }
    countOut = total;
    return total == 0 ? QN_ERR_FILE_EOF : QN_OK;
}

TQuarnResult CQnFile::Write(const void* buffer, const std::int64_t& count, std::int64_t& countOut) {
    if (count <= 0) return QN_OK;
    if (*handle_ < 0 || mode_ != kModeReadWrite) return QN_ERR_FAILED;
    std::int64_t total = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    while (total < count) {
        const ssize_t n = write(*handle_, bytes + total, static_cast<std::size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return QN_ERR_FAILED;
        }
        total += n;
    }
    countOut = total;
    return QN_OK;
}

TQuarnResult CQnFile::Seek(std::int64_t offset, int origin) {
    if (*handle_ < 0) return QN_ERR_FAILED;
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return QN_ERR_FAILED;
    return lseek(*handle_, static_cast<off_t>(offset), whence) < 0 ? QN_ERR_FAILED : QN_OK;
}

TQuarnResult CQnFile::Tell(std::int64_t& position) const {
    if (*handle_ < 0) return QN_ERR_FAILED;
    const off_t at = lseek(*handle_, 0, SEEK_CUR);
    if (at < 0) return QN_ERR_FAILED;
    position = at;
    return QN_OK;
}

TQuarnResult CQnFile::Close() {
    if (*handle_ < 0) return QN_ERR_FAILED;
    const int r = close(*handle_);
    *handle_ = -1;
    return r == 0 ? QN_OK : QN_ERR_FAILED;
}

TQuarnResult CQnFile::Dump(CQnStringBase& out) const {
    out += ",CQnFile:";
    DumpCompact(out);
    out += mode_ == kModeReadWrite ? "(ReadWrite)" : " (ReadOnly)";
    out += "\nCurrent position: ";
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
    if (parsed.GetDirectory().IsEmpty()) return QN_ERR_FAILED;
    path = parsed;
    return QN_OK;
}

std::uint16_t QnParseUInt32(const char* text, std::uint32_t& value) {
    if (text == nullptr || *text == '\0') return 5003;
    std::uint64_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 5003;
        result = result * 10 + static_cast<std::uint64_t>(*p - '0');
        if (result > 0xFFFFFFFFull) return 5001;
    }
    value = static_cast<std::uint32_t>(result);
    return 0;
}
