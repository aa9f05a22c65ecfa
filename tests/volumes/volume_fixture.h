// Fixture of the volume tests: a machine whose storage stack the test plays, the library started
// by the test (after the volumes it wants present at load), and after each test the check that the
// library let go of every file object, IRP, device reference, registration and pool block.
#pragma once

#include <oxkrnl/machine_io.h>
#include <oxkrnl/machine_memory.h>

#include <memory>
#include <string>

#include "machine_fixture.h"
#include "volmgr.h"

namespace voltest {

inline UNICODE_STRING View(const std::u16string& text) {
  return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), const_cast<PWCH>(text.data())};
}

inline std::u16string Text(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / 2);
}

// Takes the reference it is handed and drops it at the end of its scope.
struct VolumeDeleter {
  void operator()(VolmgrVolume* volume) const { EvDereferenceObject(volume); }
};
using VolumeRef = std::unique_ptr<VolmgrVolume, VolumeDeleter>;

struct StringDeleter {
  void operator()(OxStringRef* string) const { OxDereferenceStringRef(string); }
};
using StringRef = std::unique_ptr<OxStringRef, StringDeleter>;

inline std::u16string Text(const StringRef& string) { return Text(OxGetStringRef(string.get())); }

// A disk volume "\Device\HarddiskVolume<n>" with the drive letter given (or none).
inline oxm::VolumeConfig Disk(int n, const std::u16string& driveLetter = u"") {
  oxm::VolumeConfig config;
  std::string number = std::to_string(n);
  config.deviceName = u"\\Device\\HarddiskVolume" + std::u16string(number.begin(), number.end());
  config.driveLetter = driveLetter;
  return config;
}

class VolumeTest : public oxtest::LibraryTest {
 protected:
  bool StartsLibrary() const override { return false; }

  void TearDown() override {
    StopLibrary();
    oxm::ClearAnswers();
    oxm::IoHoldings holdings = oxm::LiveIoHoldings();
    EXPECT_EQ(holdings.fileObjects, 0u);
    EXPECT_EQ(holdings.irps, 0u);
    EXPECT_EQ(holdings.deviceReferences, 0u);
    EXPECT_EQ(holdings.registrations, 0u);
    EXPECT_EQ(holdings.dosNameBuffers, 0u);
    oxtest::LibraryTest::TearDown();
  }

  static VolumeRef ByName(const std::u16string& name) {
    UNICODE_STRING view = View(name);
    VolmgrVolume* volume = nullptr;
    if (!NT_SUCCESS(VolmgrLookupVolumeByName(&view, &volume))) return nullptr;
    return VolumeRef(volume);
  }

  static bool Listed(const std::u16string& name) { return ByName(name) != nullptr; }

  static std::u16string DosNameOf(VolmgrVolume* volume) {
    OxStringRef* name = nullptr;
    if (!NT_SUCCESS(VolmgrQueryDosDeviceNameVolume(volume, &name))) return u"<none>";
    return Text(StringRef(name));
  }

  static NTSTATUS LabelOf(VolmgrVolume* volume, std::u16string* label) {
    OxStringRef* text = nullptr;
    NTSTATUS status = VolmgrQueryLabelVolume(volume, FALSE, &text);
    if (NT_SUCCESS(status)) *label = Text(StringRef(text));
    return status;
  }
};

}  // namespace voltest
