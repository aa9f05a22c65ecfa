// The process table's side of the kernel: notify routine registration, the create and exit
// notifications of both forms, creation or update of a record, the environment strings read from
// user memory, the subsystem indication and command line, and the start-up snapshot.
#include "process/process_notify.h"

#include "collections/collection.h"
#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/trace.h"
#include "process/process_filters.h"
#include "process/thread_table.h"

namespace {

enum PstProcessNotifyForm : UCHAR {
  PstNotifyNone = 0,
  PstNotifyLegacy = 1,
  PstNotifyEx = 2,
  PstNotifyEx2 = 3,
};

typedef NTSTATUS PstSetProcessNotifyEx2Routine(PSCREATEPROCESSNOTIFYTYPE, PVOID, BOOLEAN);
typedef NTSTATUS PstSetProcessNotifyExRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE_EX, BOOLEAN);
typedef NTSTATUS PstSetThreadNotifyExRoutine(PSCREATETHREADNOTIFYTYPE, PVOID);

// Bit of the creation flags that carries the subsystem indication on build 14393.
#define PST_CREATE_FLAG_SUBSYSTEM_14393 0x80000000UL
// IsSubsystemProcess, bit 1 of the flags word on later builds; read through the word because
// kernel headers that predate the bit declare only FileOpenNameAvailable.
#define PST_CREATE_FLAG_IS_SUBSYSTEM_PROCESS 0x00000002UL

PVOID PstFindSystemRoutine(PCWSTR Name) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  return MmGetSystemRoutineAddress(&name);
}

NTSTATUS PstOpenProcess(PEPROCESS KernelProcess, ACCESS_MASK Access, PHANDLE Handle) {
  return ObOpenObjectByPointer(KernelProcess, OBJ_KERNEL_HANDLE, nullptr, Access, *PsProcessType, KernelMode, Handle);
}

// ---------------------------------------------------------------------------------------------
// Environment strings.

// State of one capture. The guarded routines write only here, so a fault raised in the middle of
// one leaves nothing to clean up but what this records.
struct PstCapture {
  ULONG_PTR Peb;
  ULONG_PTR Parameters;
  UNICODE_STRING CommandLine;  // the headers as read, once, from the parameters block
  UNICODE_STRING Directory;
  ULONG_PTR Source;            // the string being copied
  USHORT Length;
  PUCHAR Text;                 // where it goes
};

// Reads the parameters pointer from the environment block and both string headers from the
// parameters block, probing each read.
NTSTATUS PstReadParametersGuarded(PVOID Context) {
  auto* capture = static_cast<PstCapture*>(Context);
  ULONG_PTR highest = reinterpret_cast<ULONG_PTR>(MmHighestUserAddress);
  ULONG_PTR slot = capture->Peb + OXK_PEB_PROCESS_PARAMETERS_OFFSET;
  if (slot > highest || slot < capture->Peb) slot = highest;
  ProbeForRead(reinterpret_cast<PVOID>(slot), sizeof(PVOID), 1);
  OxkReadUserMemory(&capture->Parameters, reinterpret_cast<PVOID>(slot), sizeof(PVOID));
  if (capture->Parameters == 0) return STATUS_NOT_FOUND;

  ProbeForRead(reinterpret_cast<PVOID>(capture->Parameters), OXK_PARAMETERS_SIZE, sizeof(PVOID));
  OxkReadUserMemory(&capture->Directory,
                    reinterpret_cast<PVOID>(capture->Parameters + OXK_PARAMETERS_CURRENT_DIRECTORY_OFFSET),
                    sizeof(UNICODE_STRING));
  OxkReadUserMemory(&capture->CommandLine,
                    reinterpret_cast<PVOID>(capture->Parameters + OXK_PARAMETERS_COMMAND_LINE_OFFSET),
                    sizeof(UNICODE_STRING));
  return STATUS_SUCCESS;
}

// Copies the text of one string, with the length read before (never read again).
NTSTATUS PstCopyStringGuarded(PVOID Context) {
  auto* capture = static_cast<PstCapture*>(Context);
  ProbeForRead(reinterpret_cast<PVOID>(capture->Source), capture->Length, sizeof(WCHAR));
  OxkReadUserMemory(capture->Text, reinterpret_cast<PVOID>(capture->Source), capture->Length);
  return STATUS_SUCCESS;
}

// Copies one user string into a new paged string reference in *String (null without memory).
// Returns the fault's status when the copy faulted.
NTSTATUS PstCaptureString(PstCapture* Capture, const UNICODE_STRING& Header, OxStringRef** String) {
  *String = nullptr;
  ULONG_PTR source = reinterpret_cast<ULONG_PTR>(Header.Buffer);
  // A buffer below the block is an offset into it: the parameters are not yet normalized.
  if (source < Capture->Parameters) source = Capture->Parameters + static_cast<ULONG>(source);
  const USHORT length = Header.Length;

  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, length + 16UL, PST_TAG_PARAMETER_STRING));
  if (block == nullptr) return STATUS_SUCCESS;
  Capture->Source = source;
  Capture->Length = length;
  Capture->Text = block + 16;
  NTSTATUS status = OxkCallGuarded(PstCopyStringGuarded, Capture);
  if (NT_SUCCESS(status)) {
    auto* text = reinterpret_cast<PUNICODE_STRING>(block);
    text->Length = length;
    text->MaximumLength = length;
    text->Buffer = reinterpret_cast<PWCH>(block + 16);
    if (!NT_SUCCESS(OxAllocateStringRef(text, PagedPool, String))) *String = nullptr;
  }
  ExFreePoolWithTag(block, PST_TAG_PARAMETER_STRING);
  return status;
}

}  // namespace

ULONG64 PstSystemProcessId() { return reinterpret_cast<ULONG_PTR>(PsGetProcessId(PsInitialSystemProcess)); }

void PstCaptureEnvironment(PstProcess* Process) {
  PAGED_CODE();
  if (Process->Pid == PstSystemProcessId() || (PstReadFlags(&Process->Flags) & PST_PROCESS_SUBSYSTEM)) return;
  if (OxReadPointerAcquire(&Process->CommandLine) != nullptr &&
      OxReadPointerAcquire(&Process->StartingCurrentDirectory) != nullptr) {
    return;
  }
  PEPROCESS kernelProcess;
  if (!NT_SUCCESS(PstReferenceObjectProcess(Process, &kernelProcess))) return;

  PstCapture capture = {};
  HANDLE handle;
  PROCESS_BASIC_INFORMATION basic = {};
  if (NT_SUCCESS(PstOpenProcess(kernelProcess, PROCESS_QUERY_INFORMATION, &handle))) {
    if (NT_SUCCESS(ZwQueryInformationProcess(handle, ProcessBasicInformation, &basic, sizeof(basic), nullptr))) {
      capture.Peb = reinterpret_cast<ULONG_PTR>(basic.PebBaseAddress);
    }
    ZwClose(handle);
  }
  if (capture.Peb == 0) {
    ObDereferenceObject(kernelProcess);
    return;
  }

  const BOOLEAN attach = static_cast<BOOLEAN>(kernelProcess != PsGetCurrentProcess());
  KAPC_STATE apcState;
  if (attach) KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(kernelProcess), &apcState);
  // A fault anywhere ends the capture; what was captured before it stays.
  NTSTATUS status = OxkCallGuarded(PstReadParametersGuarded, &capture);
  if (NT_SUCCESS(status) && Process->CommandLine == nullptr && capture.CommandLine.Length != 0) {
    OxStringRef* line;
    status = PstCaptureString(&capture, capture.CommandLine, &line);
    OxWritePointerRelease(&Process->CommandLine, line);
  }
  if (NT_SUCCESS(status) && Process->StartingCurrentDirectory == nullptr && capture.Directory.Length != 0) {
    OxStringRef* directory;
    PstCaptureString(&capture, capture.Directory, &directory);
    OxWritePointerRelease(&Process->StartingCurrentDirectory, directory);
  }
  if (attach) KeUnstackDetachProcess(&apcState);
  ObDereferenceObject(kernelProcess);
}

// ---------------------------------------------------------------------------------------------
// Subsystem processes.

BOOLEAN PstIsSubsystemProcess(PEPROCESS KernelProcess) {
  PAGED_CODE();
  if (gPst.Build < PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN) return FALSE;
  if (reinterpret_cast<ULONG_PTR>(PsGetProcessId(KernelProcess)) == PstSystemProcessId()) return FALSE;
  if (PsGetProcessSectionBaseAddress(KernelProcess) != nullptr) return FALSE;
  PCHAR shortName = PsGetProcessImageFileName(KernelProcess);
  if (shortName != nullptr && shortName[0] != '\0') return FALSE;
  HANDLE handle;
  if (!NT_SUCCESS(PstOpenProcess(KernelProcess, PROCESS_QUERY_INFORMATION, &handle))) return FALSE;
  PROCESS_EXTENDED_BASIC_INFORMATION information;
  RtlZeroMemory(&information, sizeof(information));
  information.Size = sizeof(information);
  NTSTATUS status =
      ZwQueryInformationProcess(handle, ProcessBasicInformation, &information, sizeof(information), nullptr);
  ZwClose(handle);
  return static_cast<BOOLEAN>(NT_SUCCESS(status) && (information.Flags & PROCESS_EXTENDED_FLAG_SUBSYSTEM) != 0);
}

namespace {

// Walks the NUL-separated arguments of Input; a NUL that ends the input starts no argument.
// Calls Visit(argument start, length in characters) for each; returns the argument count.
template <typename Visitor>
ULONG PstForEachArgument(PCUNICODE_STRING Input, Visitor Visit) {
  const ULONG count = Input->Length / sizeof(WCHAR);
  ULONG arguments = 0;
  ULONG start = 0;
  for (ULONG i = 0; i <= count; ++i) {
    if (i < count && Input->Buffer[i] != 0) continue;
    if (i == count && start == count && count != 0) break;  // the trailing NUL ended the input
    if (i == count && count == 0) break;
    Visit(Input->Buffer + start, i - start);
    ++arguments;
    start = i + 1;
  }
  return arguments;
}

BOOLEAN PstArgumentNeedsQuotes(const WCHAR* Argument, ULONG Length) {
  if (Length == 0) return TRUE;
  for (ULONG i = 0; i < Length; ++i) {
    if (Argument[i] == OX_W(' ')) return TRUE;
  }
  return FALSE;
}

}  // namespace

OxStringRef* PstJoinSubsystemCommandLine(PCUNICODE_STRING Arguments) {
  ULONG characters = 0;
  ULONG arguments = PstForEachArgument(Arguments, [&](const WCHAR* argument, ULONG length) {
    characters += length + (PstArgumentNeedsQuotes(argument, length) ? 2 : 0);
    for (ULONG i = 0; i < length; ++i) characters += (argument[i] == OX_W('"') || argument[i] == OX_W('\\')) ? 1 : 0;
  });
  if (arguments > 1) characters += arguments - 1;
  const ULONG bytes = characters * sizeof(WCHAR);
  // The joined length must fit a counted string; a longer line is not kept.
  if (bytes == 0 || bytes > 0xFFFE) return nullptr;

  OxStringRef* line;
  if (!NT_SUCCESS(OxAllocateStringRefBuffer(static_cast<USHORT>(bytes), PagedPool, &line))) return nullptr;
  PUNICODE_STRING text = OxGetStringRef(line);
  const ULONG capacity = text->MaximumLength / sizeof(WCHAR);
  ULONG used = 0;
  BOOLEAN overflow = FALSE;
  auto put = [&](WCHAR c) {
    if (used >= capacity) {
      overflow = TRUE;
      return;
    }
    text->Buffer[used++] = c;
  };
  BOOLEAN first = TRUE;
  PstForEachArgument(Arguments, [&](const WCHAR* argument, ULONG length) {
    if (!first) put(OX_W(' '));
    first = FALSE;
    const BOOLEAN quoted = PstArgumentNeedsQuotes(argument, length);
    if (quoted) put(OX_W('"'));
    for (ULONG i = 0; i < length; ++i) {
      if (argument[i] == OX_W('"') || argument[i] == OX_W('\\')) put(OX_W('\\'));
      put(argument[i]);
    }
    if (quoted) put(OX_W('"'));
  });
  if (overflow) {
    OxDereferenceStringRef(line);
    return nullptr;
  }
  text->Length = static_cast<USHORT>(used * sizeof(WCHAR));
  return line;
}

// ---------------------------------------------------------------------------------------------
// Notifications.

namespace {

// Creates the record of a new process or updates the one a client registered first. The caller
// owns the reference in *Result.
NTSTATUS PstCreateOrUpdate(const PstRecordArguments& Arguments, PstProcess** Result) {
  PstProcess* made;
  NTSTATUS status = PstMakeProcessRecord(Arguments, &made);
  if (!NT_SUCCESS(status)) return status;

  LIST_ENTRY trimmed;
  InitializeListHead(&trimmed);
  PstAcquireExclusive();
  PstProcess* result = PstFindLiveByPidLocked(made->Pid);
  if (result != nullptr) {
    if (Arguments.ImageFileName != nullptr) PstInstallImagePath(result, Arguments.ImageFileName);
    PstCaptureEnvironment(result);
  } else {
    if (Arguments.ImageFileName == nullptr) {
      InterlockedOr64(&made->Flags, static_cast<LONG64>(PST_PROCESS_NO_IMAGE_AT_CREATE));
    }
    PstResolveParentLocked(made);
    PstCaptureEnvironment(made);
    PstEnterTablesLocked(made, &trimmed);
    PstAttachProcessContexts(made);
    result = made;
  }
  EvReferenceObject(result);
  PstRelease();
  PstReleaseTrimmed(&trimmed);
  EvDereferenceObject(made);
  *Result = result;
  return STATUS_SUCCESS;
}

void PstProcessGone(HANDLE ProcessId) {
  const ULONG64 pid = reinterpret_cast<ULONG_PTR>(ProcessId);
  PstExitProcess(pid);
  EvRemoveExitedProcessIdCollections(static_cast<ULONG>(pid));
}

BOOLEAN PstCreationIsSubsystem(PEPROCESS Process, const PS_CREATE_NOTIFY_INFO* CreateInfo) {
  if (gPst.Build == PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN) {
    return static_cast<BOOLEAN>((CreateInfo->Flags & PST_CREATE_FLAG_SUBSYSTEM_14393) != 0);
  }
  if (gPst.Build < PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN ||
      (CreateInfo->Flags & PST_CREATE_FLAG_IS_SUBSYSTEM_PROCESS) == 0) {
    return FALSE;
  }
  HANDLE handle;
  if (!NT_SUCCESS(PstOpenProcess(Process, PROCESS_QUERY_INFORMATION, &handle))) return FALSE;
  ULONG subsystem = SubsystemInformationTypeWin32;
  NTSTATUS status = ZwQueryInformationProcess(handle, ProcessSubsystemInformation, &subsystem, sizeof(subsystem), nullptr);
  ZwClose(handle);
  return static_cast<BOOLEAN>(NT_SUCCESS(status) && subsystem == SubsystemInformationTypeWSL);
}

void PstProcessNotifyEx(PEPROCESS Process, HANDLE ProcessId, PPS_CREATE_NOTIFY_INFO CreateInfo) {
  PAGED_CODE();
  if (CreateInfo == nullptr) {
    PstProcessGone(ProcessId);
    return;
  }
  if (!NT_SUCCESS(CreateInfo->CreationStatus)) return;  // another driver refused it already

  PstRecordArguments arguments = {};
  arguments.KernelProcess = Process;
  arguments.ParentPid = reinterpret_cast<ULONG_PTR>(CreateInfo->CreatingThreadId.UniqueProcess);
  arguments.ImageFileName = CreateInfo->ImageFileName;
  arguments.CommandLine = CreateInfo->CommandLine;
  arguments.FileObject = CreateInfo->FileObject;
  arguments.Subsystem = PstCreationIsSubsystem(Process, CreateInfo);
  PstProcess* record;
  if (!NT_SUCCESS(PstCreateOrUpdate(arguments, &record))) return;

  NTSTATUS status = PstNotifyProcessCreate(record);
  if (!NT_SUCCESS(status)) {
    OX_TRACE2(OxMsgProcessRefused, record->Pid, static_cast<ULONG>(status));
    CreateInfo->CreationStatus = status;
  } else {
    InterlockedOr64(&record->Flags, static_cast<LONG64>(PST_PROCESS_CREATED));
  }
  PstDereferenceProcess(record);
}

void PstProcessNotifyLegacy(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {
  PAGED_CODE();
  if (!Create) {
    PstProcessGone(ProcessId);
    return;
  }
  PEPROCESS process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(ProcessId, &process))) return;
  PstRecordArguments arguments = {};
  arguments.KernelProcess = process;
  // The legacy routine runs in the creating process.
  arguments.ParentPid = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
  PstProcess* record;
  if (!NT_SUCCESS(PstCreateOrUpdate(arguments, &record))) {
    ObDereferenceObject(process);
    return;
  }
  NTSTATUS status = PstNotifyProcessCreate(record);
  if (!NT_SUCCESS(status)) {
    // The legacy notification cannot refuse a creation: the process is ended instead.
    OX_TRACE2(OxMsgProcessRefused, record->Pid, static_cast<ULONG>(status));
    HANDLE handle;
    if (NT_SUCCESS(PstOpenProcess(process, PROCESS_TERMINATE, &handle))) {
      ZwTerminateProcess(handle, status);
      ZwClose(handle);
    }
  } else {
    InterlockedOr64(&record->Flags, static_cast<LONG64>(PST_PROCESS_CREATED));
  }
  PstDereferenceProcess(record);
  ObDereferenceObject(process);
}

}  // namespace

void PstRegisterNotifyRoutines() {
  PAGED_CODE();
  gPst.ProcessNotifyForm = PstNotifyNone;
  if (gPst.Build > PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN) {
    auto* ex2 = reinterpret_cast<PstSetProcessNotifyEx2Routine*>(
        PstFindSystemRoutine(OX_W("PsSetCreateProcessNotifyRoutineEx2")));
    if (ex2 != nullptr &&
        NT_SUCCESS(ex2(PsCreateProcessNotifySubsystems, reinterpret_cast<PVOID>(PstProcessNotifyEx), FALSE))) {
      gPst.ProcessNotifyForm = PstNotifyEx2;
      gPst.ProcessNotifyEx2 = reinterpret_cast<PVOID>(ex2);
    }
  }
  if (gPst.ProcessNotifyForm == PstNotifyNone) {
    auto* ex = reinterpret_cast<PstSetProcessNotifyExRoutine*>(
        PstFindSystemRoutine(OX_W("PsSetCreateProcessNotifyRoutineEx")));
    if (ex != nullptr) {
      if (NT_SUCCESS(ex(PstProcessNotifyEx, FALSE))) gPst.ProcessNotifyForm = PstNotifyEx;
    } else if (NT_SUCCESS(PsSetCreateProcessNotifyRoutine(PstProcessNotifyLegacy, FALSE))) {
      gPst.ProcessNotifyForm = PstNotifyLegacy;
    }
  }

  BOOLEAN threadsRegistered = FALSE;
  if (gPst.Build > PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN) {
    auto* ex = reinterpret_cast<PstSetThreadNotifyExRoutine*>(
        PstFindSystemRoutine(OX_W("PsSetCreateThreadNotifyRoutineEx")));
    threadsRegistered = static_cast<BOOLEAN>(
        ex != nullptr && NT_SUCCESS(ex(PsCreateThreadNotifySubsystems, reinterpret_cast<PVOID>(PstThreadNotify))));
  }
  if (!threadsRegistered) threadsRegistered = static_cast<BOOLEAN>(NT_SUCCESS(PsSetCreateThreadNotifyRoutine(PstThreadNotify)));
  gPst.ThreadNotifyRegistered = threadsRegistered;
  OX_TRACE2(OxMsgProcessNotifyForm, gPst.ProcessNotifyForm, threadsRegistered);
}

void PstRemoveNotifyRoutines() {
  PAGED_CODE();
  if (gPst.ThreadNotifyRegistered) PsRemoveCreateThreadNotifyRoutine(PstThreadNotify);
  gPst.ThreadNotifyRegistered = FALSE;
  switch (gPst.ProcessNotifyForm) {
    case PstNotifyEx2:
      reinterpret_cast<PstSetProcessNotifyEx2Routine*>(gPst.ProcessNotifyEx2)(
          PsCreateProcessNotifySubsystems, reinterpret_cast<PVOID>(PstProcessNotifyEx), TRUE);
      break;
    case PstNotifyEx:
      reinterpret_cast<PstSetProcessNotifyExRoutine*>(PstFindSystemRoutine(OX_W("PsSetCreateProcessNotifyRoutineEx")))(
          PstProcessNotifyEx, TRUE);
      break;
    case PstNotifyLegacy:
      PsSetCreateProcessNotifyRoutine(PstProcessNotifyLegacy, TRUE);
      break;
    default:
      break;
  }
  gPst.ProcessNotifyForm = PstNotifyNone;
}

// ---------------------------------------------------------------------------------------------
// Start-up snapshot.

void PstTakeStartupSnapshot() {
  PAGED_CODE();
  ULONG size = 0;
  PUCHAR buffer = nullptr;
  NTSTATUS status = ZwQuerySystemInformation(SystemExtendedProcessInformation, nullptr, 0, &size);
  while (status == STATUS_INFO_LENGTH_MISMATCH && size != 0) {
    if (buffer != nullptr) ExFreePoolWithTag(buffer, PST_TAG_PROCESS_INFORMATION);
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, PST_TAG_PROCESS_INFORMATION));
    if (buffer == nullptr) return;
    ULONG needed = 0;
    status = ZwQuerySystemInformation(SystemExtendedProcessInformation, buffer, size, &needed);
    if (status == STATUS_INFO_LENGTH_MISMATCH) size = needed;
  }
  if (buffer == nullptr) return;
  if (!NT_SUCCESS(status)) goto free_buffer;

  for (ULONG offset = 0, processes = 0, threads = 0;;) {
    if (size < sizeof(SYSTEM_PROCESS_INFORMATION) || offset > size - sizeof(SYSTEM_PROCESS_INFORMATION)) break;
    auto* entry = reinterpret_cast<PSYSTEM_PROCESS_INFORMATION>(buffer + offset);
    const ULONG64 pid = reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId);
    PEPROCESS kernelProcess;
    if (pid != 0 && NT_SUCCESS(PsLookupProcessByProcessId(entry->UniqueProcessId, &kernelProcess))) {
      const BOOLEAN subsystem = PstIsSubsystemProcess(kernelProcess);
      PstProcess* record = nullptr;
      if (!subsystem || gPst.Build != PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN) {
        PstRecordArguments arguments = {};
        arguments.KernelProcess = kernelProcess;
        arguments.ParentPid = reinterpret_cast<ULONG_PTR>(entry->InheritedFromUniqueProcessId);
        arguments.Subsystem = subsystem;
        if (!NT_SUCCESS(PstMakeProcessRecord(arguments, &record))) record = nullptr;
      }
      if (record != nullptr) {
        PstResolveParentLocked(record);
        PstCaptureEnvironment(record);
        InterlockedOr64(&record->Flags, static_cast<LONG64>(PST_PROCESS_CREATED));
        PstEnterTablesLocked(record, nullptr);
        ++processes;
        auto* entries = reinterpret_cast<PSYSTEM_EXTENDED_THREAD_INFORMATION>(entry + 1);
        const ULONG room = (size - offset - sizeof(*entry)) / sizeof(*entries);
        for (ULONG i = 0; i < entry->NumberOfThreads && i < room; ++i, ++threads) {
          const SYSTEM_EXTENDED_THREAD_INFORMATION& thread = entries[i];
          PVOID start = thread.Win32StartAddress != nullptr ? thread.Win32StartAddress : thread.ThreadInfo.StartAddress;
          PstRegisterThreadAtStart(record, reinterpret_cast<ULONG_PTR>(thread.ThreadInfo.ClientId.UniqueThread),
                                   reinterpret_cast<ULONG_PTR>(start), thread.ThreadInfo.CreateTime.QuadPart);
        }
        // The tables hold their own reference now.
        EvDereferenceObject(record);
      }
      ObDereferenceObject(kernelProcess);
    }
    if (entry->NextEntryOffset == 0) {
      OX_TRACE2(OxMsgProcessSnapshot, processes, threads);
      break;
    }
    offset += entry->NextEntryOffset;
  }

free_buffer:
  ExFreePoolWithTag(buffer, PST_TAG_PROCESS_INFORMATION);
}
