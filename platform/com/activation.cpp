// Apartments, ProgIDs and the loading of in-process servers.
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/com/message_queue.h"
#include "platform/registry/registry.h"

namespace kov::com {

namespace activation_detail {

// Initializations of this thread that have not been undone; each thread counts its own.
thread_local int t_apartmentDepth = 0;

struct LoadedServer {
    void* handle = nullptr;
    // Stays null when the library loaded but does not export the function.
    DllGetClassObjectFunction getClassObject = nullptr;
};

struct Servers {
    std::mutex lock;
    std::map<std::string, LoadedServer> byPath;  // canonical path; never unloaded
};

// The table is allocated once and not deleted, so it and its mutex remain usable by threads that
// still run during static destruction.
Servers& TheServers() {
    static Servers* servers = new Servers();
    return *servers;
}

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The default value of HKCR\path, or empty.
std::u16string DefaultValue(const std::u16string& path) {
    reg::HKEY key = nullptr;
    if (reg::RegOpenKeyEx(reg::HKEY_CLASSES_ROOT, path.c_str(), 0, reg::KEY_READ, &key) != reg::ERROR_SUCCESS) {
        return std::u16string();
    }
    std::u16string value;
    // A missing key, a failed read and an empty value all look the same to the callers. The key is
    // closed on either outcome of the read.
    if (reg::RegGetString(key, nullptr, &value) != reg::ERROR_SUCCESS) value.clear();
    reg::RegCloseKey(key);
    return value;
}

}  // namespace activation_detail

using namespace activation_detail;

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

// The mode is checked first, so a refused call changes neither the queue nor the depth. A nested
// call returns S_FALSE but still counts, and needs its own CoUninitialize.
HRESULT CoInitializeEx(void*, DWORD mode) {
    if (mode != COINIT_APARTMENTTHREADED && mode != COINIT_MULTITHREADED) return E_INVALIDARG;
    MSG probe;
    PeekMessage(&probe, nullptr, 0, 0, PM_NOREMOVE);  // makes the thread's queue
    return t_apartmentDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    // Surplus calls are ignored; a negative depth would make the next first initialization return
    // S_FALSE.
    if (t_apartmentDepth > 0) --t_apartmentDepth;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    // An empty name would otherwise look up "\CLSID", which belongs to no ProgID.
    if (progId[0] == 0) return CO_E_CLASSSTRING;
    const std::u16string text = DefaultValue(std::u16string(progId) + u"\\CLSID");
    return GuidFromString(std::u16string_view(text), clsid) ? S_OK : CO_E_CLASSSTRING;
}

// Returns an empty string for an acceptable path, otherwise the reason with the path it concerns.
// The checks use the resolved path, so a symbolic link is judged by its target. The folder is
// checked too, since write access to it can be enough to replace the file whatever the file's own
// mode.
std::string CheckServerPath(const std::string& path) {
    // Messages are appended rather than concatenated: g++ 12 warns wrongly
    // (-Wrestrict) about "literal" + std::string at -O2.
    auto why = [](const char* what, const std::string& subject) {
        std::string out(what);
        out += subject;
        return out;
    };
    if (path.empty() || path[0] != '/') return why("not an absolute path: ", path);
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return why("cannot be resolved: ", path);
    struct stat file {};
    if (::stat(resolved, &file) != 0 || !S_ISREG(file.st_mode)) return why("not a regular file: ", resolved);
    if (WritableByOthers(file)) return why("writable by group or others: ", resolved);
    const std::size_t slash = std::string_view(resolved).find_last_of('/');
    // For "/a.so" the slash is at 0 and the folder must be "/" rather than an empty string; for
    // "/opt/x/a.so" it is "/opt/x".
    const std::string folder = slash == 0 ? std::string(1, '/') : std::string(resolved, slash);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return why("folder cannot be read: ", folder);
    if (WritableByOthers(dir)) return why("folder writable by group or others: ", folder);
    return std::string();
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    const std::u16string server = DefaultValue(u"CLSID\\" + GuidToWideString(clsid) + u"\\InprocServer32");
    if (server.empty()) return REGDB_E_CLASSNOTREG;
    const std::string path = Utf16ToUtf8(server);
    // Refused before realpath, which would resolve a relative path against the current directory.
    if (path.empty() || path[0] != '/') return E_ACCESSDENIED;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return E_MOD_NOT_FOUND;
    if (!CheckServerPath(resolved).empty()) return E_ACCESSDENIED;

    DllGetClassObjectFunction getClassObject = nullptr;
    {
        Servers& s = TheServers();
        std::lock_guard<std::mutex> guard(s.lock);
        // The key is the canonical path, so several classes or links that lead to one library
        // share an entry. The lock is held across dlopen, so threads asking for the same server at
        // once make one entry between them.
        LoadedServer& loaded = s.byPath[resolved];
        if (loaded.handle == nullptr) {
            loaded.handle = ::dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
            if (loaded.handle == nullptr) {
                // The lookup above has already made the entry; left in place, it would be counted
                // as a loaded module.
                s.byPath.erase(resolved);
                return E_MOD_NOT_FOUND;
            }
            loaded.getClassObject =
                reinterpret_cast<DllGetClassObjectFunction>(::dlsym(loaded.handle, "DllGetClassObject"));
        }
        getClassObject = loaded.getClassObject;
    }
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    // Called after the lock is released: the mutex is not recursive, and a server that activates
    // another class from here would lock it a second time on the same thread.
    return getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    const HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Covers a server that reports success without handing out a factory.
    if (factory == nullptr) return E_UNEXPECTED;
    const HRESULT created = factory->CreateInstance(outer, riid, ppv);
    // The factory serves for one object, and its reference is given back whether or not the
    // creation succeeded.
    factory->Release();
    return created;
}

// Counts libraries, not classes: two classes served from one canonical path count once.
std::size_t CoLoadedModuleCount() {
    Servers& s = TheServers();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.byPath.size();
}

}  // namespace kov::com
