// In-process stand-ins for vendor libraries: a registered name is found
// before the library folder; its entry points come from the test's symbol
// table. The tables stand in front of the library's loader through its hooks.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/testing/kovlineprn_testing.h"

namespace lineprn_fake_library_detail {

std::mutex g_fakeMutex;
std::map<std::string, std::shared_ptr<KovLinePrnSymbolTable>> g_fakes;
// Loaded fakes: the handle is the symbol table's address.
std::map<void*, std::shared_ptr<KovLinePrnSymbolTable>> g_loadedFakes;

void* FakeLoad(const char* name) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    auto it = g_fakes.find(name);
    if (it == g_fakes.end()) return nullptr;
    void* handle = it->second.get();
    g_loadedFakes[handle] = it->second;
    return handle;
}

bool FakeProcGet(void* library, const char* symbol, void** entry) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    auto it = g_loadedFakes.find(library);
    if (it == g_loadedFakes.end()) return false;
    *entry = (*it->second)(symbol);
    return true;
}

bool FakeFree(void* library) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    return g_loadedFakes.erase(library) > 0;
}

const KovLinePrnLibraryHooks kFakeHooks = {FakeLoad, FakeProcGet, FakeFree};

}  // namespace lineprn_fake_library_detail

void KovLinePrnFakeLibraryRegister(const char* name, KovLinePrnSymbolTable symbols) {
    using namespace lineprn_fake_library_detail;
    if (name == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_fakeMutex);
        g_fakes[name] = std::make_shared<KovLinePrnSymbolTable>(std::move(symbols));
    }
    KovLinePrnLibraryHooksSet(&kFakeHooks);
}

void KovLinePrnFakeLibraryRemove(const char* name) {
    using namespace lineprn_fake_library_detail;
    if (name == nullptr) return;
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    g_fakes.erase(name);
}
