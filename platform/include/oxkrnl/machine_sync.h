// Machine control of lock-order validation.
//
// The emulated kernel learns the order in which lock classes are taken and stops the machine on
// the first order that closes a cycle (bug check 0xC4, parameter 1 0x6001), on a spin lock release
// out of nesting order (0x6002), on a wait while a spin lock is held (0x6003) and on a thread that
// ends holding a lock (0x6004). Validation is on from the start of the process; the orders learnt
// last for the whole process, across boots.
#pragma once

#include <string>
#include <string_view>

namespace oxm {

// Puts the lock (or event) at this address into the class called name, shared with every other
// lock given the same name. Replaces the class the lock had from its initialisation site.
void NameLockClass(const void* lock, std::string_view name);
// The name of the lock's class as reports show it ("" for a lock the validator has not seen).
std::string LockClassName(const void* lock);

// Whether the validator has learnt that the first lock's class is taken before the second's,
// directly or through other classes.
bool LockOrderKnown(const void* first, const void* second);

// Switches validation on or off for every thread (a benchmark measures the locks without it).
void SetLockValidation(bool on);
bool LockValidation();

}  // namespace oxm
