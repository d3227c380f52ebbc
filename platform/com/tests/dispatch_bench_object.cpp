// The object of the dispatch benchmark.
#include "platform/com/tests/dispatch_bench_object.h"

#include "platform/com/dispatch.h"
#include "platform/com/object.h"

using namespace kov::com;

namespace dispatch_bench {

namespace {

// Builds one COM object whose two members can be reached both as direct virtual calls and by name
// through a dispatch table. MakeBenchObject creates a PrinterLike against the shared g_benchModule
// and returns it as IPrinterLike, so one pointer serves both kinds of call. DispatchTableGet
// supplies the constexpr table of names, DISPIDs and member pointers.
ComModule g_benchModule;

class PrinterLike final : public ComObjectBase, public DispatchImpl<IPrinterLike, PrinterLike> {
public:
    explicit PrinterLike(ComModule& m) : ComObjectBase(m) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IPrinterLike*>(this)})
    HRESULT get_State(std::int32_t* value) override {
        *value = state_;
        return S_OK;
    }
    // The result depends on both arguments, so neither can be dropped unnoticed: station 2 with a
    // five-character string gives 7.
    HRESULT PrintNormal(std::int32_t station, BSTR data, std::int32_t* rc) override {
        *rc = station + static_cast<std::int32_t>(SysStringLen(data));
        return S_OK;
    }
    static const DispatchTable& DispatchTableGet();

private:
    std::int32_t state_ = 2;
};

// A table of realistic size: the members looked up sit at its end.
constexpr DispMember kBenchMembers[] = {
    DispGet<&PrinterLike::get_State>(u"Unused1", 1),  DispGet<&PrinterLike::get_State>(u"Unused2", 2),
    DispGet<&PrinterLike::get_State>(u"Unused3", 3),  DispGet<&PrinterLike::get_State>(u"Unused4", 4),
    DispGet<&PrinterLike::get_State>(u"Unused5", 5),  DispGet<&PrinterLike::get_State>(u"Unused6", 6),
    DispGet<&PrinterLike::get_State>(u"Unused7", 7),  DispGet<&PrinterLike::get_State>(u"Unused8", 8),
    DispGet<&PrinterLike::get_State>(u"Unused9", 9),  DispGet<&PrinterLike::get_State>(u"Unused10", 10),
    DispGet<&PrinterLike::get_State>(u"Unused11", 11), DispGet<&PrinterLike::get_State>(u"Unused12", 12),
    DispGet<&PrinterLike::get_State>(u"Unused13", 13), DispGet<&PrinterLike::get_State>(u"Unused14", 14),
    DispGet<&PrinterLike::get_State>(u"Unused15", 15), DispGet<&PrinterLike::get_State>(u"Unused16", 16),
    DispGet<&PrinterLike::get_State>(u"Unused17", 17), DispGet<&PrinterLike::get_State>(u"Unused18", 18),
    DispGet<&PrinterLike::get_State>(u"Unused19", 19), DispGet<&PrinterLike::get_State>(u"Unused20", 20),
    DispGet<&PrinterLike::get_State>(u"State", 24),    DispMethod<&PrinterLike::PrintNormal>(u"PrintNormal", 21),
};
// The table takes the addresses of PrinterLike's members, so it has to follow the class; that is
// why DispatchTableGet is only declared inside the class and defined here.
constexpr DispatchTable kBenchTable{kBenchMembers};
const DispatchTable& PrinterLike::DispatchTableGet() { return kBenchTable; }

}  // namespace

IPrinterLike* MakeBenchObject() {
    IPrinterLike* p = nullptr;
    // The interface map stores the IPrinterLike base under IID_IDispatch, so the address written
    // through the void** is already an IPrinterLike. If the map listed another base there, this
    // cast would yield a wrong pointer.
    ComCreate<PrinterLike>(IID_IDispatch, reinterpret_cast<void**>(&p), g_benchModule);
    return p;
}

}  // namespace dispatch_bench
