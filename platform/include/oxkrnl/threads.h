// Threads and processes as the kernel's scheduler sees them, system threads, and the system's own
// work queue.
//
// Thread and process objects are waitable (a thread is signalled when it ends; the system process
// never is). A host thread that was not created here (a test's or a host's own thread) acts as a
// thread of the system process the first time it asks the kernel who it is; it is not a system
// thread and cannot be ended with PsTerminateSystemThread.
#pragma once

#include <oxkrnl/dispatcher.h>
#include <oxkrnl/types.h>

typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD ETHREAD, *PETHREAD;
typedef struct _KPROCESS KPROCESS, *PKPROCESS, *PRKPROCESS;
typedef struct _EPROCESS EPROCESS, *PEPROCESS;

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef void KSTART_ROUTINE(_In_ PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

#define THREAD_ALL_ACCESS 0x001FFFFFUL
#define PROCESS_ALL_ACCESS 0x001FFFFFUL

#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)

// Priorities: 1 to 15 is the variable class, 16 to 31 the real-time class. The system process
// has base priority 8.
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

// Object types, for ObReferenceObjectByHandle.
NTKERNELAPI POBJECT_TYPE* PsThreadType;
NTKERNELAPI POBJECT_TYPE* PsProcessType;

// Creates a system thread that starts at StartRoutine(StartContext) at PASSIVE_LEVEL, in the system
// process when ProcessHandle is null (or in the process of the handle, or the current one for
// NtCurrentProcess()). Returns a kernel handle with DesiredAccess in *ThreadHandle, which the caller
// closes with ZwClose; the thread object lives until the thread has ended and the last reference
// is gone. The thread ends when the routine returns (status STATUS_SUCCESS) or calls
// PsTerminateSystemThread, and must then be at PASSIVE_LEVEL with APCs enabled
// (KERNEL_APC_PENDING_DURING_EXIT otherwise). PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS PsCreateSystemThread(_Out_ PHANDLE ThreadHandle, ULONG DesiredAccess,
                                          _In_opt_ POBJECT_ATTRIBUTES ObjectAttributes, _In_opt_ HANDLE ProcessHandle,
                                          _Out_opt_ PCLIENT_ID ClientId, _In_ PKSTART_ROUTINE StartRoutine,
                                          _In_opt_ PVOID StartContext);
// Ends the calling system thread with ExitStatus and does not return; STATUS_INVALID_PARAMETER
// when the caller is not a thread made by PsCreateSystemThread. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

#define KERNEL_APC_PENDING_DURING_EXIT 0x00000020UL

// The calling thread and its process. Any IRQL. The objects are not referenced for the caller.
NTKERNELAPI PKTHREAD KeGetCurrentThread(void);
NTKERNELAPI PETHREAD PsGetCurrentThread(void);
NTKERNELAPI HANDLE PsGetCurrentThreadId(void);
NTKERNELAPI PEPROCESS PsGetCurrentProcess(void);
NTKERNELAPI HANDLE PsGetCurrentProcessId(void);
// TRUE for threads made by PsCreateSystemThread and for the system worker threads. Any IRQL.
NTKERNELAPI BOOLEAN PsIsSystemThread(_In_ PETHREAD Thread);

// Sets the thread's base priority to its process's base priority plus Increment, kept within the
// variable class (1 to 15), and its current priority with it; returns the previous increment.
// PASSIVE_LEVEL.
NTKERNELAPI LONG KeSetBasePriorityThread(_Inout_ PKTHREAD Thread, LONG Increment);
// Sets the current priority (1 to 31) and returns the previous one. Up to DISPATCH_LEVEL.
NTKERNELAPI KPRIORITY KeSetPriorityThread(_Inout_ PKTHREAD Thread, KPRIORITY Priority);
NTKERNELAPI KPRIORITY KeQueryPriorityThread(_In_ PKTHREAD Thread);

// The system's own work queues. Every queue type is served by the same few system worker threads
// of the kernel's delayed work queue, at PASSIVE_LEVEL, in the order queued.
typedef void WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;

typedef struct _WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue = 0,
  DelayedWorkQueue = 1,
  HyperCriticalWorkQueue = 2,
} WORK_QUEUE_TYPE;

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Parameter) {
  Item->WorkerRoutine = Routine;
  Item->Parameter = Parameter;
  Item->List.Flink = nullptr;
}

#define WORKER_INVALID 0x000000E4UL
#define WORKER_THREAD_RETURNED_AT_BAD_IRQL 0x000000E1UL
#define APC_INDEX_MISMATCH 0x00000001UL

// Queues the item on a system worker thread; up to DISPATCH_LEVEL. The item belongs to the queue
// until its routine is called (the routine may free or queue it again). Queuing an item that is
// still queued stops the machine with WORKER_INVALID (first parameter 1, then the item and the
// queue type). A routine must return at PASSIVE_LEVEL (WORKER_THREAD_RETURNED_AT_BAD_IRQL:
// routine, IRQL, item) with kernel APCs enabled (APC_INDEX_MISMATCH: routine, 0, the disable count).
NTKERNELAPI void ExQueueWorkItem(_Inout_ PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);
