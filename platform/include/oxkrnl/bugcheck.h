// Stopping the machine: bug checks and the fast-fail of corrupted lists.
//
// A bug check prints exactly one line to standard error,
//   *** STOP 0x0BAD0011 (0x0000000000000020, 0x..., 0x..., 0x...)
// optionally followed on the same line by the name of the routine that detected the fault, and
// ends the process with abort(). Tests observe bug checks with death tests.
#pragma once

#include <oxkrnl/types.h>

#define IRQL_NOT_LESS_OR_EQUAL 0x0000000AUL
#define BAD_POOL_CALLER 0x000000C2UL
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1UL
#define KERNEL_SECURITY_CHECK_FAILURE 0x00000139UL

// Fast-fail code of a doubly linked list whose neighbours do not point back at the entry.
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3

NTKERNELAPI __attribute__((noreturn)) void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2,
                                           ULONG_PTR P3, ULONG_PTR P4);

// __fastfail: stops with KERNEL_SECURITY_CHECK_FAILURE and the code as first parameter.
NTKERNELAPI __attribute__((noreturn)) void OxkFastFail(ULONG Code);
#define __fastfail(code) OxkFastFail(code)
