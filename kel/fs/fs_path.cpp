/*
 * Cuts and joins path texts in buffers the caller supplies. FsPathSplit and the getters let
 * NameStart find the cut and hand the piece to CopyOut, which checks its size and terminates it.
 * FsPathCat edits its buffer in place and makes its own size checks. A null source path is read as
 * the empty text.
 */
#include "kel/fs/fs_path.h"

#include <cstring>

#include "kel/log/log.h"

namespace kel_fs_path {

// Copies len characters of text and a terminator; 7301 (and "" when there is
// room for it) when they do not fit.
inline KelErr CopyOut(const char* text, std::size_t len, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return FS_PATH_ERR_TOO_SMALL;
    // The terminator counts too: 4 characters fit a size of 5, 5 characters do not.
    if (len + 1 > size) {
        buffer[0] = '\0';
        return FS_PATH_ERR_TOO_SMALL;
    }
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    return 0;
}

// Index just behind the last separator of text[0, len) (0 when none).
inline std::size_t NameStart(const char* text, std::size_t len) {
    // i stands one behind the character looked at, so the unsigned counter ends at 0 without
    // wrapping; "/a/b" gives 3.
    for (std::size_t i = len; i > 0; --i) {
        if (FsIsPathSep(text[i - 1])) return i;
    }
    return 0;
}

}  // namespace kel_fs_path

KelErr FsPathCat(char* path, const char* part, std::size_t size) {
    if (path == nullptr || size == 0) return FS_PATH_ERR_TOO_SMALL;
    if (part == nullptr) part = "";
    // The scan stops at size, so an unterminated buffer is refused instead of being read past its
    // end.
    std::size_t pathLen = ::strnlen(path, size);
    if (pathLen == size) return FS_PATH_ERR_TOO_SMALL;  // not terminated within the buffer
    if (pathLen == 0) {
        std::size_t partLen = std::strlen(part);
        if (partLen + 1 > size) return FS_PATH_ERR_TOO_SMALL;
        std::memcpy(path, part, partLen + 1);
        return 0;
    }
    while (FsIsPathSep(*part)) ++part;
    std::size_t keep = pathLen;
    // For path "/" this leaves keep at 0, and the separator written below restores the root: "/"
    // and "x" give "/x".
    if (FsIsPathSep(path[keep - 1])) --keep;
    std::size_t partLen = std::strlen(part);
    // Checked before the first write, which is what leaves path unchanged on failure. "/abc" and
    // "de" need 4 + 1 + 2 + 1 = 8 bytes.
    if (keep + 1 + partLen + 1 > size) return FS_PATH_ERR_TOO_SMALL;
    path[keep] = FS_PATH_SEP;
    std::memcpy(path + keep + 1, part, partLen + 1);
    return 0;
}

KelErr FsPathSplit(const char* path, char* dir, std::size_t dirSize, char* name, std::size_t nameSize) {
    if (path == nullptr) path = "";
    std::size_t len = ::strnlen(path, FS_PATH_SPLIT_MAX);
    std::size_t nameStart = kel_fs_path::NameStart(path, len);
    // nameStart includes the separator, so 1023 characters and a "/" already reach the limit.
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
        // The directory's error wins, but the name is still written when only the directory did
        // not fit.
        if (err == 0) err = nameErr;
    }
    return err;
}

KelErr FsFileNameGet(const char* path, char* buffer, std::size_t size) {
    if (path == nullptr) path = "";
    std::size_t len = std::strlen(path);
    std::size_t start = kel_fs_path::NameStart(path, len);
    return kel_fs_path::CopyOut(path + start, len - start, buffer, size);
}

KelErr FsFileBaseGet(const char* path, char* buffer, std::size_t size) {
    if (path == nullptr) path = "";
    std::size_t len = std::strlen(path);
    std::size_t start = kel_fs_path::NameStart(path, len);
    const char* name = path + start;
    std::size_t nameLen = len - start;
    // Searching only the name keeps a dot in a folder out: "c:\a.b\name" has no extension.
    const char* dot = static_cast<const char*>(::memrchr(name, '.', nameLen));
    if (dot != nullptr) nameLen = static_cast<std::size_t>(dot - name);
    return kel_fs_path::CopyOut(name, nameLen, buffer, size);
}

KelErr FsFileExtGet(const char* path, char* buffer, std::size_t size) {
    if (path == nullptr) path = "";
    std::size_t len = std::strlen(path);
    std::size_t start = kel_fs_path::NameStart(path, len);
    const char* dot = static_cast<const char*>(::memrchr(path + start, '.', len - start));
    if (dot == nullptr) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return FS_PATH_ERR_NO_EXTENSION;
    }
    return kel_fs_path::CopyOut(dot, static_cast<std::size_t>(path + len - dot), buffer, size);
}

KelErr FsDirNameGet(const char* path, char* buffer, std::size_t size) {
    if (path == nullptr) path = "";
    std::size_t len = std::strlen(path);
    std::size_t start = kel_fs_path::NameStart(path, len);
    // start - 1 drops the separator; "/top" has start 1 and so gives "", the same as a path with
    // no separator.
    return kel_fs_path::CopyOut(path, start > 0 ? start - 1 : 0, buffer, size);
}

KelErr FsPathSepPut(char* buffer, std::size_t size) {
    const char sep[] = {FS_PATH_SEP, '\0'};
    return kel_fs_path::CopyOut(sep, 1, buffer, size);
}
