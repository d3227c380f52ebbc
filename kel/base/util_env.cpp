/*
 * Wraps getenv, which must not be handed a null name.
 */
#include "kel/base/util_env.h"

#include <cstdlib>

const char* UtilGetEnv(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    return std::getenv(name);
}
