// Path-text helpers of the FS module: no file access and no other module, so
// that the Kel folders and file names (kel_paths.cpp) can be built from them.
// A separator is "/" or "\" on input; the separator written is "/". Every
// result is terminated; 7301 is returned when a result and its terminator do
// not fit the given size. FsPathSplit, which writes to the error log, is
// kel/fs's (kel/fs/fs.h).
#pragma once

#include <cstddef>
#include <cstring>

#include "kel/base/kel_types.h"

constexpr KelErr FS_PATH_ERR_TOO_SMALL = 7301;     // result buffer too small
constexpr KelErr FS_PATH_ERR_NO_EXTENSION = 7303;  // the name has no "."

constexpr char FS_PATH_SEP = '/';

// The longest path the FS module and the Kel files work with.
constexpr std::size_t FS_PATH_MAX = 1024;

// True for "/" and "\".
constexpr bool FsIsPathSep(char c) { return c == '/' || c == '\\'; }

// The two steps every helper here and FsPathSplit share.
namespace kel_fs_path {

// Copies len characters of text and a terminator; 7301 (and "" when there is
// room for it) when they do not fit.
inline KelErr CopyOut(const char* text, std::size_t len, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return FS_PATH_ERR_TOO_SMALL;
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
    for (std::size_t i = len; i > 0; --i) {
        if (FsIsPathSep(text[i - 1])) return i;
    }
    return 0;
}

}  // namespace kel_fs_path

// Appends part with exactly one "/" between: leading separators of part are
// skipped and one trailing separator of a nonempty path is replaced; an empty
// path receives part unchanged. When the result does not fit, path is left as
// it was and 7301 is returned.
KelErr FsPathCat(char* path, const char* part, std::size_t size);

// The text behind the last separator (the whole path when there is none).
KelErr FsFileNameGet(const char* path, char* buffer, std::size_t size);
// The name without its extension (up to the name's last ".").
KelErr FsFileBaseGet(const char* path, char* buffer, std::size_t size);
// The name's extension from its last "." on, dot included; 7303 when none.
KelErr FsFileExtGet(const char* path, char* buffer, std::size_t size);
// The text before the last separator, without it ("" when there is none).
KelErr FsDirNameGet(const char* path, char* buffer, std::size_t size);
// Writes the separator "/" as a text.
KelErr FsPathSepPut(char* buffer, std::size_t size);
