// Fixtures of the process and thread tracking tests: a started library on a machine with a manual
// clock, and helpers that play processes and threads.
#pragma once

#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <string>

#include "ef.h"
#include "machine_fixture.h"
#include "pst.h"

namespace psttest {

// A counted reference to a process or thread record, released at scope end.
template <typename T, void (*Release)(T*)>
class Held {
 public:
  Held() = default;
  explicit Held(T* record) : record_(record) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Reset(); }
  T** Out() {
    Reset();
    return &record_;
  }
  T* get() const { return record_; }
  T* operator->() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }
  void Reset() {
    if (record_ != nullptr) Release(record_);
    record_ = nullptr;
  }

 private:
  T* record_ = nullptr;
};
using HeldProcess = Held<PstProcess, PstDereferenceProcess>;
using HeldThread = Held<PstThread, PstDereferenceThread>;

inline std::u16string Text(PCUNICODE_STRING s) { return s ? std::u16string(s->Buffer, s->Length / 2) : u"<null>"; }

// The name of a string reference, releasing it.
inline std::u16string Take(OxStringRef* name) {
  if (name == nullptr) return u"<null>";
  std::u16string text = Text(OxGetStringRef(name));
  OxDereferenceStringRef(name);
  return text;
}

class PstTest : public oxtest::LibraryTest {
 protected:
  // A Win32 process made by the creating thread (0: a host thread of the system process).
  static oxm::ProcessResult Spawn(const std::u16string& image = u"\\Device\\HarddiskVolume2\\Windows\\app.exe",
                                  ULONG_PTR creatorTid = 0) {
    oxm::ProcessSpec setup;
    setup.imagePath = image;
    setup.creatorTid = creatorTid;
    setup.commandLine = u"app.exe --run";
    setup.currentDirectory = u"C:\\Users\\u\\";
    oxm::ProcessResult result = oxm::CreateProcess(setup);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    return result;
  }
  static PstProcess* Lookup(ULONG_PTR pid) {
    PstProcess* process = nullptr;
    EXPECT_EQ(PstLookupByPidProcess(pid, &process), STATUS_SUCCESS) << "pid " << pid;
    return process;
  }
  static void AdvanceSeconds(LONGLONG seconds) { oxm::AdvanceClock(seconds * oxm::kSecond); }
};

}  // namespace psttest
