// Scenario volumes: the storage stack of the machine, steps that play it, and steps that ask the
// library's volume list.
//
// The "volumes" section is a list of volumes present before the library loads, or an object
// {"mountManagerAfterBoot": true, "list": [...]} whose mount manager starts only with the step
// {"finishBootDrivers": true}. A volume:
//   {"device": "\\Device\\HarddiskVolume1", "drive": "C:", "mountFolder": "C:\\mnt\\data",
//    "guid": "{...}" | false, "type": "disk" | "cdrom" | 7, "characteristics": ["removableMedia", "readOnly"],
//    "removalPolicy": "noRemoval" | "orderly" | "surprise", "hotplug": {"device": true, "media": true,
//    "removableMedia": true, "writeCacheOverride": true} | false, "uniqueId": "01 02", "otherLinks": [...],
//    "fileSystem": "\\FileSystem\\Ntfs", "fileSystemName": "NTFS", "attributes": 0xE700FF,
//    "label": "Data", "mounted": true, "answers": [answer...]}
// An answer replaces what the volume says to one kind of request:
//   {"request": "deviceName" | "uniqueId" | "hotplug" | "mountPoints" | "dosName" | "removalPolicy" |
//    "targetNotification" | "fileSystemName" | "attributeInfo" | "volumeInfo" | "open",
//    "status": "STATUS_..." | 0x..., "hex": "04 00 41 00", "information": n, "reportedSize": n,
//    "growBy": n, "pend": true, "times": n}
//
// Steps:
//   {"addVolume": {volume}}            a live arrival
//   {"removeVolume": device}  {"arriveAgain": device}  {"mount": device}  {"dismount": device}
//   {"dismountFails": device}  {"changeVolume": device, "label": "New", "attributes": 5}
//   {"rename": device, "drive": "G:", "mountFolder": "", "guid": "{...}" | false}
//   {"answer": {"device": device, answer...}}  {"clearAnswers": true}  {"finishBootDrivers": true}
//   {"lookup": {"name" | "dosName" | "guid" | "path" | "dosPath": text}}
//   {"query": device, "what": "type" | "attributes" | "label" | "dosName", "readData": false}
//   {"toKernel": path, "bufferSize": 512}  {"toDos": path, "bufferSize": 512}
//   {"showVolumes": true}              every volume the scenario made, as the library lists it
#pragma once

#include <oxkrnl/machine_io.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json_value.h"

namespace oxsim {

struct VolumeScenario {
  bool mountManagerAfterBoot = false;
  struct Answer {
    std::u16string device;
    oxm::IoRequest request;
    oxm::IoAnswer answer;
  };
  std::vector<oxm::VolumeConfig> volumes;
  std::vector<Answer> answers;
};

// Reads the "volumes" section (null when there is none); ScenarioError if malformed.
std::shared_ptr<const VolumeScenario> ReadVolumeScenario(const JsonValue& document);
// Creates the volumes and their answers (none for a null scenario); before the library loads.
void SetUpVolumeScenario(const VolumeScenario* scenario);

const std::vector<std::string>& VolumeStepKeys();
// Device names known while a scenario is read: the section's, then those that steps add.
struct VolumeStepNames {
  std::set<std::u16string> devices;
};
void StartVolumeStepCheck(const VolumeScenario* scenario, VolumeStepNames* names);
void CheckVolumeStep(const JsonValue& step, VolumeStepNames* names);
void RunVolumeStep(const JsonValue& step, nlohmann::json& lines);

}  // namespace oxsim
