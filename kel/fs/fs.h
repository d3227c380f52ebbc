// FS (base 7300): files and folders through Kel. Paths are UTF-8 texts;
// handles are file descriptors (-1 is the invalid handle); every platform
// error is folded into an FS code (FsErrMap, see README.md for the map).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/fs_path.h"  // the path helpers of the module
#include "kel/base/kel_types.h"

constexpr KelErr FS_ERR_BUFFER = 7301;     // result buffer too small
constexpr KelErr FS_ERR_NOT_FOUND = 7303;  // no name/extension, statistics off, entry not found, negative seek
constexpr KelErr FS_ERR_SHARING = 7332;    // sharing violation
constexpr KelErr FS_ERR_LOCK = 7333;       // lock violation
constexpr KelErr FS_ERR_FLUSH = 7334;      // flush failed (only logged)
constexpr KelErr FS_ERR_DIRLIST = 7344;    // directory-list memory
constexpr KelErr FS_ERR_HANDLE = 7350;     // invalid handle
constexpr KelErr FS_ERR_CURDIR = 7373;     // current directory does not fit
constexpr KelErr FS_ERR_PATH = 7376;       // bad path, or access denied
constexpr KelErr FS_ERR_NO_FILE = 7378;    // file or path not found
constexpr KelErr FS_ERR_EXISTS = 7395;     // file already exists
constexpr KelErr FS_ERR_OTHER = 7398;      // any other platform error (logged)

// The path helper that writes to the error log (the others are in fs_path.h).
constexpr KelErr FS_PATH_ERR_DIR_TOO_LONG = 15;    // FsPathSplit: directory of 1024 characters or more
constexpr std::size_t FS_PATH_SPLIT_MAX = 2048;    // FsPathSplit works on at most this many characters
constexpr std::size_t FS_PATH_DIR_MAX = 1024;

// Directory up to and including the last separator ("" when none) and the name
// behind it ("" when it begins with "."). Either output may be null. A directory
// part of 1024 characters or more gives 15 and is written to the error log.
KelErr FsPathSplit(const char* path, char* dir, std::size_t dirSize, char* name, std::size_t nameSize);

using FsHandle = int;
constexpr FsHandle FS_INVALID_HANDLE = -1;

// Open mode word.
constexpr std::uint32_t FS_MODE_READ = 0x00;
constexpr std::uint32_t FS_MODE_WRITE = 0x01;
constexpr std::uint32_t FS_MODE_READWRITE = 0x02;
constexpr std::uint32_t FS_MODE_DIRECTORY = 0x03;
constexpr std::uint32_t FS_MODE_OPEN_OR_CREATE = 0x04;
constexpr std::uint32_t FS_MODE_APPEND = 0x08;
constexpr std::uint32_t FS_MODE_NO_SHARING = 0x10;
constexpr std::uint32_t FS_MODE_CREATE_TRUNCATE = 0x20;
constexpr std::uint32_t FS_MODE_WRITE_THROUGH = 0x40;
constexpr std::uint32_t FS_MODE_NO_BUFFERING = 0x80;
// Second flag word: a file created by the open gets normal attributes
// (without it a newly created file is read-only, mode 0444).
constexpr std::uint32_t FS_FLAG_NORMAL_ATTRIBUTES = 0x02;

// FS_PATH_MAX stands in kel/base/fs_path.h (included above).

KelErr FsFileOpen(const char* path, std::uint32_t mode, std::uint32_t flags, FsHandle* handle);
KelErr FsFileRead(FsHandle handle, void* buffer, std::uint32_t wanted, std::uint32_t* read);
KelErr FsFileWrite(FsHandle handle, const void* buffer, std::uint32_t bytes, std::uint32_t* written);
KelErr FsFileSeek(FsHandle handle, std::int32_t distance, int method, std::uint32_t* position);
KelErr FsFileClose(FsHandle handle);
KelErr FsFileCloseEx(FsHandle handle, int flush);
KelErr FsFileTimeGet(FsHandle handle, std::uint32_t* seconds);
KelErr FsFileDelete(const char* path);
KelErr FsFileRename(const char* oldPath, const char* newName);
KelErr FsDirCreate(const char* path);
KelErr FsDirRemove(const char* path);
KelErr FsCurDirGet(char* buffer, std::size_t size);
// Rotates dir/base<n-2>.ext .. base0.ext up by one number, deleting base<n-1>.ext.
KelErr FsFileHistory(const char* directory, const char* base, const char* extension, int count);

// Maps an errno value to an FS code; unknown values are logged and give 7398.
KelErr FsErrMap(int platformError);

KelErr FsMgrInit();
KelErr FsMgrExit();
