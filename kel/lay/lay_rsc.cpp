// Resource lookups of the layout engine ("ZGRA", "ICON", "RGN ", "FONT"),
// through the resource manager's table chain.
#include "kel/lay/lay_core_internal.h"
#include "kel/rsc/rsc.h"

namespace laycore {

KelErr LayRscFind(std::uint32_t type, std::uint16_t id, void** data) {
    if (data) *data = nullptr;
    return RscFind(type, id, RSC_KIND_ANY, data);
}

}  // namespace laycore
