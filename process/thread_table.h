// The thread record.
#pragma once

#include "process/process_table.h"

struct _PstThread {
  EvObjectHeader Header;
  EX_PUSH_LOCK Lock;
  PETHREAD KernelThread GUARDED_BY(Lock);
  PstProcess* Process;  // referenced from entry into the tables until destruction
  ULONG64 Tid;
  ULONG64 Uid;
  volatile LONG64 Flags;
  LONG64 StartTime;
  volatile LONG64 StartAddress;
  FntFileNameRef* volatile StartModuleImagePath;  // made on first use, then replaced in place
  volatile LONG Counters[PST_COUNTER_COUNT];
  LIST_ENTRY Contexts GUARDED_BY(gPst.Lock);
  LIST_ENTRY ProcessLink;  // the process's Threads list, under the process's Lock
  PstThread* UidNext;
  PstThread* TidNext;
};
