// Generic tables on AVL trees (the RtlXxxGenericTableAvl routines).
//
// A generic table keeps caller-defined elements in the order of a caller's compare routine,
// without duplicates. The table never allocates on its own: each new element is one block from
// the caller's allocate routine, of sizeof(RTL_BALANCED_LINKS) plus the element's size, whose
// first sizeof(RTL_BALANCED_LINKS) bytes belong to the table; the element data follows them and
// is what every routine hands back. Deleting an element gives that block back to the caller's
// free routine.
//
// The table takes no lock: callers serialise every access themselves. The routines run at any
// IRQL at which the caller's routines and the memory they hand out may be used.
#pragma once

#include <oxkrnl/types.h>

typedef ULONG CLONG;

typedef enum _RTL_GENERIC_COMPARE_RESULTS {
  GenericLessThan = 0,
  GenericGreaterThan = 1,
  GenericEqual = 2,
} RTL_GENERIC_COMPARE_RESULTS;

// The table's links at the start of every element block.
typedef struct _RTL_BALANCED_LINKS {
  struct _RTL_BALANCED_LINKS* Parent;
  struct _RTL_BALANCED_LINKS* LeftChild;
  struct _RTL_BALANCED_LINKS* RightChild;
  CHAR Balance;  // height of the right subtree minus that of the left: -1, 0 or 1
  UCHAR Reserved[3];
} RTL_BALANCED_LINKS, *PRTL_BALANCED_LINKS;
static_assert(sizeof(RTL_BALANCED_LINKS) == 32);

typedef struct _RTL_AVL_TABLE RTL_AVL_TABLE, *PRTL_AVL_TABLE;

// Orders two elements: FirstStruct is the caller's buffer (the key of a lookup, insertion or
// deletion), SecondStruct an element of the table.
typedef RTL_GENERIC_COMPARE_RESULTS RTL_AVL_COMPARE_ROUTINE(PRTL_AVL_TABLE Table, PVOID FirstStruct,
                                                             PVOID SecondStruct);
typedef RTL_AVL_COMPARE_ROUTINE* PRTL_AVL_COMPARE_ROUTINE;
// Returns a block of at least ByteSize bytes, or null (the insertion then fails).
typedef PVOID RTL_AVL_ALLOCATE_ROUTINE(PRTL_AVL_TABLE Table, CLONG ByteSize);
typedef RTL_AVL_ALLOCATE_ROUTINE* PRTL_AVL_ALLOCATE_ROUTINE;
// Takes back a block that the allocate routine returned.
typedef void RTL_AVL_FREE_ROUTINE(PRTL_AVL_TABLE Table, PVOID Buffer);
typedef RTL_AVL_FREE_ROUTINE* PRTL_AVL_FREE_ROUTINE;

// The table. Callers read only TableContext; the other fields belong to the routines.
struct _RTL_AVL_TABLE {
  RTL_BALANCED_LINKS BalancedRoot;  // sentinel: its RightChild is the root of the tree
  PVOID OrderedPointer;             // element last returned by RtlGetElementGenericTableAvl
  ULONG WhichOrderedElement;        // its index
  ULONG NumberGenericTableElements;
  PRTL_BALANCED_LINKS RestartKey;   // element last returned by RtlEnumerateGenericTableAvl
  PRTL_AVL_COMPARE_ROUTINE CompareRoutine;
  PRTL_AVL_ALLOCATE_ROUTINE AllocateRoutine;
  PRTL_AVL_FREE_ROUTINE FreeRoutine;
  PVOID TableContext;
};

// Makes Table an empty table with these routines and context.
NTKERNELAPI void RtlInitializeGenericTableAvl(PRTL_AVL_TABLE Table, PRTL_AVL_COMPARE_ROUTINE CompareRoutine,
                                              PRTL_AVL_ALLOCATE_ROUTINE AllocateRoutine,
                                              PRTL_AVL_FREE_ROUTINE FreeRoutine, PVOID TableContext);
// Inserts a copy of BufferSize bytes of Buffer unless an equal element exists. Returns the new
// element (NewElement TRUE), the existing equal one (NewElement FALSE, nothing allocated), or
// null when the allocate routine failed (NewElement FALSE, table unchanged).
NTKERNELAPI PVOID RtlInsertElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer, CLONG BufferSize,
                                                  PBOOLEAN NewElement);
// Deletes the element equal to Buffer and hands its block to the free routine; FALSE if none.
NTKERNELAPI BOOLEAN RtlDeleteElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer);
// The element equal to Buffer, or null.
NTKERNELAPI PVOID RtlLookupElementGenericTableAvl(PRTL_AVL_TABLE Table, PVOID Buffer);
// In order: Restart TRUE returns the first element, FALSE the one after the element this routine
// returned last; null at the end. The table must not change during the enumeration.
NTKERNELAPI PVOID RtlEnumerateGenericTableAvl(PRTL_AVL_TABLE Table, BOOLEAN Restart);
// In order, with the caller keeping the position: *RestartKey null returns the first element,
// otherwise the one after *RestartKey (an element returned before); null at the end. *RestartKey
// is set to the element returned.
NTKERNELAPI PVOID RtlEnumerateGenericTableWithoutSplayingAvl(PRTL_AVL_TABLE Table, PVOID* RestartKey);
// The element at zero-based position I in order, or null when I is not below the element count.
NTKERNELAPI PVOID RtlGetElementGenericTableAvl(PRTL_AVL_TABLE Table, ULONG I);
NTKERNELAPI ULONG RtlNumberGenericTableElementsAvl(PRTL_AVL_TABLE Table);
NTKERNELAPI BOOLEAN RtlIsGenericTableEmptyAvl(PRTL_AVL_TABLE Table);
