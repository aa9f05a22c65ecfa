// Volumes: the storage volumes the mount manager knows, with their kernel device name, DOS name and
// volume GUID, three cached queries, and the conversion of full paths between DOS and kernel form.
//
// The library follows volume arrival and removal through device-interface notifications and
// mounts, dismounts and name changes through each volume's target-device notifications. A volume
// is a reference-counted object (ev_object.h): every lookup hands the caller one reference, which
// the caller drops with EvDereferenceObject; the volume stays valid while referenced, also after it
// has left the list. The library's stop waits until every volume has been released.
//
// Locks: the volume list's push lock (shared by lookups, exclusive for arrival and removal), then a
// volume's own push lock (shared to read its DOS name, label and caches, exclusive to change them).
// Every function here runs below DISPATCH_LEVEL; those that take a lock or send a request run at
// PASSIVE_LEVEL, as stated.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "ox.h"
#include "oxapi.h"

typedef struct _VolmgrVolume VolmgrVolume;

// Flag bits of VolmgrGetFlagsVolume.
#define VOLMGR_VOLUME_REMOVABLE_POLICY 0x00000001UL      // removal policy orderly or surprise
#define VOLMGR_VOLUME_DEVICE_HOTPLUG 0x00000002UL        // the device is hot-pluggable
#define VOLMGR_VOLUME_REMOVABLE_MEDIA 0x00000004UL       // removable media
#define VOLMGR_VOLUME_MEDIA_HOTPLUG 0x00000008UL         // media hot-plug
#define VOLMGR_VOLUME_WRITE_CACHE_OVERRIDE 0x00000010UL  // write-cache-enable override
#define VOLMGR_VOLUME_READ_ONLY 0x00000020UL             // read-only device
#define VOLMGR_VOLUME_MOUNTED 0x00000040UL               // a file system is mounted
#define VOLMGR_VOLUME_GUID_VALID 0x00000080UL            // the volume GUID is known

// Lookups. Each returns the first listed volume (in arrival order) that matches, with a reference
// for the caller, or STATUS_NOT_FOUND; STATUS_INVALID_PARAMETER for a missing argument or a name
// of odd length. PASSIVE_LEVEL; take the list lock shared (and, for DOS names, each volume's lock
// shared).
//
// The device name equal to Name, without regard to case.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrLookupVolumeByName(_In_ PCUNICODE_STRING Name, _Outptr_ VolmgrVolume** Volume);
// The DOS name ("C:", or a mount folder path) equal to DosName, without regard to case. Volumes
// without a DOS name never match.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrLookupVolumeByDosName(_In_ PCUNICODE_STRING DosName, _Outptr_ VolmgrVolume** Volume);
// The volume whose GUID is known and equal to Guid.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrLookupVolumeByGuid(_In_ const GUID* Guid, _Outptr_ VolmgrVolume** Volume);
// The volume whose device name begins Path without regard to case, where Path ends there or goes
// on with a backslash. *PrefixLength (when asked for) receives the device name's length in bytes.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrLookupVolumeByFilePath(_In_ PCUNICODE_STRING Path, _Out_opt_ PUSHORT PrefixLength,
                                             _Outptr_ VolmgrVolume** Volume);
// The same with the DOS name; volumes without one are skipped.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrLookupVolumeByDosFilePath(_In_ PCUNICODE_STRING DosPath, _Out_opt_ PUSHORT PrefixLength,
                                                _Outptr_ VolmgrVolume** Volume);

// Getters. Any IRQL up to APC_LEVEL; the caller holds a reference on Volume.
//
// The kernel device name; valid, and unchanged, while the volume is referenced.
_IRQL_requires_max_(APC_LEVEL)
OX_API PCUNICODE_STRING VolmgrGetDeviceNameVolume(_In_ VolmgrVolume* Volume);
// The 16 bytes of the volume GUID, meaningful only while VOLMGR_VOLUME_GUID_VALID is set. A name
// change rewrites them in place (under the volume's lock): a caller that needs a stable value
// copies it with VolmgrLookupVolumeByGuid's help or compares right away.
_IRQL_requires_max_(APC_LEVEL)
OX_API const GUID* VolmgrGetGuidVolume(_In_ VolmgrVolume* Volume);
// The device type of the volume's device object.
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG VolmgrGetDeviceTypeVolume(_In_ VolmgrVolume* Volume);
// The VOLMGR_VOLUME_ flag bits at the moment of the call.
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG VolmgrGetFlagsVolume(_In_ VolmgrVolume* Volume);

// The DOS name with a new reference, which the caller drops with OxDereferenceStringRef;
// STATUS_NOT_FOUND when the volume has none. PASSIVE_LEVEL; takes the volume's lock shared.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrQueryDosDeviceNameVolume(_In_ VolmgrVolume* Volume, _Outptr_ OxStringRef** DosName);

// Cached queries. Each answers from the volume's cache when it can; otherwise it opens the volume
// (read-attributes access, plus read-data access when ReadData is non-zero, no sharing), asks the
// file system, and caches the answer unless a volume change or dismount came in the meantime. A
// failure returns the status of the open or the request, and caches nothing. The cache is emptied
// by volume changes and dismounts. PASSIVE_LEVEL; take the volume's lock, never across a request.
//
// The file-system type code (0 "Raw" also for a file system that is not in the library's table).
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrQueryFileSystemTypeVolume(_In_ VolmgrVolume* Volume, UCHAR ReadData, _Out_ PULONG FileSystemType);
// The file-system attribute word.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrQueryFileSystemAttributesVolume(_In_ VolmgrVolume* Volume, UCHAR ReadData,
                                                      _Out_ PULONG FileSystemAttributes);
// The volume label, with a reference the caller drops with OxDereferenceStringRef.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrQueryLabelVolume(_In_ VolmgrVolume* Volume, UCHAR ReadData, _Outptr_ OxStringRef** Label);

// Path conversion. The volume prefix of Path is exchanged, the rest copied unchanged, into Buffer
// (BufferSize bytes) without a terminating NUL; *ResultLength receives the result's length in bytes
// whenever a volume matched, also when the buffer is too small. Results:
// - STATUS_SUCCESS;
// - STATUS_NOT_FOUND (nothing written) when no volume matches, or, from kernel form, when the
//   volume has no DOS name;
// - STATUS_BUFFER_TOO_SMALL when the result does not fit;
// - STATUS_NAME_TOO_LONG when the result would be longer than a counted string can hold
//   (65,534 bytes): nothing is written;
// - STATUS_INVALID_PARAMETER for a missing argument or an odd-length path;
// - the fault's status (STATUS_ACCESS_VIOLATION) when Buffer cannot be written; what was written
//   before the fault stays.
// PASSIVE_LEVEL; take the list lock and a volume's lock shared, never together with a write to Buffer.
//
// DOS form ("C:\dir\file") to kernel form ("\Device\HarddiskVolume1\dir\file").
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrDosFilePathToFilePath(_In_ PCUNICODE_STRING DosPath, ULONG BufferSize,
                                            _Out_writes_bytes_(BufferSize) PWCH Buffer, _Out_ PULONG ResultLength);
// Kernel form to DOS form.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS VolmgrFilePathToDosFilePath(_In_ PCUNICODE_STRING Path, ULONG BufferSize,
                                            _Out_writes_bytes_(BufferSize) PWCH Buffer, _Out_ PULONG ResultLength);
