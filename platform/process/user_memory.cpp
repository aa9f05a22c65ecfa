// User memory of simulated processes: the environment block and process parameters, guarded
// regions with their raised exceptions, probes, reads, attaching, and the machine's faults.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_process.h>

#include <atomic>
#include <csetjmp>
#include <cstring>

#include "core/verifier.h"
#include "process/process_room.h"

namespace oxk {
namespace {

struct GuardFrame {
  std::jmp_buf context;
  NTSTATUS status;
  std::vector<std::pair<uintptr_t, uintptr_t>> probed;  // [begin, end) probed in this region
};

// DRIVER_VERIFIER_DETECTED_VIOLATION codes of user memory reads.
constexpr ULONG kVerifierViolation = 0xC4;
constexpr ULONG_PTR kUnguardedUserRead = 0x2000;
constexpr ULONG_PTR kUnprobedUserRead = 0x2001;

struct AttachEntry {
  PEPROCESS process;
  PRKAPC_STATE state;
};

std::atomic<uint64_t> gBootCount{0};
std::function<void(ULONG_PTR, const void*, size_t)> gReadHook;  // room lock

// The calling host thread's guarded regions and attaches, for this boot.
struct ThreadUserState {
  uint64_t boot = 0;
  std::vector<GuardFrame*> frames;
  std::vector<AttachEntry> attached;
};

ThreadUserState& CurrentUserState() {
  thread_local ThreadUserState state;
  uint64_t boot = gBootCount.load(std::memory_order_acquire);
  if (state.boot != boot) {
    state.boot = boot;
    state.frames.clear();
    state.attached.clear();
  }
  return state;
}

// Leaves the innermost guarded region with the exception code. The caller holds no lock and owns
// nothing with a destructor in the frames it leaves.
[[noreturn]] void Raise(NTSTATUS code, const char* routine) {
  ThreadUserState& state = CurrentUserState();
  if (state.frames.empty()) {
    BugCheckNamed(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(code), 0, 0, 0, routine);
  }
  GuardFrame* frame = state.frames.back();
  frame->status = code;
  std::longjmp(frame->context, 1);
}

// Host memory of a new user block of the process; zeroed.
uint8_t* AddBlock(ProcessRecord* record, size_t size) {
  UserBlock block;
  block.bytes = std::make_unique<uint8_t[]>(size);
  std::memset(block.bytes.get(), 0, size);
  block.size = size;
  uint8_t* at = block.bytes.get();
  record->memory.push_back(std::move(block));
  return at;
}

// Bytes of [address, address + length) readable in the process before the first bad one.
size_t ReadableLocked(const ProcessRecord* record, uintptr_t address, size_t length) {
  size_t readable = 0;
  for (const UserBlock& block : record->memory) {
    auto begin = reinterpret_cast<uintptr_t>(block.bytes.get());
    if (address >= begin && address < begin + block.size) {
      readable = std::min(length, begin + block.size - address);
      break;
    }
  }
  for (const auto& [begin, end] : record->faults) {
    if (begin < address + readable && end > address) readable = begin > address ? begin - address : 0;
  }
  return readable;
}

bool IsUserMemoryLocked(const ProcessRecord* record, const void* address, size_t length) {
  auto at = reinterpret_cast<uintptr_t>(address);
  for (const UserBlock& block : record->memory) {
    auto begin = reinterpret_cast<uintptr_t>(block.bytes.get());
    if (at >= begin && at + length <= begin + block.size && at + length >= at) return true;
  }
  return false;
}

void PutString(uint8_t* base, size_t offset, const std::u16string& text, uint8_t* textAt, bool unnormalized) {
  UNICODE_STRING header;
  header.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
  header.MaximumLength = static_cast<USHORT>(header.Length + sizeof(char16_t));
  std::memcpy(textAt, text.data(), header.Length);
  uintptr_t buffer = unnormalized ? static_cast<uintptr_t>(textAt - base) : reinterpret_cast<uintptr_t>(textAt);
  header.Buffer = reinterpret_cast<PWCH>(buffer);
  std::memcpy(base + offset, &header, sizeof(header));
}

}  // namespace

void BuildUserMemory(ProcessRecord* record, bool unnormalized) {
  uint8_t* peb = AddBlock(record, OXK_PEB_SIZE);
  const size_t lineBytes = record->commandLine.size() * sizeof(char16_t);
  const size_t directoryBytes = record->currentDirectory.size() * sizeof(char16_t);
  const size_t imageBytes = record->imagePath.size() * sizeof(char16_t);
  // The parameters block holds its strings after the fixed part, as the loader lays it out.
  uint8_t* parameters = AddBlock(record, OXK_PARAMETERS_SIZE + lineBytes + directoryBytes + imageBytes + 6);
  uint8_t* lineText = parameters + OXK_PARAMETERS_SIZE;
  uint8_t* directoryText = lineText + lineBytes + 2;
  uint8_t* imageText = directoryText + directoryBytes + 2;
  ULONG size = OXK_PARAMETERS_SIZE;
  std::memcpy(parameters, &size, sizeof(size));  // MaximumLength
  std::memcpy(parameters + 4, &size, sizeof(size));  // Length
  ULONG flags = unnormalized ? 0 : 1;  // normalized
  std::memcpy(parameters + 8, &flags, sizeof(flags));
  PutString(parameters, OXK_PARAMETERS_CURRENT_DIRECTORY_OFFSET, record->currentDirectory, directoryText, unnormalized);
  PutString(parameters, OXK_PARAMETERS_IMAGE_PATH_NAME_OFFSET, record->imagePath, imageText, unnormalized);
  PutString(parameters, OXK_PARAMETERS_COMMAND_LINE_OFFSET, record->commandLine, lineText, unnormalized);
  std::memcpy(peb + OXK_PEB_PROCESS_PARAMETERS_OFFSET, &parameters, sizeof(parameters));
  record->peb = peb;
  record->parameters = parameters;
  record->commandLineText = lineText;
  record->commandLineBytes = lineBytes;
  record->directoryText = directoryText;
  record->directoryBytes = directoryBytes;
}

PEPROCESS CurrentAddressSpace() {
  ThreadUserState& state = CurrentUserState();
  if (!state.attached.empty()) return state.attached.back().process;
  return PsGetCurrentProcess();
}

void UserMemoryBoot() {
  gBootCount.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> guard(RoomLock());
  gReadHook = nullptr;
}

void UserMemoryShutdown() {
  gBootCount.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> guard(RoomLock());
  gReadHook = nullptr;
}

}  // namespace oxk

PVOID MmHighestUserAddress = reinterpret_cast<PVOID>(0x00007FFFFFFEFFFFULL);
ULONG_PTR MmUserProbeAddress = 0x00007FFFFFFF0000ULL;

NTKERNELAPI NTSTATUS OxkCallGuarded(POXK_GUARDED_ROUTINE Routine, PVOID Context) {
  oxk::ThreadUserState& state = oxk::CurrentUserState();
  oxk::GuardFrame frame;
  frame.status = STATUS_SUCCESS;
  const size_t depth = state.frames.size();
  state.frames.push_back(&frame);
  if (setjmp(frame.context) != 0) {
    oxk::CurrentUserState().frames.resize(depth);
    return frame.status;
  }
  NTSTATUS status = Routine(Context);
  oxk::CurrentUserState().frames.resize(depth);
  return status;
}

namespace oxk {
namespace {

// Verifier: a read of user memory must come inside a guarded region and after a probe of the
// range in that region, as kernel code must never touch a user address it has not checked.
void VerifyProbed(const void* source, size_t length) {
  ThreadUserState& state = CurrentUserState();
  auto begin = reinterpret_cast<uintptr_t>(source);
  if (state.frames.empty()) {
    BugCheckNamed(kVerifierViolation, kUnguardedUserRead, begin, length, 0, "OxkReadUserMemory");
  }
  for (const auto& [probedBegin, probedEnd] : state.frames.back()->probed) {
    if (begin >= probedBegin && begin + length <= probedEnd) return;
  }
  BugCheckNamed(kVerifierViolation, kUnprobedUserRead, begin, length, 0, "OxkReadUserMemory");
}

}  // namespace
}  // namespace oxk

NTKERNELAPI void ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ProbeForRead");
  if (Length == 0) return;
  auto address = reinterpret_cast<ULONG_PTR>(Address);
  if (Alignment != 0 && (address & (Alignment - 1)) != 0) oxk::Raise(STATUS_DATATYPE_MISALIGNMENT, "ProbeForRead");
  ULONG_PTR end = address + Length;
  if (end < address || end > MmUserProbeAddress) oxk::Raise(STATUS_ACCESS_VIOLATION, "ProbeForRead");
  oxk::ThreadUserState& state = oxk::CurrentUserState();
  if (!state.frames.empty()) state.frames.back()->probed.emplace_back(address, end);
}

NTKERNELAPI void OxkReadUserMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "OxkReadUserMemory");
  if (Length == 0) return;
  oxk::VerifyProbed(Source, Length);
  PEPROCESS space = oxk::CurrentAddressSpace();
  std::function<void(ULONG_PTR, const void*, size_t)> hook;
  ULONG_PTR pid = 0;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    hook = oxk::gReadHook;
    if (oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(space)) pid = record->pid;
  }
  if (hook) hook(pid, Source, Length);
  size_t readable = 0;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(space);
    if (record != nullptr) readable = oxk::ReadableLocked(record, reinterpret_cast<uintptr_t>(Source), Length);
    if (readable != 0) std::memcpy(Destination, Source, readable);
  }
  if (readable != Length) oxk::Raise(STATUS_ACCESS_VIOLATION, "OxkReadUserMemory");
}

NTKERNELAPI void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeStackAttachProcess");
  auto* process = reinterpret_cast<PEPROCESS>(Process);
  std::memset(ApcState, 0, sizeof(*ApcState));
  oxk::CurrentUserState().attached.push_back({process, ApcState});
  ApcState->Process = Process;
}

NTKERNELAPI void KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeUnstackDetachProcess");
  auto& attached = oxk::CurrentUserState().attached;
  if (attached.empty() || attached.back().state != ApcState) {
    oxk::BugCheckNamed(INVALID_PROCESS_DETACH_ATTEMPT, reinterpret_cast<ULONG_PTR>(ApcState), attached.size(), 0, 0,
                       "KeUnstackDetachProcess");
  }
  attached.pop_back();
}

namespace oxm {

std::pair<void*, size_t> UserRegionOf(ULONG_PTR pid, UserRegion region) {
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  oxk::ProcessRecord* record = oxk::ProcessOfIdLocked(pid);
  if (record == nullptr || record->peb == nullptr) return {nullptr, 0};
  switch (region) {
    case UserRegion::Peb:
      return {record->peb, OXK_PEB_SIZE};
    case UserRegion::Parameters:
      return {record->parameters, OXK_PARAMETERS_SIZE};
    case UserRegion::CommandLine:
      return {record->commandLineText, record->commandLineBytes};
    case UserRegion::CurrentDirectory:
      return {record->directoryText, record->directoryBytes};
  }
  return {nullptr, 0};
}

NTSTATUS MakeUserMemoryFault(ULONG_PTR pid, const void* address, size_t length) {
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  oxk::ProcessRecord* record = oxk::ProcessOfIdLocked(pid);
  if (record == nullptr) return STATUS_INVALID_CID;
  auto begin = reinterpret_cast<uintptr_t>(address);
  record->faults.emplace_back(begin, begin + length);
  return STATUS_SUCCESS;
}

NTSTATUS WriteUserMemory(ULONG_PTR pid, void* address, const void* value, size_t length) {
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  oxk::ProcessRecord* record = oxk::ProcessOfIdLocked(pid);
  if (record == nullptr) return STATUS_INVALID_CID;
  if (!oxk::IsUserMemoryLocked(record, address, length)) return STATUS_ACCESS_VIOLATION;
  std::memcpy(address, value, length);
  return STATUS_SUCCESS;
}

void SetUserMemoryReadHook(std::function<void(ULONG_PTR pid, const void* address, size_t length)> hook) {
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  oxk::gReadHook = std::move(hook);
}

}  // namespace oxm
