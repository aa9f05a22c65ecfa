// Label sets: one non-paged block per set, never changed after creation.
#include "lbs.h"

#include "frame/globals.h"

#define LBS_TAG_LABEL_SET OX_TAG("oxlb")

namespace {

void LbsDestroyLabelSet(PVOID Object) { ExFreePoolWithTag(Object, LBS_TAG_LABEL_SET); }

BOOLEAN LbsContainsLabel(const GUID* Labels, ULONG Count, const GUID* Label) {
  for (ULONG i = 0; i < Count; ++i) {
    if (RtlEqualMemory(&Labels[i], Label, sizeof(GUID))) return TRUE;
  }
  return FALSE;
}

// A set with room for Capacity labels and a count of 0, or null. The size is computed in 64 bits
// so that no count wraps it.
LbsLabelSet* LbsAllocateLabelSet(ULONG64 Capacity) {
  ULONG64 size = (Capacity + 2) * sizeof(GUID);
  if (size > LBS_MAXIMUM_BLOCK_SIZE) return nullptr;
  auto* set = static_cast<LbsLabelSet*>(ExAllocatePoolWithTag(gNonPagedPoolType, static_cast<SIZE_T>(size), LBS_TAG_LABEL_SET));
  if (set == nullptr) return nullptr;
  EvInitializeObjectHeader(&set->Header, EV_MAGIC_LABEL_SET, LbsDestroyLabelSet);
  set->Count = 0;
  set->Reserved = 0;
  return set;
}

}  // namespace

OX_API NTSTATUS LbsCreateLabelSet(const GUID* Labels, ULONG Count, LbsLabelSet** LabelSet) {
  LbsLabelSet* set = LbsAllocateLabelSet(Count);
  if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (Count != 0) RtlCopyMemory(set->Labels, Labels, static_cast<SIZE_T>(Count) * sizeof(GUID));
  set->Count = Count;
  *LabelSet = set;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS LbsCreateAdjustedLabelSet(const GUID* Base, ULONG BaseCount, const GUID* Add, ULONG AddCount,
                                          const GUID* Remove, ULONG RemoveCount, LbsLabelSet** LabelSet) {
  LbsLabelSet* set = LbsAllocateLabelSet(static_cast<ULONG64>(BaseCount) + AddCount);
  if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG count = 0;
  for (ULONG i = 0; i < BaseCount; ++i) {
    if (!LbsContainsLabel(Remove, RemoveCount, &Base[i])) set->Labels[count++] = Base[i];
  }
  for (ULONG i = 0; i < AddCount; ++i) {
    if (!LbsContainsLabel(Base, BaseCount, &Add[i])) set->Labels[count++] = Add[i];
  }
  set->Count = count;
  *LabelSet = set;
  return STATUS_SUCCESS;
}

OX_API BOOLEAN LbsCheckLabelSet(LbsLabelSet* LabelSet, const GUID* Label) {
  return LbsContainsLabel(LabelSet->Labels, LabelSet->Count, Label);
}
