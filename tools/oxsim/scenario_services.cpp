// Joins the service areas' scenario steps for the scenario runner.
#include "scenario_services.h"

#include "text.h"

namespace oxsim {

const std::vector<std::string>& ServiceStepKeys() {
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> keys;
    for (const auto* area : {&SessionStepKeys(), &ComponentStepKeys(), &StreamStepKeys()}) keys.insert(keys.end(), area->begin(), area->end());
    return keys;
  }();
  return kKeys;
}

void ResetServiceSteps() {
  ResetSessionSteps();
  ResetComponentSteps();
  ResetStreamSteps();
}

bool RunServiceStep(const JsonValue& step, nlohmann::json& lines) {
  return RunSessionStep(step, lines) || RunComponentStep(step, lines) || RunStreamStep(step, lines);
}

NTSTATUS ReadServiceStatus(const JsonValue& value) {
  if (value.isString() && value.asString().rfind("STATUS_", 0) == 0) {
    static const NTSTATUS kKnown[] = {
        STATUS_SUCCESS,          STATUS_PENDING,          STATUS_UNSUCCESSFUL,
        STATUS_ACCESS_DENIED,    STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES,
        STATUS_NOT_SUPPORTED,    STATUS_NOT_FOUND,        STATUS_NO_SUCH_LOGON_SESSION,
        STATUS_INVALID_ACCOUNT_NAME,
    };
    for (NTSTATUS status : kKnown) {
      if (StatusName(status) == value.asString()) return status;
    }
    value.fail("unknown status name; give a number for this one");
  }
  return static_cast<NTSTATUS>(value.asUnsigned(0xFFFFFFFF));
}

}  // namespace oxsim
