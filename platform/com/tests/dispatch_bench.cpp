// Cost of IDispatch::Invoke through the member table against a direct
// virtual call of the same member: a property get, and a method with an
// integer and a BSTR argument and a retval.
#include <benchmark/benchmark.h>

#include "platform/com/tests/dispatch_bench_object.h"

using namespace kov::com;
using dispatch_bench::IPrinterLike;

namespace {

IPrinterLike* MakeObject() { return dispatch_bench::MakeBenchObject(); }

void BM_PropertyGetDirect(benchmark::State& state) {
    IPrinterLike* p = MakeObject();
    for (auto _ : state) {
        std::int32_t v = 0;
        p->get_State(&v);
        benchmark::DoNotOptimize(v);
    }
    p->Release();
}
BENCHMARK(BM_PropertyGetDirect);

void BM_PropertyGetInvoke(benchmark::State& state) {
    IPrinterLike* p = MakeObject();
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    for (auto _ : state) {
        VARIANT result;
        VariantInit(&result);
        p->Invoke(24, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
        benchmark::DoNotOptimize(result.lVal);
    }
    p->Release();
}
BENCHMARK(BM_PropertyGetInvoke);

void BM_MethodBstrDirect(benchmark::State& state) {
    IPrinterLike* p = MakeObject();
    BSTR text = SysAllocString(u"Receipt line with some text\n");
    for (auto _ : state) {
        std::int32_t rc = 0;
        p->PrintNormal(2, text, &rc);
        benchmark::DoNotOptimize(rc);
    }
    SysFreeString(text);
    p->Release();
}
BENCHMARK(BM_MethodBstrDirect);

void BM_MethodBstrInvoke(benchmark::State& state) {
    IPrinterLike* p = MakeObject();
    BSTR text = SysAllocString(u"Receipt line with some text\n");
    for (auto _ : state) {
        VARIANT args[2];
        args[0] = VariantBstr(text);  // borrowed: the last argument comes first
        args[1] = VariantI4(2);
        DISPPARAMS params{args, nullptr, 2, 0};
        VARIANT result;
        VariantInit(&result);
        p->Invoke(21, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        benchmark::DoNotOptimize(result.lVal);
    }
    SysFreeString(text);
    p->Release();
}
BENCHMARK(BM_MethodBstrInvoke);

}  // namespace
