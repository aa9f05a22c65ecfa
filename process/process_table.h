// The process record, the module state that the process and thread tables share, and the
// internal routines of the process table used by the other parts of the subsystem.
#pragma once

#include "fnt.h"
#include "pst.h"

#define PST_TAG_PROCESS OX_TAG("oxpp")
#define PST_TAG_THREAD OX_TAG("oxpt")
#define PST_TAG_PROCESS_TABLE OX_TAG("oxpl")
#define PST_TAG_THREAD_TABLE OX_TAG("oxtl")
#define PST_TAG_CONTEXT OX_TAG("oxic")
#define PST_TAG_PASS OX_TAG("oxis")
#define PST_TAG_PROCESS_INFORMATION OX_TAG("oxpe")
#define PST_TAG_SUBTREE OX_TAG("oxET")
#define PST_TAG_PARAMETER_STRING OX_TAG("oxPp")

#define PST_PROCESS_BUCKETS 512UL
#define PST_THREAD_BUCKETS 2048UL

// 300 seconds in 100-nanosecond units: how long an exited record stays findable.
#define PST_EXITED_RETENTION 3000000000LL

// Low 16 bits of the build numbers that change behaviour.
#define PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN 14393UL

struct _PstProcess {
  EvObjectHeader Header;
  EX_PUSH_LOCK Lock;
  PEPROCESS KernelProcess GUARDED_BY(Lock);
  PEPROCESS KernelProcessKey;
  ULONG64 ParentPid;
  ULONG64 ParentUid;
  ULONG64 Pid;
  ULONG64 Uid;
  ULONG64 InheritedFromPid;
  ULONG64 InheritedFromUid;
  ULONG SessionId;
  OxTokenInformation* TokenInformation GUARDED_BY(Lock);
  OxStringRef* CommandLine;
  OxStringRef* StartingCurrentDirectory;
  LONG64 StartTime;
  LONG64 ExitTime;
  LONG64 ExitTickTime;
  FntFileNameRef* ImagePath;
  // The image-path hash of the name it was computed from, which the record references so that its
  // address stays its own; HashVersion is odd while one caller replaces the pair.
  volatile LONG HashVersion;
  OxStringRef* volatile HashedName;
  volatile ULONG HashedValue;
  volatile LONG64 Flags;
  UCHAR RestrictionGroup;
  LIST_ENTRY Contexts;                 // Pst lock
  LIST_ENTRY Threads GUARDED_BY(Lock);
  volatile LONG Counters[PST_COUNTER_COUNT];
  PstProcess* UidNext;  // chain links of the three hash tables
  PstProcess* PidNext;
  PstProcess* PointerNext;
  // The primary token seen at creation or the last refresh: no reference is held, so its address
  // may be reused by a later token; it serves the lookup by token object. Read with atomic loads
  // anywhere; changed under Lock together with TokenInformation and PrimaryTokenId.
  PVOID PrimaryToken;
  // That token's unique id (TokenId of its statistics; 0 when it could not be read): what a
  // refresh compares to see whether the token changed, since ids are never reused.
  ULONG64 PrimaryTokenId GUARDED_BY(Lock);
  LIST_ENTRY ExitedLink;                // Pst lock
  volatile LONG64 ObjectId;
  ULONG ExecutionChainId;
  PFILE_OBJECT ProcessFileObject GUARDED_BY(Lock);
  EX_SPIN_LOCK HipsPrivilegesLock;
  OxBufferRef* HipsPrivileges GUARDED_BY(HipsPrivilegesLock);
  ULONG ProcessFileId32 GUARDED_BY(Lock);
  ULONG64 ProcessFileId64 GUARDED_BY(Lock);
  // Serialises the decision to set PST_PROCESS_UNCOUNTED with increments of counters 0 and 1.
  EX_SPIN_LOCK UncountedLock;
};

struct _PstThread;

// The state of the process and thread tables.
struct PstModuleState {
  // Held by filter registration and unregistration; run down at stop.
  EX_RUNDOWN_REF Rundown;
  // The Pst lock: table membership, the exited list, the filter list and every context list.
  EX_PUSH_LOCK Lock;
  // Taken exclusive (inside the Pst lock) by every change of table membership, shared by the
  // lookups at DISPATCH_LEVEL.
  EX_SPIN_LOCK ProcessTableLock;
  EX_SPIN_LOCK ThreadTableLock;
  PstProcess** ProcessesByPid;
  PstProcess** ProcessesByUid;
  PstProcess** ProcessesByPointer;
  struct _PstThread** ThreadsByTid;
  struct _PstThread** ThreadsByUid;
  LIST_ENTRY ExitedList;  // exited records still in the tables, oldest exit first
  LIST_ENTRY FilterList;  // by descending priority
  volatile LONG ProcessSequence;
  volatile LONG ProcessesInTable;
  volatile LONG LiveProcesses;
  volatile LONG ProcessesPendingDestroy;
  volatile LONG ThreadSequence;
  volatile LONG ThreadsInTable;
  volatile LONG ThreadsPendingDestroy;
  LOOKASIDE_LIST_EX ProcessLookaside;
  LOOKASIDE_LIST_EX ThreadLookaside;
  LOOKASIDE_LIST_EX ProcessContextLookaside;
  LOOKASIDE_LIST_EX ThreadContextLookaside;
  ULONG Build;  // low 16 bits of the kernel's build number
  // Which process notify registration is in use, for its removal at stop.
  UCHAR ProcessNotifyForm;
  BOOLEAN ThreadNotifyRegistered;
  PVOID ProcessNotifyEx2;  // PsSetCreateProcessNotifyRoutineEx2, when used
  // Set when the state above is ready; cleared by the second stop step.
  volatile LONG Started;
  // Set once the first stop step has begun: no new record or filter is entered.
  volatile LONG Stopping;
};

extern PstModuleState gPst;

// Whether the tables exist (the module started and has not finished stopping).
inline BOOLEAN PstTablesReady() { return static_cast<BOOLEAN>(ReadAcquire(&gPst.Started) != 0); }

// Takes and releases the Pst lock.
void PstAcquireExclusive() ACQUIRE(gPst.Lock);
void PstAcquireShared() ACQUIRE_SHARED(gPst.Lock);
void PstRelease() RELEASE_GENERIC(gPst.Lock);

// Takes a table lock for reading: the Pst lock shared below DISPATCH_LEVEL, the table's spin lock
// shared at it. Returns TRUE when the spin lock was taken, for PstEndRead.
BOOLEAN PstBeginRead(PEX_SPIN_LOCK SpinLock);
void PstEndRead(PEX_SPIN_LOCK SpinLock, BOOLEAN AtDpcLevel);

inline ULONG PstHashPid(ULONG64 Pid) {
  ULONG value = (static_cast<ULONG>(Pid) >> 2) * 0x9E370001UL;
  return RtlUlongByteSwap(value);
}
inline ULONG PstHashUid(ULONG64 Key) { return static_cast<ULONG>(Key) * 0xFFFC0001UL; }

// The UID of a record entering its table: bit 63, bits 16 to 62 the start time's own bits 16 to
// 62 (so two start times in one window of 2^16 x 100 ns give the same bits there), bits 0 to 15
// the sequence number's low bits.
inline ULONG64 PstMakeUid(LONG64 StartTime, LONG Sequence) {
  return 0x8000000000000000ULL | (static_cast<ULONG64>(StartTime) & 0x7FFFFFFFFFFF0000ULL) |
         (static_cast<ULONG64>(static_cast<ULONG>(Sequence)) & 0xFFFFULL);
}

// Sets up the image-path hash (its upcase map, the processor check); at module start.
void PstInitializeImagePathHash();
// Whether the hash uses the processor's CRC-32C instruction; for tests.
extern BOOLEAN gPstHashHasCrc32;

// Counter mask of sixteen counters.
ULONG PstCounterMask(const volatile LONG* Counters);

// How many records (live, exited or not yet freed) have each counter above zero, per counter
// index, and how many processes hold HIPS privileges. They change only when a counter leaves or
// returns to zero, or the privileges are set or cleared, so the event path reads them from lines
// that are rarely written: a zero count means no record can answer anything but zero (or null),
// and the record need not be looked up. A count is raised after the record's value leaves zero and
// lowered after it returns there, so it is zero only when every record's value is.
struct alignas(64) PstHolderCounts {
  volatile LONG Process[PST_COUNTER_COUNT];
  alignas(64) volatile LONG Thread[PST_COUNTER_COUNT];
  alignas(64) volatile LONG HipsPrivileges;
};
extern PstHolderCounts gPstHolders;

// The record's counter moved from Before to After: the holder count follows.
inline void PstNoteCounterChange(volatile LONG* Holders, LONG Before, LONG After) {
  if (Before == 0 && After != 0) InterlockedIncrement(Holders);
  if (Before != 0 && After == 0) InterlockedDecrement(Holders);
}

// A record going away gives up its places in the holder counts.
inline void PstForgetCounters(volatile LONG* Holders, const volatile LONG* Counters) {
  for (ULONG i = 0; i < PST_COUNTER_COUNT; ++i) {
    if (ReadNoFence(&Counters[i]) != 0) InterlockedDecrement(&Holders[i]);
  }
}

// Flag word operations shared by processes and threads.
inline ULONG64 PstReadFlags(const volatile LONG64* Flags) { return static_cast<ULONG64>(ReadAcquire64(Flags)); }
ULONG64 PstExchangeFlags(volatile LONG64* Flags, ULONG64 Set, ULONG64 Clear);

// The live record with the pid, referenced, under a lock the caller holds; null for none.
PstProcess* PstFindLiveByPidLocked(ULONG64 Pid);
// The record with the UID, live or exited, not referenced, under a lock the caller holds.
PstProcess* PstFindByUidLocked(ULONG64 Uid);

// Process counter 1 inherited from the creator (Pst lock exclusive).
NTSTATUS PstIncrementCounterProcessInternal(PstProcess* Process, ULONG Index);

// Installs a copy of ImagePath as the record's image path name (5.7's setter, without checks).
NTSTATUS PstInstallImagePath(PstProcess* Process, PCUNICODE_STRING ImagePath);

// Arguments of a new process record; all but KernelProcess optional.
struct PstRecordArguments {
  PEPROCESS KernelProcess;
  ULONG64 ParentPid;
  PCUNICODE_STRING ImageFileName;
  PCUNICODE_STRING CommandLine;
  PFILE_OBJECT FileObject;
  BOOLEAN Subsystem;
};

// Makes a record (count 1, not in the tables). PASSIVE_LEVEL, Pst lock not required.
NTSTATUS PstMakeProcessRecord(const PstRecordArguments& Arguments, PstProcess** Process);
// Resolves ParentUid, InheritedFromUid and the inherited counter 1 (Pst lock exclusive).
void PstResolveParentLocked(PstProcess* Process);
// Enters a made record into the tables, adding the tables' reference; with a trim list, first
// moves the records whose retention ended onto it (Pst lock exclusive).
void PstEnterTablesLocked(PstProcess* Process, PLIST_ENTRY TrimList);
// Drops the tables' reference of every trimmed record (no lock held).
void PstReleaseTrimmed(PLIST_ENTRY TrimList);
// The exit of the live record with the pid, if any.
void PstExitProcess(ULONG64 Pid);

// The thread half of the module state, used by the process table's start and stop.
NTSTATUS PstAllocateThreadTables();
void PstFreeThreadTables();
void PstRemoveAllThreads();
// Enters a thread found by the start-up snapshot (Pst lock exclusive).
void PstRegisterThreadAtStart(PstProcess* Process, ULONG64 Tid, ULONG64 StartAddress, LONG64 CreateTime);
// The create-thread notify routine.
void PstThreadNotify(HANDLE ProcessId, HANDLE ThreadId, BOOLEAN Create);
