// What the event path may ask the process subsystem without looking a record up.
#pragma once

#include <oxkrnl/kernel.h>

// FALSE when no process record holds HIPS privileges, so that every
// PstReferenceHipsPrivilegesProcess would answer null. Any IRQL; no lock; writes nothing.
BOOLEAN PstAnyHipsPrivileges();
