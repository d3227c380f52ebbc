// What printgate's build of the engine adds to it: QR Code (17), CodaBar (18)
// and Aztec Code (19) installed by the engine start, the font typeface list
// and the self-test command. libprintcore.so has none of these; only
// printgate links this library.
#pragma once

#include <cstdint>
#include <string>

#include "printcore/engine/printcore_exports.h"

// The engine start of the service build: plugs the extra symbologies into the
// start's code-install hook (run between CodeInit and LayInit) and confines
// the pre-init name to the service's folders, then runs PrintcoreInit. Its
// result is PrintcoreInit's.
int32_t PrintcoreServiceInit();
// Why the framework library's start failed at the last Init, naming what it
// refused and why ("the lock file <path> cannot be opened: a symbolic link
// on the way"); empty when it started.
std::string PrintcoreServiceInitFailureText();

// Only the hooks: after this, every PrintcoreInit installs types 17, 18, 19
// and takes a pre-init name only inside the service's folders.
void PrintcoreServicePlugIn();

// The pre-init check of the service build: the store file and the Kel
// options that name a folder or a file (kel/base KelInitArgNamesPath) are
// taken only below the configuration folder ("<common data>/korvane/commondata")
// or the log folder, resolved there without a link; a log4cplus configuration
// file only below the configuration folder. A refusal names the path and why
// on the standard output, and Init answers 106 without starting anything.
void PrintcoreServicePreInitConfine();

// ConfigValueSet's check of a value through the protocol: 0 when the engine
// can read the text as its key's kind (or reads the key as a text or not at
// all); else 106 and text "ConfigValueSet: <key> takes a number from <min>
// to <max>, not "<value>"" (or "takes TRUE or FALSE").
int32_t PrintcoreServiceConfigValueCheck(const CQnString& section, const CQnString& key, const CQnString& value,
                                         CQnString& text);

// PrintcoreGetFontTypefaceList and PrintcoreTest are declared with the other
// exports in printcore_exports.h and defined by this library.
