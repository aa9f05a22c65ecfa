// Options: the option object and the module's internals shared with its tests and fuzz target.
// Module start and stop are declared in frame/modules.h; the exported routines in include/opmgr.h.
#pragma once

#include <oxkrnl/kernel.h>

#include "opmgr.h"

#define OPMGR_TAG_OPTION OX_TAG("oxop")
#define OPMGR_TAG_VALUE_NAME OX_TAG("oxrv")
#define OPMGR_TAG_VALUE_INFORMATION OX_TAG("oxvi")

// Characters of a saved value's name: the braced GUID (38), '.', the type digit.
#define OPMGR_GUID_CHARS 38
#define OPMGR_VALUE_NAME_CHARS 40

struct _OpmgrOption {
  EvObjectHeader Header;
  GUID Id;  // zero until registered; written under the list lock
  volatile LONG Flags;
  ULONG Type;
  // Types 1 to 3: the 64-bit value; type 4: an OxStringRef* the option references, or null.
  // Written under Lock and ReadLock, both exclusive; read under either, shared.
  ULONG64 Value;
  EX_PUSH_LOCK Lock;
  EX_SPIN_LOCK ReadLock;
  PCALLBACK_OBJECT CallbackObject;  // unnamed, permanent until the option is destroyed
  LIST_ENTRY Link;                  // in the global option list while registered
};

// Rebuilds every option saved under OptionData (the module's start does this once). Values that
// cannot be rebuilt are skipped and left in the registry. STATUS_NO_MORE_ENTRIES ends normally
// (STATUS_SUCCESS); another enumeration failure ends it with STATUS_UNSUCCESSFUL. PASSIVE_LEVEL.
NTSTATUS OpmgrRebuildOptions();
