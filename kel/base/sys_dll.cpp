// SYS: loading a library by name, "kovhal.dll" style names included. It
// stands in kel/base because the trace binds log4cplus with it and kel/sys
// stands above the trace; its trace lines go through the trace hook.
#include "kel/base/sys_dll.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kel/base/kel_hooks.h"
#include "platform/folders/folders.h"

namespace kel_sys_dll {

// "kovhal.dll" -> "libkovhal.so"; other names stay.
std::string LinuxLibraryName(std::string name) {
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot == 4 && (name[dot + 1] | 0x20) == 'd' &&
        (name[dot + 2] | 0x20) == 'l' && (name[dot + 3] | 0x20) == 'l') {
        return "lib" + name.substr(0, dot) + ".so";
    }
    return name;
}

// The absolute paths a library name may be loaded from: an absolute path as
// it stands; a bare name (or the base name of a Windows-form path) in the
// configured library folder, then in the program's folder. A relative path
// would depend on the current folder and gives none.
std::vector<std::string> LibraryCandidates(const char* fileName) {
    std::string name = fileName;
    if (name[0] == '/') return {name};
    if (name.find('/') != std::string::npos) return {};
    std::size_t backslash = name.find_last_of("\\:");
    if (backslash != std::string::npos) name = name.substr(backslash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    name = LinuxLibraryName(name);
    std::vector<std::string> paths;
    for (const std::string& dir : {kov::FolderGet(kov::Folder::Libraries), kov::ProgramFolderGet()}) {
        if (dir.empty() || dir[0] != '/') continue;
        std::string path = dir + "/" + name;
        bool known = false;
        for (const std::string& p : paths) known = known || p == path;
        if (!known) paths.push_back(path);
    }
    return paths;
}

}  // namespace kel_sys_dll

// ---- Library loading -----------------------------------------------------
void* SysDllOpen(const char* fileName) {
    if (fileName == nullptr || fileName[0] == '\0') return nullptr;
    void* module = nullptr;
    for (const std::string& path : kel_sys_dll::LibraryCandidates(fileName)) {
        if (::access(path.c_str(), R_OK) != 0) continue;
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) break;
        const char* why = dlerror();
        KelTraceOut(KEL_MGR_SYS, 2, __FILE__, __LINE__, "\nSysDllOpen: %s", why != nullptr ? why : path.c_str());
    }
    KelTraceOut(KEL_MGR_SYS, 5, __FILE__, __LINE__, "\nSysDllOpen(\"%s\"): %p", fileName, module);
    return module;
}

void* SysDllSym(void* module, const char* symbol) {
    if (module == nullptr || symbol == nullptr) return nullptr;
    void* address = dlsym(module, symbol);
    KelTraceOut(KEL_MGR_SYS, 5, __FILE__, __LINE__, "\nSysDllSym: %p \"%s\" %p ", module, symbol, address);
    return address;
}

void SysDllClose(void* module) {
    if (module == nullptr) return;
    KelTraceOut(KEL_MGR_SYS, 5, __FILE__, __LINE__, "\nSysDllClose: %p ", module);
    dlclose(module);
}
