#include "scenario_process.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "pst.h"
#include "scenario_services.h"
#include "text.h"

namespace oxsim {
namespace {

std::map<std::string, ULONG_PTR> gProcesses;  // name -> pid
std::map<std::string, ULONG_PTR> gThreads;    // name -> tid
std::vector<ULONG_PTR> gExited;               // pids that exited, for the table

ULONG_PTR FirstThreadOf(ULONG_PTR pid) {
  for (const oxm::ProcessInfo& info : oxm::Processes()) {
    if (info.pid == pid && !info.exited && !info.threads.empty()) return info.threads.front().tid;
  }
  return 0;
}

ULONG_PTR ProcessId(const JsonValue& value) {
  if (value.isString()) {
    auto it = gProcesses.find(value.asString());
    if (it == gProcesses.end()) value.fail("no process named \"" + value.asString() + "\"");
    return it->second;
  }
  return static_cast<ULONG_PTR>(value.asUnsigned(0xFFFFFFFF));
}

std::string FlagNames(ULONG64 flags) {
  static const struct {
    ULONG64 bit;
    const char* name;
  } kNames[] = {
      {PST_PROCESS_EXITED, "exited"},           {PST_PROCESS_CREATED, "created"},
      {PST_PROCESS_UNCOUNTED, "uncounted"},     {PST_PROCESS_IN_TABLE, "in-table"},
      {PST_PROCESS_SUBTREE_MARK, "subtree"},    {PST_PROCESS_NO_IMAGE_AT_CREATE, "no-image"},
      {PST_PROCESS_SUBSYSTEM, "subsystem"},
  };
  std::string names;
  for (const auto& entry : kNames) {
    if ((flags & entry.bit) == 0) continue;
    if (!names.empty()) names += ",";
    names += entry.name;
    flags &= ~entry.bit;
  }
  if (flags != 0) names += (names.empty() ? "" : ",") + Hex64(flags);
  return names;
}

BOOLEAN CountThread(PstThread*, PVOID context) {
  ++*static_cast<int*>(context);
  return TRUE;
}

std::string Row(PstProcess* process) {
  OxStringRef* image = PstReferenceImagePathProcess(process);
  std::string imageText = image != nullptr ? Utf8(OxGetStringRef(image)) : "-";
  if (image != nullptr) OxDereferenceStringRef(image);
  PCUNICODE_STRING line = PstGetCommandLineProcess(process);
  int threads = 0;
  PstEnumThreadsByProcess(process, CountThread, &threads);
  char row[192];
  std::snprintf(row, sizeof(row), "  %6llu %6llu  %s  %-36s %7d  ", static_cast<unsigned long long>(PstGetPidProcess(process)),
                static_cast<unsigned long long>(PstGetParentPidProcess(process)),
                Hex64(PstGetUidProcess(process)).c_str(), FlagNames(PstGetFlagsExProcess(process)).c_str(), threads);
  std::string text = row;
  text += imageText;
  if (line != nullptr) text += "  \"" + Utf8(line) + "\"";
  return text;
}

BOOLEAN CollectRow(PstProcess* process, PVOID context) {
  static_cast<std::vector<std::pair<ULONG64, std::string>>*>(context)->emplace_back(PstGetPidProcess(process),
                                                                                      Row(process));
  return TRUE;
}

std::string ProcessTable() {
  std::vector<std::pair<ULONG64, std::string>> rows;
  PstEnumProcesses(CollectRow, &rows);
  std::sort(rows.begin(), rows.end());
  std::ostringstream out;
  out << "process table (" << rows.size() << " live):\n"
      << "     PID PARENT  UID                 FLAGS                                THREADS  IMAGE  COMMAND LINE";
  for (const auto& [pid, row] : rows) out << "\n" << row;
  bool header = false;
  for (ULONG_PTR pid : gExited) {
    PstProcess* process;
    if (!NT_SUCCESS(PstLookupByPidAndTimestampProcess(pid, oxm::SystemTime(), &process))) continue;
    if ((PstGetFlagsProcess(process) & PST_PROCESS_EXITED) != 0) {
      if (!header) out << "\n  exited, kept until 300 s after their exit:";
      header = true;
      out << "\n" << Row(process) << "  exited " << FormatSystemTime(PstGetExitTimeProcess(process));
    }
    PstDereferenceProcess(process);
  }
  return out.str();
}

// Reads a process step's setup into facts; the creator is left to the caller (a name or a pid).
void ReadProcessSpec(const JsonValue& setup, oxm::ProcessSpec& process, std::string* name) {
  setup.allowOnly({"name", "image", "commandLine", "directory", "creator", "pid", "session", "subsystem", "user",
                  "integrity", "createTime", "logonSession"});
  *name = setup.find("name") ? setup.at("name").asString() : "";
  if (const JsonValue* v = setup.find("image")) process.imagePath = Utf16(v->asString());
  if (const JsonValue* v = setup.find("commandLine")) process.commandLine = Utf16(v->asString());
  if (const JsonValue* v = setup.find("directory")) process.currentDirectory = Utf16(v->asString());
  if (const JsonValue* v = setup.find("pid")) process.pid = static_cast<ULONG_PTR>(v->asUnsigned(0xFFFFFFFC));
  if (const JsonValue* v = setup.find("session")) process.sessionId = static_cast<ULONG>(v->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* v = setup.find("subsystem")) {
    if (v->asString() == "linux") {
      process.subsystem = oxm::Subsystem::Linux;
      // Arguments are separated by spaces here and by NULs for the kernel.
      for (char16_t& c : process.commandLine) c = c == u' ' ? u'\0' : c;
    } else if (v->asString() != "win32") {
      v->fail("expected \"win32\" or \"linux\"");
    }
  }
  if (const JsonValue* v = setup.find("user")) {
    const std::string& sid = v->asString();
    bool wellFormed = sid.size() > 4 && sid.rfind("S-1-", 0) == 0 && sid.back() != '-' &&
                      sid.find("--") == std::string::npos && sid.find_first_not_of("0123456789-", 4) == std::string::npos &&
                      std::count(sid.begin(), sid.end(), '-') <= 17;
    if (!wellFormed) v->fail("expected a SID such as \"S-1-5-21-1-2-3-1001\"");
    process.token.user = sid;
  }
  if (const JsonValue* v = setup.find("integrity")) process.token.integrityLevel = static_cast<ULONG>(v->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* v = setup.find("createTime")) {
    if (!ParseSystemTime(v->asString(), &process.createTime)) v->fail("expected a time such as \"2026-01-05T08:00:00Z\"");
  }
}

std::string RunProcess(const JsonValue& setup) {
  oxm::ProcessSpec process;
  std::string name;
  ReadProcessSpec(setup, process, &name);
  if (const JsonValue* v = setup.find("logonSession")) process.token.authenticationId = LogonSessionIdOf(*v);
  if (const JsonValue* v = setup.find("creator")) {
    process.creatorTid = FirstThreadOf(ProcessId(*v));
    if (process.creatorTid == 0) v->fail("the creating process has no running thread");
  }
  oxm::ProcessResult result = oxm::CreateProcess(process);
  if (result.pid == 0) setup.fail("the process could not be created: " + StatusText(result.status));
  if (!name.empty()) gProcesses[name] = result.pid;
  std::string line = "created process " + (name.empty() ? std::string() : name + " ") + "pid " + std::to_string(result.pid);
  if (!NT_SUCCESS(result.status)) {
    gExited.push_back(result.pid);
    return line + ": creation refused, " + StatusText(result.status);
  }
  return line + ", first thread " + std::to_string(result.initialTid);
}

void ReadThreadSpec(const JsonValue& setup, oxm::ThreadSpec& thread) {
  setup.allowOnly({"name", "process", "startAddress"});
  setup.at("process");
  if (const JsonValue* v = setup.find("name")) v->asString();
  if (const JsonValue* v = setup.find("startAddress")) thread.win32StartAddress = v->asUnsigned();
}

std::string RunThread(const JsonValue& setup) {
  oxm::ThreadSpec thread;
  ReadThreadSpec(setup, thread);
  thread.pid = ProcessId(setup.at("process"));
  ULONG_PTR tid = 0;
  NTSTATUS status = oxm::CreateThread(thread, &tid);
  if (!NT_SUCCESS(status)) setup.fail("the thread could not be created: " + StatusText(status));
  std::string name = setup.find("name") ? setup.at("name").asString() : "";
  if (!name.empty()) gThreads[name] = tid;
  return "created thread " + (name.empty() ? std::string() : name + " ") + "tid " + std::to_string(tid) + " in pid " +
         std::to_string(thread.pid);
}

}  // namespace

const std::vector<std::string>& ProcessStepKeys() {
  static const std::vector<std::string> kKeys = {"process", "thread", "exitThread", "exitProcess", "showProcesses"};
  return kKeys;
}

ULONG_PTR ScenarioProcessId(const JsonValue& value) { return ProcessId(value); }

void ResetProcessSteps() {
  gProcesses.clear();
  gThreads.clear();
  gExited.clear();
}

void CheckProcessStep(const JsonValue& step, ProcessStepNames* names) {
  // A name refers to a process or thread named by an earlier step; a number to any pid.
  auto process = [&](const JsonValue& v) {
    if (v.isString()) {
      if (!names->processes.count(v.asString())) v.fail("no process named \"" + v.asString() + "\"");
    } else {
      v.asUnsigned(0xFFFFFFFF);
    }
  };
  if (const JsonValue* v = step.find("process")) {
    oxm::ProcessSpec facts;
    std::string name;
    ReadProcessSpec(*v, facts, &name);
    if (const JsonValue* c = v->find("creator")) process(*c);
    if (!name.empty()) names->processes.insert(name);
  }
  if (const JsonValue* v = step.find("thread")) {
    oxm::ThreadSpec facts;
    ReadThreadSpec(*v, facts);
    process(v->at("process"));
    if (const JsonValue* n = v->find("name")) names->threads.insert(n->asString());
  }
  if (const JsonValue* v = step.find("exitThread")) {
    if (!names->threads.count(v->asString())) v->fail("no thread named \"" + v->asString() + "\"");
  }
  if (const JsonValue* v = step.find("exitProcess")) process(*v);
  if (const JsonValue* v = step.find("showProcesses")) v->asBool();
}

bool RunProcessStep(const JsonValue& step, nlohmann::json& lines) {
  bool handled = false;
  if (const JsonValue* v = step.find("process")) {
    lines.push_back(RunProcess(*v));
    handled = true;
  }
  if (const JsonValue* v = step.find("thread")) {
    lines.push_back(RunThread(*v));
    handled = true;
  }
  if (const JsonValue* v = step.find("exitThread")) {
    auto it = gThreads.find(v->asString());
    if (it == gThreads.end()) v->fail("no thread named \"" + v->asString() + "\"");
    NTSTATUS status = oxm::ExitThread(it->second);
    if (!NT_SUCCESS(status)) v->fail("the thread could not exit: " + StatusText(status));
    lines.push_back("thread " + v->asString() + " exited");
    handled = true;
  }
  if (const JsonValue* v = step.find("exitProcess")) {
    ULONG_PTR pid = ProcessId(*v);
    NTSTATUS status = oxm::ExitProcess(pid);
    if (!NT_SUCCESS(status)) v->fail("the process could not exit: " + StatusText(status));
    gExited.push_back(pid);
    lines.push_back("process " + (v->isString() ? v->asString() + " " : std::string()) + "pid " + std::to_string(pid) +
                    " exited");
    handled = true;
  }
  if (const JsonValue* v = step.find("showProcesses")) {
    if (v->asBool()) lines.push_back(ProcessTable());
    handled = true;
  }
  return handled;
}

}  // namespace oxsim
