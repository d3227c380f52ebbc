// Stand-in start and stop functions for the managers whose modules are not in
// the tree yet, so that KelInitEx and KelExit run their whole sequence. Each
// stand-in start registers the manager's slots as the real start would and
// returns 0; each stop clears them. A module that gets its own start and stop
// deletes its block here in the same change.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "kel/init/kel_init.h"
#include "kel/init/kel_mgrs.h"
#include "platform/folders/folders.h"

namespace kel_mgr_placeholders {

// Registers a manager's init and exit slots as its own start would.
inline void Register(std::uint16_t base, KelMgrFunc init, KelMgrFunc exit) {
    KelMgrInitSet(base, init);
    if (exit != nullptr) KelMgrExitSet(base, exit);
}

inline void Unregister(std::uint16_t base) {
    KelMgrInitClear(base);
    KelMgrExitClear(base);
}

}  // namespace kel_mgr_placeholders

// SYS: replaced by the module's own start and stop
namespace kel_sys_placeholder {
std::uint32_t g_kelMagic = 0;
void* g_kovhal = nullptr;
char g_versionHeader[128];

// "kovhal.dll" -> "libkovhal.so"; a bare name is looked up in the library folder only.
inline std::string LibraryPathFor(const char* fileName) {
    std::string name = fileName;
    if (name.find('/') != std::string::npos) return name;
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && (name.compare(dot, std::string::npos, ".dll") == 0 ||
                                     name.compare(dot, std::string::npos, ".DLL") == 0)) {
        name = "lib" + name.substr(0, dot) + ".so";
    }
    return kov::FolderGet(kov::Folder::Libraries) + "/" + name;
}
}  // namespace kel_sys_placeholder

void* SysDllOpen(const char* fileName) {
    if (fileName == nullptr || fileName[0] == '\0') return nullptr;
    std::string path = kel_sys_placeholder::LibraryPathFor(fileName);
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    TraceOut(KEL_MGR_SYS, 5, __FILE__, __LINE__, "\nSysDllOpen(\"%s\"): %p", fileName, module);
    return module;
}

void* SysDllSym(void* module, const char* symbol) {
    if (module == nullptr || symbol == nullptr) return nullptr;
    void* address = dlsym(module, symbol);
    TraceOut(KEL_MGR_SYS, 5, __FILE__, __LINE__, "\nSysDllSym: %p \"%s\" %p ", module, symbol, address);
    return address;
}

void SysDllClose(void* module) {
    if (module == nullptr) return;
    TraceOut(KEL_MGR_SYS, 5, __FILE__, __LINE__, "\nSysDllClose: %p ", module);
    dlclose(module);
}

KelErr SysKovHalVersionGet(char* buffer, std::size_t characters) {
    if (buffer != nullptr && characters > 0) buffer[0] = '\0';
    return SYS_ERR_HAL_NOT_LOADED;
}
KelErr SysDateTimeOffsetGet(std::int32_t*) { return SYS_ERR_HAL_NOT_LOADED; }
KelErr SysPowerFailStatusGet(std::uint32_t*) { return SYS_ERR_HAL_NOT_LOADED; }
bool SysSramAvailable() { return false; }
bool SysSramPresent() { return false; }

// Without persistence files the magic lives in memory: get answers 124, set 125.
KelErr SysKelMagicGet(std::uint32_t* value) {
    if (value != nullptr) *value = kel_sys_placeholder::g_kelMagic;
    return SYS_ERR_MAGIC_READ;
}
KelErr SysKelMagicSet(std::uint32_t value) {
    kel_sys_placeholder::g_kelMagic = value;
    return SYS_ERR_MAGIC_WRITE;
}

// No SRAM: nothing to match.
KelErr SysSramMatchCheck(int) { return 0; }

bool SysResetPendingGet(int* mode) {
    if (mode != nullptr) *mode = 0;
    return false;
}
bool SysShutdownPendingGet() { return false; }

void SysReset(int) {
    TraceOut(KEL_MGR_SYS, 2, __FILE__, __LINE__, "\nSysReset");
    TraceOut(KEL_MGR_SYS, 1, __FILE__, __LINE__, "\nSysReset: Failed. Exit program instead. Bye!");
    std::exit(0);
}
void SysShutdown() {
    TraceOut(KEL_MGR_SYS, 2, __FILE__, __LINE__, "\nSysShutdown");
    TraceOut(KEL_MGR_SYS, 1, __FILE__, __LINE__, "\nSysShutdown: Failed. Exit program instead. Bye!");
    std::exit(0);
}

KelErr SysVersionHeaderGet(const char** text) {
    char version[32];
    KelVersionGet(version, sizeof version);
    std::snprintf(kel_sys_placeholder::g_versionHeader, sizeof kel_sys_placeholder::g_versionHeader,
                  "%s;%s\n%s;KEL %s", "PROG", "VERSION", KelInitProgNameGet(), version);
    if (text != nullptr) *text = kel_sys_placeholder::g_versionHeader;
    return 0;
}

KelErr SysMgrInit() {
    TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\nKOVHAL-Version: %s", "kovhal not found");
    KelMgrInitClearAll();
    KelMgrExitClearAll();
    KelMgrInitSet(KEL_MGR_SYS, SysMgrInit);
    return 0;
}
KelErr SysMgrExit() {
    KelMgrInitClear(KEL_MGR_SYS);
    return 0;
}

// RSC: replaced by the module's own start and stop
KelErr RscMgrInit() {
    KelMgrInitSet(KEL_MGR_RSC, RscMgrInit);
    return 0;
}
KelErr RscFreeAll() {
    KelMgrInitClear(KEL_MGR_RSC);
    return 0;
}

// PERS: replaced by the module's own start and stop
namespace kel_pers_placeholder {
std::mutex g_lock;
std::map<std::uint32_t, std::uint32_t> g_values;  // the store as with persistence off
std::uint32_t g_appMagic = 0;
}  // namespace kel_pers_placeholder

KelErr PersPut(std::uint32_t id, std::uint32_t value) {
    std::lock_guard<std::mutex> guard(kel_pers_placeholder::g_lock);
    kel_pers_placeholder::g_values[id] = value;
    return 0;
}
KelErr PersGet(std::uint32_t id, std::uint32_t* value) {
    std::lock_guard<std::mutex> guard(kel_pers_placeholder::g_lock);
    auto it = kel_pers_placeholder::g_values.find(id);
    if (it == kel_pers_placeholder::g_values.end()) {
        if (value != nullptr) *value = 0;
        return PERS_ERR_ABSENT;
    }
    if (value != nullptr) *value = it->second;
    return 0;
}
KelErr PersAreaGet(int, std::uintptr_t* address, std::uint32_t* size) {
    if (address != nullptr) *address = 0;
    if (size != nullptr) *size = 0;
    return 0;
}
KelErr SysAppMagicSet(std::uint32_t value) {
    kel_pers_placeholder::g_appMagic = value;
    return 0;
}
KelErr SysPowerFailCheck() { return 0; }
KelErr SysPowerFailWait() { return 0; }
KelErr PersMgrInit() {
    KelMgrInitSet(KEL_MGR_PERS, PersMgrInit);
    return 0;
}
KelErr PersMgrExit() {
    KelMgrInitClear(KEL_MGR_PERS);
    return 0;
}

// TCP: replaced by the module's own start and stop
KelErr TcpMgrInit() {
    if (KelMgrCheck(KEL_MGR_TCP) == 0) return 0;
    kel_mgr_placeholders::Register(KEL_MGR_TCP, TcpMgrInit, TcpMgrExit);
    return 0;
}
KelErr TcpMgrExit() {
    kel_mgr_placeholders::Unregister(KEL_MGR_TCP);
    return 0;
}

// DGRAM: replaced by the module's own start and stop
KelErr DgramMgrInit() {
    if (KelMgrCheck(KEL_MGR_DGRAM) == 0) return 0;
    kel_mgr_placeholders::Register(KEL_MGR_DGRAM, DgramMgrInit, DgramMgrExit);
    return 0;
}
KelErr DgramMgrExit() {
    kel_mgr_placeholders::Unregister(KEL_MGR_DGRAM);
    return 0;
}


