/*
 * Makes storage volumes from a scenario, changes them, and shows how the library looks them up,
 * answers queries and converts paths. ReadVolumeScenario turns the document into configurations
 * and SetUpVolumeScenario creates them at the start of a run. Steps are checked first, by
 * StartVolumeStepCheck and then CheckVolumeStep in scenario order, against a set of names that
 * follows additions and removals. RunVolumeStep relies on those checks and keeps its own list,
 * gDevices, of the volumes that exist. Volumes obtained from a library lookup carry a reference
 * that is dropped after use.
 */
#include "scenario_volumes.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <cstdio>
#include <vector>

#include "named_values.h"
#include "text.h"
#include "volmgr.h"

namespace oxsim {
namespace {

// Every device the scenario made, in creation order, for showVolumes.
std::vector<std::u16string> gDevices;

// The names an answer's "status" may use. The values are unsigned here, and ReadAnswer casts them
// to NTSTATUS.
const Named kStatuses[] = {
    {"STATUS_SUCCESS", 0x00000000},
    {"STATUS_BUFFER_OVERFLOW", 0x80000005},
    {"STATUS_UNSUCCESSFUL", 0xC0000001},
    {"STATUS_INFO_LENGTH_MISMATCH", 0xC0000004},
    {"STATUS_INVALID_PARAMETER", 0xC000000D},
    {"STATUS_NO_SUCH_DEVICE", 0xC000000E},
    {"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010},
    {"STATUS_ACCESS_DENIED", 0xC0000022},
    {"STATUS_BUFFER_TOO_SMALL", 0xC0000023},
    {"STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034},
    {"STATUS_SHARING_VIOLATION", 0xC0000043},
    {"STATUS_INSUFFICIENT_RESOURCES", 0xC000009A},
    {"STATUS_DEVICE_NOT_READY", 0xC00000A3},
    {"STATUS_UNRECOGNIZED_VOLUME", 0xC000014F},
    {"STATUS_NOT_FOUND", 0xC0000225},
};

// The requests whose answers a scenario can replace. The enum values are stored as integers to fit
// Named, and ReadAnswer casts them back.
const Named kRequests[] = {
    {"open", static_cast<uint32_t>(oxm::IoRequest::Open)},
    {"deviceName", static_cast<uint32_t>(oxm::IoRequest::DeviceName)},
    {"uniqueId", static_cast<uint32_t>(oxm::IoRequest::UniqueId)},
    {"hotplug", static_cast<uint32_t>(oxm::IoRequest::Hotplug)},
    {"mountPoints", static_cast<uint32_t>(oxm::IoRequest::MountPoints)},
    {"dosName", static_cast<uint32_t>(oxm::IoRequest::DosName)},
    {"removalPolicy", static_cast<uint32_t>(oxm::IoRequest::RemovalPolicy)},
    {"targetNotification", static_cast<uint32_t>(oxm::IoRequest::TargetNotification)},
    {"fileSystemName", static_cast<uint32_t>(oxm::IoRequest::FileSystemName)},
    {"attributeInfo", static_cast<uint32_t>(oxm::IoRequest::AttributeInfo)},
    {"volumeInfo", static_cast<uint32_t>(oxm::IoRequest::VolumeInfo)},
};

const Named kDeviceTypes[] = {{"disk", FILE_DEVICE_DISK}, {"cdrom", FILE_DEVICE_CD_ROM},
                              {"virtualDisk", FILE_DEVICE_VIRTUAL_DISK}, {"massStorage", FILE_DEVICE_MASS_STORAGE},
                              {"network", FILE_DEVICE_NETWORK_FILE_SYSTEM}};
// These are bits that ReadVolume joins with |, whereas a device type or removal policy is a single
// choice.
const Named kCharacteristics[] = {{"removableMedia", FILE_REMOVABLE_MEDIA}, {"readOnly", FILE_READ_ONLY_DEVICE},
                                  {"floppy", FILE_FLOPPY_DISKETTE}, {"remote", FILE_REMOTE_DEVICE}};
const Named kRemovalPolicies[] = {{"noRemoval", RemovalPolicyExpectNoRemoval},
                                  {"orderly", RemovalPolicyExpectOrderlyRemoval},
                                  {"surprise", RemovalPolicyExpectSurpriseRemoval}};

// Drops blanks first and then pairs the digits, so "01 ab", "01ab" and "0 1ab" all give 0x01 and
// 0xAB. An odd number of digits fails, and empty text gives no bytes.
std::vector<uint8_t> ReadHex(const JsonValue& v) {
  std::vector<uint8_t> bytes;
  const std::string& text = v.asString();
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    // The cast matters because isxdigit is undefined for a negative char, which a byte outside
    // ASCII can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) v.fail("hex bytes are pairs of hexadecimal digits");
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) v.fail("hex bytes are pairs of hexadecimal digits");
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Lets the runtime library parse the text. The string length is in bytes, so the 38 characters of
// a braced GUID give 76.
GUID ReadGuid(const JsonValue& v) {
  std::u16string text = Utf16(v.asString());
  UNICODE_STRING string = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
  GUID guid{};
  if (!NT_SUCCESS(RtlGUIDFromString(&string, &guid))) v.fail("a GUID is written \"{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\"");
  return guid;
}

// The first two bytes of Data4 form the fourth group and the other six the fifth. The result has
// 38 characters, well within the buffer.
std::string GuidText(const GUID& guid) {
  char text[64];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(guid.Data1),
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// The name identifies a volume in every list here, so an empty one is refused at once.
std::u16string ReadDevice(const JsonValue& v) {
  std::u16string device = Utf16(v.asString());
  if (device.empty()) v.fail("a device name is required");
  return device;
}

// Returns the answer and stores the request it is for through the pointer. An "answer" step must
// say which device it means, so withDevice allows that member; inside a volume's own "answers"
// list the device is implied and the member is refused.
oxm::IoAnswer ReadAnswer(const JsonValue& v, oxm::IoRequest* request, bool withDevice) {
  std::vector<std::string> keys = {"request", "status", "hex", "information", "reportedSize", "growBy", "pend", "times"};
  if (withDevice) keys.push_back("device");
  v.allowOnly(keys);
  *request = static_cast<oxm::IoRequest>(ReadNamed(v.at("request"), kRequests, "request"));
  oxm::IoAnswer answer;
  if (const JsonValue* s = v.find("status")) answer.status = static_cast<NTSTATUS>(ReadNamed(*s, kStatuses, "status"));
  if (const JsonValue* h = v.find("hex")) {
    // Set apart from the bytes so that an empty "hex" still counts as given: an answer of no
    // bytes, not a missing one.
    answer.hasBytes = true;
    answer.bytes = ReadHex(*h);
  }
  if (const JsonValue* i = v.find("information")) answer.information = static_cast<ULONG>(i->asUnsigned(0xFFFFFFFE));
  if (const JsonValue* r = v.find("reportedSize")) answer.reportedSize = static_cast<ULONG>(r->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* g = v.find("growBy")) answer.growBy = static_cast<ULONG>(g->asUnsigned(0xFFFFFF));
  if (const JsonValue* p = v.find("pend")) answer.pend = p->asBool();
  if (const JsonValue* t = v.find("times")) answer.times = static_cast<unsigned>(t->asUnsigned(1000000));
  return answer;
}

// Reads one volume for both the starting list and addVolume steps. Members left out keep the
// defaults of VolumeConfig. Scripted answers go to the separate list, marked with the device name,
// and the caller must copy them into config.answers before creating the volume.
oxm::VolumeConfig ReadVolume(const JsonValue& v, std::vector<VolumeScenario::Answer>* answers) {
  v.allowOnly({"device", "link", "drive", "mountFolder", "guid", "type", "characteristics", "removalPolicy", "hotplug",
               "uniqueId", "otherLinks", "fileSystem", "fileSystemName", "attributes", "label", "mounted", "answers"});
  oxm::VolumeConfig config;
  config.deviceName = ReadDevice(v.at("device"));
  if (const JsonValue* x = v.find("link")) config.interfaceLink = Utf16(x->asString());
  if (const JsonValue* x = v.find("drive")) config.driveLetter = Utf16(x->asString());
  if (const JsonValue* x = v.find("mountFolder")) config.mountFolder = Utf16(x->asString());
  if (const JsonValue* x = v.find("guid")) {
    // false means a volume without a GUID. true is refused because it would not say which GUID to
    // use.
    if (x->isBool()) {
      if (x->asBool()) x->fail("guid is a GUID text, or false for none");
      config.hasGuid = false;
    } else {
      config.guid = ReadGuid(*x);
    }
  }
  if (const JsonValue* x = v.find("type")) config.deviceType = ReadNamed(*x, kDeviceTypes, "device type");
  if (const JsonValue* x = v.find("characteristics")) {
    // Cleared first so that the list replaces the default instead of adding to it. An empty list
    // means no characteristics, and "removableMedia" with "readOnly" gives 1 | 2 = 3.
    config.characteristics = 0;
    for (const JsonValue& c : x->asArray()) config.characteristics |= ReadNamed(c, kCharacteristics, "characteristic");
  }
  if (const JsonValue* x = v.find("removalPolicy")) config.removalPolicy = ReadNamed(*x, kRemovalPolicies, "removal policy");
  if (const JsonValue* x = v.find("hotplug")) {
    // false makes the device leave the hotplug request unanswered, while an object sets single
    // flags and leaves the others at their defaults.
    if (x->isBool()) {
      if (x->asBool()) x->fail("hotplug is an object of booleans, or false for a device that does not answer");
      config.answersHotplug = false;
    } else {
      x->allowOnly({"device", "media", "removableMedia", "writeCacheOverride"});
      if (const JsonValue* b = x->find("device")) config.deviceHotplug = b->asBool();
      if (const JsonValue* b = x->find("media")) config.mediaHotplug = b->asBool();
      if (const JsonValue* b = x->find("removableMedia")) config.mediaRemovable = b->asBool();
      if (const JsonValue* b = x->find("writeCacheOverride")) config.writeCacheOverride = b->asBool();
    }
  }
  if (const JsonValue* x = v.find("uniqueId")) config.uniqueId = ReadHex(*x);
  if (const JsonValue* x = v.find("otherLinks")) {
    for (const JsonValue& link : x->asArray()) config.otherLinks.push_back(Utf16(link.asString()));
  }
  if (const JsonValue* x = v.find("fileSystem")) config.fileSystem = Utf16(x->asString());
  if (const JsonValue* x = v.find("fileSystemName")) config.fileSystemName = Utf16(x->asString());
  if (const JsonValue* x = v.find("attributes")) config.fileSystemAttributes = static_cast<ULONG>(x->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* x = v.find("label")) {
    config.label = Utf16(x->asString());
    // The size counts UTF-16 units, so a character outside the basic plane takes two of the 32.
    if (config.label.size() > 32) x->fail("a label has at most 32 characters");
  }
  if (const JsonValue* x = v.find("mounted")) config.mounted = x->asBool();
  if (const JsonValue* x = v.find("answers")) {
    for (const JsonValue& a : x->asArray()) {
      VolumeScenario::Answer answer;
      // The mark lets SetUpVolumeScenario match the answer to its volume later, as the list is
      // shared by all starting volumes.
      answer.device = config.deviceName;
      answer.answer = ReadAnswer(a, &answer.request, false);
      answers->push_back(answer);
    }
  }
  return config;
}

// Compares the names exactly, so a different letter case is a different device here.
bool Known(const std::u16string& device) {
  return std::find(gDevices.begin(), gDevices.end(), device) != gDevices.end();
}

// Machine control stops loudly on a name it does not know; a scenario fails instead.
std::u16string LiveDevice(const JsonValue& v) {
  std::u16string device = ReadDevice(v);
  if (!Known(device)) v.fail("no volume \"" + v.asString() + "\" was made by this scenario");
  return device;
}

// Names the set bits in the order of the table, for example "mounted,guid", or "none" when no bit
// is set.
std::string FlagNames(ULONG flags) {
  static const Named kNames[] = {{"removablePolicy", VOLMGR_VOLUME_REMOVABLE_POLICY},
                                 {"deviceHotplug", VOLMGR_VOLUME_DEVICE_HOTPLUG},
                                 {"removableMedia", VOLMGR_VOLUME_REMOVABLE_MEDIA},
                                 {"mediaHotplug", VOLMGR_VOLUME_MEDIA_HOTPLUG},
                                 {"writeCacheOverride", VOLMGR_VOLUME_WRITE_CACHE_OVERRIDE},
                                 {"readOnly", VOLMGR_VOLUME_READ_ONLY},
                                 {"mounted", VOLMGR_VOLUME_MOUNTED},
                                 {"guid", VOLMGR_VOLUME_GUID_VALID}};
  std::string names;
  for (const Named& entry : kNames) {
    if ((flags & entry.value) == 0) continue;
    names += (names.empty() ? "" : ",") + std::string(entry.name);
    // Each named bit is cleared once printed, so whatever remains after the loop has no name and
    // is shown as a hexadecimal number.
    flags &= ~entry.value;
  }
  if (flags != 0) names += (names.empty() ? "" : ",") + Hex32(flags);
  return names.empty() ? "none" : names;
}

// Any failure reads as "none". On success the text is copied out before the string reference is
// dropped.
std::string DosNameOf(VolmgrVolume* volume) {
  OxStringRef* name = nullptr;
  if (!NT_SUCCESS(VolmgrQueryDosDeviceNameVolume(volume, &name))) return "none";
  std::string text = Utf8(OxGetStringRef(name));
  OxDereferenceStringRef(name);
  return text;
}

std::string Describe(VolmgrVolume* volume) {
  std::string text = Utf8(VolmgrGetDeviceNameVolume(volume)) + ": dos " + DosNameOf(volume) + ", flags " +
                     FlagNames(VolmgrGetFlagsVolume(volume)) + ", type " + Hex32(VolmgrGetDeviceTypeVolume(volume));
  // The GUID pointer is followed only when the flags say that the GUID is valid.
  if (VolmgrGetFlagsVolume(volume) & VOLMGR_VOLUME_GUID_VALID) text += ", guid " + GuidText(*VolmgrGetGuidVolume(volume));
  return text;
}

// Uses the first member as the kind of lookup and its value as the key. CheckVolumeStep has made
// sure that there is exactly one member, without which front() would have nothing to return.
void RunLookup(const JsonValue& v, nlohmann::json& lines) {
  const auto& members = v.asObject();
  const std::string& kind = members.front().first;
  const JsonValue& key = members.front().second;
  VolmgrVolume* volume = nullptr;
  USHORT prefix = 0;
  NTSTATUS status;
  std::u16string text;
  UNICODE_STRING string{};
  if (kind == "guid") {
    GUID guid = ReadGuid(key);
    status = VolmgrLookupVolumeByGuid(&guid, &volume);
  } else {
    text = Utf16(key.asString());
    string = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    // Only the two path lookups fill in the prefix. The last branch needs no test, because
    // "dosPath" is the one kind left that the check lets through.
    if (kind == "name") status = VolmgrLookupVolumeByName(&string, &volume);
    else if (kind == "dosName") status = VolmgrLookupVolumeByDosName(&string, &volume);
    else if (kind == "path") status = VolmgrLookupVolumeByFilePath(&string, &prefix, &volume);
    else status = VolmgrLookupVolumeByDosFilePath(&string, &prefix, &volume);
  }
  std::string line = "lookup by " + kind + " " + key.asString() + ": ";
  if (!NT_SUCCESS(status)) {
    lines.push_back(line + StatusText(status));
    return;
  }
  // The device name belongs to the volume, so it is copied into the line before the reference is
  // dropped.
  line += Utf8(VolmgrGetDeviceNameVolume(volume));
  if (kind == "path" || kind == "dosPath") line += " (prefix " + std::to_string(prefix) + " bytes)";
  EvDereferenceObject(volume);
  lines.push_back(line);
}

// Looks the volume up by device name, asks for one property and reports the value or the failing
// status. The volume must be one this scenario made.
void RunQuery(const JsonValue& step, nlohmann::json& lines) {
  std::u16string device = LiveDevice(step.at("query"));
  std::string what = step.at("what").asString();
  // Left out, it is FALSE. It is passed on for type, attributes and label; the DOS name query has
  // no such argument.
  BOOLEAN readData = step.find("readData") && step.at("readData").asBool() ? TRUE : FALSE;
  UNICODE_STRING name = {static_cast<USHORT>(device.size() * 2), static_cast<USHORT>(device.size() * 2), device.data()};
  VolmgrVolume* volume = nullptr;
  std::string line = "query " + what + " of " + Utf8(device) + ": ";
  NTSTATUS status = VolmgrLookupVolumeByName(&name, &volume);
  // A device the scenario made can still be absent from the library's table, and that is a result
  // to show, not an error. No reference is held on this path.
  if (!NT_SUCCESS(status)) {
    lines.push_back(line + "not listed");
    return;
  }
  if (what == "type" || what == "attributes") {
    ULONG value = 0;
    status = what == "type" ? VolmgrQueryFileSystemTypeVolume(volume, readData, &value)
                            : VolmgrQueryFileSystemAttributesVolume(volume, readData, &value);
    // A type is printed in decimal and attributes in hexadecimal, since the latter are bits.
    line += NT_SUCCESS(status) ? (what == "type" ? std::to_string(value) : Hex32(value)) : StatusText(status);
  } else {
    OxStringRef* text = nullptr;
    // Whatever is not "label" here is "dosName", because the check allows just four values and the
    // branch above took the other two.
    status = what == "label" ? VolmgrQueryLabelVolume(volume, readData, &text) : VolmgrQueryDosDeviceNameVolume(volume, &text);
    if (NT_SUCCESS(status)) {
      line += "\"" + Utf8(OxGetStringRef(text)) + "\"";
      OxDereferenceStringRef(text);
    } else {
      line += StatusText(status);
    }
  }
  // Reached after success and failure of the query alike, so the lookup's reference is dropped
  // once either way.
  EvDereferenceObject(volume);
  lines.push_back(line);
}

// Converts one path in the chosen direction into a buffer whose size the scenario may set, so that
// short buffers can be played as well.
void RunConversion(const JsonValue& step, bool toKernel, nlohmann::json& lines) {
  const JsonValue& pathValue = step.at(toKernel ? "toKernel" : "toDos");
  std::u16string text = Utf16(pathValue.asString());
  ULONG size = step.find("bufferSize") ? static_cast<ULONG>(step.at("bufferSize").asUnsigned(1 << 20)) : 1024;
  // The extra unit covers odd sizes and zero: 5 bytes get 3 units, which is 6 bytes, and 0 bytes
  // still get one unit and so a real address.
  std::vector<WCHAR> buffer(size / 2 + 1);
  UNICODE_STRING path = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
  ULONG length = 0;
  // The library is told the size the scenario gave, not the slightly larger size of the vector.
  NTSTATUS status = toKernel ? VolmgrDosFilePathToFilePath(&path, size, buffer.data(), &length)
                             : VolmgrFilePathToDosFilePath(&path, size, buffer.data(), &length);
  std::string line = std::string(toKernel ? "to kernel form " : "to DOS form ") + pathValue.asString() + " (" +
                     std::to_string(size) + " bytes): " + StatusText(status);
  // length counts bytes, and halving it gives the number of UTF-16 units to print.
  if (NT_SUCCESS(status)) line += " \"" + Utf8(buffer.data(), length / 2) + "\"";
  // For these two statuses length is read as the room the result would have needed.
  if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_NAME_TOO_LONG) line += ", needs " + std::to_string(length) + " bytes";
  lines.push_back(line);
}

// Holds the modifiers, such as "what" and "bufferSize", along with the keys that start a step;
// CheckVolumeStep ties each modifier to the keys it may stand beside.
const std::vector<std::string> kStepKeys = {"addVolume", "removeVolume", "arriveAgain", "mount", "dismount",
                                            "dismountFails", "changeVolume", "label", "attributes", "rename",
                                            "drive", "mountFolder", "guid", "answer", "clearAnswers",
                                            "finishBootDrivers", "lookup", "query", "what", "readData", "toKernel",
                                            "toDos", "bufferSize", "showVolumes"};

}  // namespace

// Gives null when the document has no "volumes". The section may be the list itself, or an object
// holding the list and the mount manager setting; without a list the scenario starts with no
// volumes.
std::shared_ptr<const VolumeScenario> ReadVolumeScenario(const JsonValue& document) {
  const JsonValue* section = document.find("volumes");
  if (section == nullptr) return nullptr;
  auto scenario = std::make_shared<VolumeScenario>();
  const JsonValue* list = section;
  if (section->isObject()) {
    section->allowOnly({"mountManagerAfterBoot", "list"});
    if (const JsonValue* x = section->find("mountManagerAfterBoot")) scenario->mountManagerAfterBoot = x->asBool();
    list = section->find("list");
  }
  if (list != nullptr) {
    for (const JsonValue& volume : list->asArray()) {
      oxm::VolumeConfig config = ReadVolume(volume, &scenario->answers);
      // Names must differ because answers are matched to volumes by name: two volumes sharing one
      // would each receive the answers of both.
      for (const auto& other : scenario->volumes)
        if (other.deviceName == config.deviceName) volume.fail("two volumes named " + Utf8(config.deviceName));
      scenario->volumes.push_back(config);
    }
  }
  return scenario;
}

void SetUpVolumeScenario(const VolumeScenario* volumes) {
  // Cleared even when there is no volume section, so names from an earlier run cannot pass
  // LiveDevice in this one.
  gDevices.clear();
  if (volumes == nullptr) return;
  const VolumeScenario& scenario = *volumes;
  // Done before any volume is created, so that the starting volumes arrive while the mount manager
  // is absent. A finishBootDrivers step brings it up later.
  if (scenario.mountManagerAfterBoot) oxm::SetMountManagerPresent(false);
  // Each configuration is copied, because answers are added to it and the scenario itself is const
  // and may be run again.
  for (oxm::VolumeConfig config : scenario.volumes) {
    for (const VolumeScenario::Answer& answer : scenario.answers)
      if (answer.device == config.deviceName) config.answers.emplace_back(answer.request, answer.answer);
    oxm::CreateVolume(config);
    gDevices.push_back(config.deviceName);
  }
}

const std::vector<std::string>& VolumeStepKeys() { return kStepKeys; }

// Seeds the names with the starting volumes. Call it once before the first CheckVolumeStep of a
// scenario, as it discards the names of an earlier check.
void StartVolumeStepCheck(const VolumeScenario* scenario, VolumeStepNames* names) {
  names->devices.clear();
  if (scenario == nullptr) return;
  for (const auto& config : scenario->volumes) names->devices.insert(config.deviceName);
}

// Checks one step without touching the machine, and updates the names so that the next step is
// judged against the volumes that would exist by then. Values are often read only for the failure
// they raise when malformed.
void CheckVolumeStep(const JsonValue& step, VolumeStepNames* names) {
  auto known = [&](const JsonValue& v) {
    std::u16string device = ReadDevice(v);
    if (!names->devices.count(device)) v.fail("no volume \"" + v.asString() + "\" is made before this step");
  };
  auto needs = [&](const char* key, const char* by) {
    if (!step.find(key)) step.fail(std::string("\"") + by + "\" needs \"" + key + "\"");
  };
  // Handled before the other keys, so a step may add a volume and mount it as well. The answers
  // are parsed for their errors and dropped.
  if (const JsonValue* v = step.find("addVolume")) {
    std::vector<VolumeScenario::Answer> answers;
    oxm::VolumeConfig config = ReadVolume(*v, &answers);
    if (names->devices.count(config.deviceName)) v->fail("a volume named " + Utf8(config.deviceName) + " exists");
    names->devices.insert(config.deviceName);
  }
  for (const char* key : {"removeVolume", "arriveAgain", "mount", "dismount", "dismountFails", "changeVolume", "rename"}) {
    if (const JsonValue* v = step.find(key)) known(*v);
  }
  // Erased only after the loop has found the name known, so removing a volume twice fails. The
  // name is free for a later addVolume.
  if (const JsonValue* v = step.find("removeVolume")) names->devices.erase(ReadDevice(*v));
  // RunVolumeStep reads "label" without testing for it, while "attributes" has a fallback there.
  if (step.find("changeVolume")) needs("label", "changeVolume");
  // Modifiers belong to a step they modify.
  auto modifies = [&](const char* key, std::initializer_list<const char*> owners) {
    if (!step.find(key)) return;
    for (const char* owner : owners)
      if (step.find(owner)) return;
    step.at(key).fail(std::string("\"") + key + "\" belongs to a step with \"" + *owners.begin() + "\"");
  };
  modifies("label", {"changeVolume"});
  modifies("attributes", {"changeVolume"});
  modifies("drive", {"rename"});
  modifies("mountFolder", {"rename"});
  modifies("guid", {"rename"});
  modifies("what", {"query"});
  modifies("readData", {"query"});
  modifies("bufferSize", {"toKernel", "toDos"});
  if (const JsonValue* v = step.find("answer")) {
    oxm::IoRequest request;
    // The answer is thrown away; reading it is the check. The request variable exists because
    // ReadAnswer writes through the pointer.
    ReadAnswer(*v, &request, true);
    known(v->at("device"));
  }
  if (const JsonValue* v = step.find("rename")) {
    (void)v;
    // A boolean is not parsed as a GUID here, matching how RunVolumeStep reads it.
    if (const JsonValue* g = step.find("guid"); g && !g->isBool()) ReadGuid(*g);
  }
  if (const JsonValue* v = step.find("lookup")) {
    v->allowOnly({"name", "dosName", "guid", "path", "dosPath"});
    // RunLookup looks at the first member only, so an empty object or a second key has to be
    // stopped here.
    if (v->asObject().size() != 1) v->fail("a lookup names one key: name, dosName, guid, path or dosPath");
    if (v->asObject().front().first == "guid") ReadGuid(v->asObject().front().second);
    else v->asObject().front().second.asString();
  }
  if (const JsonValue* v = step.find("query")) {
    known(*v);
    needs("what", "query");
    const std::string& what = step.at("what").asString();
    // RunQuery treats the last kind as its fallback, so a new value must be added there as well as
    // here.
    if (what != "type" && what != "attributes" && what != "label" && what != "dosName")
      step.at("what").fail("\"what\" is type, attributes, label or dosName");
  }
  for (const char* key : {"toKernel", "toDos"}) {
    if (const JsonValue* v = step.find(key)) v->asString();
  }
  // The same limit as in RunConversion, 1048576 bytes, which also bounds the buffer allocated
  // there.
  if (const JsonValue* v = step.find("bufferSize")) v->asUnsigned(1 << 20);
  for (const char* key : {"clearAnswers", "finishBootDrivers", "showVolumes", "readData"}) {
    if (const JsonValue* v = step.find(key)) v->asBool();
  }
}

// Runs every key the step holds, in the order written here and not in the order of the document.
// Changes come first and lookups, queries and the listing last, so one step can alter a volume and
// show the outcome.
void RunVolumeStep(const JsonValue& step, nlohmann::json& lines) {
  if (const JsonValue* v = step.find("addVolume")) {
    std::vector<VolumeScenario::Answer> answers;
    oxm::VolumeConfig config = ReadVolume(*v, &answers);
    // The answers are attached before the volume is created, so they are in place from its arrival
    // on.
    for (const VolumeScenario::Answer& answer : answers) config.answers.emplace_back(answer.request, answer.answer);
    oxm::CreateVolume(config);
    gDevices.push_back(config.deviceName);
    lines.push_back("volume " + Utf8(config.deviceName) + " arrived");
  }
  if (const JsonValue* v = step.find("removeVolume")) {
    std::u16string device = LiveDevice(*v);
    oxm::RemoveVolume(device);
    // LiveDevice has just confirmed that the name is in the list, so find cannot give end(), which
    // must not be passed to erase.
    gDevices.erase(std::find(gDevices.begin(), gDevices.end(), device));
    lines.push_back("volume " + Utf8(device) + " removed");
  }
  if (const JsonValue* v = step.find("arriveAgain")) {
    oxm::AnnounceVolumeArrival(LiveDevice(*v));
    lines.push_back("volume " + v->asString() + " arrived again");
  }
  if (const JsonValue* v = step.find("mount")) {
    oxm::MountVolume(LiveDevice(*v));
    lines.push_back("volume " + v->asString() + " mounted");
  }
  if (const JsonValue* v = step.find("dismount")) {
    oxm::DismountVolume(LiveDevice(*v));
    lines.push_back("volume " + v->asString() + " dismounted");
  }
  if (const JsonValue* v = step.find("dismountFails")) {
    oxm::FailDismount(LiveDevice(*v));
    lines.push_back("dismount of " + v->asString() + " failed");
  }
  if (const JsonValue* v = step.find("changeVolume")) {
    // Without "attributes" a fixed value is passed, so changing the label alone still sends a full
    // set of attributes.
    ULONG attributes = step.find("attributes") ? static_cast<ULONG>(step.at("attributes").asUnsigned(0xFFFFFFFF)) : 0x00E700FF;
    oxm::ChangeVolume(LiveDevice(*v), Utf16(step.at("label").asString()), attributes);
    lines.push_back("volume " + v->asString() + " changed: label \"" + step.at("label").asString() + "\"");
  }
  if (const JsonValue* v = step.find("rename")) {
    // A drive or folder left out is passed as empty text, so a rename that gives only "drive"
    // passes an empty folder along with it.
    std::u16string drive = step.find("drive") ? Utf16(step.at("drive").asString()) : u"";
    std::u16string folder = step.find("mountFolder") ? Utf16(step.at("mountFolder").asString()) : u"";
    const JsonValue* g = step.find("guid");
    // There are three cases: without "guid" the flag is true with a zeroed GUID, a boolean makes
    // the flag false, and text gives true with the parsed value.
    bool hasGuid = g == nullptr || !g->isBool();
    GUID guid = g && !g->isBool() ? ReadGuid(*g) : GUID{};
    oxm::RenameVolume(LiveDevice(*v), drive, folder, hasGuid, guid);
    lines.push_back("volume " + v->asString() + " renamed");
  }
  if (const JsonValue* v = step.find("answer")) {
    oxm::IoRequest request;
    oxm::IoAnswer answer = ReadAnswer(*v, &request, true);
    oxm::SetAnswer(LiveDevice(v->at("device")), request, answer);
    lines.push_back("volume " + v->at("device").asString() + " answers " + v->at("request").asString() + " differently");
  }
  // A value of false does nothing and adds no line; finishBootDrivers and showVolumes work the
  // same way.
  if (step.find("clearAnswers") && step.at("clearAnswers").asBool()) {
    oxm::ClearAnswers();
    lines.push_back("every volume answers truthfully again");
  }
  if (step.find("finishBootDrivers") && step.at("finishBootDrivers").asBool()) {
    oxm::FinishBootDriverStart();
    lines.push_back("the boot drivers have started; the mount manager runs");
  }
  if (const JsonValue* v = step.find("lookup")) RunLookup(*v, lines);
  if (step.find("query")) RunQuery(step, lines);
  if (step.find("toKernel")) RunConversion(step, true, lines);
  if (step.find("toDos")) RunConversion(step, false, lines);
  if (step.find("showVolumes") && step.at("showVolumes").asBool()) {
    lines.push_back("volumes:");
    // Walks the scenario's own list in creation order rather than the library's table, so a volume
    // that the library does not have appears as "not listed" instead of being left out.
    for (const std::u16string& device : gDevices) {
      // The cast is needed because the loop holds a const name while the string's buffer pointer
      // is not const. The lengths are again in bytes.
      UNICODE_STRING name = {static_cast<USHORT>(device.size() * 2), static_cast<USHORT>(device.size() * 2),
                             const_cast<PWCH>(device.data())};
      VolmgrVolume* volume = nullptr;
      if (!NT_SUCCESS(VolmgrLookupVolumeByName(&name, &volume))) {
        lines.push_back("  " + Utf8(device) + ": not listed");
        continue;
      }
      lines.push_back("  " + Describe(volume));
      // Describe has finished its text by now, so the reference can go. The continue above skips
      // this because a failed lookup gave none.
      EvDereferenceObject(volume);
    }
  }
}

}  // namespace oxsim
