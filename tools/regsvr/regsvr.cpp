// regsvr [-u] <module>: registers an in-process server (its DllRegisterServer)
// or, with -u, removes its registration (DllUnregisterServer).
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/activation.h"

namespace {

// Hands back 2 so that main can return it directly, which keeps a wrong command line apart from
// the 1 of a failed load or call.
int Usage() {
    std::fprintf(stderr, "usage: regsvr [-u] <module>\n");
    return 2;
}

}  // namespace

constexpr char kHelp[] =
    "usage: regsvr [-u] <module>\n"
    "  Registers the in-process server <module> (a control library such as libprinterctl.so)\n"
    "  in the file-backed registry (KOV_REGISTRY_FILE, default $KOV_ROOT/registry.reg)\n"
    "  by calling its DllRegisterServer.\n"
    "  <module>    path of the shared library\n"
    "  -u          remove its registration instead (DllUnregisterServer)\n"
    "  -h, --help  print this text and exit\n"
    "  Exit 0 done, 1 the module cannot be loaded or its call failed, 2 a wrong command line.\n";

int main(int argc, char** argv) {
    // Help counts only as the sole argument: "regsvr -h lib.so" goes on to the loop, where -h
    // matches neither branch and ends in the usage error.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    bool unregister = false;
    const char* module = nullptr;
    for (int i = 1; i < argc; ++i) {
        // The flag may stand before or after the module. A second -u fails this test and, as it
        // starts with a dash, the next one too, so it exits 2, as does a second module.
        if (std::strcmp(argv[i], "-u") == 0 && !unregister) {
            unregister = true;
        } else if (module == nullptr && argv[i][0] != '-') {
            module = argv[i];
        } else {
            return Usage();
        }
    }
    if (module == nullptr) return Usage();

    // The module named on the command line is loaded by its absolute path.
    char resolved[PATH_MAX];
    // dlopen searches the library path for a name without a slash; resolving first makes a bare
    // "libx.so" mean the one in the current directory.
    if (::realpath(module, resolved) == nullptr) {
        std::fprintf(stderr, "regsvr: %s: not found\n", module);
        return 1;
    }
    // RTLD_NOW makes an unresolved function fail here, before any registration code is called.
    void* handle = ::dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "regsvr: %s: cannot be loaded: %s\n", resolved, ::dlerror());
        return 1;
    }
    // Both entry points are called through the one function type, so their signatures must stay
    // alike.
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto function = reinterpret_cast<kov::com::DllRegisterServerFunction>(::dlsym(handle, entry));
    if (function == nullptr) {
        std::fprintf(stderr, "regsvr: %s has no %s\n", resolved, entry);
        return 1;
    }
    const kov::com::HRESULT hr = function();
    if (kov::com::FAILED(hr)) {
        std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", entry, resolved, static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%s in %s succeeded.\n", entry, resolved);
    return 0;
}
