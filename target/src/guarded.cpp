// Guarded access to caller memory on the target.
//
// OxkCallGuarded (guarded_call.S) runs a routine under this file's exception handler. A fault on
// a user-mode address, and every exception a probe raises, is dispatched to the handler, which
// unwinds to the guarded frame and returns the exception code, as __except(EXCEPTION_EXECUTE_
// HANDLER) does. What the handler cannot catch is what no kernel exception handler catches: an
// invalid kernel-mode address, or any page fault above APC_LEVEL, stops the system. So callers
// stay at or below APC_LEVEL, and kernel-mode buffers they pass must be valid.
//
// OxkCopyMemoryGuarded copies under the handler page by page: a chunk never crosses a page
// boundary of either range, so a fault leaves every earlier chunk copied and nothing of its own
// page or after it, which is the contract the emulated kernel gives. MmCopyMemory is not used:
// it guards only the source (the library's copies write into the caller's buffer), requires a
// nonpaged destination, and exists only from Windows 8.1.
#include <oxkrnl/kernel.h>

extern "C" {
NTSYSAPI VOID NTAPI RtlUnwind(PVOID TargetFrame, PVOID TargetIp, PEXCEPTION_RECORD ExceptionRecord,
                              PVOID ReturnValue);
void OxkGuardedResume();
EXCEPTION_DISPOSITION OxkGuardedHandler(PEXCEPTION_RECORD ExceptionRecord, PVOID EstablisherFrame,
                                        PCONTEXT ContextRecord, PVOID DispatcherContext);
}

namespace {

constexpr ULONG kUnwindFlags = 0x2 | 0x4;  // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
constexpr ULONG_PTR kPageSize = 0x1000;

struct OxkGuardedCopy {
  PUCHAR Destination;
  const UCHAR* Source;
  SIZE_T Length;
};

// The bytes from Address to the end of its page, at most Limit.
SIZE_T OxkBytesInPage(ULONG_PTR Address, SIZE_T Limit) {
  SIZE_T left = kPageSize - (Address & (kPageSize - 1));
  return left < Limit ? left : Limit;
}

NTSTATUS OxkCopyGuardedRoutine(PVOID Context) {
  auto* copy = static_cast<OxkGuardedCopy*>(Context);
  while (copy->Length != 0) {
    SIZE_T chunk = OxkBytesInPage(reinterpret_cast<ULONG_PTR>(copy->Destination), copy->Length);
    chunk = OxkBytesInPage(reinterpret_cast<ULONG_PTR>(copy->Source), chunk);
    RtlCopyMemory(copy->Destination, copy->Source, chunk);
    copy->Destination += chunk;
    copy->Source += chunk;
    copy->Length -= chunk;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// The language handler of OxkCallGuarded's frame: every exception raised below it ends the
// guarded routine; unwinding passes through.
extern "C" EXCEPTION_DISPOSITION OxkGuardedHandler(PEXCEPTION_RECORD ExceptionRecord, PVOID EstablisherFrame,
                                                   PCONTEXT ContextRecord, PVOID DispatcherContext) {
  if ((ExceptionRecord->ExceptionFlags & kUnwindFlags) != 0) return ExceptionContinueSearch;
  RtlUnwind(EstablisherFrame, reinterpret_cast<PVOID>(&OxkGuardedResume), ExceptionRecord,
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(ExceptionRecord->ExceptionCode))));
  return ExceptionContinueSearch;  // not reached: the unwind resumes in OxkCallGuarded
}

extern "C" void OxkReadUserMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
  RtlCopyMemory(Destination, Source, Length);
}

extern "C" NTSTATUS OxkCopyMemoryGuarded(PVOID Destination, const VOID* Source, SIZE_T Length) {
  if (Length == 0) return STATUS_SUCCESS;
  OxkGuardedCopy copy = {static_cast<PUCHAR>(Destination), static_cast<const UCHAR*>(Source), Length};
  return OxkCallGuarded(OxkCopyGuardedRoutine, &copy);
}
