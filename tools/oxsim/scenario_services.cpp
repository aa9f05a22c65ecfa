// Joins the service areas' scenario steps for the scenario runner.
#include "scenario_services.h"

#include "text.h"

namespace oxsim {

// The list is built once, on the first call, by joining the areas' lists in the order sessions,
// components, streams; later calls return the same vector.
const std::vector<std::string>& ServiceStepKeys() {
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> keys;
    for (const auto* area : {&SessionStepKeys(), &ComponentStepKeys(), &StreamStepKeys()}) keys.insert(keys.end(), area->begin(), area->end());
    return keys;
  }();
  return kKeys;
}

void CheckServiceStep(const JsonValue& step) {
  // An absent key passes. A present one may hold only the listed members, and at() is called on
  // each required member just for its failure when that member is missing.
  auto object = [&](const char* key, std::vector<std::string> members, std::vector<std::string> required) {
    const JsonValue* v = step.find(key);
    if (v == nullptr) return;
    v->allowOnly(members);
    for (const std::string& member : required) v->at(member);
  };
  // Accepts text as a name without looking it up, since an earlier step makes the session only
  // when the scenario runs. Anything else must read as an unsigned number.
  auto name = [&](const char* key) {
    if (const JsonValue* v = step.find(key); v != nullptr && !v->isString()) v->asUnsigned();
  };
  object("logonSession", {"name", "id", "type", "time", "sid", "rawSid", "user"}, {});
  name("endLogonSession");
  // The object form is checked by member names only; the short form is a session name or id.
  if (const JsonValue* v = step.find("askLogonSession"); v != nullptr && v->isObject()) {
    v->allowOnly({"session", "process", "sidBuffer"});
  } else {
    name("askLogonSession");
  }
  object("failLogonSessionQuery", {"session", "status"}, {"session", "status"});
  // The status is read for its failure on an unknown name; the value is dropped and read again
  // when the step runs.
  if (const JsonValue* v = step.find("failLogonSessionMark")) ReadServiceStatus(*v);
  object("componentProvider", {"name", "interface", "version", "attach", "detach"}, {"name", "interface"});
  object("componentClient", {"name", "interface", "version", "bound", "detach"}, {"name", "interface"});
  for (const char* key : {"attachComponent", "unregisterComponent", "registerStream", "unregisterStream", "blockStream",
                          "unblockStream", "unregisterStreamFilter"}) {
    if (const JsonValue* v = step.find(key)) v->asString();
  }
  object("stream", {"name", "mediaType", "subsystem", "privateId", "process", "description"}, {"name"});
  object("streamFilter", {"name", "order"}, {"name"});
  if (const JsonValue* v = step.find("shutdownSubsystem")) v->asUnsigned(0xFFFFFFFF);
  if (const JsonValue* v = step.find("showStreams")) v->asBool();
}

void ResetServiceSteps() {
  ResetSessionSteps();
  ResetComponentSteps();
  ResetStreamSteps();
}

bool RunServiceStep(const JsonValue& step, nlohmann::json& lines) {
  // The || stops at the first area that handles the step, so the later areas are not tried after
  // that.
  return RunSessionStep(step, lines) || RunComponentStep(step, lines) || RunStreamStep(step, lines);
}

NTSTATUS ReadServiceStatus(const JsonValue& value) {
  // Only text starting with STATUS_ is taken as a name. Other text, such as "0xC0000022", goes on
  // to asUnsigned below with numbers.
  if (value.isString() && value.asString().rfind("STATUS_", 0) == 0) {
    static const NTSTATUS kKnown[] = {
        STATUS_SUCCESS,          STATUS_PENDING,          STATUS_UNSUCCESSFUL,
        STATUS_ACCESS_DENIED,    STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES,
        STATUS_NOT_SUPPORTED,    STATUS_NOT_FOUND,        STATUS_NO_SUCH_LOGON_SESSION,
        STATUS_INVALID_ACCOUNT_NAME,
    };
    for (NTSTATUS status : kKnown) {
      // A name matches in exactly the spelling StatusName gives for a listed value.
      if (StatusName(status) == value.asString()) return status;
    }
    value.fail("unknown status name; give a number for this one");
  }
  return static_cast<NTSTATUS>(value.asUnsigned(0xFFFFFFFF));
}

}  // namespace oxsim
