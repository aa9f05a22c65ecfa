// The event parameter block: how an interceptor describes one event to the library.
//
// A block is one contiguous piece of memory: the 64-byte EvEventParams header, then
// ParameterCount parameter entries packed one behind the other without alignment. Each entry is
// a 12-byte EvEventParam header followed by Size data bytes, so the next entry starts at
// entry + 12 + Size and the whole block takes 64 + EvCalcEventParamsSize(count, block + 64)
// bytes. Several entries may carry the same id; lookups take the first.
//
// The block belongs to the caller. The library only reads it, except that event processing may
// fill in the thread and process ids when the caller left them 0. The library trusts the block:
// the count and the sizes are not compared with any buffer length, so the block must be readable
// over its whole computed size at the IRQL of the call and must not change while a call that
// received it runs.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

// Thread and process id values with a meaning of their own.
#define EV_EVENT_ID_NOT_SET 0UL          // not filled in by the interceptor
#define EV_EVENT_ID_NONE 0xFFFFFFFFUL    // the event belongs to no thread or process

#define EV_EVENT_ORIGIN_DATA_SIZE 32

typedef struct _EvEventParams {
  ULONG Facility;      // interceptor family; its low 7 bits enter the identifier
  ULONG Operation;     // operation within the facility; its low 8 bits enter the identifier
  ULONG Suboperation;  // detail of the operation; its low 16 bits enter the identifier
  ULONG ThreadId;      // EV_EVENT_ID_NOT_SET, EV_EVENT_ID_NONE or a thread id
  UCHAR OriginData[EV_EVENT_ORIGIN_DATA_SIZE];  // the interceptor's own; kept with every copy
  ULONG ProcessId;     // EV_EVENT_ID_NOT_SET, EV_EVENT_ID_NONE or a process id
  ULONG Phase;         // bit 0 becomes bit 0 of the identifier (before / after an operation)
  ULONG Reserved;      // not interpreted
  ULONG ParameterCount;
  // ParameterCount EvEventParam entries follow.
} EvEventParams;
static_assert(sizeof(EvEventParams) == 0x40);
static_assert(offsetof(EvEventParams, Facility) == 0x00);
static_assert(offsetof(EvEventParams, Operation) == 0x04);
static_assert(offsetof(EvEventParams, Suboperation) == 0x08);
static_assert(offsetof(EvEventParams, ThreadId) == 0x0C);
static_assert(offsetof(EvEventParams, OriginData) == 0x10);
static_assert(offsetof(EvEventParams, ProcessId) == 0x30);
static_assert(offsetof(EvEventParams, Phase) == 0x34);
static_assert(offsetof(EvEventParams, Reserved) == 0x38);
static_assert(offsetof(EvEventParams, ParameterCount) == 0x3C);

// One parameter entry. Entries are not aligned: read them through this packed type (or byte
// copies), never through a naturally aligned one.
#pragma pack(push, 1)
typedef struct _EvEventParam {
  ULONG Size;  // number of data bytes that follow the entry header
  ULONG Id;    // parameter id
  ULONG Kind;  // not interpreted by filtering; 2 marks entries the library made from predicate values
  // Size data bytes follow: a little-endian integer, UTF-16 text (with or without a final NUL),
  // a SID or any byte string.
} EvEventParam;
#pragma pack(pop)
static_assert(sizeof(EvEventParam) == 12);
static_assert(alignof(EvEventParam) == 1);
static_assert(offsetof(EvEventParam, Size) == 0);
static_assert(offsetof(EvEventParam, Id) == 4);
static_assert(offsetof(EvEventParam, Kind) == 8);

#define EV_EVENT_PARAMS_HEADER_SIZE ((ULONG)sizeof(EvEventParams))
#define EV_EVENT_PARAM_HEADER_SIZE ((ULONG)sizeof(EvEventParam))

// The first parameter entry of a block.
inline EvEventParam* EvGetFirstEventParam(const EvEventParams* Block) {
  return reinterpret_cast<EvEventParam*>(reinterpret_cast<PUCHAR>(const_cast<EvEventParams*>(Block)) +
                                         EV_EVENT_PARAMS_HEADER_SIZE);
}

// The data bytes of an entry.
inline PUCHAR EvGetEventParamData(const EvEventParam* Param) {
  return reinterpret_cast<PUCHAR>(const_cast<EvEventParam*>(Param)) + EV_EVENT_PARAM_HEADER_SIZE;
}

// The entry behind Param.
inline EvEventParam* EvGetNextEventParam(const EvEventParam* Param) {
  return reinterpret_cast<EvEventParam*>(EvGetEventParamData(Param) + Param->Size);
}

// The event identifier: bit 0 from the phase, bits 1 to 7 from the facility, bits 8 to 15 from
// the operation, bits 16 to 31 from the suboperation. The facility of an identifier is its
// lowest byte shifted right by one.
inline ULONG EvMakeEventId(ULONG Facility, ULONG Operation, ULONG Suboperation, ULONG Phase) {
  return (Phase & 0x1UL) | ((Facility & 0x7FUL) << 1) | ((Operation & 0xFFUL) << 8) | ((Suboperation & 0xFFFFUL) << 16);
}

inline ULONG EvGetEventId(const EvEventParams* Block) {
  return EvMakeEventId(Block->Facility, Block->Operation, Block->Suboperation, Block->Phase);
}

inline ULONG EvGetFacilityOfEventId(ULONG EventId) { return (EventId & 0xFFUL) >> 1; }

// The byte size of Count parameter entries starting at FirstParam: the sum of (12 + Size) over
// the entries, in 32 bits; 0 for a count of 0 (FirstParam is then not read). Any IRQL at which
// the entries are readable.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvCalcEventParamsSize(ULONG Count, _In_opt_ const EvEventParam* FirstParam);
