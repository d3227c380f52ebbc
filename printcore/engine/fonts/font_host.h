// What the engine font library needs of the engine around it: the head width
// and line widths of an instance, the render state that font completion looks
// at, the engine's trace routine and the font folders. The engine core fills
// this in (PrintcoreFontHostSet, PrintcoreFontFoldersSet); the library itself
// never reaches up into the core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn/qn_string.h"

// Number of supported line widths of an instance.
constexpr int PRINTCORE_LINE_WIDTHS = 9;

// The font-relevant part of one engine instance.
struct PrintcoreFontInstanceInfo {
    std::uint32_t dotsPerLine = 0;                       // head width in dots
    std::uint8_t lineChars[PRINTCORE_LINE_WIDTHS] = {};  // characters per line, list order; 0 = unset
};

class PrintcoreFontHost {
public:
    virtual ~PrintcoreFontHost() = default;
    // The instance's head width and line widths; false when there is no such instance.
    virtual bool InstanceInfo(std::uint32_t handle, PrintcoreFontInstanceInfo& out) = 0;
    // The instance being rendered, 0 when no render runs.
    virtual std::uint32_t RenderedInstance() = 0;
    // The instance's fonts-completed flag (set while a completion runs).
    virtual bool FontsCompleting(std::uint32_t handle) = 0;
    virtual void FontsCompletingSet(std::uint32_t handle, bool on) = 0;
    // The instance's second-pass flag (set by the render step for its last render).
    virtual bool SecondPass(std::uint32_t handle) = 0;
    // The engine's trace routine: "%s %s" (message, text) at level, or, when
    // result is not 0, "%s Error: %u, %s" (message, result, text) at errorLevel.
    virtual void Trace(int level, const char* message, const char* text, std::uint32_t result, int errorLevel) = 0;
    // Whether a trace line of this level would be kept; lines that would not are never formatted.
    virtual bool TraceOn(int level) {
        (void)level;
        return true;
    }
};

// The host the library calls; null (the default) answers "no instance" and traces nothing.
void PrintcoreFontHostSet(PrintcoreFontHost* host);
PrintcoreFontHost* PrintcoreFontHostGet();

// The engine's font folders; each text ends with a separator.
struct PrintcoreFontFolders {
    CQnString fonts;      // the built-in TrueType files ("fontspath")
    CQnString fontCache;  // variant fonts and "varianttoheight.xml" ("fontcache")
    CQnString userFonts;  // "dunloadfonts.xml" and bare user font names
};
void PrintcoreFontFoldersSet(const PrintcoreFontFolders& folders);
const PrintcoreFontFolders& PrintcoreFontFoldersGet();

// Faces that stand in, in this order, for glyphs that a built-in family's
// TrueType file lacks (Thai, Hangul, CJK for the DejaVu substitutes). Unless
// set, they are the regular files of the fonts folder's "fallback/" folder
// ending in ".ttf", ".ttc" or ".otf", in name order, read when first needed
// after the folders were set. An empty list set here turns the fallback off.
void PrintcoreFontFallbackSet(const std::vector<std::string>& faces);
// Forgets a list that was set: the next use reads the fonts folder's "fallback/" again.
void PrintcoreFontFallbackReset();
const std::vector<std::string>& PrintcoreFontFallbackGet();

namespace printcorefonts {

// Traces through the host (nothing without one).
void Trace(int level, const char* message, const char* text = "", std::uint32_t result = 0, int errorLevel = 2);
// Whether the host keeps lines of this level.
bool TraceOn(int level);
// Traces a printf-style message with an empty text.
void TraceF(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Copies message into errorText and traces "In fkt:" + function + ": " + message.
void ReportError(int severity, const char* function, const CQnString& message, CQnString& errorText);

}  // namespace printcorefonts
