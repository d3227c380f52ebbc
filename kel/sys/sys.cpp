// SYS manager: library loading, the kovhal binding and its wrappers, the
// parameter block, the Kel magic, the SRAM checks, reset and shutdown, the
// version header and the manager's start and stop.
#include "kel/sys/sys.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kel/base/kel_base.h"
#include "kel/base/kel_hooks.h"
#include "kel/base/str_utf8.h"
#include "kel/base/util_crc.h"
#include "kel/pers/pers.h"
#include "kel/sys/sys_internal.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/proc/proc.h"

namespace kel_sys_detail {

// Holds the process-wide state of the SYS manager and the functions that work on it. SysMgrInit
// drops old state, binds kovhal and then fills the parameter block, in that order, because filling
// it asks kovhal for SRAM. The wrappers look up their kovhal function by name on each call and
// turn a missing library, a missing function or a failed call into separate error codes. Small
// state files are read through OpenRead and replaced whole through SysFileCommit. A reset or
// shutdown is either noted as pending or handed to a replaceable executor, after which the process
// ends.
void* g_kovhal = nullptr;      // the bound kovhal module
std::uint32_t g_kelMagic = 0;  // the Kel magic as last read or set
SysParamBlock g_param{};
// Overwritten by each SysVersionHeaderGet call, so a pointer handed out earlier shows the newest
// text.
char g_versionHeader[128];

// SysSramGet's answer, computed once per start.
bool g_sramKnown = false;
KelErr g_sramResult = 0;
std::uint32_t g_sramValue2 = 0;
std::uint32_t g_sramSize = 0;

// Raising a request flag starts nothing by itself; the flags wait to be read through the pending
// getters.
bool g_resetPending = false;
int g_resetMode = 0;
bool g_shutdownPending = false;

// Options read at start; stored only.
std::int32_t g_traceLevel = 0;
std::int32_t g_traceInfo = 0;
std::string g_usbMap0;
std::string g_usbMount;

constexpr const char* kHalName = "kovhal.dll";
constexpr const char* kParamMark = "CRAS";

// Asks the arguments on each call and keeps no copy, so the answer follows the arguments as they
// stand.
inline bool PersOn() { return KelInitArgFlagGet("--kel-pers") > 0; }

// The text is passed as an argument to %s, so percent signs in it do no harm. The traced file and
// line are those of this helper, not of its caller.
inline void TraceSys(std::int16_t level, const char* text) {
    TraceOut(KEL_MGR_SYS, level, __FILE__, __LINE__, "%s", text);
}

// Looks a kovhal function up: 192 without kovhal, 193 when it is missing.
template <class Fn>
KelErr HalFunction(const char* name, Fn** fn) {
    *fn = nullptr;
    if (g_kovhal == nullptr) return SYS_ERR_HAL_NOT_LOADED;
    *fn = reinterpret_cast<Fn*>(SysDllSym(g_kovhal, name));
    return *fn == nullptr ? SYS_ERR_HAL_NO_FUNCTION : 0;
}

// Binds kovhal unless "--kel-init-nokovhal" is given, and traces its version.
void KovHalBind() {
    // A repeated start comes here with the old module still bound. It is closed first, or its
    // handle would be lost.
    if (g_kovhal != nullptr) {
        SysDllClose(g_kovhal);
        g_kovhal = nullptr;
    }
    if (KelInitArgGet("--kel-init-nokovhal") == nullptr) g_kovhal = SysDllOpen(kHalName);
    // Starting without kovhal is allowed: the start goes on and the wrappers report the missing
    // library.
    if (g_kovhal == nullptr) {
        TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\nKOVHAL-Version: %s", "kovhal not found");
        return;
    }
    char version[24];
    // The result can be ignored because the getter empties the buffer before anything can fail. It
    // copies at most 19 bytes and a terminator, so 24 bytes are enough even if the 15 characters
    // are multi-byte.
    SysKovHalVersionGet(version, 15);
    TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\nKOVHAL-Version: %s", version);
}

// Built from single bytes, lowest first, so the value does not depend on the host's byte order or
// on alignment. The bytes 78 56 34 12 give 0x12345678.
inline std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// 0 when the mark and the check value stand; else clears the parameters,
// sets mark and check value anew and gives 164.
KelErr ParamCheck() {
    // The check value covers the parameters only, which is why the mark is compared separately.
    if (std::memcmp(g_param.mark, kParamMark, 4) == 0 &&
        UtilCrc16(g_param.params, SYS_PARAM_BYTES) == g_param.check)
        return 0;
    std::memset(g_param.params, 0, SYS_PARAM_BYTES);
    std::memcpy(g_param.mark, kParamMark, 4);
    g_param.check = UtilCrc16(g_param.params, SYS_PARAM_BYTES);
    return SYS_ERR_PARAM_RESET;
}

void ParamBlockInit() {
    // A zeroed block has no mark. If the file is not loaded below, ParamCheck therefore finds the
    // block invalid and sets up an empty, valid one; its 164 is expected here and ignored.
    std::memset(&g_param, 0, sizeof g_param);
    if (!SysSramPresent() && PersOn()) SysParamFkt(SYS_PARAM_ID);
    ParamCheck();
    // These fields lie outside the parameters, so setting them after the check does not upset the
    // check value.
    g_param.one = 1;
    g_param.paramId = SYS_PARAM_ID;
    g_param.zero = 0;
}

// A file of the Kel folders opened for reading: a regular file only, no
// link followed, a FIFO never waited on (platform/folders). Null when not.
std::FILE* OpenRead(const char* path) {
    const int fd = kov::OpenFileAt(path);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
    // closed here.
    if (file == nullptr) ::close(fd);
    return file;
}

// The Kel magic file's path; false when it cannot be built.
bool MagicPath(char (&path)[4096]) {
    // The array is passed by reference so that sizeof gives 4096 and not the size of a pointer.
    return KelInitFileNameBuild(path, sizeof path, nullptr, ".kelmagic") == 0;
}

// The default executor: a request is only logged unless host reboots are enabled.
class DefaultHostExecutor : public SysHostExecutor {
  public:
    SysHostOutcome Reboot() override { return Run("-r", "reboot"); }
    SysHostOutcome PowerOff() override { return Run("-P", "power-off"); }

  private:
    static SysHostOutcome Run(const char* how, const char* what) {
        // Asked on each request. Without the flag no command runs, and the outcome tells this
        // apart from a command that failed.
        if (KelInitArgFlagGet("--kel-sys-hostreboot") <= 0) {
            TraceOut(KEL_MGR_SYS, 1, __FILE__, __LINE__, "\nSysHost: %s requested, host reboots not enabled",
                     what);
            return SysHostOutcome::NotEnabled;
        }
        TraceOut(KEL_MGR_SYS, 1, __FILE__, __LINE__, "\nSysHost: %s requested, running /sbin/shutdown %s now",
                 what, how);
        // Started as this process's own child (its session, descriptors and signals) and waited for.
        int status = 0;
        // A nonzero return means the command could not be run to its end; status then says nothing
        // useful.
        if (kov::proc::RunToEnd("/sbin/shutdown", {"/sbin/shutdown", how, "now"}, {}, &status) != 0) {
            return SysHostOutcome::Failed;
        }
        // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first. Death
        // by a signal counts as failed.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SysHostOutcome::Done : SysHostOutcome::Failed;
    }
};

DefaultHostExecutor g_defaultExecutor;
// The pointer is not owned: an executor set from outside must live as long as it is in use here.
SysHostExecutor* g_executor = &g_defaultExecutor;

// Ends the program after a reset or shutdown request.
[[noreturn]] void EndAfterRequest(SysHostOutcome outcome, const char* failedText,
                                  const char* notEnabledText) {
    // Only a failed request ends with exit code 1; a request that was carried out or is not
    // enabled ends with 0. std::exit still runs exit handlers and static destructors.
    if (outcome == SysHostOutcome::Failed) {
        TraceSys(1, failedText);
        std::exit(1);
    }
    if (outcome == SysHostOutcome::NotEnabled) TraceSys(1, notEnabledText);
    std::exit(0);
}

}  // namespace kel_sys_detail

void* SysKovHalModuleGet() { return kel_sys_detail::g_kovhal; }

// ---- Hardware-abstraction wrappers ---------------------------------------
KelErr SysKovHalVersionGet(char* buffer, std::size_t characters) {
    // Emptied first, so an error leaves a valid empty text. The buffer's size is not passed in; 20
    // bytes are enough for any character count.
    if (buffer != nullptr) buffer[0] = '\0';
    int (*fn)(std::uint8_t*) = nullptr;
    if (KelErr err = kel_sys_detail::HalFunction("KovHalVersionGet", &fn)) return err;
    // Zeroed, so a text field that kovhal does not fill reads as empty.
    std::uint8_t record[SYS_HAL_VERSION_RECORD_SIZE] = {};
    if (fn(record) != 0) return SYS_ERR_HAL_FAILED;
    // At most 19 bytes of the text field, never past the record.
    char text[20];
    const char* field = reinterpret_cast<const char*>(record + SYS_HAL_VERSION_TEXT_OFFSET);
    std::size_t len = strnlen(field, std::min<std::size_t>(sizeof text - 1, SYS_HAL_VERSION_TEXT_SIZE));
    std::memcpy(text, field, len);
    text[len] = '\0';
    if (buffer == nullptr) return 0;
    // Whole characters only: a sequence cut by the 19-byte bound is dropped.
    std::size_t at = 0;
    for (std::size_t count = 0; count < characters && at < len; ++count) {
        std::size_t step = static_cast<std::size_t>(StrChrLenUtf8(text + at));
        // A step of 0 would loop forever, and a step past len marks a cut character. With len 19
        // and a two-byte character at 18, 18 + 2 exceeds 19 and the copy ends at 18.
        if (step == 0 || at + step > len) break;
        at += step;
    }
    std::memcpy(buffer, text, at);
    buffer[at] = '\0';
    return 0;
}

KelErr SysDateTimeOffsetGet(std::int32_t* offset) {
    int (*fn)(std::int32_t*) = nullptr;
    if (KelErr err = kel_sys_detail::HalFunction("KovHalDateTimeOffsetGet", &fn)) return err;
    // The value goes through a local, so the caller's variable keeps its content on failure and a
    // null pointer is allowed. The two getters that follow the same pattern rely on this as well.
    std::int32_t value = 0;
    if (fn(&value) != 0) return SYS_ERR_HAL_FAILED;
    if (offset != nullptr) *offset = value;
    return 0;
}

KelErr SysPowerFailStatusGet(std::uint32_t* status) {
    int (*fn)(std::uint32_t*) = nullptr;
    if (KelErr err = kel_sys_detail::HalFunction("KovHalPowerfailStatusGet", &fn)) return err;
    std::uint32_t value = 0;
    if (fn(&value) != 0) return SYS_ERR_HAL_FAILED;
    if (status != nullptr) *status = value;
    return 0;
}

bool SysSramAvailable() {
    int (*fn)(std::uint32_t*) = nullptr;
    // A missing library or function, a failed call and a zero flag all mean that there is no SRAM.
    if (kel_sys_detail::HalFunction("KovHalSramAvailable", &fn) != 0) return false;
    std::uint32_t flag = 0;
    return fn(&flag) == 0 && flag != 0;
}

KelErr SysSramDataGet(std::uint32_t* value1, std::uint32_t* value2, std::uint32_t* size) {
    int (*fn)(std::uint32_t*, std::uint32_t*, std::uint32_t*) = nullptr;
    if (KelErr err = kel_sys_detail::HalFunction("KovHalSramInfoGet", &fn)) return err;
    std::uint32_t v1 = 0, v2 = 0, total = 0;
    if (fn(&v1, &v2, &total) != 0) return SYS_ERR_HAL_FAILED;
    if (value1 != nullptr) *value1 = v1;
    if (value2 != nullptr) *value2 = v2;
    if (size != nullptr) *size = total;
    return 0;
}

KelErr SysSramGet(std::uintptr_t* base, std::uint32_t* value2, std::uint32_t* size) {
    using namespace kel_sys_detail;
    if (!g_sramKnown) {
        // Marked before the query, so whatever comes out stands until SysMgrInit clears the flag.
        g_sramKnown = true;
        g_sramResult = 0;
        g_sramValue2 = 0;
        g_sramSize = 0;
        // Without the argument kovhal is not asked, and the answer is success with size 0, which
        // means no memory.
        if (KelInitArgFlagGet("--kel-init-sram") > 0 && SysSramAvailable()) {
            std::uint32_t v1 = 0;
            // The result needs no test: on failure the wrapper leaves its outputs alone and the
            // zeros set above remain.
            SysSramDataGet(&v1, &g_sramValue2, &g_sramSize);
            // Memory is reported, but no base address can be had for it.
            g_sramResult = SYS_ERR_FAILED;
        }
    }
    if (base != nullptr) *base = 0;
    if (value2 != nullptr) *value2 = g_sramValue2;
    if (size != nullptr) *size = g_sramSize;
    return g_sramResult;
}

bool SysSramPresent() {
    std::uint32_t size = 0;
    // Both tests count, because success alone can also mean that there is no memory. Memory that
    // is reported without a base address comes with an error and so does not count as present.
    return SysSramGet(nullptr, nullptr, &size) == 0 && size != 0;
}

// ---- Power-fail watch ----------------------------------------------------
KelErr SysPowerFailCheck() {
    std::uint32_t status = 0;
    // A query that fails is not taken for a power failure, so a system without kovhal gets 0.
    if (SysPowerFailStatusGet(&status) == 0 && status != 0) return PERS_ERR_POWER_FAIL;
    return 0;
}

KelErr SysPowerFailWait() {
    // Without kovhal (or when its query fails) there is nothing to wait for.
    for (;;) {
        // There is no time limit: the loop lasts as long as kovhal reports a nonzero status, with
        // a sleep between the queries.
        std::uint32_t status = 0;
        if (SysPowerFailStatusGet(&status) != 0 || status == 0) return 0;
        TasTsleep(10);
    }
}

// ---- Parameter block -----------------------------------------------------
KelErr SysParamFkt(std::uint16_t paramId) {
    using namespace kel_sys_detail;
    if (paramId != SYS_PARAM_ID) return SYS_ERR_INVALID;
    // Cleared before the file is tried. Without a readable file the block is then all zero but
    // valid, and the call still returns 0.
    std::memset(g_param.params, 0, SYS_PARAM_BYTES);
    char path[4096];
    if (KelPersFileNameBuild(path, sizeof path, nullptr, ".papp") == 0) {
        if (std::FILE* file = OpenRead(path)) {
            TraceOut(KEL_MGR_SYS, 5, __FILE__, __LINE__, "\nSysParamFkt: READ %s ", path);
            std::size_t got = std::fread(g_param.params, 1, SYS_PARAM_BYTES, file);
            std::fclose(file);
            // A short file leaves the rest of the block zero.
            (void)got;
        }
    }
    // This has to follow the read. A check value from before it would not match, and ParamCheck
    // would clear the parameters just loaded.
    g_param.check = UtilCrc16(g_param.params, SYS_PARAM_BYTES);
    std::memcpy(g_param.mark, kParamMark, 4);
    return 0;
}

// This is the live block and not a copy, so a later SysParamFkt shows through the pointer.
const SysParamBlock* SysParamBlockGet() { return &kel_sys_detail::g_param; }

// ---- Kel magic -----------------------------------------------------------
KelErr SysKelMagicGet(std::uint32_t* value) {
    using namespace kel_sys_detail;
    // Stays an error unless all four bytes are read. With persistence off it is therefore an error
    // even though a value is handed out.
    KelErr result = SYS_ERR_MAGIC_READ;
    char path[4096];
    if (PersOn() && MagicPath(path)) {
        std::FILE* file = OpenRead(path);
        if (file == nullptr) {
            TraceOut(KEL_MGR_SYS, 3, __FILE__, __LINE__, "SysKelMagicGet(), fopen(), fp = 0x%x", 0);
        } else {
            unsigned char bytes[4];
            // Read as one item of four bytes, so a shorter file gives 0 items and is treated as
            // unreadable.
            if (std::fread(bytes, sizeof bytes, 1, file) != 1) {
                TraceSys(3, "SysKelMagicGet(), fread() = 0");
            } else {
                g_kelMagic = Le32(bytes);
                TraceOut(KEL_MGR_SYS, 3, __FILE__, __LINE__, "SysKelMagicGet(0x%x)", g_kelMagic);
                result = 0;
            }
            std::fclose(file);
        }
    }
    // With persistence on the file is the mark: a file that cannot be read
    // leaves no valid mark, whatever an earlier start in this process set.
    if (result != 0 && PersOn()) g_kelMagic = 0;
    // With persistence off this is the value last set in this process, because the clearing above
    // is skipped.
    if (value != nullptr) *value = g_kelMagic;
    return result;
}

KelErr SysKelMagicSet(std::uint32_t value) {
    using namespace kel_sys_detail;
    // Kept in memory before the file is tried, so SysKelMagicGet can still return it with
    // persistence off, although this call then reports an error.
    g_kelMagic = value;
    char path[4096];
    if (!PersOn() || !MagicPath(path)) return SYS_ERR_MAGIC_WRITE;
    TraceOut(KEL_MGR_SYS, 3, __FILE__, __LINE__, "SysKelMagicSet(0x%x)", value);
    // Lowest byte first, the order in which Le32 reads them back.
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    switch (SysFileCommit(path, bytes, sizeof bytes)) {
        case SysCommitResult::Ok:
            return 0;
        case SysCommitResult::OpenFailed:
            TraceOut(KEL_MGR_SYS, 3, __FILE__, __LINE__, "SysKelMagicSet(), fopen(), fp = 0x%x", 0);
            return SYS_ERR_MAGIC_WRITE;
        case SysCommitResult::WriteFailed:
            break;
    }
    TraceSys(3, "SysKelMagicSet(), fwrite() = 0");
    return SYS_ERR_MAGIC_WRITE;
}

SysCommitResult SysFileCommit(const char* path, const void* data, std::size_t size) {
    const std::string target = path;
    const std::size_t slash = target.rfind('/');
    // A file directly under the root has its slash at 0 and needs no folder. The folder's result
    // is not tested; if it is missing, the replacement below fails and is reported.
    if (slash != std::string::npos && slash > 0) KelPathCreate(target.substr(0, slash).c_str(), KEL_DIR_MODE);
    // A new file beside the target, flushed and renamed over it: whatever
    // stood under the name (a link, a hard link's other file) is replaced,
    // never written through (platform/folders).
    kov::BeneathOptions options;
    options.mode = KEL_FILE_MODE;
    options.tempSuffix = ".tmp";
    const int written =
        kov::ReplaceFileWhole(target, std::string_view(static_cast<const char*>(data), size), true, options);
    if (written == 0) return SysCommitResult::Ok;
    // The result is a negative errno value, so its sign is turned for the message. For -EBUSY the
    // message names the temporary file instead of the target.
    KelFileFailureSay("Kel sys", (written == -EBUSY ? target + ".tmp" : target).c_str(), "not written", -written);
    // An I/O error, a full disk and an exceeded quota count as write failures and the rest as open
    // failures. SysKelMagicSet chooses its trace text by this.
    return written == -EIO || written == -ENOSPC || written == -EDQUOT ? SysCommitResult::WriteFailed
                                                                        : SysCommitResult::OpenFailed;
}

// ---- Application magic ---------------------------------------------------
KelErr SysAppMagicSet(std::uint32_t value) { return PersAppMagicWrite(value); }

// ---- SRAM match check ----------------------------------------------------
KelErr SysSramMatchCheck(int mode) {
    // Without SRAM there is nothing that could mismatch, so the check passes.
    if (!SysSramPresent()) return 0;
    std::uint32_t identity = 0;
    if (PersGet(SYS_PERS_SRAM_IDENTITY, &identity) != 0) return SYS_ERR_CANNOT_CHECK;
    return SysSramMatchFileCheck(identity, mode);
}

// Gives 0 when the identities agree, SYS_ERR_INVALID when a well-formed file holds another one,
// and SYS_ERR_CANNOT_CHECK when there is no usable file. Mode 2 also writes an error log entry
// when the file cannot be opened or read or is malformed; the traces do not depend on the mode.
KelErr SysSramMatchFileCheck(std::uint32_t identity, int mode) {
    if (!kel_sys_detail::PersOn()) return SYS_ERR_CANNOT_CHECK;
    char dir[4096];
    if (KelPathGet(dir, sizeof dir) != 0) return SYS_ERR_CANNOT_CHECK;
    std::string path = std::string(dir) + "/application.srammatch";
    std::FILE* file = kel_sys_detail::OpenRead(path.c_str());
    if (file == nullptr) {
        TraceOut(KEL_MGR_SYS, 2, __FILE__, __LINE__, "SysSramMatchCheck(), fopen(), fp = 0x%x", 0);
        if (mode == 2) KelErrLog(123, 1, nullptr, "fp=0x0", __FILE__, __LINE__);
        return SYS_ERR_CANNOT_CHECK;
    }
    unsigned char bytes[8];
    bool read = std::fread(bytes, sizeof bytes, 1, file) == 1;
    std::fclose(file);
    if (!read) {
        TraceOut(KEL_MGR_SYS, 2, __FILE__, __LINE__, "SysSramMatchCheck(), fread() = 0");
        if (mode == 2) KelErrLog(124, 1, nullptr, nullptr, __FILE__, __LINE__);
        return SYS_ERR_CANNOT_CHECK;
    }
    const std::uint32_t w0 = kel_sys_detail::Le32(bytes);
    const std::uint32_t w1 = kel_sys_detail::Le32(bytes + 4);
    // The second word is the first one XORed with the constant, so XORing both gives the constant
    // back. Whoever writes the file must store the words this way.
    if ((w0 ^ w1) != SYS_SRAM_MATCH_CHECK) {
        if (mode == 2) KelErrLog(SYS_ERR_CANNOT_CHECK, 1, nullptr, nullptr, __FILE__, __LINE__);
        return SYS_ERR_CANNOT_CHECK;
    }
    return w0 == identity ? 0 : SYS_ERR_INVALID;
}

// ---- Reset and shutdown --------------------------------------------------
void SysHostExecutorSet(SysHostExecutor* executor) {
    // Null brings back the built-in executor.
    kel_sys_detail::g_executor = executor != nullptr ? executor : &kel_sys_detail::g_defaultExecutor;
}

void SysReset(int mode) {
    // The marks must be cleared before the executor is called, because the call after it does not
    // return. Their results are ignored, so a failed write does not hold up the reset.
    if (mode == 1) {
        SysAppMagicSet(0);
        SysKelMagicSet(0);
    }
    TraceOut(KEL_MGR_SYS, 2, __FILE__, __LINE__, "\nSysReset");
    kel_sys_detail::EndAfterRequest(kel_sys_detail::g_executor->Reboot(),
                                    "\nSysReset: Failed. Exit program instead. Bye!",
                                    "\nSysReset: Not enabled. Exit program instead. Bye!");
}

// Unlike a reset with mode 1, this leaves both magics as they are.
void SysShutdown() {
    TraceOut(KEL_MGR_SYS, 2, __FILE__, __LINE__, "\nSysShutdown");
    kel_sys_detail::EndAfterRequest(kel_sys_detail::g_executor->PowerOff(),
                                    "\nSysShutdown: Failed. Exit program instead. Bye!",
                                    "\nSysShutdown: Not enabled. Exit program instead. Bye!");
}

void SysResetRequest(int mode) {
    // A second request replaces the mode of the first; nothing is queued.
    kel_sys_detail::g_resetPending = true;
    kel_sys_detail::g_resetMode = mode;
}

void SysShutdownRequest() { kel_sys_detail::g_shutdownPending = true; }

void SysRequestsCancel() {
    kel_sys_detail::g_resetPending = false;
    kel_sys_detail::g_resetMode = 0;
    kel_sys_detail::g_shutdownPending = false;
}

bool SysResetPendingGet(int* mode) {
    // A mode of 0 can also have been requested, so the return value and not the mode tells whether
    // a reset is pending.
    if (mode != nullptr) *mode = kel_sys_detail::g_resetPending ? kel_sys_detail::g_resetMode : 0;
    return kel_sys_detail::g_resetPending;
}

bool SysShutdownPendingGet() { return kel_sys_detail::g_shutdownPending; }

// ---- Version header and manager ------------------------------------------
KelErr SysVersionHeaderGet(const char** text) {
    char version[32];
    KelVersionGet(version, sizeof version);
    // snprintf cuts the whole text to the 128 bytes.
    std::snprintf(kel_sys_detail::g_versionHeader, sizeof kel_sys_detail::g_versionHeader, "%s;%s\n%s;KEL %s",
                  "PROG", "VERSION", KelInitProgNameGet(), version);
    if (text != nullptr) *text = kel_sys_detail::g_versionHeader;
    return 0;
}

KelErr SysMgrInit() {
    using namespace kel_sys_detail;
    // The cached SRAM answer came from the earlier binding and has to be asked for again once
    // kovhal is bound anew.
    g_sramKnown = false;
    SysRequestsCancel();
    KovHalBind();
    g_traceLevel = KelInitArgFlagGet("--kel-sys-trace-level");
    g_traceInfo = KelInitArgFlagGet("--kel-sys-trace-info");
    const char* usbMap0 = KelInitArgGet("--kel-sys-usbmap0");
    const char* usbMount = KelInitArgGet("--kel-sys-usbmount");
    // A missing argument becomes an empty string, since a std::string must not be assigned a null
    // pointer.
    g_usbMap0 = usbMap0 != nullptr ? usbMap0 : "";
    g_usbMount = usbMount != nullptr ? usbMount : "";
    // The entries are cleared before SYS registers its own start function; the other way round its
    // entry would be lost.
    KelMgrInitClearAll();
    KelMgrExitClearAll();
    KelMgrInitSet(KEL_MGR_SYS, SysMgrInit);
    ParamBlockInit();
    return 0;
}

KelErr SysMgrExit() {
    using namespace kel_sys_detail;
    // Setting the handle to null keeps a second exit from closing it again and makes later wrapper
    // calls report that kovhal is not loaded.
    if (g_kovhal != nullptr) {
        SysDllClose(g_kovhal);
        g_kovhal = nullptr;
    }
    KelMgrInitClear(KEL_MGR_SYS);
    return 0;
}
