// Machine control of system information: optional routines, notification state names, the
// modern-application termination routine, and driver objects.
//
// Every setting here starts afresh at boot: routines from MachineConfig::missingRoutines, no state
// name, no recorded call.
#pragma once

#include <oxkrnl/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace oxm {

// Makes a routine findable (or not) through MmGetSystemRoutineAddress. A routine that the emulated
// kernel does not implement stays missing whatever is set here.
void SetRoutineAvailable(std::string_view name, bool available);
// Whether MmGetSystemRoutineAddress finds the routine on this machine.
bool IsRoutineAvailable(std::string_view name);

// Makes ZwQueryWnfStateNameInformation report the state name as existing (or not). No state name
// exists unless set here.
void SetWnfStateNameExists(ULONGLONG stateName, bool exists);
// Makes every ZwQueryWnfStateNameInformation call fail with status; STATUS_SUCCESS restores the
// normal answers.
void SetWnfQueryFailure(NTSTATUS status);

// Number of arguments (2 or 3) the modern-application termination routine takes on this machine:
// MmGetSystemRoutineAddress hands out the form set here. By default 3 on versions after 6.3 and 2
// on 6.3 and earlier; a test that plays an updated 6.3 system sets 3 (and the state name it
// announces) itself.
void SetModernAppTerminationForm(unsigned argumentCount);

// One call of the modern-application termination routine.
struct ModernAppTerminationCall {
  unsigned argumentCount = 0;          // the form called (2 or 3)
  ULONG_PTR arguments[3] = {0, 0, 0};  // the arguments; the third is 0 for the two-argument form
  KIRQL irql = 0;                      // the caller's IRQL
};
// Calls since boot or the last clear, oldest first.
std::vector<ModernAppTerminationCall> ModernAppTerminationCalls();
void ClearModernAppTerminationCalls();

// Names of the driver objects that exist ("\Driver\oxflt"), oldest first.
std::vector<std::string> DriverObjects();

}  // namespace oxm
