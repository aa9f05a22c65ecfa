// Boots an emulated machine, starts and stops the library through its exported entry points, and
// checks that the library left no allocation behind.
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstdio>

#include "ox.h"

int main() {
  oxm::MachineConfig config;
  oxm::Boot(config);
  static WCHAR path[] = OX_W("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt");
  UNICODE_STRING service;
  RtlInitUnicodeString(&service, path);
  NTSTATUS started = DllInitialize(&service);
  NTSTATUS stopped = NT_SUCCESS(started) ? DllUnload() : started;
  std::string leaks = oxm::PoolLeakReport("ox");
  oxm::Shutdown();
  std::printf("DllInitialize 0x%08X, DllUnload 0x%08X, leaks: %s\n", static_cast<unsigned>(started),
              static_cast<unsigned>(stopped), leaks.empty() ? "none" : leaks.c_str());
  return NT_SUCCESS(started) && NT_SUCCESS(stopped) && leaks.empty() ? 0 : 1;
}
