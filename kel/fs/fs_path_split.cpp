// FsPathSplit: the one path helper that writes to the error log, and so the
// one that stands above kel/log rather than in kel/base with the others.
#include <cstring>

#include "kel/fs/fs.h"
#include "kel/log/log.h"

KelErr FsPathSplit(const char* path, char* dir, std::size_t dirSize, char* name, std::size_t nameSize) {
    if (path == nullptr) path = "";
    std::size_t len = ::strnlen(path, FS_PATH_SPLIT_MAX);
    std::size_t nameStart = kel_fs_path::NameStart(path, len);
    if (nameStart >= FS_PATH_DIR_MAX) {
        LogErr(FS_PATH_ERR_DIR_TOO_LONG, 4, __FILE__, __LINE__);
        if (dir != nullptr && dirSize > 0) dir[0] = '\0';
        if (name != nullptr && nameSize > 0) name[0] = '\0';
        return FS_PATH_ERR_DIR_TOO_LONG;
    }
    KelErr err = 0;
    if (dir != nullptr) err = kel_fs_path::CopyOut(path, nameStart, dir, dirSize);
    if (name != nullptr) {
        const char* nameText = path + nameStart;
        std::size_t nameLen = len - nameStart;
        if (nameLen > 0 && nameText[0] == '.') nameLen = 0;
        KelErr nameErr = kel_fs_path::CopyOut(nameText, nameLen, name, nameSize);
        if (err == 0) err = nameErr;
    }
    return err;
}
