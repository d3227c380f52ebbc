/*
 * Keeps the process-wide link between the font library and the engine: the host object, the font
 * folders and the list of fallback faces. The list is either set by a caller or read from the
 * folder at the first request and then kept, with two flags recording which case holds. Setting
 * folders or faces also clears the characters noted as absent, since other faces may have them.
 * The trace helpers at the end go through the host and do nothing without one.
 */
#include "printcore/engine/fonts/font_host.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "printcore/engine/fonts/font_manager.h"

namespace printcorefonts_host {

// Borrowed, not owned: nothing here deletes the host, so it has to outlive its registration.
PrintcoreFontHost* g_host = nullptr;
PrintcoreFontFolders g_folders;
// An empty list can be a valid answer, so g_fallbackKnown and not emptiness tells whether the list
// still has to be read.
std::vector<std::string> g_fallback;
bool g_fallbackKnown = false;     // the list is set or read
bool g_fallbackExplicit = false;  // the list was set by PrintcoreFontFallbackSet

// Only the part after the last dot counts, in any letter case: "A.TTF" passes, "a.ttf.bak" does
// not. Names that begin with a dot are refused, which also drops "." and "..".
bool IsFaceName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".ttf" || ext == ".ttc" || ext == ".otf";
}

// The face files of <fonts>/fallback/ in name order (links to faces elsewhere count).
std::vector<std::string> FallbackFolderFaces() {
    std::vector<std::string> faces;
    const std::string folder = std::string(g_folders.fonts.GetText()) + "fallback/";
    if (g_folders.fonts.IsEmpty()) return faces;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return faces;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        struct stat st {};
        // stat follows links, so a link to a face counts as a regular file, while a broken link
        // fails and is left out.
        if (IsFaceName(name) && stat((folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            faces.push_back(folder + name);
    }
    closedir(dir);
    // readdir promises no order, and the order of this list decides which face is tried first.
    std::sort(faces.begin(), faces.end());
    return faces;
}

}  // namespace printcorefonts_host

void PrintcoreFontHostSet(PrintcoreFontHost* host) { printcorefonts_host::g_host = host; }
PrintcoreFontHost* PrintcoreFontHostGet() { return printcorefonts_host::g_host; }

void PrintcoreFontFoldersSet(const PrintcoreFontFolders& folders) {
    printcorefonts_host::g_folders = folders;
    FontAbsentClear();
    // A list read from the old fonts folder is read again from the new one.
    if (!printcorefonts_host::g_fallbackExplicit) printcorefonts_host::g_fallbackKnown = false;
}

const PrintcoreFontFolders& PrintcoreFontFoldersGet() { return printcorefonts_host::g_folders; }

void PrintcoreFontFallbackSet(const std::vector<std::string>& faces) {
    FontAbsentClear();
    printcorefonts_host::g_fallback = faces;
    printcorefonts_host::g_fallbackKnown = true;
    printcorefonts_host::g_fallbackExplicit = true;
}

void PrintcoreFontFallbackReset() {
    FontAbsentClear();
    printcorefonts_host::g_fallback.clear();
    printcorefonts_host::g_fallbackKnown = false;
    printcorefonts_host::g_fallbackExplicit = false;
}

// Until a fonts folder is set the list is not marked as read, so an early call does not fix an
// empty answer. Once read, files added to the folder go unseen until the folders are set again or
// the list is reset. The reference is to the shared list, which later calls may change.
const std::vector<std::string>& PrintcoreFontFallbackGet() {
    if (!printcorefonts_host::g_fallbackKnown && !printcorefonts_host::g_folders.fonts.IsEmpty()) {
        printcorefonts_host::g_fallback = printcorefonts_host::FallbackFolderFaces();
        printcorefonts_host::g_fallbackKnown = true;
    }
    return printcorefonts_host::g_fallback;
}

namespace printcorefonts {

// A result other than 0 makes errorLevel the level that is tested; the host still receives both
// levels.
void Trace(int level, const char* message, const char* text, std::uint32_t result, int errorLevel) {
    PrintcoreFontHost* host = printcorefonts_host::g_host;
    if (host != nullptr && host->TraceOn(result != 0 ? errorLevel : level))
        host->Trace(level, message ? message : "", text ? text : "", result, errorLevel);
}

bool TraceOn(int level) {
    PrintcoreFontHost* host = printcorefonts_host::g_host;
    return host != nullptr && host->TraceOn(level);
}

void TraceF(int level, const char* format, ...) {
    if (!TraceOn(level)) return;
    // Longer messages are cut to 1023 characters by vsnprintf.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    Trace(level, buffer);
}

void ReportError(int severity, const char* function, const CQnString& message, CQnString& errorText) {
    errorText = message;
    const std::string line = std::string("In fkt:") + function + ": " + message.GetText();
    Trace(severity, line.c_str(), "");
}

}  // namespace printcorefonts
