// The line-printer configuration file "KovLinePrn.cfg" in the store-card
// folder (KOV_STORECARD_DIR): one "key=value" entry a line, carrying a few
// printer counters from one run of the engine to the next.
#pragma once

#include <optional>
#include <string>

#include "printcore/device/kovlineprn_backend.h"

// The file's path.
std::string KovLinePrnCfgPath();
// The text behind "key=" of the line whose text before its first "=" is the
// key, up to the next "=" or the end of the line (its line feed included);
// none when the file or the key is missing.
std::optional<std::string> KovLinePrnCfgRead(const char* key);
// Sets the key's line (replaced in place, else appended), keeping every
// other line; written to a temporary file, flushed and renamed. 0 or -10.
int KovLinePrnCfgWrite(const char* key, const char* value);
// Loads the printer's counters into the parameter block (end of the open).
void KovLinePrnCountersLoad(KovLinePrnPrinter* rec);
// Writes the printer's counters (start of the close; nothing for product id 0).
void KovLinePrnCountersSave(KovLinePrnPrinter* rec);

// Tests: called right before the temporary file replaces the old one.
extern void (*g_kovLinePrnCfgBeforeRename)();
