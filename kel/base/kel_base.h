// The ground every Kel module stands on: the shared constants and version,
// the manager tables and names, the option table filled from the argument
// line, the Kel folders and the program's file names, the tick counters and
// the folder-creating and file-copying steps. Nothing here includes another
// Kel module; the start and stop of the library (kel/init) sit on top.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

// ---------------------------------------------------------------------------
// Result codes of the tables (119 and 150 sit in the SYS range because every
// manager shares them; the option codes are the INIT manager's).
constexpr KelErr KEL_ERR_MGR_BASE_INVALID = 119;   // not 0 and not a multiple of 100 up to 9900
constexpr KelErr KEL_ERR_MGR_NOT_STARTED = 150;    // KelMgrCheck: the init slot is empty
constexpr KelErr KEL_ERR_ARG_TABLE_FULL = 951;     // all option entries hold other names
constexpr KelErr KEL_ERR_ARG_LINE_FULL = 952;      // a part does not fit the argument line
constexpr KelErr KEL_ERR_ARG_INVALID = 953;        // bad option name or value
// The codes of the ticks and of the file copy, the same numbers as ever: the
// ticks stood in the TRACE manager, the copy in the LOG manager.
constexpr KelErr KEL_ERR_TICK_NO_OUT = 851;        // KelTick*: null output (TRACE_ERR_L4C_CONFIG)
constexpr KelErr KEL_ERR_COPY_NOT_WRITTEN = 325;   // KelFileCopy: target not written (LOG_ERR_NOT_WRITTEN)
constexpr KelErr KEL_ERR_COPY_OPEN = 377;          // KelFileCopy: no names or no source (LOG_ERR_FILE_OPEN)

// The Kel library's version numbers ("25.0016").
constexpr int KEL_VERSION_MAJOR = 25;
constexpr int KEL_VERSION_MINOR = 16;

// The mark that a complete start-up leaves in the Kel magic.
constexpr std::uint32_t KEL_MAGIC_VALID = 0x12345678u;

// Modes for folders and files that Kel creates below its folders.
constexpr unsigned KEL_DIR_MODE = 0750;
constexpr unsigned KEL_FILE_MODE = 0640;

// Writes "25.0016" into the buffer (at most size - 1 characters and a terminator).
KelErr KelVersionGet(char* buffer, std::size_t size);

// ---------------------------------------------------------------------------
// Manager tables: two tables of 100 slots (init and exit), indexed by base / 100.
// A manager counts as started while its init slot is non-null.
constexpr int KEL_MGR_SLOTS = 100;

KelErr KelMgrInitSet(std::uint16_t base, KelMgrFunc init);
KelErr KelMgrInitGet(std::uint16_t base, KelMgrFunc* init);
KelErr KelMgrInitClear(std::uint16_t base);
KelErr KelMgrInitClearAll();
KelErr KelMgrExitSet(std::uint16_t base, KelMgrFunc exit);
KelErr KelMgrExitGet(std::uint16_t base, KelMgrFunc* exit);
KelErr KelMgrExitClear(std::uint16_t base);
KelErr KelMgrExitClearAll();

// 0 when the manager's init slot is set, 150 when it is empty, 119 for a bad base.
KelErr KelMgrCheck(std::uint16_t base);

// The manager name table: {base, name} rows sorted by name.
struct KelMgrName {
    std::uint16_t base;
    const char* name;
};
// The row's name ("MEM_"), or "???" when no row has that base.
const char* KelMgrNameGet(std::uint16_t base);
// The base of the first row whose name equals the text, or whose name less its
// trailing "_" begins the text ("MEM" and "MEM_" give 2300); 0xFFFF for none.
std::uint16_t KelMgrIdFind(const char* name);
constexpr std::uint16_t KEL_MGR_ID_NONE = 0xFFFF;

// ---------------------------------------------------------------------------
// Argument line and option table.
constexpr std::size_t KEL_INIT_ARG_LINE_SIZE = 8672;
constexpr int KEL_INIT_ARG_COUNT = 30;
constexpr std::size_t KEL_INIT_ARG_NAME_SIZE = 32;
constexpr std::size_t KEL_INIT_ARG_VALUE_SIZE = 256;
constexpr std::size_t KEL_INIT_TOKEN_SIZE = 256;          // a token holds at most 255 characters
constexpr std::size_t KEL_INIT_ARG_FILE_LINE = 288;       // argument-file lines are read in pieces of this size
constexpr std::size_t KEL_INIT_PROG_NAME_SIZE = 256;
constexpr std::size_t KEL_INIT_NOTE_SIZE = 256;
constexpr const char* KEL_INIT_PART_MARKER = "-%+";

struct KelInitArg {
    char name[KEL_INIT_ARG_NAME_SIZE];    // empty while the entry is free
    char value[KEL_INIT_ARG_VALUE_SIZE];
    std::int32_t source;                  // part markers seen before the option was stored
};

// Stores the base name of the program (of the running program when null or empty).
KelErr KelInitProgNameSet(const char* name);
const char* KelInitProgNameGet();

// Appends a part and its marker to a line buffer of lineSize bytes. A part that
// does not fit is dropped whole (952); null or empty parts add nothing.
KelErr KelInitArgLineAdd(char* line, std::size_t lineSize, const char* part);
// Appends the argument file's options and a marker; writes the note
// ("\"<path>\" found" or "... not found") when note is not null. A file line
// that does not fit the line is dropped whole (952).
KelErr KelInitArgFileRead(char* line, std::size_t lineSize, const char* fileName, char* note, std::size_t noteSize);
// Reads the next token at *cursor into token (at most KEL_INIT_TOKEN_SIZE - 1
// characters); 1 when a token was read, 0 at the end of the text.
int KelInitArgTokenGet(const char** cursor, char* token, std::size_t tokenSize);
// Empties the option table and fills it from the line.
KelErr KelInitArgParse(const char* line);
// What the parser makes of a line, without touching the option table: the
// visitor gets each option with the value it would store, in line order (a
// later one of a name replaces an earlier one), each positional value with a
// null name, and each part marker with a null name and value.
using KelInitArgVisitor = void (*)(void* context, const char* name, const char* value);
void KelInitArgScan(const char* line, KelInitArgVisitor visitor, void* context);
// True for the options whose value names a folder or a file: the Kel folders
// ("--kel-init-kovstorecard", "--kel-init-kelpath", "--kel-init-diapath",
// "--kel-init-perspath") and the log4cplus configuration file
// ("--kel-trace-configfile").
bool KelInitArgNamesPath(const char* name);
// Empties the option table (and the source counter) without parsing.
void KelInitArgClear();

KelErr KelInitArgSet(const char* name, const char* value);
// The value of the option with exactly that name, or null.
const char* KelInitArgGet(const char* name);
// The option read as an integer; 0 when absent.
std::int32_t KelInitArgFlagGet(const char* name);
// Decimal, or hexadecimal after "0x"/"0X"; stops at the first other character.
KelErr KelInitArgToInt(const char* text, std::int32_t* value);
// The index-th used entry; bit 0 of flags clear skips "--kel-" and "--trc" options.
// 1 when found, else 0 with both outputs null.
int KelInitArgEnum(int index, std::uint32_t flags, const char** name, const char** value);
// Prints the option table on standard output.
void KelInitArgTraceI();

// ---------------------------------------------------------------------------
// Folders (each cut to size - 1 characters and terminated) and file names.
KelErr KelStoreCardPathGet(char* buffer, std::size_t size);
KelErr KelPathGet(char* buffer, std::size_t size);
KelErr KelDiaPathGet(char* buffer, std::size_t size);
KelErr KelPersPathGet(char* buffer, std::size_t size);

// <Kel base folder>/<program name less extension><ext>, or the value of the
// option named optionName (joined to the folder, no extension) when present.
KelErr KelInitFileNameBuild(char* buffer, std::size_t size, const char* optionName, const char* ext);
// The same in the persistence folder.
KelErr KelPersFileNameBuild(char* buffer, std::size_t size, const char* optionName, const char* ext);

// ---------------------------------------------------------------------------
// Ticks: the monotonic clock (platform/clock) in milliseconds and in tens of
// milliseconds; 851 for a null output.
KelErr KelTickGet(std::uint32_t* ms);
KelErr KelTick10Get(std::uint32_t* tens);
// end - start, correct across a wrap.
KelErr KelTickDiff(std::uint32_t start, std::uint32_t end, std::uint32_t* diff);

// ---------------------------------------------------------------------------
// Files below the Kel folders.
// Creates every folder along the path, then the path itself ("\" stands for
// "/"; made 0750 whatever the mode), below its root with no link on the way
// (platform/folders' OpenFolderAt: a planted link is refused). Always 0: a
// folder that exists is fine.
KelErr KelPathCreate(const char* path, int mode);
// Copies the source file over the destination (mode 0640): 377 without
// names or source, 325 when the destination is not written; errno then
// tells why. Each is a name in its configured folder, opened there without
// following a link (platform/folders): the source must be a regular file,
// and the destination is a new file renamed over the name, so whatever
// stood there (a link, a hard link's other file) is replaced, never written
// through; only a folder there is refused (EISDIR).
KelErr KelFileCopy(const char* source, const char* destination);
// Says on standard output (a service's log) that a file of the Kel folders
// could not be read or written: "<module>: <path>: <what>: <cause of error>";
// the same text is said once until another one comes.
void KelFileFailureSay(const char* module, const char* path, const char* what, int error);
