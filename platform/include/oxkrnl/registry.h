// The registry: a hierarchical, case-insensitive key store under "\REGISTRY".
//
// Zw registry routines run at PASSIVE_LEVEL; above it they stop the machine (bug check 0xA naming
// the routine). Subkeys enumerate in case-insensitive name order, values in creation order. Query
// routines follow the kernel's size protocol: STATUS_BUFFER_TOO_SMALL when the buffer cannot hold
// the fixed part of the record, STATUS_BUFFER_OVERFLOW (fixed part filled) when it cannot hold the
// whole record; ResultLength always receives the size of the whole record. Every call through a
// handle needs the rights the kernel documents for it (KEY_QUERY_VALUE, KEY_SET_VALUE,
// KEY_ENUMERATE_SUB_KEYS, DELETE), checked against the rights granted to the handle for kernel
// handles too (STATUS_ACCESS_DENIED).
#pragma once

#include <oxkrnl/types.h>

NTKERNELAPI NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTKERNELAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTKERNELAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                     KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                     ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                    PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                   PVOID Data, ULONG DataSize);
NTKERNELAPI NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Deletes the key, which must have no subkeys (STATUS_CANNOT_DELETE otherwise); the handle stays
// open and later operations through it answer STATUS_KEY_DELETED.
NTKERNELAPI NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTKERNELAPI NTSTATUS ZwFlushKey(HANDLE KeyHandle);
