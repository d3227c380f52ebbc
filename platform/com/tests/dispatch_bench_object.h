// The object of the dispatch benchmark, made in a translation unit of its
// own so that the direct calls stay real virtual calls.
#pragma once

#include <cstdint>

#include "platform/com/interfaces.h"

namespace dispatch_bench {

struct IPrinterLike : kov::com::IDispatch {
    virtual kov::com::HRESULT get_State(std::int32_t* value) = 0;
    virtual kov::com::HRESULT PrintNormal(std::int32_t station, kov::com::BSTR data, std::int32_t* rc) = 0;
};

// A new object with one reference; its State member has DISPID 24, PrintNormal 21.
IPrinterLike* MakeBenchObject();

}  // namespace dispatch_bench
