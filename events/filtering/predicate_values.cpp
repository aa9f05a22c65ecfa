// Values of predicates: the computed parameter ids, the event's own parameters, and the token
// checks of the account predicates.
#include "events/filtering/predicate_values.h"

#include "ev_filter.h"
#include "events/filtering/event_block.h"
#include "pst.h"

namespace {

BOOLEAN EvIsValidHeaderId(ULONG Id) { return static_cast<BOOLEAN>(Id != EV_EVENT_ID_NOT_SET && Id != EV_EVENT_ID_NONE); }

BOOLEAN EvSetInlineValue(EvPredicateValue* Value, const void* Data, ULONG Size) {
  RtlCopyMemory(Value->Inline, Data, Size);
  Value->Data = reinterpret_cast<const UCHAR*>(Value->Inline);
  Value->Size = Size;
  return TRUE;
}

// Ids 781 to 784: present whenever the header id is valid, 0 when the table has no record.
BOOLEAN EvLookupFlagsValue(const EvEventParams* Event, ULONG Id, EvPredicateValue* Value) {
  BOOLEAN ofThread = static_cast<BOOLEAN>(Id == EV_PARAM_THREAD_COUNTER_MASK || Id == EV_PARAM_THREAD_FLAGS);
  ULONG headerId = ofThread ? Event->ThreadId : Event->ProcessId;
  if (!EvIsValidHeaderId(headerId)) return FALSE;
  ULONG flags = 0;
  ULONG counterMask = 0;
  NTSTATUS status = ofThread ? PstLookupFlagsByTidThread(headerId, &flags, &counterMask)
                             : PstLookupFlagsByPidProcess(headerId, &flags, &counterMask);
  if (!NT_SUCCESS(status)) {
    flags = 0;
    counterMask = 0;
  }
  BOOLEAN wantsMask = static_cast<BOOLEAN>(Id == EV_PARAM_THREAD_COUNTER_MASK || Id == EV_PARAM_PROCESS_COUNTER_MASK);
  return EvSetInlineValue(Value, wantsMask ? &counterMask : &flags, sizeof(ULONG));
}

// Ids 201 and 1585: held through the process record until the value is released.
BOOLEAN EvLookupProcessValue(const EvEventParams* Event, ULONG Id, EvPredicateValue* Value) {
  if (!EvIsValidHeaderId(Event->ProcessId)) return FALSE;
  PstProcess* process;
  if (!NT_SUCCESS(PstLookupByPidProcess(Event->ProcessId, &process))) return FALSE;
  Value->Process = process;
  if (Id == EV_PARAM_IMAGE_PATH) {
    Value->ImagePath = PstReferenceImagePathProcess(process);
    if (Value->ImagePath == nullptr) return FALSE;
    PUNICODE_STRING path = OxGetStringRef(Value->ImagePath);
    Value->Data = reinterpret_cast<const UCHAR*>(path->Buffer);
    Value->Size = path->Length;
    return TRUE;
  }
  Value->Privileges = PstReferenceHipsPrivilegesProcess(process);
  if (Value->Privileges == nullptr) return FALSE;
  Value->Data = static_cast<const UCHAR*>(OxGetDataBufferRef(Value->Privileges));
  Value->Size = OxGetLengthBufferRef(Value->Privileges);
  return TRUE;
}

BOOLEAN EvSidEquals(PSID Sid, const UCHAR* Expected, ULONG Size) {
  return static_cast<BOOLEAN>(Sid != nullptr && RtlValidSid(Sid) && RtlLengthSid(Sid) == Size &&
                              RtlEqualMemory(Sid, Expected, Size));
}

BOOLEAN EvTokenHasSid(PACCESS_TOKEN Token, const UCHAR* Sid, ULONG Size, BOOLEAN GroupOrOwner) {
  PVOID information = nullptr;
  BOOLEAN found = FALSE;
  if (!GroupOrOwner) {
    if (NT_SUCCESS(SeQueryInformationToken(Token, TokenUser, &information))) {
      found = EvSidEquals(static_cast<PTOKEN_USER>(information)->User.Sid, Sid, Size);
      ExFreePool(information);
    }
    return found;
  }
  if (NT_SUCCESS(SeQueryInformationToken(Token, TokenGroups, &information))) {
    auto* groups = static_cast<PTOKEN_GROUPS>(information);
    for (ULONG index = 0; index < groups->GroupCount && !found; ++index) {
      found = EvSidEquals(groups->Groups[index].Sid, Sid, Size);
    }
    ExFreePool(information);
  }
  if (!found && NT_SUCCESS(SeQueryInformationToken(Token, TokenOwner, &information))) {
    found = EvSidEquals(static_cast<PTOKEN_OWNER>(information)->Owner, Sid, Size);
    ExFreePool(information);
  }
  return found;
}

}  // namespace

BOOLEAN EvLookupPredicateValue(const EvEventParams* Event, ULONG Id, BOOLEAN AtDpcLevel, EvPredicateValue* Value) {
  RtlZeroMemory(Value, sizeof(*Value));
  switch (Id) {
    case EV_PARAM_PROCESS_ID:
      if (!EvIsValidHeaderId(Event->ProcessId)) return FALSE;
      return EvSetInlineValue(Value, &Event->ProcessId, sizeof(ULONG));
    case EV_PARAM_THREAD_ID:
      if (!EvIsValidHeaderId(Event->ThreadId)) return FALSE;
      return EvSetInlineValue(Value, &Event->ThreadId, sizeof(ULONG));
    case EV_PARAM_PROCESS_AND_THREAD_ID: {
      ULONG64 ids[2] = {Event->ProcessId, Event->ThreadId};
      return EvSetInlineValue(Value, ids, sizeof(ids));
    }
    case EV_PARAM_PRIVILEGES:
      return EvLookupProcessValue(Event, Id, Value);
    case EV_PARAM_IMAGE_PATH:
      // Image paths may be paged: at DISPATCH_LEVEL the id is an ordinary parameter.
      if (!AtDpcLevel) return EvLookupProcessValue(Event, Id, Value);
      break;
    case EV_PARAM_THREAD_COUNTER_MASK:
    case EV_PARAM_PROCESS_COUNTER_MASK:
    case EV_PARAM_PROCESS_FLAGS:
    case EV_PARAM_THREAD_FLAGS:
      if (!AtDpcLevel) return EvLookupFlagsValue(Event, Id, Value);
      break;
    default:
      break;
  }
  PUCHAR data;
  ULONG size;
  if (!EvLookupEventParam(Event, Id, &data, &size)) return FALSE;
  Value->Data = data;
  Value->Size = size;
  return TRUE;
}

void EvReleasePredicateValue(EvPredicateValue* Value, BOOLEAN AtDpcLevel) {
  if (Value->ImagePath != nullptr) OxDereferenceStringRef(Value->ImagePath);
  if (Value->Privileges != nullptr) OxDereferenceBufferRef(Value->Privileges);
  // The record's last reference may go here, inside the registry's lock or at DISPATCH_LEVEL.
  if (Value->Process != nullptr) PstDereferenceProcessDeferDelete(static_cast<PstProcess*>(Value->Process));
  Value->ImagePath = nullptr;
  Value->Privileges = nullptr;
  Value->Process = nullptr;
}

BOOLEAN EvCheckTokenSid(const UCHAR* ProcessAndThread, const UCHAR* Sid, ULONG Size, BOOLEAN GroupOrOwner) {
  ULONG64 ids[2];
  RtlCopyMemory(ids, ProcessAndThread, sizeof(ids));
  PETHREAD thread;
  if (!NT_SUCCESS(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(ids[1])), &thread))) {
    return FALSE;
  }
  BOOLEAN copyOnOpen, effectiveOnly;
  SECURITY_IMPERSONATION_LEVEL level;
  BOOLEAN found = FALSE;
  PACCESS_TOKEN token = PsReferenceImpersonationToken(thread, &copyOnOpen, &effectiveOnly, &level);
  if (token != nullptr) {
    found = EvTokenHasSid(token, Sid, Size, GroupOrOwner);
    PsDereferenceImpersonationToken(token);
    ObDereferenceObject(thread);
    return found;
  }
  ObDereferenceObject(thread);

  PEPROCESS process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(ids[0])), &process))) {
    return FALSE;
  }
  token = PsReferencePrimaryToken(process);
  if (token != nullptr) {
    found = EvTokenHasSid(token, Sid, Size, GroupOrOwner);
    PsDereferencePrimaryToken(token);
  }
  ObDereferenceObject(process);
  return found;
}
