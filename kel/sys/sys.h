// SYS (base 100): system services. Binds the optional hardware-abstraction
// library (kovhal) at run time and wraps its calls, loads libraries by name,
// keeps the parameter block, guards the persistent state with the Kel magic
// and the SRAM match check, carries out reset and shutdown requests, and finds
// network adapters with their addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"
#include "kel/base/sys_dll.h"

// ---- Result codes ------------------------------------------------------
constexpr KelErr SYS_ERR_CANNOT_CHECK = 103;     // SRAM identity or match file cannot be read
constexpr KelErr SYS_ERR_BAD_KIND = 105;         // unknown adapter information kind
constexpr KelErr SYS_ERR_NO_MEMORY = 115;        // adapter list memory
constexpr KelErr SYS_ERR_INVALID = 119;          // bad argument, unknown parameter id, SRAM mismatch
constexpr KelErr SYS_ERR_MAGIC_READ = 124;       // Kel magic file cannot be read
constexpr KelErr SYS_ERR_MAGIC_WRITE = 125;      // Kel magic file cannot be written
constexpr KelErr SYS_ERR_FAILED = 150;           // SRAM without base address; adapter list failure
constexpr KelErr SYS_ERR_NO_ADAPTER = 151;       // no adapter, or no adapter with that code
constexpr KelErr SYS_ERR_PARAM_RESET = 164;      // parameter block was invalid and is cleared
constexpr KelErr SYS_ERR_HAL_FAILED = 191;       // the kovhal function returned nonzero
constexpr KelErr SYS_ERR_HAL_NOT_LOADED = 192;   // kovhal is not loaded
constexpr KelErr SYS_ERR_HAL_NO_FUNCTION = 193;  // kovhal lacks the function
constexpr KelErr SYS_ERR_BAD_ADDRESS = 2519;     // address text is not a dotted IPv4 address

// ---- Persistent SYS values (ids of the persistence store) ---------------
constexpr std::uint32_t SYS_PERS_DGRAM_BYTE = 0x10203;    // read when a datagram socket opens
constexpr std::uint32_t SYS_PERS_NET_ADAPTER = 0x10207;   // adapter code to use (0 = ETH0)
constexpr std::uint32_t SYS_PERS_SRAM_IDENTITY = 0x10501; // identity the ".srammatch" file must name

// ---- Parameter block ---------------------------------------------------
constexpr std::uint16_t SYS_PARAM_ID = 16720;  // 0x4150, the only known parameter id
constexpr std::size_t SYS_PARAM_BYTES = 512;

struct SysParamBlock {
    char mark[4];              // "CRAS"
    std::uint32_t one;         // 1
    std::uint16_t paramId;     // SYS_PARAM_ID
    std::uint16_t check;       // CRC-16/KERMIT of params
    std::uint32_t zero;        // 0
    std::uint8_t params[SYS_PARAM_BYTES];
};
static_assert(sizeof(SysParamBlock) == 528);

// ---- Network adapters --------------------------------------------------
// Adapter code: three capital letters and a digit, most significant first.
constexpr std::uint32_t SYS_NET_ETH0 = 0x45544830;  // "ETH0"

enum SysNetInfoKind : int {
    SYS_NET_IPV4_ADDRESS = 0,
    SYS_NET_SUBNET_MASK = 1,
    SYS_NET_GATEWAY = 2,
    SYS_NET_HW_ADDRESS = 3,
    SYS_NET_DHCP_ENABLED = 4,
    SYS_NET_DESCRIPTION = 5,
    SYS_NET_WINS_PRIMARY = 16,
    SYS_NET_WINS_SECONDARY = 17,
};

// ---- Library loading ---------------------------------------------------
// SysDllOpen, SysDllSym and SysDllClose are kel/base's (kel/base/sys_dll.h,
// included above): the trace, below this module, loads log4cplus with them.

// The loaded kovhal module, or null (for modules that look up functions of their own).
void* SysKovHalModuleGet();

// ---- Hardware-abstraction wrappers (192 without kovhal, 193 missing, 191 failed)
// Copies at most `characters` UTF-8 characters of the version text (itself at
// most 19 bytes) and a terminator: a buffer of 20 bytes always suffices. The
// buffer holds an empty text on failure.
KelErr SysKovHalVersionGet(char* buffer, std::size_t characters);
KelErr SysDateTimeOffsetGet(std::int32_t* offset);
KelErr SysPowerFailStatusGet(std::uint32_t* status);
bool SysSramAvailable();
KelErr SysSramDataGet(std::uint32_t* value1, std::uint32_t* value2, std::uint32_t* size);
KelErr SysSramGet(std::uintptr_t* base, std::uint32_t* value2, std::uint32_t* size);
bool SysSramPresent();
// 150 (PERS_ERR_POWER_FAIL) while a power failure is reported, else 0.
KelErr SysPowerFailCheck();
// Returns 0 once no power failure is reported (sleeps 10 ticks between checks).
KelErr SysPowerFailWait();

// ---- Parameter block, magic, SRAM match --------------------------------
// Reads the ".papp" file into the parameter block (only SYS_PARAM_ID; else 119).
KelErr SysParamFkt(std::uint16_t paramId);
// The process's parameter block.
const SysParamBlock* SysParamBlockGet();
KelErr SysKelMagicGet(std::uint32_t* value);
KelErr SysKelMagicSet(std::uint32_t value);
// The application magic: kept and written to the ".appmagic" file by the
// persistence store (PersAppMagicWrite); always 0.
KelErr SysAppMagicSet(std::uint32_t value);
// 0 match or no SRAM, 119 mismatch, 103 cannot check; mode 2 also logs failures.
KelErr SysSramMatchCheck(int mode);

// ---- Reset and shutdown ------------------------------------------------
// What carries out a reboot or power-off of the host. The default executor
// only logs the request unless the option "--kel-sys-hostreboot" is above 0;
// then it runs "/sbin/shutdown" (-r or -P) and waits for it.
enum class SysHostOutcome {
    Done,        // the host accepted the request
    NotEnabled,  // host reboots are not enabled: the program just ends
    Failed,      // the request was refused or could not be made
};
class SysHostExecutor {
public:
    virtual ~SysHostExecutor() = default;
    virtual SysHostOutcome Reboot() = 0;
    virtual SysHostOutcome PowerOff() = 0;
};
// Installs an executor (tests record with it); null restores the default.
void SysHostExecutorSet(SysHostExecutor* executor);

// Clears the marks for mode 1, asks the executor to reboot, then ends the
// program: exit code 0, or 1 when the request failed.
[[noreturn]] void SysReset(int mode);
// The same with a power-off and without clearing the marks.
[[noreturn]] void SysShutdown();
// Requests carried out at the end of KelExit; cleared at every SYS start.
void SysResetRequest(int mode);
void SysShutdownRequest();
void SysRequestsCancel();
bool SysResetPendingGet(int* mode);
bool SysShutdownPendingGet();

// ---- Network -----------------------------------------------------------
KelErr SysNetAdapterInfoGet(std::uint32_t adapterCode, int kind, void* out, std::size_t size);
// Dotted IPv4 text to a host-order address; 2519 for anything else.
KelErr SysIpStrToAddr(const char* text, std::uint32_t* address);

// ---- Manager and version header ----------------------------------------
KelErr SysMgrInit();
KelErr SysMgrExit();
// "PROG;VERSION\n<program>;KEL <version>" in a static 128-byte text.
KelErr SysVersionHeaderGet(const char** text);
