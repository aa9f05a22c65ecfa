// Machine control of faulting memory: ranges that a guarded copy (probe.h) treats as faulting.
#pragma once

#include <cstddef>

namespace oxm {

// From now on every guarded copy that touches a byte of [address, address + length) faults.
// Ranges add up; they stay until cleared or the machine is shut down.
void MakeBufferFault(const void* address, size_t length);
// Removes every faulting range.
void ClearBufferFaults();

}  // namespace oxm
