// Text fields of the layout engine: the text markup language (commands
// behind '^'), the TEXT and TEXTSIMPLE field handlers and the clock field.
//
// A TEXT field's text is laid out line by line by a text instance
// (LayTextInst). Every line is walked twice by one walk (LayTextParse): the
// CALC pass measures the line (width, height, where it ends), the DRAW pass
// places the pen from that width (alignment) and draws the same line. Both
// passes run the same command handlers and the same measurements; only the
// core that receives the measured pieces differs (the measuring core adds
// widths, the drawing core also draws them), so what is measured is what is
// drawn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/gr/gr.h"
#include "kel/gr/text/gr_text.h"
#include "kel/lay/lay.h"

// ---------------------------------------------------------------------------
// Result codes used here (the others are in lay.h)
// ---------------------------------------------------------------------------
constexpr KelErr LAY_ERR_PASS = 4218;        // pass out of order; clock field asked for a mode it has not
constexpr KelErr LAY_ERR_CLOCK_DATA = 4254;  // the clock record could not be copied
constexpr KelErr LAY_ERR_DECO_NARROW = 3301; // a decoration not wider than 2 pixels

// The field font of TEXT and TEXTSIMPLE fields: a font id whose low ten bits
// are the character height; bit 0x4000 is bold where the id is not opened as
// the field's own font.
constexpr std::uint16_t LAY_FONT_HEIGHT_MASK = 0x3FF;
constexpr std::uint16_t LAY_FONT_BOLD = 0x4000;

// Attributes of TEXT and TEXTSIMPLE fields over the text state: bits 24-27
// not 0 set the leading to that nibble less 4, bits 28 and 29 clip tall glyphs.
constexpr int LAY_ATTR_TEXT_LEADING_SHIFT = 24;
constexpr TYlayAttr LAY_ATTR_TEXT_CLIP_HEIGHT = 0x10000000;    // text flag GR_TXF_CLIP_ABOVE_HEIGHT
constexpr TYlayAttr LAY_ATTR_TEXT_CLIP_BASELINE = 0x20000000;  // text flag GR_TXF_CLIP_BELOW_BASELINE

// Passes of a text instance.
constexpr int LAY_TEXT_INIT = 0;
constexpr int LAY_TEXT_CALC = 1;
constexpr int LAY_TEXT_DRAW = 2;

constexpr int LAY_TEXT_TABS_MAX = 10;       // tab stops: position << 3 | kind
constexpr int LAY_TEXT_SWITCH_MAX = 8;      // font switch pairs
constexpr int LAY_TEXT_PARAM_TEXT = 128;    // name, creator and family of the font parameters
constexpr int LAY_TEXT_VALUE_MAX = 80;      // text values of commands: at most 79 bytes
constexpr std::size_t LAY_TEXT_LENGTH_UNKNOWN = static_cast<std::size_t>(-1);

// Tab kinds.
constexpr int LAY_TAB_LEFT = 1;
constexpr int LAY_TAB_RIGHT = 2;
constexpr int LAY_TAB_CENTER = 3;
constexpr int LAY_TAB_DECIMAL = 4;

// Decoration flags (bold travels with them).
constexpr std::uint16_t LAY_DECO_FRAME = 1;     // f
constexpr std::uint16_t LAY_DECO_GREY = 2;      // g
constexpr std::uint16_t LAY_DECO_INVERSE = 4;   // i
constexpr std::uint16_t LAY_DECO_UNDERLINE = 8; // u
constexpr std::uint16_t LAY_DECO_CROSS = 16;    // x
constexpr std::uint16_t LAY_DECO_SHADE = 32;    // h
constexpr std::uint16_t LAY_DECO_BOLD = 0x80;
constexpr int LAY_DECO_KINDS = 6;

// Font switch modes.
constexpr int LAY_SWITCH_NONE = 0;
constexpr int LAY_SWITCH_LINE = 1;       // gsl: thresholds are line numbers
constexpr int LAY_SWITCH_PARAGRAPH = 2;  // gsp: thresholds are paragraph numbers

// Pending font marks.
constexpr int LAY_FONT_PENDING_NONE = 0;
constexpr int LAY_FONT_PENDING_BUILD = 1;  // build the name from the parameters
constexpr int LAY_FONT_PENDING_NAME = 2;   // select the name as it stands

struct LayTextFontParams {
    char name[LAY_TEXT_PARAM_TEXT];
    char creator[LAY_TEXT_PARAM_TEXT];
    char family[LAY_TEXT_PARAM_TEXT];
    std::int32_t weight;
    std::int32_t slant;
    std::int32_t width;
    std::int32_t height;
    std::int32_t points;
    std::int32_t resX;
    std::int32_t resY;
    std::uint8_t spacing;
};

// Font metrics as the text engine uses them.
struct LayTextMetrics {
    std::int16_t ascent;
    std::int16_t descent;
    std::int16_t leading;
    std::int16_t reserved;  // 0
};

// One running decoration: its start on the line.
struct LayTextDeco {
    std::int16_t startWidth; // lineWidth where it began
    std::uint8_t drawn;      // text was placed since it began
};

// What the walk of one line changes. CALC starts from a copy of it taken at
// the line start, and DRAW starts from the same copy again, so both passes
// walk the line from the same state.
struct LayTextState {
    std::uint16_t deco;          // running decorations (LAY_DECO_*)
    LayTextDeco decoRun[LAY_DECO_KINDS];
    bool framePointSet;          // F+ ... F-
    TYgrPoint framePoint;        // the corner F+ marked (DRAW)
    std::int16_t align;          // the current line's alignment
    bool autoWrap;
    std::int16_t ascent, descent, leading;
    std::int16_t lineWidth;      // advance of the line so far
    bool lineHasItems;           // a word or blank run was placed on the line
    bool lineMoved;              // a tab moved the line on
    std::int16_t trailingBlank;  // width of the blank run placed last (0 after a word)
    std::int16_t lineAlign;      // the alignment the line is placed with
    std::int32_t parCount;       // line feeds walked
    std::int16_t lmax, pmax;     // limits, -1 none
    std::int32_t currFont;       // -1: select again
    std::int16_t blankWidth;     // -1: not measured
    bool blankInkMayPass;        // the blank's measure: its ink may pass the line (see LayTextPieceWidth)
    std::int16_t baseHeight;
    std::int16_t baseScaleX, baseScaleY;
    LayTextFontParams fontCur;
    int fontPending;             // LAY_FONT_PENDING_*
    int tabCount;
    bool bodyTabs;               // the text body has set tabs
    int tabKind;                 // pending tab kind of the next word
    int switchMode;
    std::int16_t switchPairs[LAY_TEXT_SWITCH_MAX][2];  // threshold, font number
    int switchCount;
    int switchIndex;             // -1 none in force
    bool done;
    bool centreSingle;
};

// The walk of a text at the start of one of its lines: a text that needs
// more rows than its port holds is drawn up to the port's end, and the rest
// goes on from here in the next layout (the same text, the same field).
// What the walk goes on from at the start of a line: the state CALC took
// there (the walk, the port's text state and font name, the tabs) and the
// instance's line counters and saved text state.
struct LayTextLineStart {
    std::int32_t lineCount;
    std::int32_t lineFont;
    LayTextState st;             // the state the line's walk starts from
    GrTextInfo portText;         // the port's text state and font name then
    char portFontName[GR_FONT_NAME_SIZE];
    GrTextInfo savedText;
    LayTextFontParams fontSaved;
    std::uint16_t tabs[LAY_TEXT_TABS_MAX];
};

// The record names its text block by the block's length and by the bytes
// the layout that kept it laid out, [sliceFrom, offset), with their FNV-1a
// hash: a block goes on from a record in the cost of what it takes, not of
// the whole text (a long text is laid out over many layouts).
struct LayTextResume {
    std::uint32_t offset;        // where the line starts in the text block
    std::uint32_t blockLength;   // the text block it belongs to: its length
    std::uint32_t sliceFrom;     // where the layout that kept it began
    std::uint64_t sliceHash;     // FNV-1a of the block's bytes [sliceFrom, offset)
    LayTextLineStart line;
};

// Neighbouring pieces of a line's text (words and blanks), drawn with one
// text call.
struct LayTextPlainRun {
    const char* start;
    const char* end;             // behind its last piece
    int count;                   // characters
    std::int16_t before;         // line width where the run starts
};

struct LayTextInst {
    // Geometry.
    TYgrRect rect;               // the field's view rectangle
    std::int16_t dir;            // 0..3 quarter turns
    std::int16_t usableWidth;    // along the line
    std::int16_t usableHeight;   // across the lines
    std::int16_t fieldAlign;     // 0 left, 1 right, 2 centre
    bool rtl;                    // the field's text runs right to left
    TYgrPort* port;
    TYlayForm* field;            // null for a text laid out without a field
    TYlayAttr attr;
    const TYlayZgr* zgr;         // character-size table and its length
    std::int16_t zgrCount;
    std::uint16_t* tabs;         // LAY_TEXT_TABS_MAX entries of the caller

    // Text and lines.
    const char* text;            // the whole text
    std::size_t textLength;      // its length, once known (LAY_TEXT_LENGTH_UNKNOWN before)
    std::size_t walkFrom;        // where this layout's walk began (0, or where a resume record put it)
    const char* pos;             // where the current line starts
    const char* lineEnd;         // where the last walk stopped
    TYgrPoint pen;               // origin of the current line (its start corner)
    std::int32_t usedHeight;     // distance of the line origin from the first line's
    std::int32_t lineCount;      // lines drawn (of the whole text, also before a resumed start)
    std::int32_t rowsLeft;       // rows the lines may take before the port ends (only lines along x)
    std::int32_t lineFont;       // font at the start of the line
    GrTextInfo savedText;        // the port's text state at the end of the last line
    LayTextFontParams fontSaved;
    LayTextState st;

    // What CALC measured for the current line (DRAW places the line from it).
    std::int16_t lineHeight;     // ascent + descent + leading
    std::int16_t calcWidth;
    std::int16_t calcAscent, calcDescent, calcLeading;
    std::int16_t calcAlign;
    bool calcCentre;
    const char* calcEnd;
    bool calcWalked;             // CALC walked the line to its end (not stopped at a limit)
    std::int32_t calcEndFont;    // the font in force where CALC's walk ended
    std::int32_t totalHeight;    // sum of the line heights measured in CALC
    std::int16_t maxWidth;       // widest line measured in CALC
    // The line's pieces as DRAW would join them into runs: when they make a
    // single run and no command stands among them, DRAW draws that run
    // without walking the line again.
    LayTextPlainRun calcRun;
    bool calcOneRun;

    // The line-start copy (taken by CALC).
    bool haveStart;
    LayTextState start;
    GrTextInfo startText;
    char startFontName[GR_FONT_NAME_SIZE];
    std::uint16_t startTabs[LAY_TEXT_TABS_MAX];

    // Placement of the line being drawn.
    bool mirror;                 // the port mirrors text (text flag 0x200)
    std::int16_t alignOffset;    // along the line, from the alignment
    // The plain run DRAW has placed but not drawn yet: neighbouring words
    // and blanks of a line are drawn with one text call.
    LayTextPlainRun run;

    // A text that stopped at the port's end: the state at the first line left out.
    bool cutShort;
    LayTextResume* rest;         // filled when cutShort and not null (the caller's)

    // The word WordEnd found last, [wordFrom, wordTo), and how it read blanks.
    const char* wordFrom;
    const char* wordTo;
    bool wordRuns;

    // State.
    int pass;
    bool measureOnly;            // DRAW walks and places but draws nothing
    char* block;                 // the text block (format text + data text) of a field
};

// ---------------------------------------------------------------------------
// Text engine
// ---------------------------------------------------------------------------
// Prepares an instance on a port without a field: rect is the view
// rectangle, attr the field attributes, sizeNumber the font of the first line.
// The text must stay alive while the instance is used; its length, when the
// caller knows it, spares measuring it.
KelErr LayTextInstSetup(LayTextInst* inst, TYgrPort* port, const TYgrRect* rect, int dir, TYlayAttr attr,
                        const TYlayZgr* zgr, std::int16_t zgrCount, std::int32_t sizeNumber, bool rtl,
                        std::uint16_t* tabStorage, const char* text,
                        std::size_t textLength = LAY_TEXT_LENGTH_UNKNOWN);
KelErr LayTextU(LayTextInst* inst);
KelErr LayTextUInit(LayTextInst* inst);
KelErr LayTextParse(LayTextInst* inst);   // one line of CALC or DRAW
// Continues a done text at a following price command ("^Pr"): 1 when it does.
int LayTextNextPart(LayTextInst* inst);
// Measures a text whole (CALC of every line, nothing drawn): width of the
// widest line and the total height.
KelErr LayTextMeasure(LayTextInst* inst, std::int16_t* width, std::int32_t* height);
// Lays out and draws the whole text (CALC and DRAW of each line, then the
// following price parts). A line (but the first) that would pass rowsLeft is
// left out with all that follows: cutShort is set and rest filled.
KelErr LayTextRun(LayTextInst* inst);
// Starts an instance after INIT where a resume record says (the record must
// belong to the instance's text block, of its length and with the bytes it
// names: LAY_ERR_PARAM otherwise).
KelErr LayTextResumeApply(LayTextInst* inst, const LayTextResume& from);
// FNV-1a of bytes of a text block, as a resume record names its block.
std::uint64_t LayTextBlockHash(const char* text, std::size_t length);
// The length of the instance's text (measured once, when not given).
std::size_t LayTextLength(LayTextInst* inst);

// Tokenizer: the position behind a command (text points behind '^'), or text
// itself with *name = -1 and *value = 0 when it is no command.
const char* LayTextTokenGet(const char* text, std::int32_t* name, std::int32_t* value);
// The text between the command's '=' and the next ';' into buffer; the
// position behind ';', or null.
const char* LayScanString(const char* command, char* buffer, int size);
void LayTextTabAdd(LayTextInst* inst, int position, int kind);
KelErr LayTextFontSet(LayTextInst* inst, std::int32_t n, LayTextMetrics* metrics, bool overrides);
// The text state a character-size entry gives: its height, font, spacing,
// offset, style, scale, leading, pitch and flags (with GR_TXF_DEFAULT); the
// other words of info stay.
void LayZgrTextInfo(const TYlayZgr& entry, GrTextInfo* info);
// A TEXT or TEXTSIMPLE field's attributes over a text state (leading, clipping).
void LayTextAttrOverrides(TYlayAttr attr, GrTextInfo* info);
KelErr LayFontAscentLineGet(TYgrPort* port, std::uint16_t fontId, std::int16_t* out);
KelErr LayGrTextBidiSet(TYgrPort* port);
KelErr Lay_GrText(LayTextInst* inst, int count, const char* text);
KelErr Lay_GrTextWidth(LayTextInst* inst, int count, const char* text, std::int16_t* width,
                       bool* inkMayPass = nullptr);
// The width of count characters of text on the port, as GrTextWidth answers
// it (also the previous character it leaves in the port), from a table of
// character widths per font state (thread-local) where the characters are
// single bytes whose glyphs the font holds; other pieces are measured by
// GrTextWidth. inkMayPass (when given) tells whether the ink of a character
// of the piece may pass the ascent or descent of the font state (false: every
// character keeps inside them).
KelErr LayTextPieceWidth(TYgrPort* port, int count, const char* text, std::int16_t* width,
                         bool* inkMayPass = nullptr);
// How far the ink of count characters of text reaches above and below the
// baseline, as GrTextInkReach answers it, where a character of it may pass
// the ascent or descent of the port's font state; 0 and 0 where every
// character keeps inside them (told per font state, thread-local, for the
// characters below U+0100 the font holds, so that text output is not asked).
KelErr LayTextPieceInkReach(TYgrPort* port, int count, const char* text, std::int16_t* above,
                            std::int16_t* below);
KelErr Lay_GrFontInfo(LayTextInst* inst, LayTextMetrics* metrics);
KelErr LayGrFontNameSet(LayTextInst* inst);
KelErr LayGrFontBuild(LayTextInst* inst);
KelErr LayDecorationRectGet(const LayTextInst* inst, int kind, TYgrRect* out);
KelErr LayDecorationDraw(TYgrPort* port, const TYgrRect* rect, int kind);
void LayTextFontParamsDefault(LayTextFontParams* params);

// ---------------------------------------------------------------------------
// TEXT and TEXTSIMPLE fields
// ---------------------------------------------------------------------------
// Handlers: (field, LAY_MSG_DRAW or LAY_MSG_RECTGET, TYgrRect* out).
KelErr LayText(TYlayForm* field, int message, void* argument);
KelErr LayTextSimple(TYlayForm* field, int message, void* argument);
// Prepares a text instance for a field (tabs: LAY_TEXT_TABS_MAX entries) and
// runs INIT. A field without a format text lays its data out where it lies
// (the field's data must stay while the instance is used); a format text and
// the data are joined in the caller's room when they fit (the room must
// outlive the instance), else on the heap, freed by LayTextEnd.
KelErr LayTextX(TYlayForm* field, LayTextInst* inst, std::uint16_t* tabs, char* room = nullptr,
                std::size_t roomSize = 0);
KelErr LayTextEnd(LayTextInst* inst);
KelErr LayFeldTextPrepare(TYlayForm* field, LayTextMetrics* metrics, const char** text);
KelErr LayFontOpen(TYlayForm* field, std::int32_t sizeNumber, GrTextInfo* info);
// A TEXT field whose lines needed more rows than its port holds: where its
// last draw stopped (true, and the record copied), so that the next layout
// can go on there. False when the text was drawn to its end.
bool LayTextRestGet(const TYlayForm* field, LayTextResume* out);
// The field's text starts from a resume record (copied; null: from the
// start of the text). A record of another text is ignored when drawing.
KelErr LayTextFromSet(TYlayForm* field, const LayTextResume* from);
// Frees a field's resume records (the field is freed).
void LayTextResumeRelease(TYlayForm* field);

// ---------------------------------------------------------------------------
// Clock fields (kind UHR, 40)
// ---------------------------------------------------------------------------
struct UhrTime {
    std::int16_t seconds;
    std::int16_t minutes;
    std::int16_t hours;
    std::int16_t day;
    std::int16_t month;
    std::int16_t year;
    std::int16_t dayOfWeek;
    std::int16_t leapYear;
};

struct LayUhr {
    UhrTime time;
    const char* text;  // optional UTF-8 text in the lower right corner (null none)
};

constexpr TYlayAttr LAY_ATTR_UHR_SECONDS = 0x4000000;  // draw the second hand

// Handler: LAY_MSG_DATA (argument: const LayUhr*), LAY_MSG_FREE, LAY_MSG_DRAW.
KelErr LayFeldUhr(TYlayForm* field, int message, void* argument);
LayUhr* LayUhrDup(const LayUhr* record);
void LayUhrFree(TYlayForm* field, LayUhr* record);
// Sine and cosine in thousandths of whole degrees.
int LaySin(int degrees);
int LayCos(int degrees);
// Draws a clock face for a time into a port: start is the corner where the
// face starts for the direction, width and height in that direction.
KelErr LayUhrDraw(TYgrPort* port, TYgrPoint start, int dir, std::int16_t width, std::int16_t height,
                  TYlayAttr attr, const LayUhr* clock);
