// Data logs: the log, its pages and records, shared with the module's tests. The exported routines
// are declared in include/dl.h.
#pragma once

#include <oxkrnl/kernel.h>

#include "dl.h"

#define DL_TAG_LOG OX_TAG("oxdl")
#define DL_TAG_PAGE OX_TAG("oxdp")

#define DL_PAGE_SIZE 131072UL
// DlPage::WriteOffset: the page is closed and takes no more records.
#define DL_PAGE_CLOSED 0x80000000UL
// Record header: the record is complete; the other bits give its length, header included.
#define DL_RECORD_COMPLETE 0x80000000UL
// DlLog::Flags: the ready timer is armed.
#define DL_LOG_TIMER_ARMED 0x1UL
// DlLog::EpochWord: bit 31 is the current epoch, bits 0 to 30 count the threads inside it.
#define DL_EPOCH_BIT 0x80000000UL
#define DL_EPOCH_COUNT_MASK 0x7FFFFFFFUL
// Ready delay of the deferred signal: 5 ms in 100-nanosecond units.
#define DL_READY_DELAY 50000ULL

struct DlPage {
  DlPage* volatile Next;        // the next older page, or null once a reader retired it
  DlPage* volatile Newer;       // the next newer page, set by readers as they walk the chain
  DlPage* volatile RetireLink;  // link in a retirement list
  volatile LONG WriteOffset;    // bytes of Data reserved; DL_PAGE_CLOSED once closed
  volatile LONG ReadOffset;     // bytes of Data consumed
  UCHAR Data[DL_MAX_RECORD_LENGTH];
};
static_assert(sizeof(DlPage) == DL_PAGE_SIZE);
static_assert(offsetof(DlPage, WriteOffset) == 24);
static_assert(offsetof(DlPage, Data) == 32);

// Pages retired while one epoch was current, and the threads that were inside it when it closed.
struct DlRetirementSlot {
  volatile LONG Count;
  DlPage* volatile Retired;
};

struct _DlLog {
  volatile LONG Flags;
  KEVENT ReadyEvent;     // synchronization event
  KEVENT ShutdownEvent;  // notification event
  // Tagged pointer to the newest page: bits 0 to 47 the address (sign-extended from bit 47),
  // bits 48 to 63 a counter that every change of the head increments; 0 when there is no page.
  volatile LONG64 Head;
  volatile LONG EpochWord;
  DlRetirementSlot Slots[2];
  LOOKASIDE_LIST_EX PageLookaside;
  volatile LONG PagesInUse;
  ULONG PageLimit;            // 0: unbounded
  ULONG EarlyReadyThreshold;  // 0: none
  KTIMER ReadyTimer;
  KDPC ReadyDpc;
  ULONG64 ReadyDelay;
};

// The page address of a tagged head.
inline DlPage* DlPageOfHead(LONG64 Head) {
  return reinterpret_cast<DlPage*>(static_cast<LONG64>(static_cast<ULONG64>(Head) << 16) >> 16);
}

// The tagged head for Page following Previous.
inline LONG64 DlMakeHead(LONG64 Previous, DlPage* Page) {
  ULONG64 counter = ((static_cast<ULONG64>(Previous) >> 48) + 1) & 0xFFFF;
  return static_cast<LONG64>((counter << 48) | (reinterpret_cast<ULONG64>(Page) & 0x0000FFFFFFFFFFFFULL));
}
