// System information: version records, system size, time of day, routine lookup, the optional
// notification state-name and modern-application termination routines, and driver objects.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

UNICODE_STRING MakeString(const char16_t* text) {
  UNICODE_STRING s;
  size_t n = std::char_traits<char16_t>::length(text);
  s.Buffer = const_cast<PWCH>(text);
  s.Length = static_cast<USHORT>(n * sizeof(WCHAR));
  s.MaximumLength = s.Length;
  return s;
}

PVOID Lookup(const char16_t* name) {
  UNICODE_STRING s = MakeString(name);
  return MmGetSystemRoutineAddress(&s);
}

// ---------------------------------------------------------------------------------------------
// Version records and system size, over a table of machines.

struct VersionCase {
  ULONG major, minor, build;
  USHORT servicePack;
  bool server;
  MM_SYSTEMSIZE size;
  const char16_t* csd;
};

class VersionTest : public oxtest::MachineTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = MachineTest::MachineConfiguration();
    config.majorVersion = GetParam().major;
    config.minorVersion = GetParam().minor;
    config.buildNumber = GetParam().build;
    config.servicePackMajor = GetParam().servicePack;
    config.server = GetParam().server;
    config.systemSize = GetParam().size;
    return config;
  }
};

TEST_P(VersionTest, RecordsReportTheConfiguredMachine) {
  const VersionCase& c = GetParam();

  // The basic record: nothing is written past it.
  union {
    RTL_OSVERSIONINFOW basic;
    UCHAR bytes[sizeof(RTL_OSVERSIONINFOEXW) + 8];
  } u;
  std::memset(&u, 0xCC, sizeof(u));
  u.basic.dwOSVersionInfoSize = sizeof(RTL_OSVERSIONINFOW);
  ASSERT_EQ(RtlGetVersion(&u.basic), STATUS_SUCCESS);
  EXPECT_EQ(u.basic.dwMajorVersion, c.major);
  EXPECT_EQ(u.basic.dwMinorVersion, c.minor);
  EXPECT_EQ(u.basic.dwBuildNumber, c.build);
  EXPECT_EQ(u.basic.dwPlatformId, 2u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(u.basic.szCSDVersion)), c.csd);
  for (size_t i = sizeof(RTL_OSVERSIONINFOW); i < sizeof(u.bytes); ++i) ASSERT_EQ(u.bytes[i], 0xCC) << i;

  RTL_OSVERSIONINFOEXW ex;
  std::memset(&ex, 0xCC, sizeof(ex));
  ex.dwOSVersionInfoSize = sizeof(ex);
  ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
  EXPECT_EQ(ex.dwMajorVersion, c.major);
  EXPECT_EQ(ex.wServicePackMajor, c.servicePack);
  EXPECT_EQ(ex.wServicePackMinor, 0);
  EXPECT_EQ(ex.wProductType, c.server ? VER_NT_SERVER : VER_NT_WORKSTATION);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(ex.szCSDVersion)), c.csd);

  ULONG major = 0, minor = 0, build = 0;
  WCHAR csdBuffer[64];
  UNICODE_STRING csd = {0, sizeof(csdBuffer), csdBuffer};
  EXPECT_FALSE(PsGetVersion(&major, &minor, &build, &csd));
  EXPECT_EQ(major, c.major);
  EXPECT_EQ(minor, c.minor);
  EXPECT_EQ(build, c.build);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(csd.Buffer), csd.Length / sizeof(WCHAR)), c.csd);
  EXPECT_FALSE(PsGetVersion(nullptr, nullptr, nullptr, nullptr));

  EXPECT_EQ(MmIsThisAnNtAsSystem(), c.server ? TRUE : FALSE);
  EXPECT_EQ(MmQuerySystemSize(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Machines, VersionTest,
                         ::testing::Values(VersionCase{5, 1, 2600, 3, false, MmSmallSystem, u"Service Pack 3"},
                                           VersionCase{6, 1, 7601, 1, true, MmLargeSystem, u"Service Pack 1"},
                                           VersionCase{10, 0, 19045, 0, false, MmMediumSystem, u""}));

using SystemTest = oxtest::MachineTest;

TEST_F(SystemTest, RtlGetVersion_RefusesUnknownRecordSizes) {
  RTL_OSVERSIONINFOEXW ex{};
  for (ULONG size : {0u, ULONG{sizeof(RTL_OSVERSIONINFOW) - 1}, ULONG{sizeof(RTL_OSVERSIONINFOEXW) + 4}}) {
    ex.dwOSVersionInfoSize = size;
    EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_INVALID_PARAMETER) << size;
  }
}

TEST_F(SystemTest, PsGetVersion_TruncatesTheServicePackStringToTheCallersBuffer) {
  oxm::Shutdown();
  oxm::MachineConfig config = MachineConfiguration();
  config.servicePackMajor = 2;
  oxm::Boot(config);

  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), WCHAR{0xCCCC});
  UNICODE_STRING csd = {0, 4 * sizeof(WCHAR), buffer};
  PsGetVersion(nullptr, nullptr, nullptr, &csd);
  EXPECT_EQ(csd.Length, 4 * sizeof(WCHAR));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer), 4), u"Serv");
  for (int i = 4; i < 8; ++i) EXPECT_EQ(buffer[i], 0xCCCC) << i;
}

// ---------------------------------------------------------------------------------------------
// Time of day.

TEST_F(SystemTest, TimeOfDay_ReportsBootTimeAndTheCurrentTime) {
  SYSTEM_TIMEOFDAY_INFORMATION info;
  ULONG returned = 0;
  LONGLONG before = oxm::SystemTime();
  oxm::AdvanceClock(5 * oxm::kSecond);
  ASSERT_EQ(ZwQuerySystemInformation(SystemTimeOfDayInformation, &info, sizeof(info), &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 48u);
  EXPECT_EQ(info.BootTime.QuadPart, MachineConfiguration().bootTime);
  EXPECT_EQ(info.CurrentTime.QuadPart, before + 5 * oxm::kSecond);
  EXPECT_EQ(info.CurrentTime.QuadPart, oxm::SystemTime());
  EXPECT_EQ(info.TimeZoneBias.QuadPart, 0);
}

TEST_F(SystemTest, TimeOfDay_WrongLengthReportsTheNeededOneAndWritesNothing) {
  UCHAR buffer[64];
  for (ULONG length : {0u, 47u, 49u, 64u}) {
    std::memset(buffer, 0xCC, sizeof(buffer));
    ULONG returned = 0;
    EXPECT_EQ(ZwQuerySystemInformation(SystemTimeOfDayInformation, buffer, length, &returned),
              STATUS_INFO_LENGTH_MISMATCH)
        << length;
    EXPECT_EQ(returned, 48u);
    for (UCHAR b : buffer) ASSERT_EQ(b, 0xCC);
  }
  EXPECT_EQ(ZwQuerySystemInformation(SystemBasicInformation, buffer, sizeof(buffer), nullptr),
            STATUS_INVALID_INFO_CLASS);
}

// ---------------------------------------------------------------------------------------------
// Routine lookup.

TEST_F(SystemTest, RoutineLookup_FindsKernelRoutinesByExactName) {
  EXPECT_EQ(Lookup(u"PsGetVersion"), reinterpret_cast<PVOID>(&PsGetVersion));
  EXPECT_EQ(Lookup(u"WmiTraceMessage"), reinterpret_cast<PVOID>(&WmiTraceMessage));
  EXPECT_EQ(Lookup(u"WmiQueryTraceInformation"), reinterpret_cast<PVOID>(&WmiQueryTraceInformation));
  EXPECT_EQ(Lookup(u"EtwRegisterClassicProvider"), reinterpret_cast<PVOID>(&EtwRegisterClassicProvider));
  EXPECT_EQ(Lookup(u"EtwUnregister"), reinterpret_cast<PVOID>(&EtwUnregister));
  EXPECT_NE(Lookup(u"ZwQueryWnfStateNameInformation"), nullptr);
  EXPECT_NE(Lookup(u"FsRtlSendModernAppTermination"), nullptr);

  // Names of no kernel routine: wrong case, unknown, and symbols of the host's own libraries.
  const char16_t* unknown[] = {u"psgetversion", u"PsGetVersionX", u"NoSuchRoutine", u"malloc", u"_init", u""};
  for (size_t i = 0; i < ARRAYSIZE(unknown); ++i) EXPECT_EQ(Lookup(unknown[i]), nullptr) << i;
  EXPECT_EQ(MmGetSystemRoutineAddress(nullptr), nullptr);
  // The counted length decides, not a terminating NUL.
  UNICODE_STRING prefix = MakeString(u"PsGetVersion");
  prefix.Length = 4 * sizeof(WCHAR);
  EXPECT_EQ(MmGetSystemRoutineAddress(&prefix), nullptr);
}

class MissingRoutinesTest : public oxtest::MachineTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = MachineTest::MachineConfiguration();
    config.missingRoutines = {"EtwRegisterClassicProvider", "FsRtlSendModernAppTermination"};
    return config;
  }
};

TEST_F(MissingRoutinesTest, ConfiguredAndControlledAvailabilityDecidesTheLookup) {
  EXPECT_EQ(Lookup(u"EtwRegisterClassicProvider"), nullptr);
  EXPECT_EQ(Lookup(u"FsRtlSendModernAppTermination"), nullptr);
  EXPECT_FALSE(oxm::IsRoutineAvailable("EtwRegisterClassicProvider"));
  EXPECT_NE(Lookup(u"EtwUnregister"), nullptr);

  oxm::SetRoutineAvailable("FsRtlSendModernAppTermination", true);
  EXPECT_NE(Lookup(u"FsRtlSendModernAppTermination"), nullptr);
  EXPECT_TRUE(oxm::IsRoutineAvailable("FsRtlSendModernAppTermination"));

  oxm::SetRoutineAvailable("PsGetVersion", false);
  EXPECT_EQ(Lookup(u"PsGetVersion"), nullptr);
  EXPECT_FALSE(oxm::IsRoutineAvailable("PsGetVersion"));

  // A routine the kernel does not have stays missing.
  oxm::SetRoutineAvailable("NoSuchRoutine", true);
  EXPECT_FALSE(oxm::IsRoutineAvailable("NoSuchRoutine"));

  // A new boot starts from the configuration again.
  oxm::Shutdown();
  oxm::Boot(MachineConfiguration());
  EXPECT_NE(Lookup(u"PsGetVersion"), nullptr);
  EXPECT_EQ(Lookup(u"FsRtlSendModernAppTermination"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Notification state names.

constexpr ULONGLONG kStateName = 0x0D941D2BA3BC1075ULL;

NTSTATUS QueryStateName(ULONGLONG value, ULONG* exists, WNF_STATE_NAME_INFORMATION cls = WnfInfoStateNameExist,
                        ULONG size = sizeof(ULONG)) {
  auto query = reinterpret_cast<PZW_QUERY_WNF_STATE_NAME_INFORMATION>(Lookup(u"ZwQueryWnfStateNameInformation"));
  WNF_STATE_NAME name;
  name.Data[0] = static_cast<ULONG>(value);
  name.Data[1] = static_cast<ULONG>(value >> 32);
  return query(&name, cls, nullptr, exists, size);
}

TEST_F(SystemTest, WnfQuery_AnswersWhetherTheStateNameExists) {
  ULONG exists = 0xCCCC;
  ASSERT_EQ(QueryStateName(kStateName, &exists), STATUS_SUCCESS);
  EXPECT_EQ(exists, 0u);

  oxm::SetWnfStateNameExists(kStateName, true);
  ASSERT_EQ(QueryStateName(kStateName, &exists), STATUS_SUCCESS);
  EXPECT_NE(exists, 0u);
  // The halves of the name are not interchangeable.
  ASSERT_EQ(QueryStateName((kStateName << 32) | (kStateName >> 32), &exists), STATUS_SUCCESS);
  EXPECT_EQ(exists, 0u);

  oxm::SetWnfStateNameExists(kStateName, false);
  ASSERT_EQ(QueryStateName(kStateName, &exists), STATUS_SUCCESS);
  EXPECT_EQ(exists, 0u);
}

TEST_F(SystemTest, WnfQuery_RefusesOtherRequestsAndFailsOnDemand) {
  ULONG exists = 0;
  EXPECT_EQ(QueryStateName(kStateName, &exists, WnfInfoSubscribersPresent), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(QueryStateName(kStateName, &exists, WnfInfoStateNameExist, 8), STATUS_INFO_LENGTH_MISMATCH);

  oxm::SetWnfStateNameExists(kStateName, true);
  oxm::SetWnfQueryFailure(STATUS_ACCESS_DENIED);
  EXPECT_EQ(QueryStateName(kStateName, &exists), STATUS_ACCESS_DENIED);
  oxm::SetWnfQueryFailure(STATUS_SUCCESS);
  ASSERT_EQ(QueryStateName(kStateName, &exists), STATUS_SUCCESS);
  EXPECT_NE(exists, 0u);
}

// ---------------------------------------------------------------------------------------------
// Modern-application termination.

class ModernAppTest : public oxtest::MachineTest, public ::testing::WithParamInterface<std::pair<ULONG, ULONG>> {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = MachineTest::MachineConfiguration();
    config.majorVersion = GetParam().first;
    config.minorVersion = GetParam().second;
    return config;
  }
};

// Calls the routine in the form the machine hands out and returns what was recorded.
std::vector<oxm::ModernAppTerminationCall> CallModernAppTermination(unsigned form) {
  PVOID routine = Lookup(u"FsRtlSendModernAppTermination");
  if (form == 3) {
    reinterpret_cast<PFSRTL_SEND_MODERN_APP_TERMINATION3>(routine)(nullptr, reinterpret_cast<PVOID>(7), nullptr);
  } else {
    reinterpret_cast<PFSRTL_SEND_MODERN_APP_TERMINATION2>(routine)(reinterpret_cast<PVOID>(7), nullptr);
  }
  return oxm::ModernAppTerminationCalls();
}

TEST_P(ModernAppTest, FormFollowsTheVersionUnlessSetAndCallsAreRecorded) {
  unsigned expected = GetParam().first > 6 || GetParam().second > 3 ? 3 : 2;
  auto calls = CallModernAppTermination(expected);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argumentCount, expected);
  EXPECT_EQ(calls[0].arguments[expected == 3 ? 1 : 0], 7u);
  EXPECT_EQ(calls[0].irql, PASSIVE_LEVEL);

  oxm::ClearModernAppTerminationCalls();
  EXPECT_THAT(oxm::ModernAppTerminationCalls(), IsEmpty());

  unsigned other = expected == 3 ? 2 : 3;
  oxm::SetModernAppTerminationForm(other);
  calls = CallModernAppTermination(other);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argumentCount, other);
}

INSTANTIATE_TEST_SUITE_P(Versions, ModernAppTest,
                         ::testing::Values(std::pair<ULONG, ULONG>{6, 3}, std::pair<ULONG, ULONG>{10, 0}));

// ---------------------------------------------------------------------------------------------
// Driver objects.

PDRIVER_OBJECT gInitializedDriver;
PUNICODE_STRING gInitRegistryPath;
int gInitCalls;
NTSTATUS gInitStatus;

NTSTATUS TestDriverInit(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  ++gInitCalls;
  gInitializedDriver = DriverObject;
  gInitRegistryPath = RegistryPath;
  return gInitStatus;
}

class DriverObjectTest : public oxtest::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    gInitializedDriver = nullptr;
    gInitRegistryPath = reinterpret_cast<PUNICODE_STRING>(1);
    gInitCalls = 0;
    gInitStatus = STATUS_SUCCESS;
  }
  PDRIVER_OBJECT Create(const char16_t* name) {
    UNICODE_STRING s = MakeString(name);
    EXPECT_EQ(IoCreateDriver(&s, TestDriverInit), STATUS_SUCCESS);
    return gInitializedDriver;
  }
};

TEST_F(DriverObjectTest, CreateCallsTheRoutineWithANamedDriverObject) {
  char16_t name[] = u"\\Driver\\oxtest";
  UNICODE_STRING s = MakeString(name);
  ASSERT_EQ(IoCreateDriver(&s, TestDriverInit), STATUS_SUCCESS);
  ASSERT_EQ(gInitCalls, 1);
  ASSERT_NE(gInitializedDriver, nullptr);
  EXPECT_EQ(gInitRegistryPath, nullptr);
  EXPECT_EQ(gInitializedDriver->Type, 4);
  EXPECT_EQ(gInitializedDriver->DriverInit, &TestDriverInit);

  // The name is the object's own copy.
  name[8] = u'X';
  const UNICODE_STRING& own = gInitializedDriver->DriverName;
  EXPECT_NE(own.Buffer, s.Buffer);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(own.Buffer), own.Length / 2), u"\\Driver\\oxtest");
  EXPECT_THAT(oxm::DriverObjects(), ElementsAre("\\Driver\\oxtest"));
}

TEST_F(DriverObjectTest, ExistingNameCollidesWithoutRegardToCase) {
  Create(u"\\Driver\\oxtest");
  UNICODE_STRING other = MakeString(u"\\DRIVER\\OXTEST");
  EXPECT_EQ(IoCreateDriver(&other, TestDriverInit), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(gInitCalls, 1);
  EXPECT_THAT(oxm::DriverObjects(), ElementsAre("\\Driver\\oxtest"));
}

TEST_F(DriverObjectTest, FailedInitializationLeavesNoDriverObject) {
  gInitStatus = STATUS_INSUFFICIENT_RESOURCES;
  UNICODE_STRING s = MakeString(u"\\Driver\\oxtest");
  EXPECT_EQ(IoCreateDriver(&s, TestDriverInit), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_THAT(oxm::DriverObjects(), IsEmpty());

  // The name is free again.
  gInitStatus = STATUS_SUCCESS;
  EXPECT_EQ(IoCreateDriver(&s, TestDriverInit), STATUS_SUCCESS);
  EXPECT_THAT(oxm::DriverObjects(), ElementsAre("\\Driver\\oxtest"));
}

TEST_F(DriverObjectTest, ObjectGoesOnlyWhenTemporaryAndUnreferenced) {
  // Made temporary, then deleted.
  PDRIVER_OBJECT first = Create(u"\\Driver\\first");
  ObMakeTemporaryObject(first);
  EXPECT_THAT(oxm::DriverObjects(), ElementsAre("\\Driver\\first"));
  IoDeleteDriver(first);
  EXPECT_THAT(oxm::DriverObjects(), IsEmpty());

  // Deleted while permanent: it stays until made temporary.
  PDRIVER_OBJECT second = Create(u"\\Driver\\second");
  IoDeleteDriver(second);
  EXPECT_THAT(oxm::DriverObjects(), ElementsAre("\\Driver\\second"));
  ObMakeTemporaryObject(second);
  EXPECT_THAT(oxm::DriverObjects(), IsEmpty());

  // Another reference keeps it until dropped.
  PDRIVER_OBJECT third = Create(u"\\Driver\\third");
  ObReferenceObject(third);
  ObMakeTemporaryObject(third);
  IoDeleteDriver(third);
  EXPECT_THAT(oxm::DriverObjects(), ElementsAre("\\Driver\\third"));
  ObDereferenceObject(third);
  EXPECT_THAT(oxm::DriverObjects(), IsEmpty());
}

TEST_F(DriverObjectTest, UnnamedDriverGetsAGeneratedName) {
  ASSERT_EQ(IoCreateDriver(nullptr, TestDriverInit), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDriver(nullptr, TestDriverInit), STATUS_SUCCESS);
  auto names = oxm::DriverObjects();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("\\Driver\\", 0), 0u);
  EXPECT_NE(names[0], names[1]);
}

TEST_F(DriverObjectTest, BadNamesAreRefused) {
  UNICODE_STRING empty = {0, 0, nullptr};
  EXPECT_EQ(IoCreateDriver(&empty, TestDriverInit), STATUS_OBJECT_NAME_INVALID);
  UNICODE_STRING odd = MakeString(u"\\Driver\\x");
  odd.Length -= 1;
  EXPECT_EQ(IoCreateDriver(&odd, TestDriverInit), STATUS_INVALID_PARAMETER_1);
  UNICODE_STRING name = MakeString(u"\\Driver\\x");
  EXPECT_EQ(IoCreateDriver(&name, nullptr), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(gInitCalls, 0);
  EXPECT_THAT(oxm::DriverObjects(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Verifier stops.

using SystemDeathTest = DriverObjectTest;

TEST_F(SystemDeathTest, DeletingADriverObjectTwiceStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PDRIVER_OBJECT driver = Create(u"\\Driver\\oxtest");
  ObMakeTemporaryObject(driver);
  IoDeleteDriver(driver);
  EXPECT_DEATH(IoDeleteDriver(driver), "STOP 0x00000018 .* IoDeleteDriver");
}

TEST_F(SystemDeathTest, LookupAbovePassiveLevelStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Lookup(u"PsGetVersion");
      },
      "STOP 0x0000000A \\(0x0000000000000000, 0x0000000000000002.* MmGetSystemRoutineAddress");
}

}  // namespace
