// Version, system size and time-of-day information, all taken from the machine's configuration
// and clock; and the system room's boot hooks.
#include <oxkrnl/machine.h>
#include <oxkrnl/system.h>

#include <cstdio>
#include <cstring>

#include "core/rooms.h"
#include "core/verifier.h"
#include "process/process_room.h"
#include "system/system_room.h"

namespace oxk {
namespace {

constexpr ULONG kPlatformWin32Nt = 2;

// Writes "Service Pack N" (or an empty string for no service pack) with its terminating NUL into
// a buffer of capacity characters; returns the length without the NUL.
size_t FormatCsdVersion(USHORT servicePack, PWCH buffer, size_t capacity) {
  char text[32] = "";
  if (servicePack != 0) std::snprintf(text, sizeof(text), "Service Pack %u", static_cast<unsigned>(servicePack));
  size_t length = std::strlen(text);
  if (length + 1 > capacity) length = capacity - 1;
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  buffer[length] = 0;
  return length;
}

}  // namespace

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void SystemBoot(const oxm::MachineConfig& config) {
  RoutinesBoot(config);
  DriverObjectsBoot();
}

void SystemShutdown() {
  DriverObjectsShutdown();
  RoutinesShutdown();
}

}  // namespace oxk

NTKERNELAPI NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "RtlGetVersion");
  if (VersionInformation == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG size = VersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;

  const oxm::MachineConfig& config = oxm::Config();
  VersionInformation->dwMajorVersion = config.majorVersion;
  VersionInformation->dwMinorVersion = config.minorVersion;
  VersionInformation->dwBuildNumber = config.buildNumber;
  VersionInformation->dwPlatformId = oxk::kPlatformWin32Nt;
  std::memset(VersionInformation->szCSDVersion, 0, sizeof(VersionInformation->szCSDVersion));
  oxk::FormatCsdVersion(config.servicePackMajor, VersionInformation->szCSDVersion,
                        ARRAYSIZE(VersionInformation->szCSDVersion));
  if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
    auto* extended = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(VersionInformation);
    extended->wServicePackMajor = config.servicePackMajor;
    extended->wServicePackMinor = 0;
    extended->wSuiteMask = 0;
    extended->wProductType = config.server ? VER_NT_SERVER : VER_NT_WORKSTATION;
    extended->wReserved = 0;
  }
  return STATUS_SUCCESS;
}

NTKERNELAPI BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                                 PUNICODE_STRING CSDVersion) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsGetVersion");
  const oxm::MachineConfig& config = oxm::Config();
  if (MajorVersion) *MajorVersion = config.majorVersion;
  if (MinorVersion) *MinorVersion = config.minorVersion;
  if (BuildNumber) *BuildNumber = config.buildNumber;
  if (CSDVersion && CSDVersion->Buffer) {
    WCHAR text[32];
    size_t length = oxk::FormatCsdVersion(config.servicePackMajor, text, ARRAYSIZE(text));
    size_t bytes = length * sizeof(WCHAR);
    size_t room = CSDVersion->MaximumLength & ~size_t{1};
    if (bytes > room) bytes = room;
    std::memcpy(CSDVersion->Buffer, text, bytes);
    CSDVersion->Length = static_cast<USHORT>(bytes);
    // A terminating NUL when it fits, as callers that print the buffer expect.
    if (bytes + sizeof(WCHAR) <= room) CSDVersion->Buffer[bytes / sizeof(WCHAR)] = 0;
  }
  return FALSE;
}

NTKERNELAPI NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                              ULONG SystemInformationLength, PULONG ReturnLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwQuerySystemInformation");
  // The process list belongs to the processes room.
  if (SystemInformationClass == SystemProcessInformation || SystemInformationClass == SystemExtendedProcessInformation) {
    return oxk::QueryProcessList(SystemInformationClass, SystemInformation, SystemInformationLength, ReturnLength);
  }
  if (SystemInformationClass != SystemTimeOfDayInformation) return STATUS_INVALID_INFO_CLASS;
  constexpr ULONG kSize = sizeof(SYSTEM_TIMEOFDAY_INFORMATION);
  if (SystemInformationLength != kSize) {
    if (ReturnLength) *ReturnLength = kSize;
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (SystemInformation == nullptr) return STATUS_INVALID_PARAMETER;

  SYSTEM_TIMEOFDAY_INFORMATION information{};
  information.BootTime.QuadPart = oxm::BootTime();
  KeQuerySystemTime(&information.CurrentTime);
  // The machine keeps UTC: no time-zone bias, time zone unknown.
  std::memcpy(SystemInformation, &information, kSize);
  if (ReturnLength) *ReturnLength = kSize;
  return STATUS_SUCCESS;
}

NTKERNELAPI BOOLEAN MmIsThisAnNtAsSystem(void) { return oxm::Config().server ? TRUE : FALSE; }

NTKERNELAPI MM_SYSTEMSIZE MmQuerySystemSize(void) { return oxm::Config().systemSize; }
