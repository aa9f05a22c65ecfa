// Machine control of pool memory: per-tag usage, leak reports and allocation-failure injection.
#pragma once

#include <oxkrnl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxm {

// Four-character tag as text ("oxbr") from its ULONG form, and back.
std::string TagName(ULONG tag);
ULONG TagValue(std::string_view name);

struct PoolTagUsage {
  std::string tag;
  uint64_t allocations = 0;  // live allocations
  uint64_t bytes = 0;        // live bytes
};

// Live pool use per tag whose name begins with prefix (all tags for an empty prefix), by tag name.
std::vector<PoolTagUsage> PoolUsage(std::string_view prefix = "");
// Total live allocations with tags beginning with prefix.
uint64_t LiveAllocations(std::string_view prefix = "");
// One line per live allocation with a tag beginning with prefix (tag, size, pool type, address);
// empty when there is none.
std::string PoolLeakReport(std::string_view prefix = "");

// Allocation-failure injection. Failures affect ExAllocatePoolWithTag and therefore lookaside
// lists that must go to pool. A tag filter restricts which allocations count and fail.
// The nth allocation from now (1 = the next one) that matches tag (any tag if empty) fails.
void FailNthAllocation(uint64_t n, std::string_view tag = "");
// Every allocation with this tag fails until cleared.
void FailAllocationsWithTag(std::string_view tag);
// Each allocation whose tag begins with tagPrefix fails with probability rate, from a seeded
// generator, so a run can be repeated.
void FailAllocationsAtRate(double rate, uint64_t seed, std::string_view tagPrefix = "");
// Allocation sweep: from now on counts every allocation whose tag begins with tagPrefix; the
// failAt-th of them (1 = the next; 0 = none) fails, and with allAfter every later one too. A run
// with failAt 0 counts the allocations a sweep can fail. The sweep goes on across reboots of the
// machine until ClearAllocationFailures.
void SweepAllocations(std::string_view tagPrefix, uint64_t failAt, bool allAfter);
// Allocations the sweep counted since SweepAllocations, and the tag of the first it failed ("" if
// none).
uint64_t SweptAllocations();
std::string SweepFailedTag();
// Removes every injection rule.
void ClearAllocationFailures();
// Number of allocations that injection made fail since boot.
uint64_t InjectedFailures();

// Largest number of entries a lookaside list caches, whatever depth its owner asked for. 0 sends
// every entry straight back to pool, which lets address sanitizers see use after free.
void SetLookasideDepthLimit(unsigned limit);

}  // namespace oxm
