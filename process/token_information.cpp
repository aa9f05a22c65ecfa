// Token snapshots, and their place in the process records: reference, refresh when the primary
// token changes, and the lookup of a record by token object.
#include "process/token_information.h"

#include "frame/globals.h"
#include "process/process_table.h"

namespace {

void OxDestroyTokenInformation(PVOID Object) {
  auto* information = static_cast<OxTokenInformation*>(Object);
  if (information->Privileges != nullptr) ExFreePoolWithTag(information->Privileges, OX_TAG_TOKEN_PRIVILEGES);
  if (information->UserSid != nullptr) ExFreePoolWithTag(information->UserSid, OX_TAG_TOKEN_SID);
  ExFreePoolWithTag(information, OX_TAG_TOKEN_INFORMATION);
}

// A non-paged copy of Length bytes, or null.
PVOID OxCopyTokenBlock(const void* Source, ULONG Length, ULONG Tag) {
  PVOID copy = ExAllocatePoolWithTag(gNonPagedPoolType, Length, Tag);
  if (copy != nullptr) RtlCopyMemory(copy, Source, Length);
  return copy;
}

void OxCapturePrivileges(PACCESS_TOKEN Token, OxTokenInformation* Information) {
  PVOID answer = nullptr;
  if (!NT_SUCCESS(SeQueryInformationToken(Token, TokenPrivileges, &answer)) || answer == nullptr) return;
  auto* privileges = static_cast<PTOKEN_PRIVILEGES>(answer);
  Information->Privileges =
      static_cast<PTOKEN_PRIVILEGES>(OxCopyTokenBlock(privileges, OxPrivilegesLength(privileges), OX_TAG_TOKEN_PRIVILEGES));
  ExFreePool(answer);
}

void OxCaptureLogonSession(PACCESS_TOKEN Token, OxTokenInformation* Information) {
  PVOID answer = nullptr;
  if (!NT_SUCCESS(SeQueryInformationToken(Token, TokenStatistics, &answer)) || answer == nullptr) return;
  const LUID& id = static_cast<PTOKEN_STATISTICS>(answer)->AuthenticationId;
  Information->LogonSessionId = (static_cast<ULONG64>(static_cast<ULONG>(id.HighPart)) << 32) | id.LowPart;
  ExFreePool(answer);
}

void OxCaptureUser(PACCESS_TOKEN Token, OxTokenInformation* Information) {
  PVOID answer = nullptr;
  if (!NT_SUCCESS(SeQueryInformationToken(Token, TokenUser, &answer)) || answer == nullptr) return;
  PSID sid = static_cast<PTOKEN_USER>(answer)->User.Sid;
  if (sid != nullptr && RtlValidSid(sid)) {
    Information->UserSid = OxCopyTokenBlock(sid, RtlLengthSid(sid), OX_TAG_TOKEN_SID);
  }
  ExFreePool(answer);
}

}  // namespace

NTSTATUS OxQueryTokenIntegrityLevel(PACCESS_TOKEN Token, PULONG IntegrityLevel) {
  PAGED_CODE();
  HANDLE handle;
  NTSTATUS status =
      ObOpenObjectByPointer(Token, OBJ_KERNEL_HANDLE, nullptr, TOKEN_QUERY, *SeTokenObjectType, KernelMode, &handle);
  if (!NT_SUCCESS(status)) return status;
  // A label holds one SID of authority 16 with one sub-authority, the level.
  alignas(8) UCHAR buffer[sizeof(TOKEN_MANDATORY_LABEL) + 8 + SID_MAX_SUB_AUTHORITIES * sizeof(ULONG)];
  ULONG returned = 0;
  status = ZwQueryInformationToken(handle, TokenIntegrityLevel, buffer, sizeof(buffer), &returned);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) return status;
  auto* label = reinterpret_cast<PTOKEN_MANDATORY_LABEL>(buffer);
  auto* sid = static_cast<SID*>(label->Label.Sid);
  if (sid == nullptr || !RtlValidSid(sid) || sid->SubAuthorityCount == 0) return STATUS_INVALID_SID;
  *IntegrityLevel = sid->SubAuthority[sid->SubAuthorityCount - 1];
  return STATUS_SUCCESS;
}

ULONG64 OxQueryTokenId(PACCESS_TOKEN Token) {
  PAGED_CODE();
  PVOID answer = nullptr;
  if (!NT_SUCCESS(SeQueryInformationToken(Token, TokenStatistics, &answer)) || answer == nullptr) return 0;
  const LUID& id = static_cast<PTOKEN_STATISTICS>(answer)->TokenId;
  ULONG64 value = (static_cast<ULONG64>(static_cast<ULONG>(id.HighPart)) << 32) | id.LowPart;
  ExFreePool(answer);
  return value;
}

OX_API NTSTATUS OxCreateTokenInformation(PACCESS_TOKEN Token, OxTokenInformation** TokenInformation) {
  PAGED_CODE();
  auto* information = static_cast<OxTokenInformation*>(
      ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(OxTokenInformation), OX_TAG_TOKEN_INFORMATION));
  if (information == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(information, sizeof(*information));
  EvInitializeObjectHeader(&information->Header, EV_MAGIC_TOKEN_INFORMATION, OxDestroyTokenInformation);

  OxCapturePrivileges(Token, information);
  OxCaptureLogonSession(Token, information);
  ULONG level = 0;
  if (NT_SUCCESS(OxQueryTokenIntegrityLevel(Token, &level))) information->IntegrityLevel = level;
  OxCaptureUser(Token, information);
  *TokenInformation = information;
  return STATUS_SUCCESS;
}

OX_API PSID OxGetUserSidTokenInformation(OxTokenInformation* TokenInformation) { return TokenInformation->UserSid; }

OX_API ULONG64 OxGetLogonSessionIdTokenInformation(OxTokenInformation* TokenInformation) {
  return TokenInformation->LogonSessionId;
}

OX_API ULONG OxGetIntegrityLevelTokenInformation(OxTokenInformation* TokenInformation) {
  return TokenInformation->IntegrityLevel;
}

OX_API PTOKEN_PRIVILEGES OxGetPrivilegesTokenInformation(OxTokenInformation* TokenInformation) {
  return TokenInformation->Privileges;
}

OX_API PTOKEN_GROUPS OxGetGroupsTokenInformation(OxTokenInformation* TokenInformation) { return nullptr; }

OX_API OxTokenInformation* PstReferenceTokenInformationProcess(PstProcess* Process) {
  PAGED_CODE();
  FltAcquirePushLockShared(&Process->Lock);
  OxTokenInformation* information = Process->TokenInformation;
  if (information != nullptr) EvReferenceObject(information);
  FltReleasePushLock(&Process->Lock);
  return information;
}

OX_API void PstUpdateTokenInformationProcess(PstProcess* Process) {}

OX_API NTSTATUS PstUpdateTokenInformationProcess2(PstProcess* Process, OxTokenInformation** NewTokenInformation,
                                                  OxTokenInformation** Previous) {
  PAGED_CODE();
  if (NewTokenInformation != nullptr) *NewTokenInformation = nullptr;
  if (Previous != nullptr) *Previous = nullptr;
  // The token seen last: its address alone cannot tell, since the record holds no reference and
  // a later token may sit at the same address; its unique id can.
  FltAcquirePushLockShared(&Process->Lock);
  PVOID seen = ReadPointerNoFence(&Process->PrimaryToken);
  ULONG64 seenId = Process->PrimaryTokenId;
  FltReleasePushLock(&Process->Lock);
  ULONG64 tokenId = 0;

  PEPROCESS kernelProcess;
  NTSTATUS status = PstReferenceObjectProcess(Process, &kernelProcess);
  if (!NT_SUCCESS(status)) return status;
  PACCESS_TOKEN token = PsReferencePrimaryToken(kernelProcess);
  OxTokenInformation* snapshot = nullptr;
  OxTokenInformation* replaced = nullptr;
  if (token == nullptr) {
    status = STATUS_UNSUCCESSFUL;
    goto release_process;
  }
  tokenId = OxQueryTokenId(token);
  // Without ids on both sides, only the address is left to compare.
  if (tokenId != 0 && seenId != 0 ? tokenId == seenId : token == seen) goto release_token;

  status = OxCreateTokenInformation(token, &snapshot);
  if (!NT_SUCCESS(status)) goto release_token;

  FltAcquirePushLockExclusive(&Process->Lock);
  if (ReadPointerNoFence(&Process->PrimaryToken) == seen && Process->PrimaryTokenId == seenId) {
    WritePointerRelease(&Process->PrimaryToken, token);
    Process->PrimaryTokenId = tokenId;
    replaced = Process->TokenInformation;
    Process->TokenInformation = snapshot;
    if (NewTokenInformation != nullptr) {
      EvReferenceObject(snapshot);
      *NewTokenInformation = snapshot;
    }
    snapshot = nullptr;
  }
  FltReleasePushLock(&Process->Lock);

  // A concurrent refresh that won leaves this snapshot unused.
  if (snapshot != nullptr) EvDereferenceObject(snapshot);
  if (replaced != nullptr) {
    if (Previous != nullptr) {
      *Previous = replaced;
    } else {
      EvDereferenceObject(replaced);
    }
  }

release_token:
  PsDereferencePrimaryToken(token);
release_process:
  ObDereferenceObject(kernelProcess);
  return status;
}

OX_API PstProcess* PstLookupProcessByTokenObject(PACCESS_TOKEN Token) {
  PAGED_CODE();
  if (!PstTablesReady() || Token == nullptr) return nullptr;
  // A token's address can be handed to a new token once the old one is freed; an exited record may
  // still carry the old address. A live record with the address therefore wins over an exited one.
  PstProcess* live = nullptr;
  PstProcess* exited = nullptr;
  PstAcquireShared();
  for (ULONG bucket = 0; bucket < PST_PROCESS_BUCKETS && live == nullptr; ++bucket) {
    for (PstProcess* process = gPst.ProcessesByPid[bucket]; process != nullptr; process = process->PidNext) {
      if (ReadPointerAcquire(&process->PrimaryToken) != Token) continue;
      if ((PstReadFlags(&process->Flags) & PST_PROCESS_EXITED) == 0) {
        live = process;
        break;
      }
      if (exited == nullptr) exited = process;
    }
  }
  PstProcess* found = live != nullptr ? live : exited;
  if (found != nullptr) EvReferenceObject(found);
  PstRelease();
  return found;
}
