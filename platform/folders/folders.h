// The folder resolver: every base folder that the system's Windows form took
// from a fixed drive path or a "special folder" lookup comes from here.
//
// Each folder is set by its own environment variable; without it, the folder
// sits below KOV_ROOT (default "/var/lib/kov") or, for runtime objects, below
// KOV_RUNTIME_ROOT (default "/run/kov"). Tests set KOV_ROOT and
// KOV_RUNTIME_ROOT to a temporary directory and so move every folder at once.
#pragma once

#include <string>

namespace kov {

enum class Folder {
    StoreCard,    // KOV_STORECARD_DIR   default $KOV_ROOT/storecard
    CommonData,   // KOV_COMMONDATA_DIR  default $KOV_ROOT (holds "korvane/commondata/...")
    Fonts,        // KOV_FONT_DIR        default $KOV_ROOT/fonts
    Logs,         // KOV_LOG_DIR         default $KOV_ROOT/log
    Dumps,        // KOV_DUMP_DIR        default $KOV_ROOT/dumps (bitmap dumps of layouts and devices)
    Runtime,      // KOV_RUNTIME_DIR     default $KOV_RUNTIME_ROOT (sockets, lock files, named objects)
    Temp,         // KOV_TEMP_DIR        default $TMPDIR or "/tmp"
    Libraries,    // KOV_LIB_DIR         default: the folder of the running program
    Firmware,     // KOV_FIRMWARE_DIR    default $KOV_ROOT/korvane/printer/fw (printer firmware files)
};

// The folder's absolute path, without a trailing "/". Never empty.
std::string FolderGet(Folder folder);

// The root the folders default below: KOV_ROOT, else "/var/lib/kov", without
// a trailing "/".
std::string RootFolderGet();

// The root with its links, "." and ".." resolved (realpath), as two
// processes compare it to know whether they serve one root; the root as
// RootFolderGet gives it when it cannot be resolved (not made yet).
std::string RootFolderCanonical();

// The environment variable that sets the folder ("KOV_FONT_DIR").
const char* FolderVariable(Folder folder);

// Creates the folder and its parents with mode 0750 where missing; true when it exists afterwards.
bool FolderEnsure(const std::string& path);

// The folder open as a descriptor to open its files beneath (read only,
// close-on-exec), or -errno. A folder below its root (KOV_ROOT; for Runtime
// KOV_RUNTIME_ROOT) is reached beneath the root with no symbolic link below
// it (ELOOP, as OpenBeneath refuses one; a file on the way is ENOTDIR), so a
// link planted in place of "log" never leads out of the root; the root
// itself is configuration and reached as given, as is a folder set by its
// variable outside the root. make: the missing folders are made (0750).
int FolderOpen(Folder folder, bool make);

// The folder that holds the running program ("/proc/self/exe" less its file name).
std::string ProgramFolderGet();

}  // namespace kov
