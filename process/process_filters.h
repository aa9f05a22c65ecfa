// Process and thread filters: the filter object, the context entries, and the passes that the
// process and thread tables run.
#pragma once

#include "process/process_table.h"

#define PST_TAG_FILTER OX_TAG("oxpi")

#define PST_FILTER_READY 0x1UL

struct _PstFilter {
  LIST_ENTRY Link;  // the filter list (Pst lock)
  EX_RUNDOWN_REF Rundown;
  volatile LONG State;
  KEVENT ReadyEvent;
  PVOID Context;
  PstFilterRegistrationEx Registration;
  LIST_ENTRY ProcessContexts;  // Pst lock
  LIST_ENTRY ThreadContexts;   // Pst lock
};

// One filter's context value on one process or thread.
struct PstContextEntry {
  PstFilter* Filter;
  PVOID Object;           // the PstProcess or PstThread
  LIST_ENTRY ObjectLink;  // the object's Contexts
  LIST_ENTRY FilterLink;  // the filter's ProcessContexts or ThreadContexts
  ULONG_PTR Value;        // never 0
};

// Runs every filter's context routine for a record entering its table (Pst lock exclusive).
void PstAttachProcessContexts(PstProcess* Process) REQUIRES(gPst.Lock);
void PstAttachThreadContexts(PstThread* Thread) REQUIRES(gPst.Lock);
// The notification passes. The process create pass returns the first negative status of a filter
// and calls no later filter; the others call every filter.
NTSTATUS PstNotifyProcessCreate(PstProcess* Process);
void PstNotifyProcessExit(PstProcess* Process);
void PstNotifyThreadCreate(PstThread* Thread);
void PstNotifyThreadExit(PstThread* Thread);
// Releases the contexts of a record being destroyed (takes the Pst lock).
void PstReleaseProcessContexts(PstProcess* Process);
void PstReleaseThreadContexts(PstThread* Thread);
// A filter's context value on a record (Pst lock held by the caller).
ULONG_PTR PstFindProcessContextLocked(PstProcess* Process, PstFilter* Filter);
ULONG_PTR PstFindThreadContextLocked(PstThread* Thread, PstFilter* Filter);
