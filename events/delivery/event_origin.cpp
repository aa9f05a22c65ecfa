// The origin of events: ids from the kernel's thread objects, exclusion through execution
// counters, and the origin fields of the extended information from the process and thread tables.
#include "events/delivery/event_origin.h"

#include "ef.h"
#include "events/filtering/event_block.h"
#include "process/process_hints.h"
#include "pst.h"

namespace {

ULONG EvCurrentThreadId() { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())); }

ULONG EvCurrentProcessId() { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }

ULONG EvProcessIdOfThread(ULONG ThreadId) {
  PETHREAD thread;
  if (!NT_SUCCESS(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(ThreadId)), &thread))) {
    return 0;
  }
  ULONG processId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(PsGetThreadProcess(thread))));
  ObDereferenceObject(thread);
  return processId;
}

const EvOriginQueries kKernelOriginQueries = {EvCurrentThreadId, EvCurrentProcessId, EvProcessIdOfThread};

BOOLEAN EvIsThreadIdSet(ULONG ThreadId) {
  return static_cast<BOOLEAN>(ThreadId != EV_EVENT_ID_NOT_SET && ThreadId != EV_EVENT_ID_NONE);
}

// The event's process: by the UID once known, else by the id at the event time.
PstProcess* EvFindOriginProcess(const EvEventParams* Event, const EvExtendedInfo* Info, EvOriginLookup* Lookup) {
  if (Lookup->Process != nullptr) return Lookup->Process;
  NTSTATUS status;
  if (Info->ProcessUid != 0) {
    status = PstLookupProcess(Info->ProcessUid, &Lookup->Process);
  } else if (Event->ProcessId != EV_EVENT_ID_NONE) {
    status = PstLookupByPidAndTimestampProcess(Event->ProcessId, static_cast<LONG64>(Info->EventTime), &Lookup->Process);
  } else {
    return nullptr;
  }
  if (!NT_SUCCESS(status)) Lookup->Process = nullptr;
  return Lookup->Process;
}

}  // namespace

void EvCompleteEventIds(EvEventParams* Event) {
  PAGED_CODE();
  EvFillEventOrigin(Event, &kKernelOriginQueries);
}

BOOLEAN EvIsExcludedOrigin(const EvEventParams* Event) {
  PAGED_CODE();
  ULONG processId = Event->ProcessId;
  if (processId == EV_EVENT_ID_NOT_SET) return TRUE;
  if (processId == static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(PsInitialSystemProcess)))) return TRUE;
  if (EvIsThreadIdSet(Event->ThreadId) && EfGetThreadCounter(Event->ThreadId, 0) != 0) return TRUE;
  if (processId != EV_EVENT_ID_NONE && EfGet2ProcessCounters(processId, 0, 1) != 0) return TRUE;
  return FALSE;
}

void EvCompleteOriginFields(const EvEventParams* Event, ULONG FilterFlags, EvExtendedInfo* Info, EvOriginLookup* Lookup) {
  // Only the privileges are looked up above APC_LEVEL.
  BOOLEAN lowIrql = static_cast<BOOLEAN>(KeGetCurrentIrql() <= APC_LEVEL);
  if (lowIrql && (FilterFlags & EvFilterWantsProcessUid) != 0 && Info->ProcessUid == 0 &&
      Event->ProcessId != EV_EVENT_ID_NONE) {
    PstProcess* process = EvFindOriginProcess(Event, Info, Lookup);
    if (process != nullptr) Info->ProcessUid = PstGetUidProcess(process);
  }
  if (lowIrql && (FilterFlags & EvFilterWantsThreadUid) != 0 && Info->ThreadUid == 0 &&
      Event->ThreadId != EV_EVENT_ID_NONE) {
    PstThread* thread;
    if (NT_SUCCESS(PstLookupByTidThread(Event->ThreadId, &thread))) {
      // A thread id reused by a thread that started after the event is not the event's thread.
      if (PstGetStartTimeThread(thread) <= static_cast<LONG64>(Info->EventTime)) Info->ThreadUid = PstGetUidThread(thread);
      PstDereferenceThread(thread);
    }
  }
  if (lowIrql && (FilterFlags & EvFilterWantsImagePath) != 0 && Info->ImagePath == nullptr &&
      Event->ProcessId != EV_EVENT_ID_NONE) {
    PstProcess* process = EvFindOriginProcess(Event, Info, Lookup);
    if (process != nullptr) Info->ImagePath = PstReferenceImagePathProcess(process);
  }
  if (Info->Privileges == nullptr && PstAnyHipsPrivileges()) {
    PstProcess* process = EvFindOriginProcess(Event, Info, Lookup);
    if (process != nullptr) Info->Privileges = PstReferenceHipsPrivilegesProcess(process);
  }
}

void EvReleaseOriginLookup(EvOriginLookup* Lookup) {
  if (Lookup->Process == nullptr) return;
  if (KeGetCurrentIrql() <= APC_LEVEL) {
    PstDereferenceProcess(Lookup->Process);
  } else {
    PstDereferenceProcessDeferDelete(Lookup->Process);
  }
  Lookup->Process = nullptr;
}
