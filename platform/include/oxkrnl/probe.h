// Guarded access to a caller's buffer.
//
// Kernel code that writes into (or reads from) a buffer its caller handed in does so inside an
// exception handler, so that a bad address fails the call with the fault's exception code
// instead of stopping the system. OxkCopyMemoryGuarded is that protected copy: the machine can
// declare ranges that fault (machine_probe.h), standing in for unmapped or read-only pages.
#pragma once

#include <oxkrnl/types.h>

// Copies Length bytes from Source to Destination. STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION
// when a byte of either range faults: the bytes before the first faulting one have then been
// copied, none after it. At most APC_LEVEL (bug check 0xA above it): on the target the copy runs
// under a structured exception handler, and a fault above APC_LEVEL stops the system instead of
// raising an exception. The ranges must not overlap.
NTKERNELAPI NTSTATUS OxkCopyMemoryGuarded(_Out_writes_bytes_(Length) PVOID Destination,
                                          _In_reads_bytes_(Length) const VOID* Source, SIZE_T Length);
