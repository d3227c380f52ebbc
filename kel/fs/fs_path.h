// Path-text helpers of the FS module: no file access. A separator is "/" or
// "\" on input; the separator written is "/". Every result is terminated;
// 7301 is returned when a result and its terminator do not fit the given size.
#pragma once

#include <cstddef>

#include "kel/init/kel_types.h"

constexpr KelErr FS_PATH_ERR_TOO_SMALL = 7301;     // result buffer too small
constexpr KelErr FS_PATH_ERR_NO_EXTENSION = 7303;  // the name has no "."
constexpr KelErr FS_PATH_ERR_DIR_TOO_LONG = 15;    // FsPathSplit: directory of 1024 characters or more

constexpr char FS_PATH_SEP = '/';
constexpr std::size_t FS_PATH_SPLIT_MAX = 2048;    // FsPathSplit works on at most this many characters
constexpr std::size_t FS_PATH_DIR_MAX = 1024;

// True for "/" and "\".
constexpr bool FsIsPathSep(char c) { return c == '/' || c == '\\'; }

// Appends part with exactly one "/" between: leading separators of part are
// skipped and one trailing separator of a nonempty path is replaced; an empty
// path receives part unchanged. When the result does not fit, path is left as
// it was and 7301 is returned.
KelErr FsPathCat(char* path, const char* part, std::size_t size);

// Directory up to and including the last separator ("" when none) and the name
// behind it ("" when it begins with "."). Either output may be null. A directory
// part of 1024 characters or more gives 15 and is written to the error log.
KelErr FsPathSplit(const char* path, char* dir, std::size_t dirSize, char* name, std::size_t nameSize);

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
