// The process table's side of the kernel: the create and exit notifications, the environment
// strings read from a process's user memory, the subsystem indication, and the start-up snapshot.
#pragma once

#include "process/process_table.h"

// Registers and removes the kernel notify routines of processes and threads (start: under the
// Pst lock exclusive).
void PstRegisterNotifyRoutines();
void PstRemoveNotifyRoutines();
// Enters every process and thread that runs already (module start, Pst lock exclusive).
void PstTakeStartupSnapshot() REQUIRES(gPst.Lock);
// Whether the process is a Linux-subsystem process, by the tests that work for any process.
BOOLEAN PstIsSubsystemProcess(PEPROCESS KernelProcess);
// Joins the NUL-separated arguments of a subsystem process into one command line (paged), or null.
OxStringRef* PstJoinSubsystemCommandLine(PCUNICODE_STRING Arguments);
// Fills the record's command line and starting directory, where still null, from the process's
// parameters block (Pst lock exclusive).
void PstCaptureEnvironment(PstProcess* Process);
// The id of the system process.
ULONG64 PstSystemProcessId();
