// Routine lookup by name, and the two optional routines that exist only through it: the
// notification state-name query and the modern-application termination routine.
//
// MmGetSystemRoutineAddress finds what the kernel exports: every C-linkage routine that liboxkrnl
// itself exports, plus the optional routines below. A machine can hide any of them
// (MachineConfig::missingRoutines, oxm::SetRoutineAvailable) to play an older system.
#include <dlfcn.h>

#include <oxkrnl/irql.h>
#include <oxkrnl/machine.h>
#include <oxkrnl/system.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/verifier.h"
#include "system/system_room.h"

namespace oxk {
namespace {

constexpr char kWnfQueryName[] = "ZwQueryWnfStateNameInformation";
constexpr char kModernAppTerminationName[] = "FsRtlSendModernAppTermination";

// Guards everything below.
std::mutex gLock;
std::set<std::string, std::less<>> gMissing;
std::set<ULONGLONG> gWnfStateNames;
NTSTATUS gWnfFailure = STATUS_SUCCESS;
unsigned gModernAppTerminationForm = 3;
std::vector<oxm::ModernAppTerminationCall> gModernAppTerminationCalls;

NTSTATUS NTAPI QueryWnfStateNameInformation(PCWNF_STATE_NAME StateName, WNF_STATE_NAME_INFORMATION NameInfoClass,
                                            const VOID* ExplicitScope, PVOID InfoBuffer, ULONG InfoBufferSize) {
  VerifyIrqlAtMost(PASSIVE_LEVEL, kWnfQueryName);
  std::lock_guard<std::mutex> guard(gLock);
  if (gWnfFailure != STATUS_SUCCESS) return gWnfFailure;
  if (StateName == nullptr) return STATUS_INVALID_PARAMETER;
  if (NameInfoClass != WnfInfoStateNameExist) return STATUS_INVALID_INFO_CLASS;
  if (InfoBufferSize != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
  if (InfoBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  ULONGLONG name = StateName->Data[0] | (ULONGLONG{StateName->Data[1]} << 32);
  *static_cast<PULONG>(InfoBuffer) = gWnfStateNames.count(name) ? 1 : 0;
  return STATUS_SUCCESS;
}

void RecordModernAppTermination(unsigned argumentCount, PVOID a1, PVOID a2, PVOID a3) {
  VerifyIrqlAtMost(PASSIVE_LEVEL, kModernAppTerminationName);
  oxm::ModernAppTerminationCall call;
  call.argumentCount = argumentCount;
  call.arguments[0] = reinterpret_cast<ULONG_PTR>(a1);
  call.arguments[1] = reinterpret_cast<ULONG_PTR>(a2);
  call.arguments[2] = reinterpret_cast<ULONG_PTR>(a3);
  call.irql = KeGetCurrentIrql();
  std::lock_guard<std::mutex> guard(gLock);
  gModernAppTerminationCalls.push_back(call);
}

NTSTATUS NTAPI SendModernAppTermination2(PVOID Argument1, PVOID Argument2) {
  RecordModernAppTermination(2, Argument1, Argument2, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI SendModernAppTermination3(PVOID Argument1, PVOID Argument2, PVOID Argument3) {
  RecordModernAppTermination(3, Argument1, Argument2, Argument3);
  return STATUS_SUCCESS;
}

// The kernel's exports: C-linkage symbols defined in liboxkrnl itself (not in the libraries it
// uses), found through the dynamic linker.
PVOID FindKernelExport(const std::string& name) {
  static Dl_info self{};
  static void* library = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (dladdr(reinterpret_cast<void*>(&MmGetSystemRoutineAddress), &self) != 0 && self.dli_fname != nullptr)
      library = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  });
  void* symbol = dlsym(library != nullptr ? library : RTLD_DEFAULT, name.c_str());
  if (symbol == nullptr) return nullptr;
  Dl_info where{};
  if (dladdr(symbol, &where) == 0 || where.dli_fbase != self.dli_fbase) return nullptr;
  return symbol;
}

bool IsRoutineName(const std::string& name) {
  if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

PVOID FindRoutine(const std::string& name) {
  if (!IsRoutineName(name)) return nullptr;
  unsigned form;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (gMissing.count(name)) return nullptr;
    form = gModernAppTerminationForm;
  }
  if (name == kWnfQueryName) return reinterpret_cast<PVOID>(&QueryWnfStateNameInformation);
  if (name == kModernAppTerminationName)
    return form == 2 ? reinterpret_cast<PVOID>(&SendModernAppTermination2)
                     : reinterpret_cast<PVOID>(&SendModernAppTermination3);
  return FindKernelExport(name);
}

}  // namespace

void RoutinesBoot(const oxm::MachineConfig& config) {
  std::lock_guard<std::mutex> guard(gLock);
  gMissing.clear();
  gMissing.insert(config.missingRoutines.begin(), config.missingRoutines.end());
  // Kernel transactions came with Windows 6.0.
  if (config.majorVersion < 6) {
    for (const char* name : {"ZwCreateTransaction", "ZwCreateKeyTransacted", "ZwOpenKeyTransacted",
                             "ZwCommitTransaction", "ZwRollbackTransaction"})
      gMissing.insert(name);
  }
  gWnfStateNames.clear();
  gWnfFailure = STATUS_SUCCESS;
  bool after63 = config.majorVersion > 6 || (config.majorVersion == 6 && config.minorVersion > 3);
  gModernAppTerminationForm = after63 ? 3 : 2;
  gModernAppTerminationCalls.clear();
}

void RoutinesShutdown() {
  std::lock_guard<std::mutex> guard(gLock);
  gMissing.clear();
  gWnfStateNames.clear();
  gModernAppTerminationCalls.clear();
}

}  // namespace oxk

NTKERNELAPI PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress");
  if (SystemRoutineName == nullptr || SystemRoutineName->Buffer == nullptr) return nullptr;
  // Routine names are ASCII; anything else cannot name a routine.
  std::string name;
  for (USHORT i = 0; i < SystemRoutineName->Length / sizeof(WCHAR); ++i) {
    WCHAR c = SystemRoutineName->Buffer[i];
    if (c == 0 || c >= 0x80) return nullptr;
    name += static_cast<char>(c);
  }
  return oxk::FindRoutine(name);
}

namespace oxm {

void SetRoutineAvailable(std::string_view name, bool available) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  if (available) {
    auto it = oxk::gMissing.find(name);
    if (it != oxk::gMissing.end()) oxk::gMissing.erase(it);
  } else {
    oxk::gMissing.emplace(name);
  }
}

bool IsRoutineAvailable(std::string_view name) { return oxk::FindRoutine(std::string(name)) != nullptr; }

void SetWnfStateNameExists(ULONGLONG stateName, bool exists) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  if (exists) {
    oxk::gWnfStateNames.insert(stateName);
  } else {
    oxk::gWnfStateNames.erase(stateName);
  }
}

void SetWnfQueryFailure(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::gWnfFailure = status;
}

void SetModernAppTerminationForm(unsigned argumentCount) {
  if (argumentCount != 2 && argumentCount != 3) {
    std::fprintf(stderr, "oxm::SetModernAppTerminationForm: %u arguments; the routine takes 2 or 3\n", argumentCount);
    std::abort();
  }
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::gModernAppTerminationForm = argumentCount;
}

std::vector<ModernAppTerminationCall> ModernAppTerminationCalls() {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  return oxk::gModernAppTerminationCalls;
}

void ClearModernAppTerminationCalls() {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::gModernAppTerminationCalls.clear();
}

}  // namespace oxm
