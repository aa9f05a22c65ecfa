// Handle tables: the table, its handle hash and its records. Module start and stop are declared
// in frame/modules.h; the exported routines in include/htb.h.
#pragma once

#include <oxkrnl/kernel.h>

#include "htb.h"

#define HTB_TAG_TABLE OX_TAG("oxht")
#define HTB_TAG_HASH OX_TAG("oxlt")
#define HTB_TAG_TYPE OX_TAG("oxti")
#define HTB_TAG_ENTRY OX_TAG("oxhe")

#define HTB_BUCKET_COUNT 1024UL
#define HTB_SEQUENCE_MASK 0x0000FFFFFFFFFFFFULL

// HtbHandleTable::Flags: run down, no new handles accepted.
#define HTB_TABLE_RUN_DOWN 0x1UL

// A registered object type. Plain types use Reference and Dereference; extended types use
// Context, ReferenceEx and DereferenceEx. The other pair stays null.
struct HtbTypeRecord {
  LIST_ENTRY Link;  // in the table's type list
  HtbReferenceRoutine* Reference;
  HtbDereferenceRoutine* Dereference;
  ULONG TypeId;
  PVOID Context;
  HtbReferenceExRoutine* ReferenceEx;
  HtbDereferenceExRoutine* DereferenceEx;
};

// One open handle. The table holds one reference on Object.
struct HtbHandleEntry {
  HtbHandleEntry* Next;  // next in its bucket, newest first
  ULONG64 Handle;
  HtbTypeRecord* Type;
  PVOID Object;
};

typedef BOOLEAN HtbCompareRoutine(const HtbHandleEntry* First, const HtbHandleEntry* Second);

// A fixed hash of 1024 buckets indexed by the handle's lowest 10 bits.
struct HtbHandleHash {
  ULONG PoolType;
  ULONG PoolTag;
  ULONG BucketCount;
  ULONG BucketMask;
  HtbCompareRoutine* Compare;
  HtbHandleEntry* Buckets[HTB_BUCKET_COUNT];
};

struct _HtbHandleTable {
  EX_PUSH_LOCK Lock;
  LIST_ENTRY Types GUARDED_BY(Lock);
  HtbHandleHash* Hash;  // buckets GUARDED_BY(Lock)
  ULONG Flags GUARDED_BY(Lock);
};

// The handle built from a sequence number and a type id.
inline ULONG64 HtbMakeHandle(ULONG64 Sequence, ULONG TypeId) {
  ULONG64 tag = ((TypeId >> 16) ^ TypeId) & 0xFFFF;
  return (tag << 48) | (Sequence & HTB_SEQUENCE_MASK);
}
