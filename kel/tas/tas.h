// TAS (base 0): Kel tasks, the thread index, critical sections, mutexes,
// semaphores, named semaphores, event-flag groups, diagnostic mutexes, slot
// queues, data queues and mailboxes. All objects are process-local.
//
// Time-outs and sleeps count ticks of 10 ms; a time-out of 0 waits without
// limit. Every wait goes through the replaceable clock (platform/clock).
// Tasks are never killed: deleting another task asks it to stop, waits a
// bounded time and otherwise detaches the thread with a trace line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

// ---- Result codes (manager base 0) -------------------------------------
constexpr KelErr TAS_ERR_NO_TASK_ID = 2;      // no free task id / platform refused the thread
constexpr KelErr TAS_ERR_NO_MEMORY = 3;       // start record could not be allocated
constexpr KelErr TAS_ERR_NOT_DATA_QUEUE = 4;  // block is not a data queue
constexpr KelErr TAS_ERR_BOX_FULL = 5;        // mailbox already holds a message
constexpr KelErr TAS_ERR_BOX_ZERO = 6;        // message value 0
constexpr KelErr TAS_ERR_RELEASE = 9;         // release or close refused / unlock by non-owner
constexpr KelErr TAS_ERR_TIMEOUT = 10;        // time-out
constexpr KelErr TAS_ERR_BUSY = 11;           // try-lock failed / queue empty
constexpr KelErr TAS_ERR_QUEUE_UNKNOWN = 12;  // queue id unknown or not open
constexpr KelErr TAS_ERR_QUEUE_FULL = 13;     // queue full / no free data-queue buffer
constexpr KelErr TAS_ERR_MGR = 15;            // manager start or stop failed / not started
constexpr KelErr TAS_ERR_ARG = 18;            // bad argument
constexpr KelErr TAS_ERR_TASK = 19;           // unknown task or wrong state
constexpr KelErr TAS_ERR_CREATE = 48;         // no free entry / platform refused creation
constexpr KelErr TAS_ERR_ID = 49;             // unknown id
constexpr KelErr TAS_ERR_WAIT = 51;           // wait failed / abandoned mutex
constexpr KelErr TAS_ERR_FLAG_SET = 52;       // flag already set (warning) / data longer than a buffer
constexpr KelErr TAS_ERR_Q_COUNT = 65;        // queue semaphore out of step after a take (logged)
constexpr KelErr TAS_ERR_Q_EMPTY_WAKE = 66;   // woken with nothing to take (logged)

constexpr int TAS_TABLE_SIZE = 512;          // task ids 1..511
constexpr std::int16_t TAS_STARTUP_TASK_ID = 7;
constexpr std::uint32_t TAS_MUTEX_COUNT = 4095;
constexpr std::uint32_t TAS_SEM_COUNT = 4095;
constexpr int TAS_NAMED_SEM_COUNT = 64;
constexpr std::uint32_t TAS_FLAG_COUNT = 767;
constexpr std::uint16_t TAS_QUEUE_COUNT = 255;
constexpr std::uint32_t TAS_BOX_COUNT = 16384;

// ---- Records -----------------------------------------------------------
// Pool statistics shared by every pool query: available, used, free.
struct TasPool {
    std::uint32_t avail;
    std::uint32_t used;
    std::uint32_t free;
};

struct TasTinfo {
    std::int16_t id;
    std::uint16_t prio;
    bool suspended;
};

// A start routine taking one argument (pointer-sized so that it can carry a pointer).
using TasRoutine = std::int32_t (*)(std::intptr_t arg);
// A start routine without argument.
using TasRoutineFixed = void (*)();

// A copy of the public fields of a task-table entry.
struct TasTentry {
    std::uint8_t inUse;
    std::uint8_t createdByKel;
    const char* name;
    const void* routine;
    std::int32_t platformPrio;
    std::uint32_t nativeTid;
};

// ---- Tasks -------------------------------------------------------------
KelErr TasTcreate(TasRoutine routine, const char* name, std::int16_t requestedId, std::int16_t prio,
                  std::intptr_t arg, std::int16_t* outId);
KelErr TasTcreateFixed(TasRoutineFixed routine, const char* name, std::int16_t requestedId, std::int16_t prio);
KelErr TasTdelete(std::int16_t id, int flag);
KelErr TasTresume(std::int16_t id, int flag);
KelErr TasTjoin(std::int16_t id, std::uint32_t ticks);
KelErr TasTpriority(std::int16_t id, std::int16_t prio);
KelErr TasTinfoGet(TasTinfo* info, std::int16_t id);
KelErr TasTentryGet(TasTentry* entry, std::int16_t id);
KelErr TasTstatGet(TasTinfo* info, std::int16_t id, std::uint32_t* ms);
KelErr TasTidGet(std::int16_t* id);
KelErr TasTsleep(std::uint32_t ticks);
KelErr TasThreadIdxSet(std::int16_t requestedId);
KelErr TasTpoolGet(TasPool* pool);
// True once another task asked the calling task to stop (TasTdelete of this
// task from another one). Long-running task loops poll it and return.
bool TasTstopRequested();

KelErr TasMgrInit();
KelErr TasMgrExit();
KelErr TasTexit();

// Report line writer: called once per line with the text and the user value;
// a nonzero answer to the date line skips to the last line.
using TasReportLineFn = KelErr (*)(const char* line, void* user);
KelErr TasReport(TasReportLineFn lineFn, void* user);

// Maps a Kel priority 0..255 to the platform priority of the table (18 outside).
KelErr TasPrioToPlatform(int kelPrio, int* platformPrio);
// Maps a platform priority back to a Kel priority (64 and 18 for unknown values).
KelErr TasPrioFromPlatform(int platformPrio, int* kelPrio);

// ---- Critical sections -------------------------------------------------
struct TasCS;
KelErr TasCScreate(TasCS** cs);
KelErr TasCSdelete(TasCS** cs);
void TasCSenter(TasCS* cs);
void TasCSleave(TasCS* cs);

// ---- Mutexes (ids 1..4095) ---------------------------------------------
KelErr TasMcreate(int kind, std::uint32_t* outId, const char* file, int line);
KelErr TasMdelete(std::uint32_t id, int flag);
KelErr TasMlock(std::uint32_t id, std::uint32_t ticks);
KelErr TasMtry(std::uint32_t id);
KelErr TasMunlock(std::uint32_t id);
KelErr TasMpoolGet(TasPool* pool);
KelErr TasMinit();
KelErr TasMexit();

// ---- Semaphores (ids 1..4095) ------------------------------------------
KelErr TasScreate(std::uint16_t initial, int flag, std::uint32_t* outId, const char* file, int line);
KelErr TasSdelete(std::uint32_t id, int flag);
KelErr TasSwait(std::uint32_t id, std::uint32_t ticks);
KelErr TasSsignal(std::uint32_t id);
KelErr TasSpoolGet(TasPool* pool);
KelErr TasSinit();
KelErr TasSexit();

// Named semaphores: 64 names of 1..23 characters, shared inside the process.
KelErr TasSnamedOpen(const char* name, std::uint16_t initial, int flag, std::uint32_t* outId);
KelErr TasSnamedClose(const char* name, std::uint32_t id, int flag);
KelErr TasSnamedInit();
KelErr TasSnamedExit();

// ---- Event-flag groups (ids 1..767) ------------------------------------
constexpr int TAS_FLAG_ANY = 0;
constexpr int TAS_FLAG_ALL = 1;
KelErr TasFcreate(std::uint32_t* outId, const char* file, int line);
KelErr TasFdelete(std::uint32_t id, int flag);
// Sets bits and wakes every waiter (each re-checks its own condition).
KelErr TasFset(std::uint32_t id, std::uint32_t bits);
KelErr TasFclear(std::uint32_t id, std::uint32_t bits, std::uint32_t* previous);
KelErr TasFwait(std::uint32_t id, std::uint32_t ticks, std::uint32_t bits, int mode, std::uint32_t* flags);
KelErr TasFpoolGet(TasPool* pool);
KelErr TasFinit();
KelErr TasFexit();

// ---- Diagnostic mutex --------------------------------------------------
// A Kel mutex with lock-latency and hold-time statistics, written to the
// trace (manager 5300, level 3) when it is deleted.
struct TasDiaMutex {
    char name[16];  // at most 15 characters and a terminator
    std::uint32_t mutexId;
    std::uint32_t lockTime;
    std::uint32_t unlockTime;
    std::uint32_t latency[7];  // 0, 1..4, 5..9, 10..19, 20..49, 50..99, >= 100 ms
    std::uint32_t latencyMax;
    std::uint32_t latencyMaxTid;
    std::uint32_t dwell[7];
    std::uint32_t dwellMax;
    std::uint32_t dwellMaxTid;
};
static_assert(sizeof(TasDiaMutex) == 100);
constexpr std::uint16_t TAS_DIA_TRACE_MGR = 5300;

KelErr TasDiaMutexCreate(const char* name, TasDiaMutex* record);
KelErr TasDiaMutexLock(TasDiaMutex* record, std::uint32_t ticks);
KelErr TasDiaMutexUnlock(TasDiaMutex* record);
KelErr TasDiaMutexUnlockEx(TasDiaMutex* record, std::uint32_t* holdMs);
KelErr TasDiaMutexDelete(TasDiaMutex* record);

// ---- Slot queues (ids 1..255) ------------------------------------------
// Messages are pointer-sized (they usually carry a pointer).
using TasQmsg = std::uintptr_t;
// Creates a queue of `cells` array cells plus the urgent cell (cells 1..32767).
KelErr TasQcreate(std::uint16_t cells, std::uint16_t* outId);
KelErr TasQsend(std::uint16_t id, TasQmsg msg);
KelErr TasQurgent(std::uint16_t id, TasQmsg msg);
KelErr TasQreceive(std::uint16_t id, std::uint32_t ticks, TasQmsg* msg);
KelErr TasQaccept(std::uint16_t id, TasQmsg* msg);
KelErr TasQdelete(std::uint16_t id, int flag);
KelErr TasQpoolGet(TasPool* pool);
KelErr TasQinit();
KelErr TasQexit();

// ---- Data queues -------------------------------------------------------
struct TasDQbuf {
    std::uint16_t capacity;
    std::uint16_t length;
    std::uint8_t* bytes;
};
struct TasDQ {
    std::uint32_t mark;  // "QaDT" in memory order while alive
    std::uint16_t dataQueue;
    std::uint16_t freeQueue;
    TasDQbuf* bufs;
    std::uint8_t* area;
    std::int16_t countMinusOne;
};
constexpr std::uint32_t TAS_DQ_MARK = 0x54446151u;  // "QaDT"
// Creates a data queue of `count` buffers of `size` bytes each.
KelErr TasDQcreate(std::uint16_t count, std::uint16_t size, TasDQ** out);
KelErr TasDQsend(TasDQ* dq, const void* bytes, std::uint16_t length);
KelErr TasDQurgent(TasDQ* dq, const void* bytes, std::uint16_t length);
// Takes the next filled buffer, copies it out and gives the buffer back to the free queue.
KelErr TasDQreceive(TasDQ* dq, std::uint32_t ticks, void* bytes, std::uint16_t size, std::uint16_t* length);
KelErr TasDQdelete(TasDQ* dq);

// ---- Mailboxes ---------------------------------------------------------
KelErr TasBoxCreate(std::uint32_t* variable, std::uint32_t initial, const char* file, int line);
KelErr TasBoxDelete(std::uint32_t* variable);
KelErr TasBoxPost(std::uint32_t* variable, std::uint32_t value);
KelErr TasBoxReceive(std::uint32_t* variable, std::uint32_t ticks, std::uint32_t* value);
KelErr TasBoxPoolGet(TasPool* pool);
KelErr TasBoxInit();
KelErr TasBoxExit();
