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

// ---------------------------------------------------------------------------------------------
// Kernel transactions over the registry (Windows 6.0 and later: on older machines
// MmGetSystemRoutineAddress does not find these five routines).
//
// A transaction groups changes made through keys opened or created with it: they reach the hive
// together at ZwCommitTransaction, or not at all after ZwRollbackTransaction, after the last handle
// to the transaction is closed uncommitted, or when the machine stops half-way (a host killed
// mid-transaction boots with none of its changes). Reads through any handle see the transaction's
// own changes. The hive serves one transaction at a time: from a transaction's first change until
// its end, the registry calls of other threads wait, and a change made by the same thread through
// a handle without the transaction is refused with STATUS_TRANSACTIONAL_CONFLICT. A transaction
// belongs to the thread that created it; using it from another thread answers
// STATUS_TRANSACTIONAL_CONFLICT. Keys opened relative to a transacted key do not inherit its
// transaction. After commit or rollback, changes through its keys answer
// STATUS_TRANSACTION_NOT_ACTIVE.
#define TRANSACTION_QUERY_INFORMATION 0x0001UL
#define TRANSACTION_SET_INFORMATION 0x0002UL
#define TRANSACTION_ENLIST 0x0004UL
#define TRANSACTION_COMMIT 0x0008UL
#define TRANSACTION_ROLLBACK 0x0010UL
#define TRANSACTION_PROPAGATE 0x0020UL
#define TRANSACTION_ALL_ACCESS 0x001F003FUL

// Creates a transaction. Uow, TmHandle, CreateOptions, the isolation arguments, Timeout and
// Description are accepted and not used.
NTKERNELAPI NTSTATUS ZwCreateTransaction(PHANDLE TransactionHandle, ACCESS_MASK DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, GUID* Uow, HANDLE TmHandle,
                                         ULONG CreateOptions, ULONG IsolationLevel, ULONG IsolationFlags,
                                         PLARGE_INTEGER Timeout, PUNICODE_STRING Description);
// ZwCreateKey and ZwOpenKey whose key handle carries the transaction (TRANSACTION_ENLIST needed).
NTKERNELAPI NTSTATUS ZwCreateKeyTransacted(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                           POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                           PUNICODE_STRING Class, ULONG CreateOptions, HANDLE TransactionHandle,
                                           PULONG Disposition);
NTKERNELAPI NTSTATUS ZwOpenKeyTransacted(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, HANDLE TransactionHandle);
// Commit (TRANSACTION_COMMIT) and rollback (TRANSACTION_ROLLBACK) are synchronous whatever Wait
// says. A second end answers STATUS_TRANSACTION_NOT_ACTIVE.
NTKERNELAPI NTSTATUS ZwCommitTransaction(HANDLE TransactionHandle, BOOLEAN Wait);
NTKERNELAPI NTSTATUS ZwRollbackTransaction(HANDLE TransactionHandle, BOOLEAN Wait);
