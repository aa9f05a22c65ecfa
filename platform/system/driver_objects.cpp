// Driver objects: IoCreateDriver and IoDeleteDriver over the object manager's core.
//
// A driver object is a permanent object whose body is the DRIVER_OBJECT followed by its name.
// IoCreateDriver keeps one reference (the one the object was created with); IoDeleteDriver drops
// it. The object goes once it is temporary (ObMakeTemporaryObject) and its last reference is gone.
#include <oxkrnl/machine.h>
#include <oxkrnl/system.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/object.h"
#include "core/verifier.h"
#include "system/system_room.h"

namespace oxk {
namespace {

constexpr SHORT kIoTypeDriver = 4;
constexpr ULONG kReferenceByPointer = 0x18;

struct DriverEntry {
  PDRIVER_OBJECT object;
  std::u16string name;
};

// Guards the list of live driver objects (by creation order) and the generated-name counter.
std::mutex gLock;
std::vector<DriverEntry> gDrivers;
ULONG gNextGeneratedName = 1;

// Object names compare without regard to case (ASCII letters).
bool EqualNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
    if (x != y) return false;
  }
  return true;
}

bool NameInUseLocked(std::u16string_view name) {
  for (const DriverEntry& entry : gDrivers)
    if (EqualNames(entry.name, name)) return true;
  return false;
}

void DestroyDriver(PVOID object) {
  std::lock_guard<std::mutex> guard(gLock);
  for (auto it = gDrivers.begin(); it != gDrivers.end(); ++it) {
    if (it->object == object) {
      gDrivers.erase(it);
      return;
    }
  }
}

_OBJECT_TYPE gDriverObjectType = {"Driver", nullptr, DestroyDriver};

}  // namespace

void DriverObjectsBoot() {
  std::lock_guard<std::mutex> guard(gLock);
  gDrivers.clear();
  gNextGeneratedName = 1;
}

// The objects themselves go with the object manager's shutdown.
void DriverObjectsShutdown() {
  std::lock_guard<std::mutex> guard(gLock);
  gDrivers.clear();
}

}  // namespace oxk

NTKERNELAPI NTSTATUS IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoCreateDriver");
  if (InitializationFunction == nullptr) return STATUS_INVALID_PARAMETER_2;

  std::u16string name;
  if (DriverName != nullptr) {
    if ((DriverName->Length & 1) != 0 || DriverName->Length > DriverName->MaximumLength ||
        (DriverName->Buffer == nullptr && DriverName->Length != 0))
      return STATUS_INVALID_PARAMETER_1;
    if (DriverName->Length == 0) return STATUS_OBJECT_NAME_INVALID;
    name.assign(DriverName->Buffer, DriverName->Length / sizeof(WCHAR));
  }

  PDRIVER_OBJECT driver;
  {
    std::lock_guard<std::mutex> guard(oxk::gLock);
    if (DriverName == nullptr) {
      do {
        char text[32];
        std::snprintf(text, sizeof(text), "\\Driver\\%08X", static_cast<unsigned>(oxk::gNextGeneratedName++));
        name.assign(text, text + std::strlen(text));
      } while (oxk::NameInUseLocked(name));
    } else if (oxk::NameInUseLocked(name)) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    size_t nameBytes = name.size() * sizeof(WCHAR);
    driver = static_cast<PDRIVER_OBJECT>(
        oxk::CreateObject(&oxk::gDriverObjectType, sizeof(DRIVER_OBJECT) + nameBytes + sizeof(WCHAR), true));
    driver->Type = oxk::kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverInit = InitializationFunction;
    auto* nameBuffer = reinterpret_cast<PWCH>(driver + 1);
    std::memcpy(nameBuffer, name.data(), nameBytes);
    driver->DriverName.Buffer = nameBuffer;
    driver->DriverName.Length = static_cast<USHORT>(nameBytes);
    driver->DriverName.MaximumLength = static_cast<USHORT>(nameBytes + sizeof(WCHAR));
    oxk::gDrivers.push_back({driver, name});
  }

  NTSTATUS status = InitializationFunction(driver, nullptr);
  if (!NT_SUCCESS(status)) {
    ObMakeTemporaryObject(driver);
    ObfDereferenceObject(driver);
  }
  return status;
}

NTKERNELAPI void IoDeleteDriver(PDRIVER_OBJECT DriverObject) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDriver");
  if (!oxk::IsObject(DriverObject) || oxk::TypeOfObject(DriverObject) != &oxk::gDriverObjectType)
    oxk::BugCheckNamed(oxk::kReferenceByPointer, 0, reinterpret_cast<ULONG_PTR>(DriverObject), 0, 0, "IoDeleteDriver");
  ObfDereferenceObject(DriverObject);
}

namespace oxm {

std::vector<std::string> DriverObjects() {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  std::vector<std::string> names;
  names.reserve(oxk::gDrivers.size());
  for (const oxk::DriverEntry& entry : oxk::gDrivers) names.push_back(oxk::Utf8FromUtf16(entry.name));
  return names;
}

}  // namespace oxm
