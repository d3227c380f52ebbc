// A held label becomes paper in three steps: PrintcoreLoadLayout reads a
// layout file into the instance's label and applies the layout's label
// settings to the printer; PrintcoreRender renders a label into bands under
// the global render lock; PrintcorePrintLabel has the printer print what the
// bands collected and checks paper and cover.
#pragma once

#include <cstdint>
#include <string>

#include "quarn/qn_filepath.h"
#include "quarn/qn_string.h"

class CLabel;

// How a layout path stands on the file system: it must be absolute (a drive
// prefix means nothing here) and resolve, with realpath, to a regular file (a
// FIFO or a device would block the read). Ok fills resolved.
enum class PrintcoreLayoutPathState { Ok, Relative, NotAFile, Missing };
PrintcoreLayoutPathState PrintcoreResolveLayoutPath(const CQnFilePath& file, std::string& resolved);

// Loads a layout file into the instance's label. The file must be an
// absolute path to a regular file; "./" (or empty) deletes the held label.
// 0, 101, 103, 106, 109, 111 or a printer-settings result.
std::int32_t PrintcoreLoadLayout(CQnFilePath& file, std::uint32_t* insthdl, CQnString& errorText);
// Renders label under the render lock: a dry-run pass, then always an
// output pass (and a last-chance pass when the font check asks for it).
// 251 counts as 0; 111 for an exception or while the engine is stopped.
std::int32_t PrintcoreRender(std::uint32_t* insthdl, CLabel* label, bool quiet, const CQnString& message);
// Flushes (ticket mode) or prints the label (label mode), then checks paper
// and cover: 0, 101, 103, 109, 111, 201, 203, 261.
std::int32_t PrintcorePrintLabel(std::uint32_t* insthdl, CQnString& errorText);
// With result 0 on entry: polls paper and cover; result becomes the poll's
// error, 201 (cover open), 203 (paper empty), 261 (no label found) or stays 0.
void DoRectEmptyAndCoverOpen(std::uint32_t* insthdl, std::int32_t& result, CQnString& errorText);
// The state of the printer that a print answered: 201 (cover open), 203
// (paper empty) or 261 (no label found), given as that code or as 114 with
// it for the extended code; 0 for any other answer.
std::int32_t PrintcorePrinterState(std::int32_t result, std::int32_t extended);

struct PrintcoreInstance;
// The device bytes of one printed row of the instance (its dots per line / 8).
std::uint32_t PrintcoreRowBytes(const PrintcoreInstance& instance);
