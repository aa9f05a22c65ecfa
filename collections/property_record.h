// Property records: the one binary form of every record the library keeps in registry values.
//
// A record is a flat sequence of properties with no header and no padding. One property is a
// 32-bit id, a 32-bit data length L and L data bytes, all little-endian; the next property starts
// 8 + L bytes later. An id may occur several times (one per item of a list); properties keep the
// order in which they were written. By convention property 0 holds a 4-byte magic naming the kind
// of record.
//
// Writers and readers belong to one caller at a time and have no locks. Their headers and buffers
// are paged (tag "oxps"): use them below DISPATCH_LEVEL only.
//
// The reader is where registry data enters the library. Whatever the bytes say, it never reads
// outside the buffer it was given: a property whose stated length runs past the end of the buffer
// makes the walk stop with STATUS_DATA_ERROR.
#pragma once

#include <oxkrnl/kernel.h>

#define EV_TAG_PROPERTY_RECORD OX_TAG("oxps")

// Size of a property's id and length fields.
#define EV_PROPERTY_HEADER_SIZE 8UL
// Writers grow their buffers in whole steps of this size.
#define EV_PROPERTY_WRITER_GROWTH 4096UL

// Writer. A writer created with capacity 0 is in measuring mode: it stores nothing and counts the
// bytes that the properties would take, so that a second pass can allocate the record exactly.
struct EvPropertyWriter {
  PUCHAR Buffer;    // the bytes written so far; null in measuring mode
  PUCHAR Position;  // where the next property goes
  ULONG Capacity;   // size of Buffer; in measuring mode the bytes counted so far
  ULONG SizeLimit;  // largest record size; 0 for none
};

// Makes a writer with a buffer of InitialCapacity bytes (0: measuring mode) that refuses to grow
// the record beyond SizeLimit bytes (0: no limit). STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS EvCreatePropertyWriter(ULONG InitialCapacity, ULONG SizeLimit, _Outptr_ EvPropertyWriter** Writer);
// Appends one property of Length bytes from Data (which may be null when Length is 0).
// STATUS_BUFFER_TOO_SMALL when the record would exceed the size limit (or 4 GiB - 1 bytes),
// STATUS_INSUFFICIENT_RESOURCES when a larger buffer cannot be allocated; either way the record is
// unchanged. A full buffer is replaced by one of (used + 8 + Length) rounded up to 4096 bytes.
NTSTATUS EvAddProperty(_Inout_ EvPropertyWriter* Writer, ULONG Id, _In_reads_bytes_opt_(Length) const void* Data,
                       ULONG Length);
// Replaces the buffer by a new one of exactly Size bytes with the position at its start, leaving
// measuring mode; what was written before is dropped. STATUS_INVALID_PARAMETER for a Size of 0,
// STATUS_INSUFFICIENT_RESOURCES (writer unchanged) without memory.
NTSTATUS EvAllocateExactPropertyWriter(_Inout_ EvPropertyWriter* Writer, ULONG Size);
// Bytes written, or counted in measuring mode.
ULONG EvGetSizePropertyWriter(_In_ const EvPropertyWriter* Writer);
// The record's bytes (null in measuring mode); valid until the next add, allocate or free.
PUCHAR EvGetDataPropertyWriter(_In_ const EvPropertyWriter* Writer);
// Starts the record again: position back to the start, or the count back to 0.
void EvResetPropertyWriter(_Inout_ EvPropertyWriter* Writer);
// Frees the buffer and the writer. Null is accepted.
void EvFreePropertyWriter(_In_opt_ EvPropertyWriter* Writer);

// Reader over a buffer that it does not own.
struct EvPropertyReader {
  const UCHAR* Buffer;
  ULONG Size;
};

// Makes a reader attached to nothing. STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS EvCreatePropertyReader(_Outptr_ EvPropertyReader** Reader);
// Points the reader at Size bytes of Data, which must stay valid while the reader reads them.
void EvAttachPropertyReader(_Inout_ EvPropertyReader* Reader, _In_reads_bytes_opt_(Size) const void* Data, ULONG Size);
// Finds the next property with the id at or after the byte offset *Cursor (null Cursor: from
// the start). On success stores its data and length and moves *Cursor just past it. Otherwise
// stores null and 0 and leaves *Cursor alone:
//   STATUS_INVALID_PARAMETER  the reader has no buffer or size, an output is null, or *Cursor
//                             lies beyond the buffer's end;
//   STATUS_NO_MORE_ENTRIES    no such property up to the end of the record (fewer than 8
//                             trailing bytes are not a property);
//   STATUS_DATA_ERROR         the walk met a property whose length runs past the end of the
//                             buffer before finding one with the id.
NTSTATUS EvFindProperty(_In_ const EvPropertyReader* Reader, ULONG Id, _Outptr_result_maybenull_ const UCHAR** Data,
                        _Out_ PULONG Length, _Inout_opt_ PULONG Cursor);
// Copies the first property with the id into Destination, which it must fill exactly.
// The find status when there is none; STATUS_INVALID_PARAMETER when its length is not
// ExpectedLength (nothing copied).
NTSTATUS EvReadExactProperty(_In_ const EvPropertyReader* Reader, ULONG Id,
                             _Out_writes_bytes_(ExpectedLength) void* Destination, ULONG ExpectedLength);
// Checks that the first property with the id holds exactly the ExpectedLength bytes of Expected.
// The find status when there is none; STATUS_INVALID_PARAMETER when the length or a byte differs.
NTSTATUS EvCheckExactProperty(_In_ const EvPropertyReader* Reader, ULONG Id,
                              _In_reads_bytes_(ExpectedLength) const void* Expected, ULONG ExpectedLength);
// Frees the reader (not the buffer it reads). Null is accepted.
void EvFreePropertyReader(_In_opt_ EvPropertyReader* Reader);
