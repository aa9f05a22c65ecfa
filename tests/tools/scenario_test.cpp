#include <oxkrnl/machine.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "host_registry.h"
#include "json_value.h"
#include "reg_file.h"
#include "scenario.h"
#include "scenario_files.h"
#include <gtest/gtest.h>

namespace {

// Runs a scenario text through the runner on an in-memory hive.
nlohmann::json RunText(const std::string& text) { return oxtest::RunScenarioText(text); }

const char kParameters[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters";

struct ErrorCase {
  const char* name;
  const char* text;
  int line;
  int column;
  const char* message;
};

class ScenarioErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioErrorTest, NamesLineAndColumn) {
  const ErrorCase& c = GetParam();
  try {
    RunText(c.text);
    FAIL() << "no error";
  } catch (const oxsim::ScenarioError& error) {
    EXPECT_EQ(error.line(), c.line);
    EXPECT_EQ(error.column(), c.column);
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrorTest,
    ::testing::Values(ErrorCase{"Syntax", "{\n  \"machine\": {\n    \"version\": \"10.0\",,\n", 3, 23, "expected"},
                      ErrorCase{"UnknownMember", "{\n  \"machnie\": {}\n}\n", 2, 14, "unknown member \"machnie\""},
                      ErrorCase{"WrongType", "{\"machine\": {\"server\": \"yes\"}}", 1, 24, "expected a boolean"},
                      ErrorCase{"BadVersion", "{\"machine\": {\"version\": \"ten\"}}", 1, 25, "MAJOR.MINOR"},
                      ErrorCase{"BadDword", "{\"registry\": [{\"value\": \"V\", \"dword\": -1}]}", 1, 39, "out of range"},
                      // Text that is not UTF-8, and escapes that are not characters.
                      ErrorCase{"InvalidUtf8", "{\"description\":\n  \"Quick\xEDstart\"}", 2, 9, "invalid UTF-8 (byte 0xED)"},
                      ErrorCase{"EncodedSurrogate", "{\"description\": \"\xED\xA0\x80\"}", 1, 18, "invalid UTF-8"},
                      ErrorCase{"Overlong", "{\"description\": \"\xC0\xAF\"}", 1, 18, "invalid UTF-8"},
                      ErrorCase{"LoneHighSurrogate", "{\"description\": \"ab\\uD800cd\"}", 1, 20, "lone surrogate \\uD800"},
                      ErrorCase{"LoneLowSurrogate", "{\"description\": \"\\uDC00\"}", 1, 18, "lone surrogate \\uDC00"},
                      // Operands mean what they say; one change makes one change.
                      ErrorCase{"DeleteKeyFalse", "{\"registry\": [{\"key\": \"Parameters\", \"deleteKey\": false}]}", 1, 50, "makes no change"},
                      ErrorCase{"CreateFalse", "{\"registry\": [{\"key\": \"Parameters\", \"create\": false}]}", 1, 47, "makes no change"},
                      ErrorCase{"TwoOperations", "{\"registry\": [{\"value\": \"V\", \"dword\": 1, \"string\": \"x\"}]}", 1, 52, "not both"},
                      // Steps are checked before anything runs.
                      ErrorCase{"LateStep", "{\"steps\": [{\"note\": \"a\"},\n  {\"advanceClok\": 5}]}", 2, 19, "unknown member"},
                      ErrorCase{"StepNamesNoProcess", "{\"steps\": [{\"exitProcess\": \"ghost\"}]}", 1, 28, "no process named"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioTest, ReportsModulesAndRegistryChanges) {
  nlohmann::json report = RunText(R"({
    "machine": {"version": "6.1", "servicePack": 1},
    "registry": [{"key": "Parameters", "value": "Runs", "increment": 2}]
  })");
  EXPECT_EQ(report["dllInitialize"], "STATUS_SUCCESS (0x00000000)");
  EXPECT_EQ(report["modulesStarted"].size(), 26u);
  EXPECT_EQ(report["registryAfter"][0]["values"][0]["data"], "dword:00000002");
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

TEST(ScenarioTest, TimedStartLockOfThisBootStartsNoModule) {
  nlohmann::json report = RunText(R"({
    "registry": [{"key": "Parameters", "value": "TimedStartLock", "qword": "bootTime"}]
  })");
  EXPECT_EQ(report["dllInitialize"], "STATUS_SUCCESS (0x00000000)");
  EXPECT_TRUE(report["modulesStarted"].empty());
}

TEST(ScenarioTest, ReportsQueueThreadsAndTiming) {
  nlohmann::json report = RunText(R"({
    "machine": {"server": true, "systemSize": "large"},
    "registry": [{"key": "Parameters", "value": "TimingType", "dword": 2}],
    "steps": [{"queryTiming": true}, {"queryTiming": true}]
  })");
  EXPECT_EQ(report["steps"][0], "TmngGetData: STATUS_DEVICE_NOT_READY (0xC00000A3), 0 entries");
  EXPECT_EQ(report["steps"][1], "TmngGetData: STATUS_SUCCESS (0x00000000), 0 entries");
  EXPECT_EQ(report["timing"]["measuring"], true);
  EXPECT_EQ(report["timing"]["clockKind"], 2);
  const unsigned threads[] = {10, 5, 3};
  ASSERT_EQ(report["workQueues"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report["workQueues"][i]["threadsAtStart"], threads[i]) << i;
    EXPECT_EQ(report["workQueues"][i]["threadsAtStop"], threads[i]) << i;
  }
}


// What a file hive holds after a run: boots a machine on it and reads one value of Parameters.
bool ReadParameter(const std::string& hive, const std::string& name, oxsim::RegValue* value) {
  oxm::MachineConfig config;
  config.hivePath = hive;
  std::string error;
  EXPECT_TRUE(oxm::TryBoot(config, &error)) << error;
  bool found = NT_SUCCESS(oxsim::ReadValue(kParameters, name, value));
  oxm::Shutdown();
  return found;
}

uint32_t Dword(const oxsim::RegValue& value) {
  uint32_t v = 0;
  if (value.data.size() == 4) std::memcpy(&v, value.data.data(), 4);
  return v;
}

std::string RunFileExpectingError(const oxtest::TestFolder& folder, const std::string& text, const std::string& hive,
                                  uint64_t sizeLimit = 0) {
  oxsim::RunOptions options;
  options.hivePath = hive;
  options.hiveSizeLimit = sizeLimit;
  try {
    oxsim::RunScenarioFile(folder.Write("scenario.json", text), options);
  } catch (const std::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(ScenarioHiveTest, RejectedScenarioTouchesNoHive) {
  oxtest::TestFolder folder;
  std::string hive = folder.File("hive.db");
  std::string message = RunFileExpectingError(folder, R"({
    "registry": [{"key": "Parameters", "value": "Runs", "increment": 1}],
    "steps": [{"note": "fine"}, {"note": 5}]
  })", hive);
  EXPECT_NE(message.find("expected a string"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(hive));
  // Accepted runs count once each.
  for (int run = 0; run < 2; ++run) {
    oxsim::RunOptions options;
    options.hivePath = hive;
    oxsim::RunScenarioFile(folder.Write("ok.json", R"({"registry": [{"key": "Parameters", "value": "Runs", "increment": 1}]})"),
                           options);
  }
  oxsim::RegValue runs;
  ASSERT_TRUE(ReadParameter(hive, "Runs", &runs));
  EXPECT_EQ(Dword(runs), 2u);
}

TEST(ScenarioHiveTest, RegistrySectionIsAllOrNothing) {
  struct Case {
    const char* name;
    const char* lastChange;
    const char* message;
  } cases[] = {
      {"IncrementOfAString", R"({"key": "Parameters", "value": "Text", "increment": 1})", "needs a REG_DWORD value"},
      {"IncrementPastDword", R"({"key": "Parameters", "value": "Big", "increment": 1})", "past 0xFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxtest::TestFolder folder;
    std::string hive = folder.File("hive.db");
    std::string text = std::string(R"({"registry": [
      {"key": "Parameters", "value": "Kept", "dword": 1},
      {"key": "Parameters", "value": "Text", "string": "words"},
      {"key": "Parameters", "value": "Big", "dword": "0xFFFFFFFF"},
      )") + c.lastChange + "]}";
    std::string message = RunFileExpectingError(folder, text, hive);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    oxsim::RegValue value;
    EXPECT_FALSE(ReadParameter(hive, "Kept", &value));
    EXPECT_FALSE(ReadParameter(hive, "Text", &value));
  }
}

TEST(ScenarioHiveTest, FullDiskKeepsNoneOfTheSectionAndSaysWhy) {
  oxtest::TestFolder folder;
  std::string hive = folder.File("hive.db");
  std::string bytes;
  for (int i = 0; i < 256 * 1024; ++i) bytes += "ab";
  std::string message = RunFileExpectingError(folder, R"({"registry": [
      {"key": "Parameters", "value": "Small", "dword": 1},
      {"key": "Parameters", "value": "Large", "binary": ")" + bytes + R"("}]})",
                                              hive, 128 * 1024);
  EXPECT_NE(message.find("STATUS_INSUFFICIENT_RESOURCES"), std::string::npos) << message;
  EXPECT_NE(message.find("full"), std::string::npos) << message;
  oxsim::RegValue value;
  EXPECT_FALSE(ReadParameter(hive, "Small", &value));
}

TEST(ScenarioHiveTest, HiveOpenFailuresAreClearErrors) {
  oxtest::TestFolder folder;
  std::string readOnly = folder.Write("read-only.db", "");
  ::chmod(readOnly.c_str(), 0444);
  std::string fifo = folder.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string notHive = folder.File("not-a-hive.db");
  {
    // A database, but not a hive.
    oxm::MachineConfig config;
    std::ofstream(notHive, std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(4080, '\0');
  }
  struct Case {
    std::string hive;
    const char* message;
  } cases[] = {
      {folder.path().string(), "is a folder"},
      {readOnly, "read-only"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {folder.File("missing/hive.db"), "does not exist"},
      {notHive, "not a registry hive"},
  };
  std::set<std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) before.insert(entry.path().string());
  for (const Case& c : cases) {
    std::string message = RunFileExpectingError(folder, "{}", c.hive);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.hive << ": " << message;
  }
  std::set<std::string> after;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path().filename() != "scenario.json") after.insert(entry.path().string());
  }
  EXPECT_EQ(after, before);
  EXPECT_FALSE(std::filesystem::exists("/dev/null-journal"));
  EXPECT_FALSE(std::filesystem::exists("/dev/null-wal"));
}

TEST(ScenarioTest, ClientsThatWereNotMadeAreReportedNotUsed) {
  // The lock holds this boot: no module starts, so no client can be made.
  nlohmann::json report = RunText(R"({
    "registry": [{"key": "Parameters", "value": "TimedStartLock", "qword": "bootTime"}],
    "clients": [{"name": "audit", "id": 8, "queue": {"mode": "queueing"}}],
    "filters": [{"name": "all", "client": "audit", "facility": 16, "operation": 1, "flags": ["notify"]}],
    "connections": [{"name": "c", "clients": ["audit"]}],
    "events": [{"name": "e", "facility": 16, "operation": 1}],
    "delivery": [{"send": "e"}, {"client": "audit", "do": "takeQueue"},
                 {"connection": "c", "do": "detach", "client": "audit"}]
  })");
  const auto& delivery = report["delivery"];
  EXPECT_NE(delivery["clients"][0]["status"].get<std::string>().find("STATUS_"), std::string::npos);
  EXPECT_EQ(delivery["steps"][1]["result"], "the client was not made");
  EXPECT_EQ(delivery["steps"][2]["result"], "the connection was not made");
  std::string text = oxsim::RenderReport(report);
  EXPECT_NE(text.find("TimedStartLock under Parameters holds this boot's time"), std::string::npos) << text;
}

TEST(ScenarioHiveTest, TimedStartLockExampleLeavesTheOthersRunning) {
  oxtest::TestFolder folder;
  oxsim::RunOptions options;
  options.hivePath = folder.File("hive.db");
  nlohmann::json locked = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/timed_start_lock.json", options);
  EXPECT_TRUE(locked["modulesStarted"].empty());
  nlohmann::json quickstart = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/quickstart.json", options);
  EXPECT_EQ(quickstart["modulesStarted"].size(), 26u);
  EXPECT_EQ(quickstart["delivery"]["clients"][0]["status"], "STATUS_SUCCESS (0x00000000)");
}

TEST(ScenarioHiveTest, RegImportOnAFullDiskGivesOneErrorAndKeepsNothing) {
  oxtest::TestFolder folder;
  oxm::MachineConfig config;
  config.hivePath = folder.File("hive.db");
  config.hiveSizeLimit = 128 * 1024;
  std::string error;
  ASSERT_TRUE(oxm::TryBoot(config, &error)) << error;
  std::string data = "hex:00";
  for (int i = 0; i < 200 * 1024; ++i) data += ",ab";
  ::testing::internal::CaptureStderr();
  oxsim::RegResult result = oxsim::ImportRegFile("Windows Registry Editor Version 5.00\n"
                                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Full]\n\"small\"=dword:1\n"
                                                 "\"large\"=" + data + "\n");
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.line, 4);
  EXPECT_NE(result.message.find("database or disk is full"), std::string::npos) << result.Describe();
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(oxsim::KeyExists("HKLM\\SOFTWARE\\Full"));
  oxm::Shutdown();
}

}  // namespace
