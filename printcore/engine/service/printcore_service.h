// What printgate's build of the engine adds to it: QR Code (17), CodaBar (18)
// and Aztec Code (19) installed by the engine start, the font typeface list
// and the self-test command. libprintcore.so has none of these; only
// printgate links this library.
#pragma once

#include <cstdint>

#include "printcore/engine/printcore_exports.h"

// The engine start of the service build: plugs the extra symbologies into the
// start's code-install hook (run between CodeInit and LayInit), then runs
// PrintcoreInit. Its result is PrintcoreInit's.
int32_t PrintcoreServiceInit();

// Only the hook: after this, every PrintcoreInit installs types 17, 18, 19.
void PrintcoreServicePlugIn();

// PrintcoreGetFontTypefaceList and PrintcoreTest are declared with the other
// exports in printcore_exports.h and defined by this library.
