// The places where other parts of the engine, and the printgate build, plug
// into the core. Each hook has a default that works on its own; a part fills
// a hook by calling its setter (before PrintcoreInit for the start-up hooks),
// and nullptr puts the default back.
//
// - Code install hook: run by PrintcoreInit between CodeInit and LayInit;
//   printgate's build installs its extra barcode symbologies here.
//   Default: nothing.
// - Font error callback: installed by PrintcoreInit with FontCallbackSet.
//   Default: notes the error code in fontErrorCode of the instance being
//   rendered.
// - Font coverage check: asked by PrintcoreRender after the dry-run pass
//   (the fonts library completes fonts here); answers 0 and a flag, where
//   flag 0 makes the next pass force output. Default: 0 with flag 1.
// - Layout reader: reads a layout file into a label (the XML label reader).
//   Default: reads nothing and answers false, so a layout load fails with
//   "error loading layout file" and the trace says that no reader is built.
// - Printer close hook: run by PrintcoreExit for each printer still claimed,
//   before the printer is closed (the lifecycle closes its cash-drawer
//   gateway here). Default: nothing.
// - Pre-init check: asked by PrintcoreInit, before anything starts, whether
//   the pre-init name may be used: its store file (the text before the first
//   "*", may be empty) and its Kel options (the text after it; empty without
//   "*"). false makes Init answer as for an unusable pre-init file; the
//   check says why itself. printgate's build confines both to the service's
//   folders here. Default: every name is taken.
#pragma once

#include <cstdint>
#include <string>

#include "kel/font/font.h"
#include "quarn/qn_string.h"

class CLabel;

using PrintcoreCodeInstallHook = void (*)();
using PrintcoreFontCoverageHook = std::int32_t (*)(std::uint32_t* insthdl, std::int32_t* flag);
// fullPath is the layout file's UTF-8 path; true when the label holds the layout.
using PrintcoreLayoutReadHook = bool (*)(CLabel& label, const CQnString& fullPath);
using PrintcorePrinterCloseHook = void (*)(std::int32_t printerHandle);
using PrintcorePreInitCheckHook = bool (*)(const std::string& storeFile, const std::string& options);

void PrintcoreCodeInstallHookSet(PrintcoreCodeInstallHook hook);
void PrintcoreFontErrorCallbackSet(TYfontCallback callback);
void PrintcoreFontCoverageHookSet(PrintcoreFontCoverageHook hook);
void PrintcoreLayoutReadHookSet(PrintcoreLayoutReadHook hook);
void PrintcorePrinterCloseHookSet(PrintcorePrinterCloseHook hook);
void PrintcorePreInitCheckHookSet(PrintcorePreInitCheckHook hook);

// The hooks in force (the defaults when none is set).
PrintcoreCodeInstallHook PrintcoreCodeInstallHookGet();
TYfontCallback PrintcoreFontErrorCallbackGet();
std::int32_t PrintcoreFontCoverageCheck(std::uint32_t* insthdl, std::int32_t* flag);
bool PrintcoreReadLayoutFile(CLabel& label, const CQnString& fullPath);
void PrintcoreBeforePrinterClose(std::int32_t printerHandle);
bool PrintcorePreInitCheck(const std::string& storeFile, const std::string& options);
