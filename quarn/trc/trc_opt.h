// Options of trace readers and writers: typed option readers over the Kel
// command line and a configuration section, id-list parsers, the writer
// filter built from the writer options and written back as defaults, and the
// reader's options and list filter.
#pragma once

#include <cstdint>
#include <string>

#include "kel/base/kel_types.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_reader.h"

// Section folders: 0 the Kel folder, 1 the framework folder.
constexpr int TRC_FOLDER_KEL = 0;
constexpr int TRC_FOLDER_QUARN = 1;

// folder + name + "/" (+ sub + "/").
std::string TrcSectionPath(int folderSelector, const char* bufferName, const char* sub);
// The framework folder's section when it exists, else the Kel folder's.
std::string TrcSectionName(const char* bufferName, const char* sub);

// Option readers. The command line (name with "--") is asked when
// useCommandLine; a Boolean's value reads as an unsigned decimal number (so
// any word is 0). Without it, the section's key (name without "--") is read
// when sectionStatus is 0, a missing key stored with the default; otherwise
// the default is used. Return 0.
KelErr TrcOptBool(KelCfgHdl section, std::uint8_t* target, const char* name, std::uint8_t def, KelErr sectionStatus,
                  bool useCommandLine);
KelErr TrcOptString(KelCfgHdl section, std::string* target, const char* name, const char* def,
                    KelErr sectionStatus, bool useCommandLine);
KelErr TrcOptUInt16(KelCfgHdl section, std::uint16_t* target, const char* name, std::uint16_t def,
                    KelErr sectionStatus, bool useCommandLine);
KelErr TrcOptUInt32(KelCfgHdl section, std::uint32_t* target, const char* name, std::uint32_t def,
                    KelErr sectionStatus, bool useCommandLine);

// Items separated by ";", each a decimal or "0x" hexadecimal number or a
// range "a-b"; each gives a pair (low, high) in pairs. Stops at capacity
// values or at any other character. Returns the number of pairs.
int TrcIdListParse(const char* text, std::uint32_t* pairs, int capacityValues);
// A 16-bit list of the writer: "a-b" a range (true), else up to two values
// "a;b" (false); a single value gives (a, 0). Returns the number of values read.
int TrcIdList16Parse(const char* text, std::uint16_t out[2], bool* range);
// The parts after "P", "T", "L" and "I" of a combined list (digits, "-", ";",
// "X", "x"), in this order.
void TrcCombinedIdsSplit(const char* text, std::string parts[4]);

// The writer options of one buffer.
struct TrcWriterConfig {
    std::uint8_t disable = 0;
    std::uint16_t severity = 3;
    std::string fileIds, pids, tids, lines, iids;
    std::uint8_t excludeFileIds = 0, excludePids = 0, excludeTids = 0, excludeLines = 0, excludeIids = 0;
};
KelErr TrcWriterConfigRead(KelCfgHdl section, KelErr sectionStatus, bool useCommandLine, TrcWriterConfig* config);
// The inline writer filter of the options.
void TrcWriterFilterBuild(const TrcWriterConfig& config, TrcFilter* filter);
// Writes the filter back as the buffer's defaults when its section exists.
KelErr TrcSaveWriterFilter(const char* bufferName, const TrcFilter* filter, bool active);
// Reads the writer options of the buffer, sets (or switches off) its writer
// filter and saves it. 0 or the failure.
KelErr TrcWriterSetup(TrcHandle* handle, int folderSelector, bool useCommandLine);

// Reads the reader options (and the file options) of the "reader" section.
KelErr TrcReaderConfigRead(KelCfgHdl section, const char* sectionPath, KelErr sectionStatus, bool useCommandLine,
                           const char* programName,
                           TrcReaderConfig* config);
// The reader's list filter (frees what filter held before).
void TrcReaderFilterBuild(const TrcReaderConfig& config, TrcFilter* filter);
