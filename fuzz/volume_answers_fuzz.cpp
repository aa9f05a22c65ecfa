// Volume arrival, refresh and queries over arbitrary device and mount-manager answers. Input: a
// sequence of records, each [request][mode][status][length] and length bytes:
//   request: which answer (oxm::IoRequest, modulo their number)
//   mode & 3: 0 the bytes are the answer, completed with the status; 1 the answer overflows and
//             grows by the first byte + 1 every time; 2 it claims the size held in the bytes;
//             3 it fails with the status
//   mode & 4: the request pends and completes from another thread
// Each input is one volume: it arrives with those answers, is looked up, queried, renamed
// (refreshed), changed and removed. Whatever the answers, the library must not crash, must list the
// volume only under the name it reported, and must leave no file object, IRP, registration or pool
// block behind once the volume is gone.
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ox.h"
#include "volmgr.h"

namespace {

constexpr unsigned kRequests = static_cast<unsigned>(oxm::IoRequest::VolumeInfo) + 1;
const NTSTATUS kStatuses[] = {STATUS_SUCCESS,          STATUS_BUFFER_OVERFLOW,  STATUS_BUFFER_TOO_SMALL,
                              STATUS_INFO_LENGTH_MISMATCH, STATUS_UNSUCCESSFUL, STATUS_INVALID_DEVICE_REQUEST,
                              STATUS_NOT_FOUND,        STATUS_PENDING,          static_cast<NTSTATUS>(0x40000000)};
const std::u16string kDevice = u"\\Device\\FuzzVolume";
volatile ULONG gSink;

std::vector<std::pair<oxm::IoRequest, oxm::IoAnswer>> ReadAnswers(const uint8_t* input, size_t size) {
  std::vector<std::pair<oxm::IoRequest, oxm::IoAnswer>> answers;
  size_t at = 0;
  while (at + 4 <= size && answers.size() < 16) {
    const auto request = static_cast<oxm::IoRequest>(input[at] % kRequests);
    const uint8_t mode = input[at + 1];
    const NTSTATUS status = kStatuses[input[at + 2] % ARRAYSIZE(kStatuses)];
    size_t length = input[at + 3];
    at += 4;
    if (length > size - at) length = size - at;
    oxm::IoAnswer answer;
    answer.pend = (mode & 4) != 0;
    switch (mode & 3) {
      case 0:
        answer.hasBytes = true;
        answer.bytes.assign(input + at, input + at + length);
        answer.status = status;
        break;
      case 1:
        answer.growBy = 1 + (length != 0 ? input[at] : 0);
        break;
      case 2: {
        ULONG claimed = 0;
        std::memcpy(&claimed, input + at, length < 4 ? length : 4);
        answer.reportedSize = claimed;
        break;
      }
      default:
        answer.status = status == STATUS_SUCCESS || status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : status;
        break;
    }
    at += length;
    answers.emplace_back(request, answer);
  }
  return answers;
}

void Query(VolmgrVolume* volume) {
  ULONG value = 0;
  if (NT_SUCCESS(VolmgrQueryFileSystemTypeVolume(volume, FALSE, &value))) FUZZ_CHECK(value < 29);
  if (NT_SUCCESS(VolmgrQueryFileSystemAttributesVolume(volume, FALSE, &value))) gSink = value;
  OxStringRef* text = nullptr;
  if (NT_SUCCESS(VolmgrQueryLabelVolume(volume, FALSE, &text))) {
    FUZZ_CHECK((OxGetStringRef(text)->Length & 1) == 0);
    OxDereferenceStringRef(text);
  }
  if (NT_SUCCESS(VolmgrQueryDosDeviceNameVolume(volume, &text))) {
    PUNICODE_STRING name = OxGetStringRef(text);
    FUZZ_CHECK(name->Length != 0 && (name->Length & 1) == 0);
    // Converting a path on the volume gives its DOS name back as the prefix.
    std::u16string path = kDevice + u"\\f";
    UNICODE_STRING view = {static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    std::vector<WCHAR> buffer(40000);
    ULONG length = 0;
    NTSTATUS status = VolmgrFilePathToDosFilePath(&view, 80000, buffer.data(), &length);
    if (NT_SUCCESS(status)) FUZZ_CHECK(length == name->Length + 4u);
    OxDereferenceStringRef(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzBootMachine();
  std::u16string service = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
  UNICODE_STRING path = {static_cast<USHORT>(service.size() * 2), static_cast<USHORT>(service.size() * 2), service.data()};
  FUZZ_CHECK(NT_SUCCESS(DllInitialize(&path)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize > 1u << 16) return 0;
  oxm::VolumeConfig config;
  config.deviceName = kDevice;
  config.driveLetter = u"F:";
  config.answers = ReadAnswers(input, inputSize);
  oxm::CreateVolume(config);

  UNICODE_STRING name = {static_cast<USHORT>(kDevice.size() * 2), static_cast<USHORT>(kDevice.size() * 2),
                         const_cast<PWCH>(kDevice.data())};
  VolmgrVolume* volume = nullptr;
  if (NT_SUCCESS(VolmgrLookupVolumeByName(&name, &volume))) {
    FUZZ_CHECK(RtlEqualUnicodeString(VolmgrGetDeviceNameVolume(volume), &name, TRUE));
    Query(volume);
    oxm::RenameVolume(kDevice, u"G:", u"", true, GUID{});
    Query(volume);
    oxm::ChangeVolume(kDevice, u"Other", 1);
    oxm::DismountVolume(kDevice);
    oxm::MountVolume(kDevice);
    Query(volume);
    EvDereferenceObject(volume);
  }
  oxm::RemoveVolume(kDevice);
  FUZZ_CHECK(VolmgrLookupVolumeByName(&name, &volume) == STATUS_NOT_FOUND);
  oxm::IoHoldings holdings = oxm::LiveIoHoldings();
  FUZZ_CHECK(holdings.fileObjects == 0 && holdings.irps == 0 && holdings.dosNameBuffers == 0);
  FUZZ_CHECK(holdings.registrations == 1);  // the interface registration alone
  FUZZ_CHECK(oxm::LiveAllocations("oxv") == 0 && oxm::LiveAllocations("oxon") == 0);
  return 0;
}
