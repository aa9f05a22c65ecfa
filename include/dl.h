// Data logs: variable-length records from many producers to a reader that drains them in bursts.
//
// Producers run at any IRQL up to DISPATCH_LEVEL, never block and take no lock: they reserve
// space in the log's newest page with compare-and-swap, fill it, and complete the record with one
// atomic write of its header. Readers wait below DISPATCH_LEVEL for the ready signal and copy
// complete records, in publishing order within each page, into their buffer; several readers may
// run at once and every record goes to exactly one of them. Fully read pages are reclaimed through
// two epochs, so that no producer or reader still looking at a page sees it freed.
//
// A log takes its memory from the library's non-paged pool (tag "oxdl") and 128 KB pages from a
// lookaside list of its own (tag "oxdp"). The library makes no log itself.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

typedef struct _DlLog DlLog;

// The largest record, in bytes, header included: one page's data area.
#define DL_MAX_RECORD_LENGTH 131040UL

// A record as producers hand it in and readers get it back: a length (4 to DL_MAX_RECORD_LENGTH,
// these 4 bytes included) followed by length - 4 bytes of data. Records returned by
// DlWaitForDataLog are packed back to back without alignment.
typedef struct _DlRecord {
  ULONG Length;
  UCHAR Data[1];
} DlRecord;
static_assert(offsetof(DlRecord, Data) == 4);

// Writes a reserved record in place: Record points at its 4-byte header, which the library writes
// after the routine returns, so the data goes at Record + 4. Runs inside the log's epoch at the
// producer's IRQL and must not wait. Its result is ignored.
typedef NTSTATUS DlFillRoutine(_Out_writes_bytes_(Length) PVOID Record, LONG Length, _In_opt_ PVOID Context);

// Makes an empty log with no page. STATUS_INSUFFICIENT_RESOURCES, with nothing stored. The caller
// owns the log until DlReleaseLog. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS DlCreateLog(_Out_ DlLog** Log);
// Ends the log: cancels the ready timer (waiting for its DPC if it already fired) and frees every
// page and the log. No producer or reader may use the log during or after the call. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void DlReleaseLog(_In_ DlLog* Log);
// Bounds the log: 0 means unbounded. Otherwise the log holds at most MaximumSize / 131,040 pages
// (the page limit is that plus one, and a new page may not reach the limit), and a deferred publish
// signals at once while more than 1 + limit / 5 pages are in use. Not synchronised with publishers:
// set it before the log is shared. Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void DlSetMaxSizeLog(_In_ DlLog* Log, ULONG MaximumSize);
// The page limit times 131,040 (0 when unbounded). Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG DlGetMaxSizeLog(_In_ DlLog* Log);
// DL_MAX_RECORD_LENGTH. Any IRQL.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG DlGetMaxDataLengthLog(_In_ DlLog* Log);
// Publishes a copy of Record and signals the ready event. STATUS_INVALID_PARAMETER for a length
// below 4 or above DL_MAX_RECORD_LENGTH; STATUS_INSUFFICIENT_RESOURCES when a new page is needed and
// the limit or the pool refuses it (nothing is published). Takes no lock, never waits. Any IRQL up
// to DISPATCH_LEVEL; Record must be resident at DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS DlPublishDataLog(_In_ DlLog* Log, _In_ const DlRecord* Record);
// As DlPublishDataLog, but the ready event is signalled by a 5 ms timer that the first record of a
// burst arms (later records of the burst arm nothing), or at once while more pages than the
// early-ready threshold are in use.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS DlPublishDataDeferReadyLog(_In_ DlLog* Log, _In_ const DlRecord* Record);
// Reserves a record of Length bytes (header included) and lets Fill write its data in place, then
// completes it and signals the ready event. Statuses as DlPublishDataLog; Fill is not called on
// failure. Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS DlPublishDataWithCallbackLog(_In_ DlLog* Log, LONG Length, _In_ DlFillRoutine* Fill,
                                             _In_opt_ PVOID Context);
// As DlPublishDataWithCallbackLog with the deferred ready signal of DlPublishDataDeferReadyLog.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS DlPublishDataWithCallbackDeferReadyLog(_In_ DlLog* Log, LONG Length, _In_ DlFillRoutine* Fill,
                                                       _In_opt_ PVOID Context);
// Waits (WaitMode, Alertable, Timeout as KeWaitForMultipleObjects; null Timeout waits forever) for
// the ready or the shutdown event, then copies as many complete records as fit into Buffer, which
// may be a user-mode reader's: the copy is guarded. *ReturnedLength is the number of bytes copied.
//   STATUS_SUCCESS: at least one record copied (also when the next did not fit or faulted);
//   STATUS_BUFFER_OVERFLOW: the first record is larger than the buffer (the ready event is set again
//     so that the next wait returns at once);
//   STATUS_NOT_FOUND: nothing complete to read; STATUS_CANCELLED: the log is shut down;
//   STATUS_ACCESS_VIOLATION: the buffer faulted before any record was copied (nothing is lost: the
//     faulting record stays unread);
//   STATUS_TIMEOUT, STATUS_ALERTED, STATUS_USER_APC or a wait failure, unchanged.
// Below DISPATCH_LEVEL; takes no lock.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS DlWaitForDataLogEx(_In_ DlLog* Log, _Out_writes_bytes_to_(BufferSize, *ReturnedLength) PVOID Buffer,
                                   ULONG BufferSize, _Out_ PULONG ReturnedLength, KPROCESSOR_MODE WaitMode,
                                   BOOLEAN Alertable, _In_opt_ PLARGE_INTEGER Timeout);
// DlWaitForDataLogEx waiting in user mode, not alertable.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS DlWaitForDataLog(_In_ DlLog* Log, _Out_writes_bytes_to_(BufferSize, *ReturnedLength) PVOID Buffer,
                                 ULONG BufferSize, _Out_ PULONG ReturnedLength, _In_opt_ PLARGE_INTEGER Timeout);
// Discards every complete record up to the first incomplete one, reclaims the pages read through,
// and ends the shutdown state. Below DISPATCH_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void DlResetLog(_In_ DlLog* Log);
// Makes every wait, now and until DlResetLog, return STATUS_CANCELLED (unless the ready event is
// signalled as well). Producers are not affected. Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void DlShutdownLog(_In_ DlLog* Log);
