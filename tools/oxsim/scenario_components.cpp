// Scenario steps that play providers and clients of the component registry. Their routines report
// each call and answer by the step's script.
#include <oxkrnl/kernel.h>

#include <map>

#include "comr.h"
#include "scenario_services.h"
#include "text.h"

namespace oxsim {
namespace {

// One scripted participant, keyed by name in gParties. The callbacks get its address as context or
// object and take their answers from it. A null entry marks a party that is not registered now,
// either because its registration failed or because it was unregistered; its name may then be
// registered again.
struct Party {
  std::string name;
  bool provider = false;
  ComrInterfaceId id{};
  NTSTATUS routine1 = STATUS_SUCCESS;  // the attach or bound answer
  NTSTATUS detach = STATUS_SUCCESS;
  PVOID entry = nullptr;        // the registered entry, or null
  ComrBinding* binding = nullptr;  // the last binding a client's bound routine received
};

std::map<std::string, Party> gParties;  // stable addresses: routines get them as contexts and objects
// Lines the callbacks leave while the library runs them. The step that made the library call moves
// them into its own report line with Flush, so they appear under the call that caused them.
std::vector<std::string> gReports;
// The pair an unregistration tears down, for routines called with no object (never attached).
Party* gTearingProvider = nullptr;
// Unregister sets this and gTearingProvider before its library call, and PartyOf falls back on
// them when the object is null.
Party* gTearingClient = nullptr;

// The string RtlStringFromGUID makes is allocated, so it is converted first and then freed. A
// failed conversion has nothing to free and gives "?".
std::string Guid(const GUID& guid) {
  UNICODE_STRING string{};
  if (!NT_SUCCESS(RtlStringFromGUID(guid, &string))) return "?";
  std::string text = Utf8(&string);
  RtlFreeUnicodeString(&string);
  return text;
}

// Finds the party behind a callback's object. A null object comes from a party that was never
// attached, so the pair noted by Unregister stands in for it. The result can still be null, which
// Who and Detach both handle.
Party* PartyOf(PVOID object, bool provider) {
  if (object != nullptr) return static_cast<Party*>(object);
  return provider ? gTearingProvider : gTearingClient;
}

std::string Who(Party* party) { return party != nullptr ? party->name : "?"; }

// Answers with the provider's scripted status. The provider object is handed out only on success;
// it is the Party itself, which is how the later detach, complete and cleanup routines find it
// again.
NTSTATUS ProviderAttach(const ComrInterfaceId* clientId, ComrBinding*, PVOID context, PVOID clientObject, PVOID, PVOID* providerObject,
                        PVOID) {
  auto* party = static_cast<Party*>(context);
  gReports.push_back("  " + party->name + " attach: client " + Who(static_cast<Party*>(clientObject)) + " (version " +
                     std::to_string(clientId->Version) + ") -> " + StatusName(party->routine1));
  if (NT_SUCCESS(party->routine1)) *providerObject = party;
  return party->routine1;
}

// Keeps the binding whatever the scripted answer is, because AttachStep needs it later to call
// ComrAttachClient as a step of its own.
NTSTATUS ClientBound(const ComrInterfaceId* providerId, ComrBinding* binding, PVOID context) {
  auto* party = static_cast<Party*>(context);
  party->binding = binding;
  gReports.push_back("  " + party->name + " bound to the provider of version " + std::to_string(providerId->Version) +
                     " -> " + StatusName(party->routine1));
  return party->routine1;
}

// Shared by both sides: the flag tells PartyOf which of the tearing pair to use when the object is
// null. With no party found the answer is STATUS_SUCCESS.
NTSTATUS Detach(bool provider, PVOID object) {
  Party* party = PartyOf(object, provider);
  NTSTATUS answer = party != nullptr ? party->detach : STATUS_SUCCESS;
  gReports.push_back("  " + Who(party) + " detach" + (object == nullptr ? " (not attached)" : "") + " -> " +
                     StatusName(answer));
  return answer;
}
NTSTATUS ProviderDetach(PVOID object) { return Detach(true, object); }
NTSTATUS ClientDetach(PVOID object) { return Detach(false, object); }
void ProviderComplete(PVOID object) { gReports.push_back("  " + Who(PartyOf(object, true)) + " completes its detach"); }
void ClientComplete(PVOID object) { gReports.push_back("  " + Who(PartyOf(object, false)) + " completes its detach"); }
void ProviderCleanup(PVOID object) { gReports.push_back("  " + Who(PartyOf(object, true)) + " cleans up"); }
void ClientCleanup(PVOID object) { gReports.push_back("  " + Who(PartyOf(object, false)) + " cleans up"); }

// Appends each waiting report on a line of its own and empties the list, so that the next step
// starts without leftovers.
void Flush(std::string& line) {
  for (const std::string& report : gReports) line += "\n" + report;
  gReports.clear();
}

Party& Named(const JsonValue& value) {
  auto it = gParties.find(value.asString());
  if (it == gParties.end()) value.fail("no provider or client named \"" + value.asString() + "\"");
  return it->second;
}

// Registers one party, with its JSON members turned into the scripted answers. "attach" for a
// provider and "bound" for a client both land in routine1. Version stays 0 and both answers stay
// STATUS_SUCCESS when they are left out.
std::string Register(const JsonValue& setup, bool provider) {
  setup.allowOnly({"name", "interface", "version", provider ? "attach" : "bound", "detach"});
  std::string name = setup.at("name").asString();
  if (gParties.count(name) != 0 && gParties[name].entry != nullptr) setup.fail("\"" + name + "\" is registered");
  Party& party = gParties[name];
  // Resetting in place clears the old binding and answers of a reused name, while the map node,
  // and with it the address given to the library, stays the same.
  party = Party{};
  party.name = name;
  party.provider = provider;
  std::u16string guid = Utf16(setup.at("interface").asString());
  // UNICODE_STRING counts bytes, not characters: a GUID of 38 characters with its braces gives a
  // length of 76.
  UNICODE_STRING text{static_cast<USHORT>(guid.size() * 2), static_cast<USHORT>(guid.size() * 2), guid.data()};
  if (!NT_SUCCESS(RtlGUIDFromString(&text, &party.id.InterfaceGuid))) {
    setup.at("interface").fail("expected a GUID such as \"{01234567-89AB-CDEF-0123-456789ABCDEF}\"");
  }
  if (const JsonValue* v = setup.find("version")) party.id.Version = static_cast<ULONG>(v->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* v = setup.find(provider ? "attach" : "bound")) party.routine1 = ReadServiceStatus(*v);
  if (const JsonValue* v = setup.find("detach")) party.detach = ReadServiceStatus(*v);
  NTSTATUS status;
  if (provider) {
    ComrProviderRegistration registration{&party.id, ProviderAttach, ProviderDetach, ProviderComplete, ProviderCleanup};
    status = ComrRegisterProvider(&registration, &party, reinterpret_cast<ComrProvider**>(&party.entry));
  } else {
    ComrClientRegistration registration{&party.id, ClientBound, ClientDetach, ClientComplete, ClientCleanup};
    status = ComrRegisterClient(&registration, &party, reinterpret_cast<ComrClient**>(&party.entry));
  }
  std::string line = std::string(provider ? "ComrRegisterProvider " : "ComrRegisterClient ") + name + " for " +
                     Guid(party.id.InterfaceGuid) + ": " + StatusText(status);
  // Routines that ran during the registration have left their reports by now, so they follow the
  // line with its status.
  Flush(line);
  return line;
}

std::string Unregister(const JsonValue& value) {
  Party& party = Named(value);
  // Cleared first so that a party noted by an earlier unregistration cannot be named in this one.
  // The loop then picks registered parties of the same interface GUID; the party being
  // unregistered matches itself, so its own side is filled too.
  gTearingProvider = gTearingClient = nullptr;
  for (auto& [name, other] : gParties) {
    if (other.entry == nullptr || !RtlEqualMemory(&other.id.InterfaceGuid, &party.id.InterfaceGuid, sizeof(GUID))) continue;
    (other.provider ? gTearingProvider : gTearingClient) = &other;
  }
  PVOID entry = party.entry;
  NTSTATUS status = party.provider ? ComrUnregisterProvider(static_cast<ComrProvider*>(entry))
                                   : ComrUnregisterClient(static_cast<ComrClient*>(entry));
  // The entry is forgotten on any success status, STATUS_PENDING included, so ResetComponentSteps
  // does not unregister it a second time. After a failure it is kept and tried again there.
  if (NT_SUCCESS(status)) party.entry = nullptr;
  std::string line = std::string(party.provider ? "ComrUnregisterProvider " : "ComrUnregisterClient ") + party.name +
                     ": " + StatusText(status);
  Flush(line);
  return line;
}

// Attaches a client through the binding its bound routine stored earlier. The client's own Party
// serves as the client object, and on success the provider object that comes back is the Party set
// by ProviderAttach, so both names can be shown.
std::string AttachStep(const JsonValue& value) {
  Party& client = Named(value);
  if (client.provider) value.fail("\"" + client.name + "\" is a provider; attach names a client");
  PVOID providerObject = nullptr;
  // A client that was never bound (its registration failed, or no provider came) has no binding.
  if (client.binding == nullptr) {
    std::string line = "ComrAttachClient " + client.name + ": not bound";
    Flush(line);
    return line;
  }
  NTSTATUS status = ComrAttachClient(client.binding, &client, nullptr, &providerObject, nullptr);
  std::string line = "ComrAttachClient " + client.name + ": " + StatusText(status);
  if (NT_SUCCESS(status)) line += ", provider object of " + Who(static_cast<Party*>(providerObject));
  Flush(line);
  return line;
}

}  // namespace

// These keys are the ones RunComponentStep looks up, so a new kind of component step needs an
// entry here and a branch there.
const std::vector<std::string>& ComponentStepKeys() {
  static const std::vector<std::string> kKeys = {"componentProvider", "componentClient", "attachComponent",
                                                 "unregisterComponent"};
  return kKeys;
}

void ResetComponentSteps() {
  // Entries a run left registered go now, while the library still runs.
  for (auto& [name, party] : gParties) {
    if (party.entry == nullptr) continue;
    if (party.provider) {
      ComrUnregisterProvider(static_cast<ComrProvider*>(party.entry));
    } else {
      ComrUnregisterClient(static_cast<ComrClient*>(party.entry));
    }
  }
  // Cleared only after the calls above: routines they trigger still use Party addresses as
  // contexts and objects. Reports made during this cleanup belong to no step and are dropped.
  gParties.clear();
  gReports.clear();
  gTearingProvider = gTearingClient = nullptr;
}

// The branches are independent, so a step with several of these keys runs them in the order
// written here (provider, client, attach, unregister), whatever their order in the JSON. The
// result is false when the step has none of them.
bool RunComponentStep(const JsonValue& step, nlohmann::json& lines) {
  bool handled = false;
  if (const JsonValue* v = step.find("componentProvider")) {
    lines.push_back(Register(*v, true));
    handled = true;
  }
  if (const JsonValue* v = step.find("componentClient")) {
    lines.push_back(Register(*v, false));
    handled = true;
  }
  if (const JsonValue* v = step.find("attachComponent")) {
    lines.push_back(AttachStep(*v));
    handled = true;
  }
  if (const JsonValue* v = step.find("unregisterComponent")) {
    lines.push_back(Unregister(*v));
    handled = true;
  }
  return handled;
}

}  // namespace oxsim
