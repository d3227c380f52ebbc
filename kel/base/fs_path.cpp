/*
 * Joins and takes apart path text in buffers the caller owns, keeping no state between calls.
 * FsPathCat extends a path in place and tests the size before its first write. The getters find
 * the last separator with NameStart and pass a stretch of the input to CopyOut, which tests the
 * fit and terminates. They read a null path as "". Source and result must not overlap, since the
 * copying is done with memcpy.
 */
#include "kel/base/fs_path.h"

#include <cstring>

KelErr FsPathCat(char* path, const char* part, std::size_t size) {
    if (path == nullptr || size == 0) return FS_PATH_ERR_TOO_SMALL;
    if (part == nullptr) part = "";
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
    // Only one separator is dropped, as the next write puts "/" there: "a/" and "/b" give "a/b",
    // and "/" and "b" give "/b".
    if (FsIsPathSep(path[keep - 1])) --keep;
    std::size_t partLen = std::strlen(part);
    if (keep + 1 + partLen + 1 > size) return FS_PATH_ERR_TOO_SMALL;
    path[keep] = FS_PATH_SEP;
    std::memcpy(path + keep + 1, part, partLen + 1);
    return 0;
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
    // The search starts at the name, so a dot in a folder is not taken: "a.d/b" gives "b", and
    // "x.tar.gz" gives "x.tar".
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
    // start - 1 leaves out the separator: for "a/b" start is 2 and one character is copied.
    return kel_fs_path::CopyOut(path, start > 0 ? start - 1 : 0, buffer, size);
}

KelErr FsPathSepPut(char* buffer, std::size_t size) {
    const char sep[] = {FS_PATH_SEP, '\0'};
    return kel_fs_path::CopyOut(sep, 1, buffer, size);
}
