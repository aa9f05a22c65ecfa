// Options: creation and registration rules, the saved form of each type and its round trip across
// a restart, change callbacks with the previous value, the rebuild's skip rules, save failures, and
// the callback objects going with their options.
#include <oxkrnl/machine_callbacks.h>

#include "options_fixture.h"

namespace {

using oxtest::Bytes;
using oxtest::OptionGuid;
using oxtest::ReadSaved;
using oxtest::SavedName;

class Options : public oxtest::OptionsTest {};

TEST_F(Options, CreateRegisterOpen_RulesAndStatuses) {
  OpmgrOption* option = nullptr;
  EXPECT_EQ(OpmgrCreateOption(OpmgrTypeNumber32, OpmgrOptionRegistered, &option), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(option, nullptr);
  EXPECT_EQ(OpmgrSaveOptions(), STATUS_INVALID_PARAMETER);  // nothing registered

  OpmgrOption* first = Registered(OpmgrTypeNumber32, 0x100, 1);
  EXPECT_EQ(OpmgrGetFlagsOption(first), 0x100u | OpmgrOptionRegistered);
  EXPECT_EQ(OpmgrGetTypeOption(first), OpmgrTypeNumber32);
  GUID id = OptionGuid(1);
  EXPECT_TRUE(IsEqualGUID(*OpmgrGetIdOption(first), id));
  EXPECT_EQ(Get(first), 0u);
  EXPECT_EQ(OpmgrRegisterOption(first, &id), STATUS_OBJECT_NAME_COLLISION);  // already registered

  OpmgrOption* second;
  ASSERT_EQ(OpmgrCreateOption(OpmgrTypeNumber32, 0, &second), STATUS_SUCCESS);
  EXPECT_EQ(OpmgrRegisterOption(second, &id), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(OpmgrGetFlagsOption(second), 0u);
  EXPECT_EQ(OpmgrUnregisterOption(second), STATUS_NOT_FOUND);

  OpmgrOption* opened = Open(1);
  EXPECT_EQ(opened, first);
  OpmgrOption* mismatch = reinterpret_cast<OpmgrOption*>(0x1);
  EXPECT_EQ(OpmgrOpenOption(&id, OpmgrTypeString, &mismatch), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(mismatch, reinterpret_cast<OpmgrOption*>(0x1));
  EXPECT_EQ(Open(1, OpmgrTypeNumber32), first);
  EvDereferenceObject(first);
  EXPECT_EQ(first->Header.ReferenceCount, 3u);  // the creator's, the list's and one open

  EXPECT_EQ(OpmgrUnregisterOption(first), STATUS_SUCCESS);
  EXPECT_EQ(OpmgrUnregisterOption(first), STATUS_NOT_FOUND);
  EXPECT_EQ(Open(1), nullptr);
  EvDereferenceObject(first);
  EvDereferenceObject(first);
  EvDereferenceObject(second);
}

// Every type keeps its value across a restart, in the saved form other builds read.
TEST_F(Options, Persistence_AllFourTypesRoundTripThroughTheHive) {
  struct Case {
    ULONG type;
    ULONG64 value;
    ULONG registryType;
    std::vector<uint8_t> data;
    ULONG64 rebuilt;
  } cases[] = {
      {OpmgrTypeBoolean, 0x1FF, REG_DWORD, Bytes(0xFF, 4), 0xFF},
      {OpmgrTypeNumber32, 0x123456789ULL, REG_DWORD, Bytes(0x23456789, 4), 0x23456789},
      {OpmgrTypeNumber64, 0x123456789ABCDEF0ULL, REG_DWORD, Bytes(0x123456789ABCDEF0ULL, 8), 0x123456789ABCDEF0ULL},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    OpmgrOption* option = Registered(cases[i].type, OpmgrOptionPersistent, i);
    EXPECT_FALSE(ReadSaved(SavedName(OptionGuid(i), cases[i].type)).present);  // unchanged: not saved
    Set(option, cases[i].value);
    EXPECT_EQ(OpmgrGetFlagsOption(option) & OpmgrOptionChanged, 0u);
    EvDereferenceObject(option);
  }
  OpmgrOption* text = Registered(OpmgrTypeString, OpmgrOptionPersistent, 10);
  OxStringRef* hello = oxtest::MakeString(u"hello");
  SetString(text, hello);
  OxDereferenceStringRef(hello);
  EvDereferenceObject(text);
  OpmgrOption* empty = Registered(OpmgrTypeString, OpmgrOptionPersistent, 11);
  OxStringRef* nothing = oxtest::MakeString(u"");
  SetString(empty, nothing);
  OxDereferenceStringRef(nothing);
  EvDereferenceObject(empty);
  OpmgrOption* transient = Registered(OpmgrTypeNumber32, 0, 12);
  Set(transient, 5);
  EvDereferenceObject(transient);

  for (uint32_t i = 0; i < 3; ++i) {
    oxtest::SavedValue saved = ReadSaved(SavedName(OptionGuid(i), cases[i].type));
    EXPECT_TRUE(saved.present) << i;
    EXPECT_EQ(saved.type, cases[i].registryType) << i;
    EXPECT_EQ(saved.data, cases[i].data) << i;
  }
  oxtest::SavedValue saved = ReadSaved(SavedName(OptionGuid(10), OpmgrTypeString));
  EXPECT_EQ(saved.type, static_cast<ULONG>(REG_SZ));
  EXPECT_EQ(saved.data.size(), 10u);  // no terminating NUL
  EXPECT_EQ(ReadSaved(SavedName(OptionGuid(11), OpmgrTypeString)).data.size(), 0u);
  EXPECT_FALSE(ReadSaved(SavedName(OptionGuid(12), OpmgrTypeNumber32)).present);

  Restart();
  for (uint32_t i = 0; i < 3; ++i) {
    OpmgrOption* option = Open(i, cases[i].type);
    ASSERT_NE(option, nullptr) << i;
    EXPECT_EQ(Get(option), cases[i].rebuilt) << i;
    EXPECT_EQ(OpmgrGetFlagsOption(option), OpmgrOptionPersistent | OpmgrOptionRegistered) << i;
    EvDereferenceObject(option);
  }
  OpmgrOption* option = Open(10, OpmgrTypeString);
  ASSERT_NE(option, nullptr);
  OxStringRef* value = reinterpret_cast<OxStringRef*>(Get(option));
  EXPECT_EQ(oxtest::StringOf(value), u"hello");
  OxDereferenceStringRef(value);
  EvDereferenceObject(option);
  option = Open(11, OpmgrTypeString);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(Get(option), 0u);  // an empty string comes back as null
  EvDereferenceObject(option);
  EXPECT_EQ(Open(12), nullptr);

  // Unregistering deletes the saved value: the option does not come back.
  option = Open(2);
  EXPECT_EQ(OpmgrUnregisterOption(option), STATUS_SUCCESS);
  Set(option, 77);  // no longer registered: not written back
  EvDereferenceObject(option);
  EXPECT_FALSE(ReadSaved(SavedName(OptionGuid(2), OpmgrTypeNumber64)).present);
  Restart();
  EXPECT_EQ(Open(2), nullptr);
}

struct ChangeLog {
  std::vector<ULONG64> previous;
  std::vector<std::u16string> previousStrings;
  std::vector<ULONG64> current;
};

void RecordChange(PVOID context, PVOID option, PVOID previous) {
  auto* log = static_cast<ChangeLog*>(context);
  ULONG64 value = *static_cast<ULONG64*>(previous);
  log->previous.push_back(value);
  ULONG64 now = 0;
  OpmgrGetStateOption(static_cast<OpmgrOption*>(option), &now);
  if (OpmgrGetTypeOption(static_cast<OpmgrOption*>(option)) == OpmgrTypeString) {
    log->previousStrings.push_back(oxtest::StringOf(reinterpret_cast<OxStringRef*>(value)));
    if (now != 0) OxDereferenceStringRef(reinterpret_cast<OxStringRef*>(now));
  }
  log->current.push_back(now);
}

TEST_F(Options, ChangeCallbacks_SeeThePreviousValueAfterTheNewOneIsInPlace) {
  OpmgrOption* number = Registered(OpmgrTypeNumber64, 0, 1);
  ChangeLog log;
  PVOID registration = nullptr;
  ASSERT_EQ(OpmgrRegisterCallbackOption(number, &log, RecordChange, &registration), STATUS_SUCCESS);
  Set(number, 10);
  Set(number, 20);
  OpmgrSetStateOption(number, nullptr);  // nothing
  EXPECT_EQ(log.previous, (std::vector<ULONG64>{0, 10}));
  EXPECT_EQ(log.current, (std::vector<ULONG64>{10, 20}));
  EXPECT_EQ(OpmgrUnregisterCallbackOption(number, registration), STATUS_SUCCESS);
  Set(number, 30);
  EXPECT_EQ(log.previous.size(), 2u);

  // The previous string stays readable in the routine, though the option no longer holds it.
  OpmgrOption* text = Registered(OpmgrTypeString, 0, 2);
  ChangeLog strings;
  ASSERT_EQ(OpmgrRegisterCallbackOption(text, &strings, RecordChange, &registration), STATUS_SUCCESS);
  for (const char16_t* word : {u"one", u"two"}) {
    OxStringRef* string = oxtest::MakeString(word);
    SetString(text, string);
    OxDereferenceStringRef(string);
  }
  SetString(text, nullptr);
  EXPECT_EQ(strings.previousStrings, (std::vector<std::u16string>{u"<null>", u"one", u"two"}));
  OpmgrUnregisterCallbackOption(text, registration);

  // A registration the kernel refuses is reported, and its null handle is ignored later.
  oxm::FailNextCallbackRegistration();
  registration = reinterpret_cast<PVOID>(0x1);
  EXPECT_EQ(OpmgrRegisterCallbackOption(number, &log, RecordChange, &registration), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(registration, nullptr);
  EXPECT_EQ(OpmgrUnregisterCallbackOption(number, registration), STATUS_SUCCESS);
  EvDereferenceObject(number);
  EvDereferenceObject(text);
}

TEST_F(Options, Read_AtDispatchLevelUnderTheReadSpinLock) {
  OpmgrOption* number = Registered(OpmgrTypeNumber32, 0, 1);
  OpmgrOption* text = Registered(OpmgrTypeString, 0, 2);
  Set(number, 42);
  OxStringRef* string = oxtest::MakeString(u"dpc");
  SetString(text, string);
  OxDereferenceStringRef(string);
  ULONG64 value = 0, held = 0;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    OpmgrGetStateOption(number, &value);
    OpmgrGetStateOption(text, &held);
  });
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(oxtest::StringOf(reinterpret_cast<OxStringRef*>(held)), u"dpc");
  OxDereferenceStringRef(reinterpret_cast<OxStringRef*>(held));
  // An option of another type holds no value and stores nothing.
  OpmgrOption* odd;
  ASSERT_EQ(OpmgrCreateOption(9, OpmgrOptionPersistent | OpmgrOptionChanged, &odd), STATUS_SUCCESS);
  EXPECT_EQ(Get(odd), 0xDEADu);
  GUID id = OptionGuid(3);
  EXPECT_EQ(OpmgrRegisterOption(odd, &id), STATUS_NOT_SUPPORTED);  // its save fails
  EXPECT_EQ(OpmgrGetFlagsOption(odd) & OpmgrOptionRegistered, 0u);
  EvDereferenceObject(odd);
  EvDereferenceObject(number);
  EvDereferenceObject(text);
}

// Saved values a start must not trust: which are rebuilt, which are skipped and left in place.
TEST_F(Options, Rebuild_SkipsMalformedValuesAndNeverReadsBeyondTheData) {
  StopLibrary();
  std::u16string key = oxtest::OptionDataPath();
  ASSERT_EQ(oxtest::CreateKey(key), STATUS_SUCCESS);
  std::u16string guid = SavedName(OptionGuid(0), 1).substr(0, 38);
  auto name = [](uint32_t n, char16_t digit) { return SavedName(OptionGuid(n), 1).substr(0, 39) + digit; };
  std::vector<uint8_t> odd = {'a', 0, 'b', 0, 'c'};
  std::vector<uint8_t> trailing = {'x', 0, 0, 0, 0, 0};
  std::vector<uint8_t> huge(65536, 'z');
  struct Case {
    std::u16string name;
    ULONG registryType;
    std::vector<uint8_t> data;
    bool rebuilt;
    ULONG64 value;
    std::u16string text;
  } cases[] = {
      {name(1, u'5'), REG_DWORD, Bytes(1, 4), false, 0, u""},
      {name(2, u'x'), REG_DWORD, Bytes(1, 4), false, 0, u""},
      {guid + u".", REG_DWORD, Bytes(1, 4), false, 0, u""},             // 39 characters
      {guid.substr(0, 37) + u"Q.2", REG_DWORD, Bytes(1, 4), false, 0, u""},  // not a GUID
      {name(5, u'4') + u"tail", REG_SZ, {'t', 0}, true, 0, u"t"},       // longer names are read
      {name(6, u'3'), REG_BINARY, Bytes(0x1122, 2), true, 0x1122, u""},  // short data zero-extended
      {name(7, u'1'), REG_SZ, {}, true, 0, u""},
      {name(8, u'4'), REG_SZ, odd, true, 0, u"ab"},                      // the odd byte dropped
      {name(9, u'4'), REG_SZ, trailing, true, 0, u"x"},
      {name(10, u'4'), REG_SZ, huge, false, 0, u""},                     // beyond a counted string
      {name(11, u'2'), REG_QWORD, Bytes(0x8877665544332211ULL, 8), true, 0x44332211, u""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(oxtest::SetValue(key, c.name, c.registryType, c.data.data(), static_cast<ULONG>(c.data.size())),
              STATUS_SUCCESS);
  }
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    OpmgrOption* option = Open(i + 1);
    ASSERT_EQ(option != nullptr, c.rebuilt);
    if (option == nullptr) {
      EXPECT_TRUE(oxtest::ValueExists(key, c.name));  // left for whoever wrote it
      continue;
    }
    ULONG64 value = Get(option);
    if (OpmgrGetTypeOption(option) == OpmgrTypeString) {
      EXPECT_EQ(value != 0 ? oxtest::StringOf(reinterpret_cast<OxStringRef*>(value)) : u"", c.text);
      if (value != 0) OxDereferenceStringRef(reinterpret_cast<OxStringRef*>(value));
    } else {
      EXPECT_EQ(value, c.value);
    }
    EvDereferenceObject(option);
  }
}

TEST_F(Options, Save_FirstFailureIsReportedAndRetriedLater) {
  OpmgrOption* first = Registered(OpmgrTypeNumber32, OpmgrOptionPersistent, 1);
  OpmgrOption* second = Registered(OpmgrTypeNumber32, OpmgrOptionPersistent, 2);
  OpmgrOption* last = Registered(OpmgrTypeNumber32, 0, 3);  // not persistent: its save succeeds
  oxm::SetLookasideDepthLimit(0);
  oxm::FailAllocationsWithTag("oxrv");
  Set(first, 1);  // the failures are not reported by changes
  Set(second, 2);
  oxm::ClearAllocationFailures();
  EXPECT_NE(OpmgrGetFlagsOption(first) & OpmgrOptionChanged, 0u);
  EXPECT_FALSE(ReadSaved(SavedName(OptionGuid(1), OpmgrTypeNumber32)).present);

  oxm::FailNthAllocation(1, "oxrv");
  EXPECT_EQ(OpmgrSaveOptions(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(OpmgrGetFlagsOption(first) & OpmgrOptionChanged, 0u);
  EXPECT_EQ(OpmgrGetFlagsOption(second) & OpmgrOptionChanged, 0u);  // the rest are still saved
  EXPECT_EQ(ReadSaved(SavedName(OptionGuid(2), OpmgrTypeNumber32)).data, Bytes(2, 4));
  oxm::ClearAllocationFailures();
  EXPECT_EQ(OpmgrSaveOptions(), STATUS_SUCCESS);
  EXPECT_EQ(ReadSaved(SavedName(OptionGuid(1), OpmgrTypeNumber32)).data, Bytes(1, 4));

  // A registration whose save fails stays unregistered.
  OpmgrOption* pending;
  ASSERT_EQ(OpmgrCreateOption(OpmgrTypeBoolean, OpmgrOptionPersistent | OpmgrOptionChanged, &pending), STATUS_SUCCESS);
  GUID id = OptionGuid(4);
  oxm::FailAllocationsWithTag("oxrv");
  EXPECT_EQ(OpmgrRegisterOption(pending, &id), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(Open(4), nullptr);
  EXPECT_EQ(OpmgrRegisterOption(pending, &id), STATUS_SUCCESS);
  EXPECT_TRUE(ReadSaved(SavedName(id, OpmgrTypeBoolean)).present);
  for (OpmgrOption* option : {first, second, last, pending}) EvDereferenceObject(option);
}

TEST_F(Options, CallbackObjects_GoWithTheirOptionsAndCreationFailuresLeaveNothing) {
  oxm::SetLookasideDepthLimit(0);
  const size_t before = oxm::LiveCallbackObjectCount();
  OpmgrOption* option = Registered(OpmgrTypeBoolean, 0, 1);
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before + 1);
  ChangeLog log;
  PVOID registration;
  ASSERT_EQ(OpmgrRegisterCallbackOption(option, &log, RecordChange, &registration), STATUS_SUCCESS);
  EXPECT_EQ(OpmgrUnregisterOption(option), STATUS_SUCCESS);
  OpmgrUnregisterCallbackOption(option, registration);
  EvDereferenceObject(option);
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before);

  oxm::FailNextCallbackCreation();
  option = nullptr;
  EXPECT_EQ(OpmgrCreateOption(OpmgrTypeBoolean, 0, &option), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(option, nullptr);
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before);
  EXPECT_EQ(oxm::LiveAllocations("oxop"), 0u);

  // Options still registered at stop go with the module.
  for (uint32_t n : {2, 3}) EvDereferenceObject(Registered(OpmgrTypeNumber32, 0, n));
  StopLibrary();
  EXPECT_EQ(oxm::LiveCallbackObjectCount(), before);
}

}  // namespace
