// Scenario steps that play logon sessions and ask the library about them.
#include <oxkrnl/machine.h>

#include <cstring>
#include <map>
#include <sstream>

#include "lst.h"
#include "pst.h"
#include "scenario_process.h"
#include "scenario_services.h"
#include "text.h"

namespace oxsim {
namespace {

// Ending a session leaves its entry here, so a later step can still ask about the ended session by
// name. Giving a name again replaces the id.
std::map<std::string, uint64_t> gSessions;  // name -> id

// Writes a binary SID as text. Byte 0 is the revision, byte 1 the number of sub-authorities, bytes
// 2 to 7 the authority, and 32-bit parts follow from byte 8. For example, 01 01 00 00 00 00 00 05
// 12 00 00 00 gives S-1-5-18.
std::string SidText(const UCHAR* sid, ULONG length) {
  if (length < 8) return "none";
  uint64_t authority = 0;
  // The authority is stored with its high byte first, unlike the parts after it.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  // The count in the SID is not enough on its own: a part must also lie wholly inside length. With
  // a count of 5 and 12 bytes, only the part at 8 to 11 is printed.
  for (ULONG i = 0; i < sid[1] && 8 + 4 * i + 4 <= length; ++i) {
    ULONG part;
    // Copied rather than read through a ULONG pointer, because the byte buffer promises no
    // alignment.
    std::memcpy(&part, sid + 8 + 4 * i, 4);
    text += "-" + std::to_string(part);
  }
  return text;
}

// Splits the text at white space and wants exactly two digits in each piece, so "01 05" gives two
// bytes while "0105" or "5" fails. Empty text gives no bytes.
std::vector<uint8_t> HexBytes(const JsonValue& value) {
  std::vector<uint8_t> bytes;
  std::istringstream in(value.asString());
  std::string byte;
  while (in >> byte) {
    // Checked before stoul, which would accept a piece such as "+1".
    if (byte.size() != 2 || byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      value.fail("expected bytes in hexadecimal such as \"01 05 00 00\"");
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return bytes;
}

// Members left out of the setup keep the defaults of LogonSessionSpec; each one present overwrites
// its field.
std::string CreateSession(const JsonValue& setup) {
  setup.allowOnly({"name", "id", "type", "time", "sid", "rawSid", "user"});
  oxm::LogonSessionSpec session;
  if (const JsonValue* v = setup.find("id")) session.id = v->asUnsigned();
  if (const JsonValue* v = setup.find("type")) session.logonType = static_cast<ULONG>(v->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* v = setup.find("time")) {
    if (!ParseSystemTime(v->asString(), &session.logonTime)) v->fail("expected a time such as \"2026-01-05T08:00:00Z\"");
  }
  if (const JsonValue* v = setup.find("sid")) {
    if (v->asString() == "none") {
      session.sid.clear();
    } else {
      session.sid = v->asString();
      if (session.sid.rfind("S-1-", 0) != 0) v->fail("expected a SID such as \"S-1-5-21-1-2-3-1001\" or \"none\"");
    }
  }
  if (const JsonValue* v = setup.find("rawSid")) session.rawSid = HexBytes(*v);
  if (const JsonValue* v = setup.find("user")) session.userName = Utf16(v->asString());
  uint64_t id = 0;
  NTSTATUS status = oxm::CreateLogonSession(session, &id);
  if (!NT_SUCCESS(status)) setup.fail("the logon session could not be created: " + StatusText(status));
  std::string name = setup.find("name") ? setup.at("name").asString() : "";
  // Stores the id that CreateLogonSession handed back, so a setup without "id" can be named too. A
  // session without a name can be reached only by its id.
  if (!name.empty()) gSessions[name] = id;
  return "created logon session " + (name.empty() ? std::string() : name + " ") + Hex64(id);
}

// Finds the session id directly or through a process's token, queries the library, and compares
// the provider's query count before and after to tell a fresh answer from a cached one.
std::string Ask(const JsonValue& request) {
  oxm::WaitForSystemWorkIdle();  // end reports of earlier steps have arrived
  uint64_t id = 0;
  // 68 bytes hold the largest SID: 8 bytes of header and 15 sub-authorities of 4 bytes.
  ULONG sidBuffer = 68;
  std::string about;
  const JsonValue* session = &request;
  if (request.isObject()) {
    request.allowOnly({"session", "process", "sidBuffer"});
    session = request.find("session");
    // The limit equals the size of the sid array below. A larger value would promise the library
    // room that is not there.
    if (const JsonValue* v = request.find("sidBuffer")) sidBuffer = static_cast<ULONG>(v->asUnsigned(80));
    if (const JsonValue* v = request.find("process")) {
      ULONG64 pid = ScenarioProcessId(*v);
      PstProcess* process = nullptr;
      NTSTATUS status = PstLookupByPidProcess(pid, &process);
      if (!NT_SUCCESS(status)) return "logon session of pid " + std::to_string(pid) + ": " + StatusText(status);
      OxTokenInformation* token = PstReferenceTokenInformationProcess(process);
      // A process without a token gives id 0. The id is read before the token reference is
      // dropped.
      id = token != nullptr ? OxGetLogonSessionIdTokenInformation(token) : 0;
      if (token != nullptr) EvDereferenceObject(token);
      PstDereferenceProcess(process);
      about = "process " + (v->isString() ? v->asString() : std::to_string(pid)) + "'s ";
    }
  }
  // A "session" member decides the id even when "process" is given as well.
  if (session != nullptr) id = LogonSessionIdOf(*session);
  // The low 32 bits go to the first LUID field and the high 32 bits to the second, so 0x20001
  // becomes 0x20001 and 0.
  LUID luid{static_cast<ULONG>(id), static_cast<LONG>(id >> 32)};
  ULONG type = 0, length = 0;
  LONG64 time = 0;
  UCHAR sid[80] = {};
  uint64_t before = oxm::LogonSessionStatistics().dataQueries;
  NTSTATUS status = LstGetLogonSessionData(&luid, &type, &time, sidBuffer, sid, &length);
  bool asked = oxm::LogonSessionStatistics().dataQueries != before;
  std::string line = about + "logon session " + Hex64(id) + ": " + StatusText(status);
  // A SID buffer that is too small still gets the type, time and needed length printed, but the
  // SID itself is shown as "not copied".
  if (NT_SUCCESS(status) || status == STATUS_INVALID_BUFFER_SIZE) {
    line += ", type " + std::to_string(type) + ", logon time " + FormatSystemTime(time) + ", SID " +
            (NT_SUCCESS(status) ? SidText(sid, length) : "not copied") + " (" + std::to_string(length) + " bytes)";
  }
  return line + (asked ? "; the provider was asked" : "; answered from the cache");
}

}  // namespace

uint64_t LogonSessionIdOf(const JsonValue& value) {
  // Text without 0x in front is always a name, even if it is all digits: "999" is looked up, while
  // "0x3e7" is read as an id.
  if (value.isString() && value.asString().rfind("0x", 0) != 0) {
    auto it = gSessions.find(value.asString());
    if (it == gSessions.end()) value.fail("no logon session named \"" + value.asString() + "\"");
    return it->second;
  }
  return value.asUnsigned();
}

const std::vector<std::string>& SessionStepKeys() {
  static const std::vector<std::string> kKeys = {"logonSession", "endLogonSession", "askLogonSession",
                                                 "failLogonSessionQuery", "failLogonSessionMark"};
  return kKeys;
}

void ResetSessionSteps() {
  gSessions.clear();
  // The failure rules are held by the machine and not in gSessions, so they must be ended
  // separately or they would carry over into the next run.
  oxm::FailLogonSessionDataQuery(oxm::kAllLogonSessions, STATUS_SUCCESS);
  oxm::FailLogonSessionMark(STATUS_SUCCESS);
}

// The keys are tested one after another without else, so a step holding several runs them in this
// order: create, end, ask, then the failure rules.
bool RunSessionStep(const JsonValue& step, nlohmann::json& lines) {
  bool handled = false;
  if (const JsonValue* v = step.find("logonSession")) {
    lines.push_back(CreateSession(*v));
    handled = true;
  }
  if (const JsonValue* v = step.find("endLogonSession")) {
    uint64_t id = LogonSessionIdOf(*v);
    NTSTATUS status = oxm::EndLogonSession(id);
    oxm::WaitForSystemWorkIdle();
    lines.push_back("ended logon session " + Hex64(id) + ": " + StatusText(status));
    handled = true;
  }
  if (const JsonValue* v = step.find("askLogonSession")) {
    lines.push_back(Ask(*v));
    handled = true;
  }
  if (const JsonValue* v = step.find("failLogonSessionQuery")) {
    v->allowOnly({"session", "status"});
    const JsonValue& session = v->at("session");
    // "all" is tested before the name lookup, so here it means every session even if one bears
    // that name.
    uint64_t id = session.isString() && session.asString() == "all" ? oxm::kAllLogonSessions : LogonSessionIdOf(session);
    NTSTATUS status = ReadServiceStatus(v->at("status"));
    oxm::FailLogonSessionDataQuery(id, status);
    lines.push_back("the provider's data queries for " + (id == oxm::kAllLogonSessions ? std::string("every session") : Hex64(id)) +
                    " answer " + StatusText(status));
    handled = true;
  }
  if (const JsonValue* v = step.find("failLogonSessionMark")) {
    NTSTATUS status = ReadServiceStatus(*v);
    oxm::FailLogonSessionMark(status);
    lines.push_back("marking sessions for the end report answers " + StatusText(status));
    handled = true;
  }
  return handled;
}

}  // namespace oxsim
