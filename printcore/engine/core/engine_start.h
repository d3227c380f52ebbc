// Start and end of the engine: what PrintcoreOptionalPreInit, PrintcoreInit
// and PrintcoreExit do. The exports of the same names call these (after the
// engine's parts have set their hooks).
//
// Starts are counted: a nested start answers 0 and the last end stops the
// engine. A start that fails undoes what it started.
#pragma once

#include <cstdint>

#include "quarn/qn_string.h"

// The Kel option text used when the pre-init name carries none.
constexpr const char* PRINTCORE_DEFAULT_KEL_OPTIONS = "--trcreaderon FALSE --kel-init-nokovhal";
// The pre-init name (with its "*" option text) must stay below this size.
constexpr std::uint32_t PRINTCORE_PREINIT_NAME_LIMIT = 1024;

// Remembers the configuration file (optionally "file*kel options") for the
// next start; 106 for an empty name or one of 1024 bytes or more (the stored
// name is then unchanged).
std::int32_t PrintcoreEngineOptionalPreInit(const CQnString& fileName);
// 0; a Kel error code; 106 for an unusable pre-init file; the framework's
// error code; or the configuration code of the "fontcache" read.
std::int32_t PrintcoreEngineInit();
// 0; 100 when nothing was started or Kel reports an error while stopping.
std::int32_t PrintcoreEngineExit();
