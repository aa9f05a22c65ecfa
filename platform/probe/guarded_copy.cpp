// Guarded copies and the machine's faulting ranges.
#include <oxkrnl/machine_probe.h>
#include <oxkrnl/probe.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/rooms.h"
#include "core/verifier.h"

namespace {

struct FaultRange {
  uintptr_t begin;
  uintptr_t end;  // one past the last faulting byte
};

std::mutex gFaultMutex;
std::vector<FaultRange> gFaults;
// Number of ranges, read without the mutex so that copies on a machine without faults stay cheap.
std::atomic<size_t> gFaultCount{0};

// Offset of the first faulting byte of [address, address + length), or length if none.
size_t FirstFault(uintptr_t address, size_t length) {
  size_t first = length;
  for (const FaultRange& range : gFaults) {
    uintptr_t begin = range.begin > address ? range.begin : address;
    uintptr_t end = range.end < address + length ? range.end : address + length;
    if (begin < end && begin - address < first) first = begin - address;
  }
  return first;
}

}  // namespace

namespace oxm {

void MakeBufferFault(const void* address, size_t length) {
  if (length == 0) return;
  std::lock_guard<std::mutex> guard(gFaultMutex);
  auto begin = reinterpret_cast<uintptr_t>(address);
  gFaults.push_back(FaultRange{begin, begin + length});
  gFaultCount.store(gFaults.size(), std::memory_order_release);
}

void ClearBufferFaults() {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  gFaults.clear();
  gFaultCount.store(0, std::memory_order_release);
}

}  // namespace oxm

namespace oxk {

void ProbeBoot(const oxm::MachineConfig&) { oxm::ClearBufferFaults(); }
void ProbeShutdown() { oxm::ClearBufferFaults(); }

}  // namespace oxk

NTKERNELAPI NTSTATUS OxkCopyMemoryGuarded(PVOID Destination, const VOID* Source, SIZE_T Length) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "OxkCopyMemoryGuarded");
  if (Length == 0) return STATUS_SUCCESS;
  if (gFaultCount.load(std::memory_order_acquire) == 0) {
    std::memcpy(Destination, Source, Length);
    return STATUS_SUCCESS;
  }
  size_t good;
  {
    std::lock_guard<std::mutex> guard(gFaultMutex);
    size_t toDestination = FirstFault(reinterpret_cast<uintptr_t>(Destination), Length);
    size_t fromSource = FirstFault(reinterpret_cast<uintptr_t>(Source), Length);
    good = toDestination < fromSource ? toDestination : fromSource;
  }
  if (good != 0) std::memcpy(Destination, Source, good);
  return good == Length ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}
