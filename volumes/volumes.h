// Layout of a volume, and what path conversion needs of the volume list. Module start and stop are
// declared in frame/modules.h.
#pragma once

#include "volmgr.h"

#define VOLMGR_TAG_VOLUME OX_TAG("oxvv")
#define VOLMGR_TAG_STRING OX_TAG("oxvs")
#define VOLMGR_TAG_OBJECT_NAME OX_TAG("oxon")

// A counted byte string with its own buffer.
typedef struct _VolmgrByteString {
  USHORT Length;
  USHORT MaximumLength;
  PUCHAR Buffer;
} VolmgrByteString;

struct _VolmgrVolume {
  EvObjectHeader Header;
  LIST_ENTRY Link;                   // in the volume list while listed; under the list lock
  UNICODE_STRING SymbolicLinkName;   // the interface link the volume arrived under; fixed
  UNICODE_STRING DeviceName;         // the kernel device name; fixed
  VolmgrByteString UniqueId;         // the mount-device unique id (may be empty); fixed
  PVOID NotificationEntry;           // the target-device-change registration; fixed once listed
  GUID Guid GUARDED_BY(Lock);        // meaningful with VOLMGR_VOLUME_GUID_VALID
  ULONG DeviceType;                  // fixed
  ULONG FileSystemType GUARDED_BY(Lock);        // cached, 0 = not cached
  ULONG FileSystemAttributes GUARDED_BY(Lock);  // cached, 0 = not cached
  volatile LONG Flags;               // VOLMGR_VOLUME_ bits; interlocked OR and AND
  EX_PUSH_LOCK Lock;
  OxStringRef* DosName GUARDED_BY(Lock);  // referenced, or null
  OxStringRef* Label GUARDED_BY(Lock);    // cached label, referenced, or null
  // Bumped by every invalidation: a query stores what it read only if no invalidation happened
  // since it began.
  ULONG CacheGeneration GUARDED_BY(Lock);
  // Held by each run of the volume's target-device routine when the kernel cannot remove a
  // registration and wait for its routine: destruction then waits for it instead.
  EX_RUNDOWN_REF NotificationRundown;
};
