// The logon-session cache: a 256-bucket chained table of immutable entries keyed by the session id,
// filled from the security support provider on a miss and emptied by the kernel's report of a
// session's end.
//
// The table lock (a push lock) is held shared to find an entry and copy its facts, exclusive to
// insert (after the kernel agreed to report the session's end) and to remove. The provider is asked
// without the lock. An entry is cached only while the session-end routine is registered: without
// it nothing would ever drop the entry of an ended session.
#include "lst.h"

#include "ev_object.h"
#include "frame/modules.h"
#include "frame/trace.h"

#define LST_TAG_LOGON_SESSION OX_TAG("oxls")
#define LST_BUCKETS 256
#define LST_MAXIMUM_SID_LENGTH 68

namespace {

struct LstLogonSession {
  EvObjectHeader Header;  // EV_MAGIC_LOGON_SESSION; the table holds one reference while listed
  ULONG64 LogonId;
  ULONG LogonType;
  LstLogonSession* HashNext;  // chain of the table bucket, under the table lock
  LONG64 LogonTime;
  ULONG SidLength;  // 0 when no SID was kept
  UCHAR Sid[LST_MAXIMUM_SID_LENGTH];
};

// State bits: what start set up.
#define LST_LOOKASIDE 0x1UL
#define LST_LOCK 0x2UL
#define LST_TABLE 0x4UL
#define LST_ROUTINE_REGISTERED 0x8UL
#define LST_ROUTINE_ATTEMPTED 0x10UL

struct LstState {
  LOOKASIDE_LIST_EX Lookaside;
  EX_PUSH_LOCK Lock;
  LstLogonSession** Table GUARDED_BY(Lock);  // LST_BUCKETS chains, or null
  ULONG Flags;                               // written only by start and stop
};

LstState gLst;

inline ULONG64 LstIdOf(const LUID* Luid) {
  return (static_cast<ULONG64>(static_cast<ULONG>(Luid->HighPart)) << 32) | Luid->LowPart;
}

inline ULONG LstBucketOf(ULONG64 Id) { return (static_cast<ULONG>(Id) * 0xFFFC0001UL) & (LST_BUCKETS - 1); }

inline BOOLEAN LstCaching() {
  const ULONG needed = LST_TABLE | LST_ROUTINE_REGISTERED;
  return (gLst.Flags & needed) == needed;
}

void LstDestroyLogonSession(PVOID Object) { ExFreeToLookasideListEx(&gLst.Lookaside, Object); }

LstLogonSession* LstFindLocked(ULONG64 Id) REQUIRES_SHARED(gLst.Lock) {
  for (LstLogonSession* entry = gLst.Table[LstBucketOf(Id)]; entry != nullptr; entry = entry->HashNext) {
    if (entry->LogonId == Id) return entry;
  }
  return nullptr;
}

// Unlinks the entry with the id and returns it (the table's reference goes to the caller), or null.
LstLogonSession* LstRemoveLocked(ULONG64 Id) REQUIRES(gLst.Lock) {
  for (LstLogonSession** link = &gLst.Table[LstBucketOf(Id)]; *link != nullptr; link = &(*link)->HashNext) {
    LstLogonSession* entry = *link;
    if (entry->LogonId != Id) continue;
    *link = entry->HashNext;
    entry->HashNext = nullptr;
    return entry;
  }
  return nullptr;
}

// The one copy of an entry's facts to the caller, for cached and new entries alike.
NTSTATUS LstCopyOutputs(const LstLogonSession* Entry, PULONG LogonType, PLONG64 LogonTime, ULONG SidBufferSize,
                        PVOID SidBuffer, PULONG SidLength) {
  if (LogonType != nullptr) *LogonType = Entry->LogonType;
  if (LogonTime != nullptr) *LogonTime = Entry->LogonTime;
  if (SidLength != nullptr) *SidLength = Entry->SidLength;
  if (SidBuffer == nullptr) return STATUS_SUCCESS;
  if (SidBufferSize < Entry->SidLength) return STATUS_INVALID_BUFFER_SIZE;
  RtlCopyMemory(SidBuffer, Entry->Sid, Entry->SidLength);
  return STATUS_SUCCESS;
}

// Keeps the provider's SID only when it is a valid revision-1 SID that fits the entry.
void LstKeepSid(LstLogonSession* Entry, PSID Sid) {
  if (Sid == nullptr) return;
  auto* bytes = static_cast<const UCHAR*>(Sid);
  ULONG subAuthorities = bytes[1];
  if ((bytes[0] & 0x0F) != 1 || subAuthorities >= 16) return;
  ULONG length = 8 + 4 * subAuthorities;
  if (length > LST_MAXIMUM_SID_LENGTH) return;
  RtlCopyMemory(Entry->Sid, Sid, length);
  Entry->SidLength = length;
}

// A new entry from the provider's data (one reference for the caller). The provider's buffer is
// freed on every path.
NTSTATUS LstMakeEntry(PLUID LogonId, LstLogonSession** Entry) {
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  NTSTATUS status = LsaGetLogonSessionData(LogonId, &data);
  if (!NT_SUCCESS(status)) return status;
  if (data == nullptr) return STATUS_INVALID_ACCOUNT_NAME;

  auto* entry = static_cast<LstLogonSession*>(ExAllocateFromLookasideListEx(&gLst.Lookaside));
  if (entry == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto free_data;
  }
  RtlZeroMemory(entry, sizeof(*entry));
  EvInitializeObjectHeader(&entry->Header, EV_MAGIC_LOGON_SESSION, LstDestroyLogonSession);
  entry->LogonId = LstIdOf(LogonId);
  entry->LogonType = data->LogonType;
  entry->LogonTime = data->LogonTime.QuadPart;
  LstKeepSid(entry, data->Sid);
  *Entry = entry;

free_data:
  LsaFreeReturnBuffer(data);
  return status;
}

// Caches the new entry if the kernel agrees to report the session's end; hands back the entry the
// caller should answer from (the new one, or one another thread cached meanwhile), referenced.
LstLogonSession* LstInsertOrFind(LstLogonSession* Entry) {
  FltAcquirePushLockExclusive(&gLst.Lock);
  LstLogonSession* found = LstFindLocked(Entry->LogonId);
  if (found != nullptr) {
    EvReferenceObject(found);
    FltReleasePushLock(&gLst.Lock);
    EvDereferenceObject(Entry);
    return found;
  }
  LUID luid;
  luid.LowPart = static_cast<ULONG>(Entry->LogonId);
  luid.HighPart = static_cast<LONG>(Entry->LogonId >> 32);
  NTSTATUS status = SeMarkLogonSessionForTerminationNotification(&luid);
  if (NT_SUCCESS(status)) {
    EvReferenceObject(Entry);
    ULONG bucket = LstBucketOf(Entry->LogonId);
    Entry->HashNext = gLst.Table[bucket];
    gLst.Table[bucket] = Entry;
  }
  FltReleasePushLock(&gLst.Lock);
  if (NT_SUCCESS(status)) {
    OX_TRACE64(OxMsgLogonSessionCached, Entry->LogonId, Entry->LogonType);
  } else {
    OX_TRACE64(OxMsgLogonSessionNotCached, Entry->LogonId, static_cast<ULONG>(status));
  }
  return Entry;
}

NTSTATUS LstLookup(PLUID LogonId, PULONG LogonType, PLONG64 LogonTime, ULONG SidBufferSize, PVOID SidBuffer,
                   PULONG SidLength) {
  PAGED_CODE();
  if ((gLst.Flags & (LST_LOOKASIDE | LST_LOCK)) != (LST_LOOKASIDE | LST_LOCK)) return STATUS_INSUFFICIENT_RESOURCES;
  const BOOLEAN caching = LstCaching();
  ULONG64 id = LstIdOf(LogonId);
  if (caching) {
    FltAcquirePushLockShared(&gLst.Lock);
    LstLogonSession* cached = LstFindLocked(id);
    if (cached != nullptr) {
      NTSTATUS status = LstCopyOutputs(cached, LogonType, LogonTime, SidBufferSize, SidBuffer, SidLength);
      FltReleasePushLock(&gLst.Lock);
      return status;
    }
    FltReleasePushLock(&gLst.Lock);
  }

  LstLogonSession* entry = nullptr;
  NTSTATUS status = LstMakeEntry(LogonId, &entry);
  if (!NT_SUCCESS(status)) return status;
  if (caching) entry = LstInsertOrFind(entry);
  status = LstCopyOutputs(entry, LogonType, LogonTime, SidBufferSize, SidBuffer, SidLength);
  EvDereferenceObject(entry);
  return status;
}

// The kernel's report of a session's end, on a system worker thread.
NTSTATUS LstLogonSessionTerminated(PLUID LogonId) {
  PAGED_CODE();
  ULONG64 id = LstIdOf(LogonId);
  FltAcquirePushLockExclusive(&gLst.Lock);
  LstLogonSession* entry = gLst.Table != nullptr ? LstRemoveLocked(id) : nullptr;
  FltReleasePushLock(&gLst.Lock);
  OX_TRACE64(OxMsgLogonSessionEnded, id, entry != nullptr);
  if (entry != nullptr) EvDereferenceObject(entry);
  return STATUS_SUCCESS;
}

}  // namespace

OX_API NTSTATUS LstGetLogonSessionData(PLUID LogonId, PULONG LogonType, PLONG64 LogonTime, ULONG SidBufferSize,
                                       PVOID SidBuffer, PULONG SidLength) {
  return LstLookup(LogonId, LogonType, LogonTime, SidBufferSize, SidBuffer, SidLength);
}

OX_API NTSTATUS LstQueryLogonSessionType(PLUID LogonId, PULONG LogonType) {
  return LstLookup(LogonId, LogonType, nullptr, 0, nullptr, nullptr);
}

NTSTATUS LstModuleStart() NO_THREAD_SAFETY_ANALYSIS {
  PAGED_CODE();
  gLst.Flags = 0;
  gLst.Table = nullptr;
  NTSTATUS status = ExInitializeLookasideListEx(&gLst.Lookaside, nullptr, nullptr, PagedPool, 0,
                                                sizeof(LstLogonSession), LST_TAG_LOGON_SESSION, 0);
  if (!NT_SUCCESS(status)) return status;
  gLst.Flags |= LST_LOOKASIDE;
  FltInitializePushLock(&gLst.Lock);
  gLst.Flags |= LST_LOCK;

  SIZE_T size = LST_BUCKETS * sizeof(LstLogonSession*);
  gLst.Table = static_cast<LstLogonSession**>(ExAllocatePoolWithTag(PagedPool, size, LST_TAG_LOGON_SESSION));
  if (gLst.Table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(gLst.Table, size);
  gLst.Flags |= LST_TABLE;

  gLst.Flags |= LST_ROUTINE_ATTEMPTED;
  status = SeRegisterLogonSessionTerminatedRoutine(LstLogonSessionTerminated);
  if (!NT_SUCCESS(status)) {
    OX_TRACE1(OxMsgLogonSessionRoutineFailed, static_cast<ULONG>(status));
    return status;
  }
  gLst.Flags |= LST_ROUTINE_REGISTERED;
  return STATUS_SUCCESS;
}

void LstModuleStop() NO_THREAD_SAFETY_ANALYSIS {
  PAGED_CODE();
  // Returns once no end report is running: nothing touches the table after this.
  if ((gLst.Flags & LST_ROUTINE_ATTEMPTED) != 0) SeUnregisterLogonSessionTerminatedRoutine(LstLogonSessionTerminated);
  gLst.Flags &= ~(LST_ROUTINE_ATTEMPTED | LST_ROUTINE_REGISTERED);
  if ((gLst.Flags & LST_TABLE) != 0) {
    for (ULONG bucket = 0; bucket < LST_BUCKETS; ++bucket) {
      while (gLst.Table[bucket] != nullptr) {
        LstLogonSession* entry = gLst.Table[bucket];
        gLst.Table[bucket] = entry->HashNext;
        EvDereferenceObject(entry);
      }
    }
    ExFreePoolWithTag(gLst.Table, LST_TAG_LOGON_SESSION);
    gLst.Table = nullptr;
    gLst.Flags &= ~LST_TABLE;
  }
  if ((gLst.Flags & LST_LOCK) != 0) FltDeletePushLock(&gLst.Lock);
  if ((gLst.Flags & LST_LOOKASIDE) != 0) ExDeleteLookasideListEx(&gLst.Lookaside);
  gLst.Flags = 0;
}
