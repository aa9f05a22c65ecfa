// Scenario steps that create, register, block and unregister media streams, shut subsystems down,
// and register stream filters that report each call.
#include <oxkrnl/kernel.h>

#include <map>
#include <memory>

#include "mst.h"
#include "scenario_process.h"
#include "scenario_services.h"
#include "text.h"

namespace oxsim {
namespace {

// The address of this object is the context its callbacks receive, so it must stay in place and
// alive while the filter is registered.
struct StreamFilter {
  std::string name;
  MstFilter* filter = nullptr;
};

std::map<std::string, MstStream*> gStreams;  // name -> the creator's reference
// Held by pointer so that the context address is the same before and after the object moves into
// the map.
std::map<std::string, std::unique_ptr<StreamFilter>> gFilters;
// Lines written by filter callbacks while a library call runs, kept in order of arrival until
// Flushed takes them.
std::vector<std::string> gReports;

// Searches by pointer for the scenario's name. A stream not in gStreams is shown by its unique id
// instead.
std::string StreamName(MstStream* stream) {
  for (const auto& [name, held] : gStreams) {
    if (held == stream) return name;
  }
  return "stream " + std::to_string(MstGetUidStream(stream));
}

// The leading blanks set the report beneath the line of the step that caused it.
void Report(PVOID context, const std::string& what) {
  gReports.push_back("  " + static_cast<StreamFilter*>(context)->name + ": " + what);
}
void OnRegistered(PVOID context, MstStream* stream) { Report(context, StreamName(stream) + " registered"); }
void OnUnregistered(PVOID context, MstStream* stream) { Report(context, StreamName(stream) + " unregistered"); }
void OnActivated(PVOID context, ULONG type) { Report(context, "media type " + std::to_string(type) + " active"); }
void OnDeactivated(PVOID context, ULONG type) { Report(context, "media type " + std::to_string(type) + " inactive"); }

// Joins the waiting reports to the step's line as one entry with line breaks, then empties the
// list so they are not shown twice. Call it after the library call whose reports it should gather.
std::string Flushed(std::string line) {
  for (const std::string& report : gReports) line += "\n" + report;
  gReports.clear();
  return line;
}

// The stream made under the name, or null when its creation failed (the scenario's check already
// knows every name).
MstStream* Named(const JsonValue& value) {
  auto it = gStreams.find(value.asString());
  return it == gStreams.end() ? nullptr : it->second;
}

constexpr char kStreamNotMade[] = ": the stream was not made";

// The two flags are tested separately, so a stream can read "not registered, blocked".
std::string State(MstStream* stream) {
  ULONG flags = MstGetFlagsStream(stream);
  std::string text = (flags & MST_STREAM_REGISTERED) ? "registered" : "not registered";
  return text + ((flags & MST_STREAM_BLOCKED) ? ", blocked" : "");
}

// Creates the stream and keeps the creator's reference in gStreams until ResetStreamSteps drops
// it. Type, subsystem, private id and pid are 0 when left out.
std::string CreateStream(const JsonValue& setup) {
  setup.allowOnly({"name", "mediaType", "subsystem", "privateId", "process", "description"});
  std::string name = setup.at("name").asString();
  // Storing a second stream under the name would overwrite the first pointer, and its reference
  // could then no longer be released.
  if (gStreams.count(name) != 0) setup.fail("a stream named \"" + name + "\" exists");
  LONG type = setup.find("mediaType") ? static_cast<LONG>(setup.at("mediaType").asInteger(INT32_MIN, INT32_MAX)) : 0;
  LONG subsystem = setup.find("subsystem") ? static_cast<LONG>(setup.at("subsystem").asInteger(INT32_MIN, INT32_MAX)) : 0;
  ULONG64 privateId = setup.find("privateId") ? setup.at("privateId").asUnsigned() : 0;
  ULONG64 pid = setup.find("process") ? ScenarioProcessId(setup.at("process")) : 0;
  // Declared outside the branch because description points into its characters and is used by the
  // create call further down.
  std::u16string text;
  UNICODE_STRING description{};
  if (const JsonValue* v = setup.find("description")) {
    text = Utf16(v->asString());
    // UNICODE_STRING lengths count bytes without a terminator: "Microphone" has 10 characters and
    // gives 20.
    description = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
  }
  MstStream* stream = nullptr;
  // A missing description is passed as null, which keeps it apart from one given as empty text.
  NTSTATUS status = MstCreateStream(type, subsystem, privateId, pid, setup.find("description") ? &description : nullptr, &stream);
  std::string line = "MstCreateStream " + name + ": " + StatusText(status);
  // A failure is reported rather than ending the scenario. Nothing is stored, so later steps on
  // this name find null through Named and say that the stream was not made.
  if (!NT_SUCCESS(status)) return line;
  gStreams[name] = stream;
  // These values are read back from the stream, so the line shows what the library holds and not
  // what the setup asked for.
  line += ", unique id " + std::to_string(MstGetUidStream(stream)) + ", pid " + std::to_string(MstGetProcessIdStream(stream)) +
          ", process UID " + Hex64(MstGetUniqueProcessIdStream(stream));
  if (PCUNICODE_STRING copy = MstGetDeviceDescriptionStream(stream)) line += ", \"" + Utf8(copy) + "\"";
  return line;
}

std::string RegisterFilter(const JsonValue& setup) {
  setup.allowOnly({"name", "order"});
  // Allocated before registration because its address goes to the library as the callbacks'
  // context.
  auto filter = std::make_unique<StreamFilter>();
  filter->name = setup.at("name").asString();
  if (gFilters.count(filter->name) != 0) setup.fail("a stream filter named \"" + filter->name + "\" exists");
  ULONG order = setup.find("order") ? static_cast<ULONG>(setup.at("order").asUnsigned(0xFFFFFFFF)) : 0;
  MstFilterDescriptor descriptor{0, order, OnRegistered, OnUnregistered, OnActivated, OnDeactivated};
  NTSTATUS status = MstRegisterFilter(&descriptor, filter.get(), &filter->filter);
  std::string line = "MstRegisterFilter " + filter->name + " (order " + std::to_string(order) + "): " + StatusText(status);
  // The key is read before the assignment takes the pointer over, so using filter->name here is
  // sound. After a failed registration the object is freed on return.
  if (NT_SUCCESS(status)) gFilters[filter->name] = std::move(filter);
  return line;
}

// Rows are gathered as text because the line above them needs the count, known only when the
// enumeration is over.
struct ShowContext {
  std::string text;
  size_t count = 0;
};

BOOLEAN ShowRow(MstStream* stream, PVOID context) {
  auto* show = static_cast<ShowContext*>(context);
  ++show->count;
  show->text += "\n  " + std::to_string(MstGetUidStream(stream)) + "  " + StreamName(stream) + "  pid " +
                std::to_string(MstGetProcessIdStream(stream)) + "  " + State(stream);
  return TRUE;
}

}  // namespace

const std::vector<std::string>& StreamStepKeys() {
  static const std::vector<std::string> kKeys = {"stream",      "registerStream",    "unregisterStream",
                                                 "blockStream", "unblockStream",     "shutdownSubsystem",
                                                 "showStreams", "streamFilter",      "unregisterStreamFilter"};
  return kKeys;
}

// Filters are unregistered before their objects are freed, since the library holds pointers to
// them. Streams follow, so a call caused by their release finds no filter of ours. Reports are
// cleared last to drop any that arrived meanwhile.
void ResetStreamSteps() {
  for (auto& [name, filter] : gFilters) MstUnregisterFilter(filter->filter);
  gFilters.clear();
  for (auto& [name, stream] : gStreams) EvDereferenceObject(stream);
  gStreams.clear();
  gReports.clear();
}

// Runs one key per step, the first that matches. The branches for streams that were not made come
// first, because the later ones pass the result of Named on without a null test.
bool RunStreamStep(const JsonValue& step, nlohmann::json& lines) {
  bool handled = true;
  if (const JsonValue* v = step.find("stream")) {
    lines.push_back(Flushed(CreateStream(*v)));
  } else if (const JsonValue* v = step.find("registerStream"); v != nullptr && Named(*v) == nullptr) {
    lines.push_back("MstRegisterStream " + v->asString() + kStreamNotMade);
  } else if (const JsonValue* v = step.find("unregisterStream"); v != nullptr && Named(*v) == nullptr) {
    lines.push_back("MstUnregisterStream " + v->asString() + kStreamNotMade);
  } else if (const JsonValue* v = step.find("blockStream"); v != nullptr && Named(*v) == nullptr) {
    lines.push_back("MstSetBlockStateStream " + v->asString() + kStreamNotMade);
  } else if (const JsonValue* v = step.find("unblockStream"); v != nullptr && Named(*v) == nullptr) {
    lines.push_back("MstSetBlockStateStream " + v->asString() + kStreamNotMade);
  } else if (const JsonValue* v = step.find("registerStream")) {
    // The library call comes before Flushed and State, so the line shows the new state and the
    // reports this call caused.
    MstStream* stream = Named(*v);
    MstRegisterStream(stream);
    lines.push_back(Flushed("MstRegisterStream " + v->asString() + ": " + State(stream)));
  } else if (const JsonValue* v = step.find("unregisterStream")) {
    MstStream* stream = Named(*v);
    MstUnregisterStream(stream);
    lines.push_back(Flushed("MstUnregisterStream " + v->asString() + ": " + State(stream)));
  } else if (const JsonValue* v = step.find("blockStream")) {
    // The answer is read back with MstGetBlockStateStream instead of being assumed from the call;
    // the line prints what was asked and what holds.
    MstSetBlockStateStream(Named(*v), TRUE);
    lines.push_back("MstSetBlockStateStream " + v->asString() + " TRUE: blocked " +
                    (MstGetBlockStateStream(Named(*v)) ? "yes" : "no"));
  } else if (const JsonValue* v = step.find("unblockStream")) {
    MstSetBlockStateStream(Named(*v), FALSE);
    lines.push_back("MstSetBlockStateStream " + v->asString() + " FALSE: blocked " +
                    (MstGetBlockStateStream(Named(*v)) ? "yes" : "no"));
  } else if (const JsonValue* v = step.find("shutdownSubsystem")) {
    ULONG subsystem = static_cast<ULONG>(v->asUnsigned(0xFFFFFFFF));
    MstShutdownSubsystem(subsystem);
    lines.push_back(Flushed("MstShutdownSubsystem " + std::to_string(subsystem)));
  } else if (const JsonValue* v = step.find("showStreams")) {
    ShowContext show;
    // With false, nothing is listed and no line is added, yet the step counts as handled.
    if (v->asBool()) MstEnumStreams(ShowRow, &show);
    if (v->asBool()) lines.push_back("streams (" + std::to_string(show.count) + " listed):" + show.text);
  } else if (const JsonValue* v = step.find("streamFilter")) {
    lines.push_back(RegisterFilter(*v));
  } else if (const JsonValue* v = step.find("unregisterStreamFilter")) {
    auto it = gFilters.find(v->asString());
    // A filter whose registration failed is not in the map, so this is reported as a line and does
    // not fail the scenario.
    if (it == gFilters.end()) {
      lines.push_back("MstUnregisterFilter " + v->asString() + ": the filter was not registered");
      return true;
    }
    // Unregistering comes before the erase, which frees the object the callbacks use as context.
    NTSTATUS status = MstUnregisterFilter(it->second->filter);
    gFilters.erase(it);
    lines.push_back("MstUnregisterFilter " + v->asString() + ": " + StatusText(status));
  } else {
    handled = false;
  }
  return handled;
}

}  // namespace oxsim
