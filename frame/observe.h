// Observation points for the host's timeline and per-filter statistics.
//
// They exist only in the copy of the library built for the host (OX_OBSERVABLE=1): the shipped
// library is compiled without them, so they cost nothing there and cannot change what it does.
// In the host's copy each point is one acquire read of gOxObserver and a call when a host has set
// it. An observer only records; it must not call back into the library, wait, or fail, and it may
// run at any IRQL up to DISPATCH_LEVEL and on any thread.
#pragma once

#include <oxkrnl/kernel.h>

#include "frame/interlocked.h"

enum OxObservation : ULONG {
  OxObserveFilterCheckBegin = 1,  // A: the filter, B: the event
  OxObserveFilterCheckEnd = 2,    // A: the filter, B: the event, Value: TRUE when it matched
  OxObserveQueueOffer = 3,        // A: the client, B: the filter indication, Value: OxOfferOutcome
  OxObserveQueueDrain = 4,        // A: the client, Value: the events taken
  OxObserveWorkItemBegin = 5,     // A: the work item, Value: the queue type
  OxObserveWorkItemEnd = 6,       // A: the work item, Value: the queue type
};

enum OxOfferOutcome : ULONG {
  OxOfferLive = 0,     // the client is not queueing: the indication goes to its connection
  OxOfferQueued = 1,   // kept in the offline queue
  OxOfferRefused = 2,  // not kept (no memory, or the queue full and dropping the newest)
};

typedef void OxObserverRoutine(ULONG Observation, const void* A, const void* B, ULONG_PTR Value);

#if defined(OX_OBSERVABLE) && OX_OBSERVABLE
// Set by the host before the library starts and cleared after it stops.
extern OxObserverRoutine* volatile gOxObserver;
#define OX_OBSERVE(Observation, A, B, Value)                                         \
  do {                                                                               \
    OxObserverRoutine* observer_ = OxReadPointerAcquire(&gOxObserver);               \
    if (observer_ != nullptr) observer_((Observation), (A), (B), (ULONG_PTR)(Value)); \
  } while (0)
#else
#define OX_OBSERVE(Observation, A, B, Value) \
  do {                                       \
    if (false) {                             \
      (void)(A);                             \
      (void)(B);                             \
      (void)(Value);                         \
    }                                        \
  } while (0)
#endif
