// The shared handle table: one table, shared by all processes, of the named
// process-shared objects (locks, events, shared-memory segments).
//
// It lives in the heap (proc_heap.h) of the segment "Korvane_KEL_HdlMgr" and
// is guarded by a lock entry of its own. Layout (little-endian):
//   memory handle 12: u32, memory handle of the first index node (0 = empty)
//   index node (20 bytes): +0 ProcGid handle identity, +12 u32 next node,
//                          +16 u32 memory handle of the content record
//   content record: ProcHdlStruct (32 bytes, locks and events) or ProcShmHdl
//                   (60 bytes, segments), see proc_kobj.h; +12 the name block
//   name block: the entry's name, NUL-terminated
// Every handle read from the table is checked against the heap before use;
// a list that leaves the heap or loops ends the walk with an error.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_kobj.h"

constexpr ProcMemHdl HDLMGR_SHMEM_FIRST_NODE_HDL = 12;
constexpr std::uint32_t PROC_HDL_NODE_SIZE = 20;
constexpr std::uint32_t PROC_HDL_REC_SIZE = 32;
constexpr std::uint32_t PROC_SHM_REC_SIZE = 60;
constexpr std::uint32_t PROC_HDL_NAME_MAX = 259;  // entry name with its process prefix
// Index node fields.
constexpr std::uint32_t PROC_HDL_N_GID = 0;
constexpr std::uint32_t PROC_HDL_N_NEXT = 12;
constexpr std::uint32_t PROC_HDL_N_CONTENT = 16;
static_assert(PROC_HDL_N_NEXT == sizeof(ProcGid) && PROC_HDL_N_CONTENT + 4 == PROC_HDL_NODE_SIZE);
static_assert(PROC_HDL_REC_SIZE == sizeof(ProcHdlStruct) && PROC_SHM_REC_SIZE == sizeof(ProcShmHdl));

// Results of this table besides those of proc_kobj.h.
constexpr KelErr PROC_HDL_FOUND_IN_PLACE = 1;  // record given by pointer into the shared heap
constexpr KelErr PROC_HDL_NO_ENTRY = 2;        // no entry with this handle
constexpr KelErr PROC_HDL_CLOSED = 3;          // entry closed (removed, or a segment entry)

// The descriptor of the table's heap, with callbacks that take the table lock.
// 704 while the table is not initialised.
KelErr ProcHdlMgrHeapDesc(ProcVHeap* out);

// Finds the entry of a handle identity. 1: *out points into the shared heap
// (locks, events); 0: *out is a private copy of a segment record (free it with
// ProcHdlMgrFreeCopy); 2: none (*out null); 719 null pointer or null
// identity; 704 not initialised. addref 1 adds one all-process reference.
KelErr ProcHdlMgrLookUpHdlByID(const ProcGid* handle, ProcHdlStruct** out, int addref);
KelErr ProcHdlMgrGetContent(ProcMemHdl content, ProcHdlStruct** out, ProcVHeap* heap, int addref);
// Frees a private copy handed out by a lookup (null is fine).
void ProcHdlMgrFreeCopy(ProcHdlStruct* copy);
// The raw (biased) reference count; 751 null or unknown identity, 704.
KelErr ProcHdlMgrGetRefCount(std::uint32_t* out, const ProcGid* handle, int lockFlag);
// 1 and the handle of the first entry of that kind and name, else 0; 704.
KelErr ProcHdlMgrLookUpIDByNameAndType(ProcGid* out, const char* name, std::uint16_t type, int localFlag);
// The handle identity of the node that points at a content record (out
// unchanged when none); 0, 704.
KelErr ProcHdlMgrGetGidOfHdl(ProcMemHdl content, ProcGid* out, ProcVHeap* heap);
// The content memory handle of the node with that identity; 751 (out 0), 704.
KelErr ProcHdlMgrFindHdlByGid(const ProcGid* handle, ProcVHeap* heap, std::uint32_t* content);
// Creates an entry from a template: locks and events (size 32, type 11 or 12)
// get their kernel object; a segment template (ProcShmHdl, its object already
// made and cached) is stored as it is. 0, 704, 715 or a creation code.
KelErr ProcHdlMgrCreateEntry(ProcHdlStruct* tmpl, ProcGid* handle, const char* name);
// Creates a lock or event entry with the table lock held (or before it exists).
KelErr ProcHdlMgrCreateHdl(ProcHdlStruct* tmpl, ProcGid* handle, ProcVHeap* heap, const char* name);
// Adds an index node for a content record and one reference to `record`.
KelErr ProcHdlMgrAddNode(ProcMemHdl content, ProcGid* handle, ProcHdlStruct* record, ProcVHeap* heap);
// Drops one reference: 0 (others remain), 2 (no such entry), 3 (entry
// removed, the handle reset to null; always 3 for segment entries).
KelErr ProcHdlMgrCloseHdl(ProcGid* handle, ProcHdlStruct** work);
// Unlink an index node and free node, name and content blocks; 3.
KelErr ProcHdlMgrRemoveNode(ProcGid* handle, ProcVHeap* heap, ProcMemHdl content, ProcHdlStruct** record);
KelErr ProcHdlMgrFreeContentOfHdl(ProcMemHdl node, ProcHdlStruct* record, ProcMemHdl content, ProcVHeap* heap);
// The word at memory handle 12 (0 when the table is empty or unreadable).
std::uint32_t ProcHdlMgrGetFirstNodeValue(ProcVHeap* heap);
// Traces every entry and the heap statistics (level 11).
void ProcHdlMgrDump();

// Builds the stored name of an entry: the name, or for a process-local entry
// "0x%8.8lx_" of the process id and the name. False when it is longer than 259.
bool ProcHdlMgrEntryName(const char* name, int localFlag, std::uint32_t pid, char* out, std::size_t outSize);
