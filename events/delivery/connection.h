// The connection object inside the library.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_connection.h"

#define EV_TAG_CONNECTION OX_TAG("oxcn")

struct _EvConnection {
  EvObjectHeader Header;          // magic EV_MAGIC_CONNECTION
  EX_PUSH_LOCK Lock;              // guards Clients
  LIST_ENTRY Clients GUARDED_BY(Lock);  // attached clients, through their ConnectionLink; each referenced
  EX_RUNDOWN_REF Rundown;         // held by each delivery; attached client queues point here
  EvConnectionCallback* volatile Callback;  // null: deliveries succeed and answer nothing
  PVOID Context;                  // the owner's, first argument of every delivery callback
  volatile LONG Properties;       // EvConnectionOneIndicationPerCall
  EX_PUSH_LOCK StateLock;         // guards RunDown and Closing; never held across a wait
  BOOLEAN RunDown GUARDED_BY(StateLock);  // the run-down is completed
  BOOLEAN Closing GUARDED_BY(StateLock);  // a run-down waits for the deliveries
  KEVENT NotClosing;              // notification event, signalled while Closing is FALSE
};

inline EvConnection* EvConnectionFromRundown(PEX_RUNDOWN_REF Rundown) {
  return CONTAINING_RECORD(Rundown, EvConnection, Rundown);
}
