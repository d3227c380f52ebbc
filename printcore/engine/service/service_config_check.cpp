// The check of a setting written through printgate's protocol, on the
// engine's table of the keys it reads as numbers.
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/service/printcore_service.h"

int32_t PrintcoreServiceConfigValueCheck(const CQnString& section, const CQnString& key, const CQnString& value,
                                         CQnString& text) {
    return PrintcoreConfigValueCheck(section, key, value, text);
}
