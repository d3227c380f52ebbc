/*
 * Loads a shared hardware library at run time and forwards three drawer calls to it. One
 * process-wide Binding holds the module, the function pointers and the reason of the last failed
 * load. Once its mutex is free, a set module means that all three pointers are set. The forwarding
 * calls answer -1 until DrawerHalBind has succeeded, and they hold the mutex while the library
 * works, so it cannot be unloaded under a running call.
 */
#include "drawerhub/drawer_hal.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/folders/folders.h"

namespace drawerhub {

namespace drawer_hal_detail {

using CasSwitchFn = int (*)(int);
using CasStateFn = int (*)(int, int*);

// The result the calls give while the library is not bound.
constexpr int kNotBound = -1;

struct Binding {
    std::mutex lock;
    void* module = nullptr;
    CasSwitchFn casOn = nullptr;
    CasSwitchFn casOff = nullptr;
    CasStateFn casState = nullptr;
    std::string reason;
};

Binding& TheBinding() {
    static Binding binding;
    return binding;
}

// The pointers go together with the module, since they would point into unloaded code. The reason
// is left alone, because Load has just set it when it calls this.
void Forget(Binding& b) {
    if (b.module != nullptr) dlclose(b.module);
    b.module = nullptr;
    b.casOn = nullptr;
    b.casOff = nullptr;
    b.casState = nullptr;
}

void Load(Binding& b) {
    const std::string folder = kov::FolderGet(kov::Folder::Libraries);
    // A relative folder would make the loaded file depend on the current directory.
    if (folder.empty() || folder[0] != '/') {
        b.reason = std::string("the library folder \"") + folder + "\" (" +
                   kov::FolderVariable(kov::Folder::Libraries) + ") is not an absolute path";
        return;
    }
    const std::string path = folder + "/" + kDrawerHalLibraryName;
    // RTLD_NOW makes unresolved symbols fail here, where the reason is recorded, and not at a
    // first drawer call.
    b.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (b.module == nullptr) {
        // The loader's text names the path and the cause.
        const char* why = dlerror();
        b.reason = "cannot load " + (why != nullptr ? std::string(why) : path + ": unknown error");
        return;
    }
    b.casOn = reinterpret_cast<CasSwitchFn>(dlsym(b.module, "KovHalCasOn"));
    b.casOff = reinterpret_cast<CasSwitchFn>(dlsym(b.module, "KovHalCasOff"));
    b.casState = reinterpret_cast<CasStateFn>(dlsym(b.module, "KovHalCasState"));
    // A library with only some of the calls is unloaded again, so a half-filled binding is never
    // left.
    if (b.casOn == nullptr || b.casOff == nullptr || b.casState == nullptr) {
        b.reason = path + " lacks KovHalCasOn, KovHalCasOff or KovHalCasState";
        Forget(b);
        return;
    }
    b.reason.clear();
}

}  // namespace drawer_hal_detail

namespace dhd = drawer_hal_detail;

bool DrawerHalBind() {
    dhd::Binding& b = dhd::TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    // Loaded once; while it is missing, each new start of the drawer library tries again.
    if (b.module == nullptr) dhd::Load(b);
    return b.module != nullptr;
}

bool DrawerHalBound() {
    dhd::Binding& b = dhd::TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.module != nullptr;
}

std::string DrawerHalUnboundReason() {
    dhd::Binding& b = dhd::TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.reason;
}

void DrawerHalUnbind() {
    dhd::Binding& b = dhd::TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    dhd::Forget(b);
    b.reason.clear();
}

int DrawerHalCasOn(int port) {
    dhd::Binding& b = dhd::TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.casOn != nullptr ? b.casOn(port) : dhd::kNotBound;
}

int DrawerHalCasOff(int port) {
    dhd::Binding& b = dhd::TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.casOff != nullptr ? b.casOff(port) : dhd::kNotBound;
}

int DrawerHalCasState(int port, int* state) {
    dhd::Binding& b = dhd::TheBinding();
    std::lock_guard<std::mutex> guard(b.lock);
    if (b.casState == nullptr) return dhd::kNotBound;
    int value = 0;
    const int status = b.casState(port, &value);
    // The status is 16 bits wide; anything else in the word is not ours.
    if (state != nullptr) *state = value;
    // A -1 from the library thus comes out as 65535 and differs from kNotBound.
    return status & 0xFFFF;
}

}  // namespace drawerhub
