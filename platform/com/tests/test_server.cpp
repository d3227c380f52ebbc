// An in-process server for the activation tests: the class TestObject, whose
// IDispatch offers Add(a, b) -> sum.
#include "platform/com/dispatch.h"
#include "platform/com/object.h"

using namespace kov::com;

namespace {

// {5E8B1C1A-7F44-4B0E-9B1E-2D3C4A5B6C7D}
constexpr CLSID kClsidTestObject = {0x5E8B1C1A, 0x7F44, 0x4B0E, {0x9B, 0x1E, 0x2D, 0x3C, 0x4A, 0x5B, 0x6C, 0x7D}};

ComModule g_module;

struct ITestObject : IDispatch {
    virtual HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* sum) = 0;
};

class TestObject final : public ComObjectBase, public DispatchImpl<ITestObject, TestObject> {
public:
    explicit TestObject(ComModule& module) : ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<ITestObject*>(this)})
    HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* sum) override {
        *sum = a + b;
        return S_OK;
    }
    static const DispatchTable& DispatchTableGet() {
        static constexpr DispMember kMembers[] = {DispMethod<&TestObject::Add>(u"Add", 1)};
        static constexpr DispatchTable kTable{kMembers};
        return kTable;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!(clsid == kClsidTestObject)) return CLASS_E_CLASSNOTAVAILABLE;
    return ComCreate<ComClassFactory<TestObject>>(riid, ppv, g_module);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_module.CanUnloadNow(); }

// For the test of the process-wide queues: this library's own copy of the
// layer posts to a window of the host's copy and tells its thread id.
#include "platform/com/message_queue.h"

extern "C" __attribute__((visibility("default"))) bool TestServerPost(HWND hwnd, UINT message) {
    return PostMessage(hwnd, message, 7, 0);
}
extern "C" __attribute__((visibility("default"))) DWORD TestServerThreadId() { return GetCurrentThreadId(); }
