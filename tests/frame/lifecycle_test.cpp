#include <oxkrnl/machine.h>

#include <algorithm>
#include <cstring>

#include "frame/globals.h"
#include "frame/lifecycle.h"
#include "frame/trace.h"
#include "machine_fixture.h"
#include "ox.h"
#include "registry_helpers.h"

namespace {

using oxtest::ParametersPath;

// Start-up tests: the machine is booted, the test prepares the registry, then starts the library.
class LifecycleTest : public oxtest::LibraryTest {
 protected:
  bool StartsLibrary() const override { return false; }

  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(oxtest::CreateKey(ParametersPath()), STATUS_SUCCESS);
    oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_VERBOSE, 0xFFFFFFFF);
  }

  // Start steps the library reported through its trace provider.
  static size_t ModulesStarted() {
    auto records = oxm::TraceRecords();
    return std::count_if(records.begin(), records.end(),
                         [](const oxm::TraceRecord& r) { return r.messageNumber == OxMsgModuleStarted; });
  }
};

TEST_F(LifecycleTest, ImageEntryPointRefusesToLoad) {
  EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_DRIVER_UNABLE_TO_LOAD);
}

TEST_F(LifecycleTest, StartsEveryModuleAndUnloadDeletesTheDriverObject) {
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_EQ(ModulesStarted(), 26u);
  EXPECT_EQ(oxm::DriverObjects(), std::vector<std::string>{"\\Driver\\oxflt"});
  EXPECT_EQ(oxm::TraceProviderRegistration(OxTraceControlGuid), "etw");
  StopLibrary();
  EXPECT_TRUE(oxm::DriverObjects().empty());
  EXPECT_EQ(oxm::TraceProviderRegistration(OxTraceControlGuid), "");
}

TEST_F(LifecycleTest, TimedStartLockOfThisBootKeepsTheLibraryIdle) {
  ASSERT_EQ(oxtest::SetQword(ParametersPath(), u"TimedStartLock", static_cast<uint64_t>(oxm::BootTime())),
            STATUS_SUCCESS);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_EQ(ModulesStarted(), 0u);
  EXPECT_TRUE(gLibraryFlags & OxTimedStartLocked);
  EXPECT_TRUE(oxtest::ValueExists(ParametersPath(), u"TimedStartLock"));
  StopLibrary();
  EXPECT_TRUE(oxm::DriverObjects().empty());
}

struct StaleLockCase {
  const char* name;
  ULONG type;
  std::vector<uint8_t> data;
};

class TimedStartLockStaleTest : public LifecycleTest, public ::testing::WithParamInterface<StaleLockCase> {};

// Any TimedStartLock that does not hold this boot's time is removed and the modules start.
TEST_P(TimedStartLockStaleTest, IsRemovedAndModulesStart) {
  const StaleLockCase& c = GetParam();
  std::vector<uint8_t> data = c.data;
  if (c.type == REG_QWORD && data.size() == 8) {
    uint64_t older = static_cast<uint64_t>(oxm::BootTime()) - oxm::kSecond * 3600;
    std::memcpy(data.data(), &older, 8);
  }
  if (c.type == REG_QWORD && data.size() == 4) {
    // The low half of this boot's time: equal only if read past the 4 bytes of data.
    uint64_t boot = static_cast<uint64_t>(oxm::BootTime());
    std::memcpy(data.data(), &boot, 4);
  }
  ASSERT_EQ(oxtest::SetValue(ParametersPath(), u"TimedStartLock", c.type, data.data(), static_cast<ULONG>(data.size())),
            STATUS_SUCCESS);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_EQ(ModulesStarted(), 26u);
  EXPECT_FALSE(gLibraryFlags & OxTimedStartLocked);
  EXPECT_FALSE(oxtest::ValueExists(ParametersPath(), u"TimedStartLock"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedStartLockStaleTest,
                         ::testing::Values(StaleLockCase{"OlderBootQword", REG_QWORD, std::vector<uint8_t>(8)},
                                           StaleLockCase{"ShortQword", REG_QWORD, std::vector<uint8_t>(4)},
                                           StaleLockCase{"Dword", REG_DWORD, {1, 0, 0, 0}},
                                           StaleLockCase{"String", REG_SZ, {'1', 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, TimedStartLockTooLargeToReadStaysAndModulesStart) {
  std::vector<uint8_t> large(64, 0xAB);
  ASSERT_EQ(oxtest::SetValue(ParametersPath(), u"TimedStartLock", REG_BINARY, large.data(), 64), STATUS_SUCCESS);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_EQ(ModulesStarted(), 26u);
  EXPECT_TRUE(oxtest::ValueExists(ParametersPath(), u"TimedStartLock"));
}

class ResetSettingsTest : public LifecycleTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(ResetSettingsTest, RecreatesSavedStateKeysEmptyAndLeavesOptionsAlone) {
  uint32_t one = 1;
  ASSERT_EQ(oxtest::SetValue(ParametersPath(), u"ResetSettings", GetParam(), &one, sizeof(one)), STATUS_SUCCESS);
  for (const char16_t* key : {u"ClientData", u"CollectionData"}) {
    ASSERT_EQ(oxtest::SetDword(ParametersPath(key), u"Record", 7), STATUS_SUCCESS);
    ASSERT_EQ(oxtest::SetDword(ParametersPath(std::u16string(key) + u"\\Client1\\Deeper"), u"Record", 7), STATUS_SUCCESS);
  }
  ASSERT_EQ(oxtest::SetDword(ParametersPath(u"OptionData"), u"{00000000-0000-0000-0000-000000000001}.3", 5),
            STATUS_SUCCESS);

  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);

  EXPECT_FALSE(oxtest::ValueExists(ParametersPath(), u"ResetSettings"));
  for (const char16_t* key : {u"ClientData", u"CollectionData"}) {
    EXPECT_EQ(oxtest::ValueCount(ParametersPath(key)), 0);
    EXPECT_EQ(oxtest::SubkeyCount(ParametersPath(key)), 0);
  }
  EXPECT_FALSE(oxtest::KeyExists(ParametersPath(u"OfflineEvents")));  // missing stays missing
  EXPECT_EQ(oxtest::ValueCount(ParametersPath(u"OptionData")), 1);
}

INSTANTIATE_TEST_SUITE_P(AnyType, ResetSettingsTest, ::testing::Values(REG_DWORD, REG_SZ, REG_BINARY));

TEST_F(LifecycleTest, WithoutResetSettingsSavedStateIsKept) {
  ASSERT_EQ(oxtest::SetDword(ParametersPath(u"ClientData"), u"Record", 7), STATUS_SUCCESS);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_EQ(oxtest::ValueCount(ParametersPath(u"ClientData")), 1);
}

TEST_F(LifecycleTest, ParametersPathAllocationFailureLeavesNothingBehind) {
  oxm::FailAllocationsWithTag("oxen");
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, oxtest::kServiceKeyPath);
  EXPECT_EQ(DllInitialize(&path), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_TRUE(oxm::DriverObjects().empty());
  EXPECT_EQ(oxm::TraceProviderRegistration(OxTraceControlGuid), "");
  EXPECT_EQ(oxm::LiveAllocations("ox"), 0u);
}

TEST_F(LifecycleTest, ParametersPathIsTheServicePathWithParameters) {
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  std::u16string expected = ParametersPath();
  EXPECT_EQ(std::u16string(gParametersKeyPath.Buffer, gParametersKeyPath.Length / 2), expected);
  EXPECT_EQ(oxm::PoolUsage("oxen").size(), 1u);
}

// Versions: the version flags, the pool type and the modern-application routine's form.
struct VersionCase {
  const char* name;
  ULONG major, minor;
  USHORT servicePack;
  bool stateNameExists;         // the WNF state name queried on 6.3
  std::vector<std::string> missing;
  ULONG expectedFlags;
  POOL_TYPE expectedPool;
  int expectedForm;             // 0: not available, 2 or 3 arguments
};

class VersionTest : public LifecycleTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = LifecycleTest::MachineConfiguration();
    config.majorVersion = GetParam().major;
    config.minorVersion = GetParam().minor;
    config.servicePackMajor = GetParam().servicePack;
    config.missingRoutines = GetParam().missing;
    return config;
  }
};

TEST_P(VersionTest, SetsFlagsPoolTypeAndTerminationRoutine) {
  const VersionCase& c = GetParam();
  oxm::SetWnfStateNameExists(0x0D941D2BA3BC1075ULL, c.stateNameExists);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_EQ(gOsVersionFlags, c.expectedFlags);
  EXPECT_EQ(gNonPagedPoolType, c.expectedPool);
  int form = !gModernAppTermination.Available ? 0 : gModernAppTermination.Routine3 ? 3 : 2;
  EXPECT_EQ(form, c.expectedForm);
  EXPECT_FALSE(gModernAppTermination.Routine3 && gModernAppTermination.Routine2);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionTest,
    ::testing::Values(
        VersionCase{"Win10", 10, 0, 0, false, {"ZwQueryWnfStateNameInformation"}, 0x80, NonPagedPoolNx, 3},
        VersionCase{"Win10WithoutRoutine", 10, 0, 0, true, {"FsRtlSendModernAppTermination"}, 0x80, NonPagedPoolNx, 0},
        VersionCase{"Win81StateName", 6, 3, 0, true, {}, 0x40, NonPagedPoolNx, 3},
        VersionCase{"Win81NoStateName", 6, 3, 0, false, {}, 0x40, NonPagedPoolNx, 2},
        VersionCase{"Win81NoWnfRoutine", 6, 3, 0, true, {"ZwQueryWnfStateNameInformation"}, 0x40, NonPagedPoolNx, 0},
        VersionCase{"Win8NoLookup", 6, 2, 0, true, {}, 0x20, NonPagedPoolNx, 0},
        VersionCase{"Win7Sp1", 6, 1, 1, true, {}, 0x10 | 0x100000, NonPagedPool, 0},
        VersionCase{"Server2003Sp2", 5, 2, 2, true, {}, 0x4 | 0x200000, NonPagedPool, 0},
        VersionCase{"Unlisted", 6, 4, 0, true, {}, 0, NonPagedPoolNx, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, WnfQueryFailureLeavesTheRoutineUnavailable) {
  // Covered for 6.3 only: later versions never query.
  oxm::Shutdown();
  oxm::MachineConfig config = MachineConfiguration();
  config.majorVersion = 6;
  config.minorVersion = 3;
  oxm::Boot(config);
  ASSERT_EQ(oxtest::CreateKey(ParametersPath()), STATUS_SUCCESS);
  oxm::SetWnfQueryFailure(STATUS_ACCESS_DENIED);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_FALSE(gModernAppTermination.Available);
}

// Tracing registers as a classic ETW provider from 6.0 on when the routine exists, else through WMI.
struct TraceModeCase {
  const char* name;
  ULONG major;
  std::vector<std::string> missing;
  const char* registration;
};

class TraceModeTest : public LifecycleTest, public ::testing::WithParamInterface<TraceModeCase> {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = LifecycleTest::MachineConfiguration();
    config.majorVersion = GetParam().major;
    config.minorVersion = 1;
    config.missingRoutines = GetParam().missing;
    return config;
  }
};

TEST_P(TraceModeTest, RegistersAndDeliversRecordsByLevelAndFlag) {
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_EQ(oxm::TraceProviderRegistration(OxTraceControlGuid), GetParam().registration);
  EXPECT_EQ(ModulesStarted(), 26u);

  // Level 3 and only the timing flag: the frame's detail records no longer pass.
  oxm::ClearTraceRecords();
  oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_TIMING);
  OX_TRACE2(OxMsgModuleStarted, 1, 0);
  EXPECT_TRUE(oxm::TraceRecords().empty());
  oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME);
  OX_TRACE2(OxMsgModuleStarted, 1, 0);  // level 4 above the session's 3
  EXPECT_TRUE(oxm::TraceRecords().empty());
  OX_TRACE0(OxMsgLibraryStarted);       // level 3
  auto records = oxm::TraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].messageNumber, OxMsgLibraryStarted);
  EXPECT_TRUE(IsEqualGUID(records[0].messageGuid, OxTraceMessageGuid));

  oxm::DisableTrace(OxTraceControlGuid);
  OX_TRACE0(OxMsgLibraryStarted);
  EXPECT_EQ(oxm::TraceRecords().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TraceModeTest,
                         ::testing::Values(TraceModeCase{"Etw", 6, {}, "etw"},
                                           TraceModeCase{"WmiBeforeVista", 5, {}, "wmi"},
                                           TraceModeCase{"WmiWithoutEtw", 10, {"EtwRegisterClassicProvider"}, "wmi"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
