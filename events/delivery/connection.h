// The connection object inside the library.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_connection.h"

#define EV_TAG_CONNECTION OX_TAG("oxcn")

struct _EvConnection {
  EvObjectHeader Header;          // magic EV_MAGIC_CONNECTION
  EX_PUSH_LOCK Lock;              // guards Clients
  LIST_ENTRY Clients GUARDED_BY(Lock);  // attached clients, through their ConnectionLink; each referenced
  // Held by each delivery; attached client queues point here. Cache-aware: deliveries on different
  // processors write no shared line. It lies in the same block, right behind the object.
  PEX_RUNDOWN_REF_CACHE_AWARE Rundown;
  EvConnectionCallback* volatile Callback;  // null: deliveries succeed and answer nothing
  PVOID Context;                  // the owner's, first argument of every delivery callback
  volatile LONG Properties;       // EvConnectionOneIndicationPerCall
  EX_PUSH_LOCK StateLock;         // guards RunDown and Closing; never held across a wait
  BOOLEAN RunDown GUARDED_BY(StateLock);  // the run-down is completed
  BOOLEAN Closing GUARDED_BY(StateLock);  // a run-down waits for the deliveries
  KEVENT NotClosing;              // notification event, signalled while Closing is FALSE
};

// Where the run-down lies behind the connection object, and the block size with it.
#define EV_CONNECTION_RUNDOWN_OFFSET ((sizeof(EvConnection) + 63) & ~static_cast<SIZE_T>(63))

inline EvConnection* EvConnectionFromRundown(PEX_RUNDOWN_REF_CACHE_AWARE Rundown) {
  return reinterpret_cast<EvConnection*>(reinterpret_cast<PUCHAR>(Rundown) - EV_CONNECTION_RUNDOWN_OFFSET);
}
