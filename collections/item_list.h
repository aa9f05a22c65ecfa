// Item lists of the string and mask collections, in both directions: reading a caller's list and
// writing content into a caller's buffer.
//
// A list is a packed sequence of records, each a ULONG byte length L (1 to 65535) followed by L
// bytes of UTF-16 characters; the next record starts directly after them.
#pragma once

#include <oxkrnl/kernel.h>

#define OX_MAX_ITEM_STRING_SIZE 65535UL

// STATUS_SUCCESS if every record of the list has a length from 1 to 65535 and lies wholly inside
// Size bytes (an empty list is valid); STATUS_INVALID_PARAMETER otherwise.
NTSTATUS EvValidateItemList(_In_reads_bytes_opt_(Size) const VOID* List, ULONG Size);

// Walks a list that EvValidateItemList accepted.
struct EvItemListCursor {
  const UCHAR* Next;
  const UCHAR* End;
};

inline void EvStartItemList(EvItemListCursor* Cursor, const VOID* List, ULONG Size) {
  Cursor->Next = static_cast<const UCHAR*>(List);
  Cursor->End = Cursor->Next + (List != nullptr ? Size : 0);
}

// The next record's characters and byte length; FALSE at the end.
inline BOOLEAN EvNextItemListRecord(EvItemListCursor* Cursor, const WCHAR** Characters, ULONG* Length) {
  if (Cursor->Next == nullptr || Cursor->Next >= Cursor->End) return FALSE;
  ULONG length;
  RtlCopyMemory(&length, Cursor->Next, sizeof(length));
  *Characters = reinterpret_cast<const WCHAR*>(Cursor->Next + sizeof(ULONG));
  *Length = length;
  Cursor->Next += sizeof(ULONG) + length;
  return TRUE;
}

// Writes records into a caller's buffer. A record that does not fit in what is left is skipped
// (status STATUS_BUFFER_TOO_SMALL) and later ones that fit still follow the last one written.
// Writes are guarded: after a fault nothing more is written and the fault's status is kept.
// The needed size counts every record.
struct EvContentWriter {
  PUCHAR Buffer;
  ULONG Size;
  ULONG Written;
  ULONG64 Needed;
  NTSTATUS Status;
};

inline void EvStartContentWriter(EvContentWriter* Writer, PVOID Buffer, ULONG BufferSize) {
  Writer->Buffer = static_cast<PUCHAR>(Buffer);
  Writer->Size = Buffer != nullptr ? BufferSize : 0;
  Writer->Written = 0;
  Writer->Needed = 0;
  Writer->Status = STATUS_SUCCESS;
}

void EvWriteContentRecord(_Inout_ EvContentWriter* Writer, _In_reads_bytes_(Length) const VOID* Characters,
                          ULONG Length);

// The final status, and the needed size (saturated at the largest ULONG).
NTSTATUS EvFinishContentWriter(_In_ EvContentWriter* Writer, _Out_ PULONG NeededSize);
