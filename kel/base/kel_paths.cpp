// The Kel folders (default, then environment variable, then option) and the
// program's file names in them.
#include <cstring>
#include <string>

#include "kel/base/fs_path.h"
#include "kel/base/kel_base.h"
#include "kel/base/util_env.h"
#include "platform/folders/folders.h"

namespace kel_paths_detail {

// Copies text into the buffer, cut to size - 1 characters; 7301 when cut.
inline KelErr CopyCut(const char* text, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return FS_PATH_ERR_TOO_SMALL;
    std::size_t len = std::strlen(text);
    KelErr err = 0;
    // Text of exactly size - 1 characters still fits with its terminator. With size 4, "abcdef"
    // leaves "abc" in the buffer and returns the error, so a cut still writes.
    if (len + 1 > size) {
        len = size - 1;
        err = FS_PATH_ERR_TOO_SMALL;
    }
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    return err;
}

// The option's value, else the variable's (an empty variable counts as unset), else null.
inline const char* Configured(const char* option, const char* variable) {
    // Only null moves on to the variable, so an option with an empty value would win, unlike an
    // empty variable.
    if (const char* value = KelInitArgGet(option)) return value;
    const char* env = UtilGetEnv(variable);
    if (env != nullptr && env[0] != '\0') return env;
    return nullptr;
}

// A folder that defaults to the Kel base folder.
inline KelErr BelowKelPath(const char* option, const char* variable, char* buffer, std::size_t size) {
    if (const char* configured = Configured(option, variable)) return CopyCut(configured, buffer, size);
    // KelPathGet applies its own option and variable, so moving the base folder moves this one too
    // unless it is configured itself.
    return KelPathGet(buffer, size);
}

// folder joined with the option's value, or with the program's base name and ext.
inline KelErr FileNameBuild(const char* folder, const char* optionName, const char* ext, char* buffer,
                            std::size_t size) {
    if (buffer == nullptr || size == 0) return FS_PATH_ERR_TOO_SMALL;
    std::string part;
    const char* optionValue = optionName != nullptr ? KelInitArgGet(optionName) : nullptr;
    if (optionValue != nullptr) {
        // An option's value is used as it stands; ext is added only to the program's base name
        // below.
        part = optionValue;
    } else {
        char base[KEL_INIT_PROG_NAME_SIZE];
        FsFileBaseGet(KelInitProgNameGet(), base, sizeof base);
        part = base;
        if (ext != nullptr) part += ext;
    }
    // Room for both parts, one separator and the terminator: "/a" and "b.ini" need 2 + 5 + 2 = 9
    // bytes for "/a/b.ini".
    std::string joined(std::strlen(folder) + part.size() + 2, '\0');
    std::memcpy(joined.data(), folder, std::strlen(folder) + 1);
    KelErr err = FsPathCat(joined.data(), part.c_str(), joined.size());
    if (err != 0) return err;
    // joined.size() is still the allocated length, so the text is measured up to its terminator.
    std::size_t len = std::strlen(joined.c_str());
    if (len + 1 > size) return FS_PATH_ERR_TOO_SMALL;  // the caller's buffer stays as it was
    std::memcpy(buffer, joined.c_str(), len + 1);
    return 0;
}

constexpr std::size_t kFolderMax = 4096;

}  // namespace kel_paths_detail

KelErr KelStoreCardPathGet(char* buffer, std::size_t size) {
    if (const char* configured = kel_paths_detail::Configured("--kel-init-kovstorecard", "KEL_INIT_KOVSTORECARD")) {
        return kel_paths_detail::CopyCut(configured, buffer, size);
    }
    // The temporary string lives until the full expression ends, so CopyCut reads it in time.
    return kel_paths_detail::CopyCut(kov::FolderGet(kov::Folder::StoreCard).c_str(), buffer, size);
}

// A configured path is taken whole; only the default gets "korvane" and "kel" added below the
// store card folder. The path is assembled in the caller's buffer, so its content counts only when
// 0 is returned.
KelErr KelPathGet(char* buffer, std::size_t size) {
    if (const char* configured = kel_paths_detail::Configured("--kel-init-kelpath", "KEL_INIT_KELPATH")) {
        return kel_paths_detail::CopyCut(configured, buffer, size);
    }
    KelErr err = KelStoreCardPathGet(buffer, size);
    if (err != 0) return err;
    err = FsPathCat(buffer, "korvane", size);
    if (err != 0) return err;
    return FsPathCat(buffer, "kel", size);
}

KelErr KelDiaPathGet(char* buffer, std::size_t size) {
    return kel_paths_detail::BelowKelPath("--kel-init-diapath", "KEL_INIT_DIAPATH", buffer, size);
}

KelErr KelPersPathGet(char* buffer, std::size_t size) {
    return kel_paths_detail::BelowKelPath("--kel-init-perspath", "KEL_INIT_PERSPATH", buffer, size);
}

KelErr KelInitFileNameBuild(char* buffer, std::size_t size, const char* optionName, const char* ext) {
    // The folder goes into a local buffer, so a failure leaves the caller's buffer unchanged; a
    // folder over 4095 characters fails before the name is added.
    char folder[kel_paths_detail::kFolderMax];
    KelErr err = KelPathGet(folder, sizeof folder);
    if (err != 0) return err;
    return kel_paths_detail::FileNameBuild(folder, optionName, ext, buffer, size);
}

// Differs from KelInitFileNameBuild only in starting from KelPersPathGet, so both give the same
// path while that folder is not configured.
KelErr KelPersFileNameBuild(char* buffer, std::size_t size, const char* optionName, const char* ext) {
    char folder[kel_paths_detail::kFolderMax];
    KelErr err = KelPersPathGet(folder, sizeof folder);
    if (err != 0) return err;
    return kel_paths_detail::FileNameBuild(folder, optionName, ext, buffer, size);
}
