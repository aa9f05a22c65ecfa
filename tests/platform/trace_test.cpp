// Tracing: a small provider with a control block like the library's, registered through WMI or as a
// classic ETW provider, enabled and disabled by the machine's trace session, and its messages.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr GUID kControlGuid = {0x614B7C9E, 0x910B, 0x4757, {0x84, 0x0F, 0x4A, 0xFF, 0x0B, 0xE7, 0x43, 0x53}};
constexpr GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kThirdGuid = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
constexpr GUID kMessageGuid = {0x0F0E0D0C, 0x0B0A, 0x0908, {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}};
constexpr ULONG kLibraryMessageFlags = 0x2B;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The library's trace control block.
struct ControlBlock {
  PWMIENTRY RequestRoutine;
  LPCGUID ControlGuid;
  ControlBlock* Next;
  ULONG64 LoggerHandle;
  PUNICODE_STRING RegistryPath;
  UCHAR FlagCount;
  UCHAR Level;
  USHORT Reserved;
  ULONG Flags;
  ULONG ReservedFlags;
  ULONG64 RegistrationHandle;
};
static_assert(sizeof(ControlBlock) == 64);

enum class Mode { Wmi, Etw };

struct Request {
  UCHAR action;
  GUID dataPath;
  ULONG bufferLength;
  WNODE_HEADER wnode;
};

// A provider that keeps its state in the control block as the library does. The block comes first,
// so the context the trace services hand back is the provider itself.
struct TestProvider {
  ControlBlock block{};
  std::vector<GUID> guids{kControlGuid};  // described by IRP_MN_REGINFO
  NTSTATUS reginfoStatus = STATUS_SUCCESS;
  bool reginfoAlwaysTooSmall = false;
  ULONG reginfoGuidCountOverride = 0;
  int reginfoCalls = 0;
  std::vector<Request> requests;
  std::vector<ULONG> etwCodes;

  TestProvider() {
    block.ControlGuid = &kControlGuid;
    block.FlagCount = 1;
  }

  NTSTATUS Register(Mode mode) {
    if (mode == Mode::Etw)
      return EtwRegisterClassicProvider(&kControlGuid, 0, EnableCallback, this, &block.RegistrationHandle);
    block.RequestRoutine = RequestRoutine;
    return IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(&block),
                                    WMIREG_ACTION_REGISTER | WMIREG_FLAG_TRACE_PROVIDER | WMIREG_FLAG_CALLBACK);
  }

  NTSTATUS Unregister(Mode mode) {
    if (mode == Mode::Etw) return EtwUnregister(block.RegistrationHandle);
    return IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(&block),
                                    WMIREG_ACTION_DEREGISTER | WMIREG_FLAG_CALLBACK);
  }

  NTSTATUS Trace(USHORT number, ULONG value) {
    return WmiTraceMessage(block.LoggerHandle, kLibraryMessageFlags, &kMessageGuid, number, &value, sizeof(value),
                           nullptr);
  }

  static NTSTATUS RequestRoutine(UCHAR action, PVOID dataPath, ULONG bufferLength, PVOID buffer, PVOID context,
                                 PULONG size) {
    auto* self = static_cast<TestProvider*>(context);
    Request request{action, {}, bufferLength, {}};
    if (action != IRP_MN_REGINFO && dataPath != nullptr) request.dataPath = *static_cast<GUID*>(dataPath);
    if (action != IRP_MN_REGINFO && bufferLength >= sizeof(WNODE_HEADER))
      std::memcpy(&request.wnode, buffer, sizeof(WNODE_HEADER));
    self->requests.push_back(request);
    switch (action) {
      case IRP_MN_REGINFO:
        return self->DescribeGuids(bufferLength, buffer, size);
      case IRP_MN_ENABLE_EVENTS: {
        auto* wnode = static_cast<PWNODE_HEADER>(buffer);
        ULONG flags = 0;
        UCHAR level = 0;
        if (!NT_SUCCESS(WmiQueryTraceInformation(TraceEnableFlagsClass, &flags, sizeof(flags), nullptr, wnode)) ||
            !NT_SUCCESS(WmiQueryTraceInformation(TraceEnableLevelClass, &level, sizeof(level), nullptr, wnode)))
          return STATUS_UNSUCCESSFUL;
        self->block.LoggerHandle = wnode->HistoricalContext;
        self->block.Flags = flags;
        self->block.Level = level;
        return STATUS_SUCCESS;
      }
      case IRP_MN_DISABLE_EVENTS:
        self->block.LoggerHandle = 0;
        self->block.Flags = 0;
        self->block.Level = 0;
        return STATUS_SUCCESS;
      default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

  NTSTATUS DescribeGuids(ULONG bufferLength, PVOID buffer, PULONG size) {
    ++reginfoCalls;
    if (reginfoStatus != STATUS_SUCCESS) return reginfoStatus;
    ULONG needed = static_cast<ULONG>(offsetof(WMIREGINFOW, WmiRegGuid) + guids.size() * sizeof(WMIREGGUIDW));
    *size = reginfoAlwaysTooSmall ? bufferLength : needed;
    if (reginfoAlwaysTooSmall || bufferLength < needed) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PWMIREGINFOW>(buffer);
    std::memset(info, 0, needed);
    info->BufferSize = needed;
    info->GuidCount = reginfoGuidCountOverride ? reginfoGuidCountOverride : static_cast<ULONG>(guids.size());
    for (size_t i = 0; i < guids.size(); ++i) {
      info->WmiRegGuid[i].Guid = guids[i];
      info->WmiRegGuid[i].Flags = WMIREG_FLAG_TRACED_GUID | WMIREG_FLAG_TRACE_CONTROL_GUID;
    }
    return STATUS_SUCCESS;
  }

  static void EnableCallback(LPCGUID providerId, UCHAR controlCode, PVOID enableContext, PVOID callbackContext) {
    auto* self = static_cast<TestProvider*>(callbackContext);
    self->etwCodes.push_back(controlCode);
    if (controlCode == 1) {
      auto* context = static_cast<PTRACE_ENABLE_CONTEXT>(enableContext);
      std::memcpy(&self->block.LoggerHandle, enableContext, sizeof(ULONG64));
      self->block.Level = context->Level;
      self->block.Flags = context->EnableFlags;
    } else if (controlCode == 0) {
      self->block.LoggerHandle = 0;
      self->block.Level = 0;
      self->block.Flags = 0;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Both registration modes.

class TraceModeTest : public oxtest::MachineTest, public ::testing::WithParamInterface<Mode> {
 protected:
  const char* ModeName() const { return GetParam() == Mode::Wmi ? "wmi" : "etw"; }
  TestProvider provider;
};

TEST_P(TraceModeTest, EnableAfterRegistration_MessagesRecordedOnlyWhileEnabled) {
  ASSERT_EQ(provider.Register(GetParam()), STATUS_SUCCESS);
  EXPECT_EQ(oxm::TraceProviderRegistration(kControlGuid), ModeName());
  EXPECT_EQ(provider.block.LoggerHandle, 0u);
  EXPECT_EQ(provider.Trace(1, 10), STATUS_INVALID_HANDLE);

  oxm::EnableTrace(kControlGuid, 4, 0x11);
  EXPECT_NE(provider.block.LoggerHandle, 0u);
  EXPECT_EQ(provider.block.Level, 4);
  EXPECT_EQ(provider.block.Flags, 0x11u);
  EXPECT_EQ(provider.Trace(2, 20), STATUS_SUCCESS);

  ULONG64 handle = provider.block.LoggerHandle;
  oxm::DisableTrace(kControlGuid);
  EXPECT_EQ(provider.block.LoggerHandle, 0u);
  EXPECT_EQ(provider.block.Level, 0);
  EXPECT_EQ(provider.block.Flags, 0u);
  EXPECT_EQ(WmiTraceMessage(handle, kLibraryMessageFlags, &kMessageGuid, 3, nullptr), STATUS_INVALID_HANDLE);

  auto records = oxm::TraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].messageNumber, 2);
  EXPECT_EQ(records[0].messageFlags, kLibraryMessageFlags);
  EXPECT_TRUE(SameGuid(records[0].messageGuid, kMessageGuid));
  EXPECT_THAT(records[0].arguments, ElementsAre(std::vector<uint8_t>{20, 0, 0, 0}));

  EXPECT_EQ(provider.Unregister(GetParam()), STATUS_SUCCESS);
  EXPECT_EQ(oxm::TraceProviderRegistration(kControlGuid), "");
}

TEST_P(TraceModeTest, EnableBeforeRegistration_ProviderLearnsItWhileRegistering) {
  oxm::EnableTrace(kControlGuid, 5, 0x41);
  ASSERT_EQ(provider.Register(GetParam()), STATUS_SUCCESS);
  EXPECT_EQ(provider.block.Level, 5);
  EXPECT_EQ(provider.block.Flags, 0x41u);
  EXPECT_EQ(provider.Trace(7, 70), STATUS_SUCCESS);
  EXPECT_EQ(oxm::TraceRecords().size(), 1u);

  // The level and flags read back through the logger handle.
  WNODE_HEADER wnode{};
  wnode.HistoricalContext = provider.block.LoggerHandle;
  ULONG flags = 0;
  UCHAR level = 0;
  EXPECT_EQ(WmiQueryTraceInformation(TraceEnableFlagsClass, &flags, sizeof(flags), nullptr, &wnode), STATUS_SUCCESS);
  EXPECT_EQ(WmiQueryTraceInformation(TraceEnableLevelClass, &level, sizeof(level), nullptr, &wnode), STATUS_SUCCESS);
  EXPECT_EQ(flags, 0x41u);
  EXPECT_EQ(level, 5);
  EXPECT_EQ(provider.Unregister(GetParam()), STATUS_SUCCESS);
}

TEST_P(TraceModeTest, ChangingLevelGivesANewHandleAndRetiresTheOld) {
  ASSERT_EQ(provider.Register(GetParam()), STATUS_SUCCESS);
  oxm::EnableTrace(kControlGuid, 3, 0x1);
  ULONG64 first = provider.block.LoggerHandle;
  oxm::EnableTrace(kControlGuid, 5, 0x5);
  EXPECT_NE(provider.block.LoggerHandle, first);
  EXPECT_EQ(provider.block.Level, 5);
  EXPECT_EQ(provider.block.Flags, 0x5u);
  EXPECT_EQ(WmiTraceMessage(first, kLibraryMessageFlags, &kMessageGuid, 1, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(provider.Trace(2, 0), STATUS_SUCCESS);
  EXPECT_EQ(provider.Unregister(GetParam()), STATUS_SUCCESS);
}

TEST_P(TraceModeTest, UnregisteredProviderHearsNothingMore) {
  ASSERT_EQ(provider.Register(GetParam()), STATUS_SUCCESS);
  ASSERT_EQ(provider.Unregister(GetParam()), STATUS_SUCCESS);
  size_t requests = provider.requests.size();
  oxm::EnableTrace(kControlGuid, 4, 0x1);
  EXPECT_EQ(provider.block.LoggerHandle, 0u);
  EXPECT_EQ(provider.requests.size(), requests);
  EXPECT_THAT(provider.etwCodes, IsEmpty());
  EXPECT_EQ(provider.Unregister(GetParam()),
            GetParam() == Mode::Etw ? STATUS_INVALID_HANDLE : STATUS_INVALID_PARAMETER);
}

TEST_P(TraceModeTest, ControlGuidRegisteredTwiceIsRefused) {
  TestProvider second;
  ASSERT_EQ(provider.Register(GetParam()), STATUS_SUCCESS);
  EXPECT_EQ(second.Register(Mode::Wmi), STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(second.Register(Mode::Etw), STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(provider.Register(GetParam()), STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(oxm::TraceProviderRegistration(kControlGuid), ModeName());
  EXPECT_EQ(provider.Unregister(GetParam()), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modes, TraceModeTest, ::testing::Values(Mode::Wmi, Mode::Etw),
                         [](const auto& info) { return info.param == Mode::Wmi ? "Wmi" : "Etw"; });

// ---------------------------------------------------------------------------------------------
// WMI registration.

using WmiTraceTest = oxtest::MachineTest;

TEST_F(WmiTraceTest, EnableRequestCarriesTheControlGuidAndTheLoggerHandle) {
  TestProvider provider;
  ASSERT_EQ(provider.Register(Mode::Wmi), STATUS_SUCCESS);
  oxm::EnableTrace(kControlGuid, 4, 0x1);
  oxm::DisableTrace(kControlGuid);

  ASSERT_EQ(provider.requests.size(), 3u);
  EXPECT_EQ(provider.requests[0].action, IRP_MN_REGINFO);
  for (int i : {1, 2}) {
    const Request& r = provider.requests[i];
    EXPECT_EQ(r.action, i == 1 ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS);
    EXPECT_TRUE(SameGuid(r.dataPath, kControlGuid));
    EXPECT_TRUE(SameGuid(r.wnode.Guid, kControlGuid));
    EXPECT_GE(r.bufferLength, sizeof(WNODE_HEADER));
    EXPECT_EQ(r.wnode.BufferSize, sizeof(WNODE_HEADER));
    EXPECT_NE(r.wnode.HistoricalContext, 0u);
  }
  EXPECT_EQ(provider.requests[1].wnode.HistoricalContext, provider.requests[2].wnode.HistoricalContext);
  EXPECT_EQ(provider.Unregister(Mode::Wmi), STATUS_SUCCESS);
}

TEST_F(WmiTraceTest, RegistrationGrowsTheBufferToTheReportedSize) {
  TestProvider provider;
  provider.guids = {kOtherGuid, kControlGuid, kThirdGuid};
  oxm::EnableTrace(kThirdGuid, 2, 0x2);
  ASSERT_EQ(provider.Register(Mode::Wmi), STATUS_SUCCESS);
  EXPECT_EQ(provider.reginfoCalls, 2);
  EXPECT_GE(provider.requests[1].bufferLength, offsetof(WMIREGINFOW, WmiRegGuid) + 3 * sizeof(WMIREGGUIDW));
  // Every described control GUID is the provider's.
  for (const GUID& guid : {kOtherGuid, kControlGuid, kThirdGuid})
    EXPECT_EQ(oxm::TraceProviderRegistration(guid), "wmi");
  EXPECT_EQ(provider.block.Level, 2);
  EXPECT_EQ(provider.Unregister(Mode::Wmi), STATUS_SUCCESS);
}

TEST_F(WmiTraceTest, RegistrationFailsWithABadDescription) {
  struct Case {
    const char* name;
    NTSTATUS reginfoStatus;
    bool alwaysTooSmall;
    ULONG guidCountOverride;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"request fails", STATUS_INSUFFICIENT_RESOURCES, false, 0, STATUS_INSUFFICIENT_RESOURCES},
      {"never large enough", STATUS_SUCCESS, true, 0, STATUS_BUFFER_TOO_SMALL},
      {"GUID count past the buffer", STATUS_SUCCESS, false, 1000, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    TestProvider provider;
    provider.reginfoStatus = c.reginfoStatus;
    provider.reginfoAlwaysTooSmall = c.alwaysTooSmall;
    provider.reginfoGuidCountOverride = c.guidCountOverride;
    EXPECT_EQ(provider.Register(Mode::Wmi), c.expected) << c.name;
    EXPECT_EQ(oxm::TraceProviderRegistration(kControlGuid), "") << c.name;
    EXPECT_LE(provider.reginfoCalls, 8) << c.name;
  }
}

TEST_F(WmiTraceTest, OnlyCallbackRegistrationIsEmulated) {
  TestProvider provider;
  provider.block.RequestRoutine = TestProvider::RequestRoutine;
  EXPECT_EQ(IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(&provider.block), WMIREG_ACTION_REGISTER),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(&provider.block), 7 | WMIREG_FLAG_CALLBACK),
            STATUS_INVALID_PARAMETER);
  ControlBlock empty{};
  EXPECT_EQ(
      IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(&empty), WMIREG_ACTION_REGISTER | WMIREG_FLAG_CALLBACK),
      STATUS_INVALID_PARAMETER);
  EXPECT_THAT(provider.requests, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Trace information queries.

using TraceQueryTest = oxtest::MachineTest;

TEST_F(TraceQueryTest, LengthsHandlesAndClassesAreChecked) {
  TestProvider provider;
  ASSERT_EQ(provider.Register(Mode::Etw), STATUS_SUCCESS);
  oxm::EnableTrace(kControlGuid, 4, 0x30);
  WNODE_HEADER wnode{};
  wnode.HistoricalContext = provider.block.LoggerHandle;
  WNODE_HEADER stale{};
  stale.HistoricalContext = provider.block.LoggerHandle ^ 0x10000;  // another level

  struct Case {
    const char* name;
    TRACE_INFORMATION_CLASS cls;
    ULONG length;
    PVOID buffer;
    NTSTATUS expected;
    ULONG required;
  };
  const Case cases[] = {
      {"flags", TraceEnableFlagsClass, 4, &wnode, STATUS_SUCCESS, 4},
      {"flags into a larger buffer", TraceEnableFlagsClass, 8, &wnode, STATUS_SUCCESS, 4},
      {"flags into too little", TraceEnableFlagsClass, 3, &wnode, STATUS_INFO_LENGTH_MISMATCH, 4},
      {"level", TraceEnableLevelClass, 1, &wnode, STATUS_SUCCESS, 1},
      {"level into nothing", TraceEnableLevelClass, 0, &wnode, STATUS_INFO_LENGTH_MISMATCH, 1},
      {"stale handle", TraceEnableFlagsClass, 4, &stale, STATUS_INVALID_HANDLE, 4},
      {"no header", TraceEnableLevelClass, 1, nullptr, OX_STATUS(0xC0000030), 1},
      {"logger ID", TraceIdClass, 4, &wnode, STATUS_SUCCESS, 4},
      {"logger ID into too much", TraceIdClass, 8, &wnode, STATUS_INFO_LENGTH_MISMATCH, 4},
      {"global logger", GlobalLoggerHandleClass, 8, nullptr, STATUS_NOT_FOUND, 8},
      {"unanswered class", static_cast<TRACE_INFORMATION_CLASS>(6), 4, &wnode, STATUS_INVALID_INFO_CLASS, 0xFFFF},
  };
  for (const Case& c : cases) {
    ULONG64 answer = 0;
    ULONG required = 0xFFFF;
    EXPECT_EQ(WmiQueryTraceInformation(c.cls, &answer, c.length, &required, c.buffer), c.expected) << c.name;
    EXPECT_EQ(required, c.required) << c.name;
  }

  ULONG flags = 0;
  UCHAR levelAndCanary[2] = {0, 0xCC};
  ASSERT_EQ(WmiQueryTraceInformation(TraceEnableFlagsClass, &flags, sizeof(flags), nullptr, &wnode), STATUS_SUCCESS);
  ASSERT_EQ(WmiQueryTraceInformation(TraceEnableLevelClass, levelAndCanary, 1, nullptr, &wnode), STATUS_SUCCESS);
  EXPECT_EQ(flags, 0x30u);
  EXPECT_EQ(levelAndCanary[0], 4);
  EXPECT_EQ(levelAndCanary[1], 0xCC);

  // The logger ID and the handle answer each other.
  ULONG loggerId = 0;
  TRACEHANDLE handle = 0;
  ASSERT_EQ(WmiQueryTraceInformation(TraceIdClass, &loggerId, sizeof(loggerId), nullptr, &wnode), STATUS_SUCCESS);
  ASSERT_EQ(WmiQueryTraceInformation(TraceHandleClass, &handle, sizeof(handle), nullptr, &loggerId), STATUS_SUCCESS);
  EXPECT_EQ(handle, provider.block.LoggerHandle);
  EXPECT_EQ(provider.Unregister(Mode::Etw), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Messages.

class TraceMessageTest : public oxtest::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(provider.Register(Mode::Etw), STATUS_SUCCESS);
    oxm::EnableTrace(kControlGuid, 5, 0xFF);
    handle = provider.block.LoggerHandle;
  }
  void TearDown() override {
    provider.Unregister(Mode::Etw);
    MachineTest::TearDown();
  }
  TestProvider provider;
  TRACEHANDLE handle = 0;
};

TEST_F(TraceMessageTest, RecordsTimeSequenceAndEachArgumentsBytes) {
  ULONG u32 = 0x01020304;
  ULONG64 u64 = 0x1122334455667788ULL;
  UCHAR blob[3] = {0x0A, 0x0B, 0x0C};
  LONGLONG before = oxm::SystemTime();
  ASSERT_EQ(WmiTraceMessage(handle, kLibraryMessageFlags, &kMessageGuid, 12, &u64, sizeof(u64), &u32, sizeof(u32), blob,
                            sizeof(blob), blob, SIZE_T{0}, nullptr),
            STATUS_SUCCESS);
  oxm::AdvanceClock(oxm::kSecond);
  ASSERT_EQ(WmiTraceMessage(handle, TRACE_MESSAGE_GUID, &kMessageGuid, 13, nullptr), STATUS_SUCCESS);

  auto records = oxm::TraceRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].systemTime, before);
  EXPECT_EQ(records[1].systemTime, before + oxm::kSecond);
  EXPECT_EQ(records[1].sequence, records[0].sequence + 1);
  EXPECT_EQ(records[0].messageNumber, 12);
  EXPECT_EQ(records[1].messageFlags, ULONG{TRACE_MESSAGE_GUID});
  EXPECT_THAT(records[0].arguments, ElementsAre(std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
                                                std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01},
                                                std::vector<uint8_t>{0x0A, 0x0B, 0x0C}, std::vector<uint8_t>{}));
  EXPECT_THAT(records[1].arguments, IsEmpty());

  oxm::ClearTraceRecords();
  EXPECT_THAT(oxm::TraceRecords(), IsEmpty());
}

TEST_F(TraceMessageTest, RefusedMessagesLeaveNoRecord) {
  static UCHAR big[64 * 1024 + 1];
  ULONG value = 1;
  EXPECT_EQ(WmiTraceMessage(handle, kLibraryMessageFlags, &kMessageGuid, 1, big, sizeof(big), nullptr),
            STATUS_NO_MEMORY);
  EXPECT_EQ(WmiTraceMessage(handle, kLibraryMessageFlags, &kMessageGuid, 1, big, sizeof(big) - 1, &value, sizeof(value),
                            nullptr),
            STATUS_NO_MEMORY);
  EXPECT_EQ(WmiTraceMessage(handle, TRACE_MESSAGE_SEQUENCE, &kMessageGuid, 1, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WmiTraceMessage(handle, kLibraryMessageFlags, nullptr, 1, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WmiTraceMessage(0, kLibraryMessageFlags, &kMessageGuid, 1, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(WmiTraceMessage(handle + 1, kLibraryMessageFlags, &kMessageGuid, 1, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_THAT(oxm::TraceRecords(), IsEmpty());

  // Exactly one session buffer is accepted.
  EXPECT_EQ(WmiTraceMessage(handle, kLibraryMessageFlags, &kMessageGuid, 1, big, sizeof(big) - 1, nullptr),
            STATUS_SUCCESS);
}

TEST_F(TraceMessageTest, ConcurrentSendersEachGetTheirOwnSequenceNumber) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kMessages; ++i) {
        ULONG value = static_cast<ULONG>(t * kMessages + i);
        WmiTraceMessage(handle, kLibraryMessageFlags, &kMessageGuid, static_cast<USHORT>(t), &value, sizeof(value),
                        nullptr);
      }
    });
  }
  for (std::thread& s : senders) s.join();

  auto records = oxm::TraceRecords();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kMessages));
  std::vector<bool> seen(kThreads * kMessages, false);
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(records[i].sequence, records[i - 1].sequence + 1);
    }
    ULONG value;
    ASSERT_EQ(records[i].arguments.size(), 1u);
    std::memcpy(&value, records[i].arguments[0].data(), sizeof(value));
    ASSERT_LT(value, seen.size());
    EXPECT_FALSE(seen[value]);
    seen[value] = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Record text.

TEST(TraceFormatTest, FormatsTimeGuidNumberAndArguments) {
  struct Case {
    LONGLONG time;
    std::vector<std::vector<uint8_t>> arguments;
    const char* expected;
  };
  const Case cases[] = {
      {134120736000000000LL + 1234567,
       {{5, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, {0x0A, 0x0B, 0x0C}, {0xFF, 0xFF}},
       "2026-01-05 08:00:00.1234567 {614B7C9E-910B-4757-840F-4AFF0BE74353} 12: 5 4294967296 0x0a0b0c 0xffff"},
      {133537247990000000LL, {}, "2024-02-29 23:59:59.0000000 {614B7C9E-910B-4757-840F-4AFF0BE74353} 12:"},
      {116444735990000000LL, {{}}, "1969-12-31 23:59:59.0000000 {614B7C9E-910B-4757-840F-4AFF0BE74353} 12: 0x"},
      {0,
       {{0xFF, 0xFF, 0xFF, 0xFF}},
       "1601-01-01 00:00:00.0000000 {614B7C9E-910B-4757-840F-4AFF0BE74353} 12: 4294967295"},
  };
  for (const Case& c : cases) {
    oxm::TraceRecord record;
    record.systemTime = c.time;
    record.messageGuid = kControlGuid;
    record.messageNumber = 12;
    record.arguments = c.arguments;
    EXPECT_EQ(oxm::FormatTraceRecord(record), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Verifier stops.

TestProvider* gReentrant;

void UnregisterFromCallback(LPCGUID, UCHAR, PVOID, PVOID) { EtwUnregister(gReentrant->block.RegistrationHandle); }

using TraceDeathTest = oxtest::MachineTest;

TEST_F(TraceDeathTest, ProviderDeregisteringFromItsOwnCallbackStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestProvider provider;
  gReentrant = &provider;
  ASSERT_EQ(
      EtwRegisterClassicProvider(&kControlGuid, 0, UnregisterFromCallback, nullptr, &provider.block.RegistrationHandle),
      STATUS_SUCCESS);
  EXPECT_DEATH(oxm::EnableTrace(kControlGuid, 4, 1), "STOP 0x000000C4 \\(0x0000000000007A01.* EtwUnregister");
}

}  // namespace
