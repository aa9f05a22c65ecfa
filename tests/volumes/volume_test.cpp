/*
 * Tests the volume library against a simulated machine: arrival and removal, lookups, device
 * queries and their caches, change events, and stopping. A test usually sets up volumes and
 * prepared answers, starts the library, triggers machine events and compares what the library
 * reports with the requests and holdings the machine counted. Answers set before the start shape
 * the arrival at load, and later ones shape refreshes and queries. The threaded tests hold one
 * request at the machine, cause the competing event, and then release it, so the overlap does not
 * depend on timing. References must be dropped before the library stops, because stopping waits
 * for them.
 */
#include <oxkrnl/machine_dispatcher.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/trace.h"
#include "volume_fixture.h"

namespace voltest {
namespace {

using oxm::IoAnswer;
using oxm::IoRequest;

IoAnswer Fail(NTSTATUS status) {
  IoAnswer answer;
  answer.status = status;
  return answer;
}

// hasBytes is set even for an empty vector, so Bytes({}) means an answer of zero bytes and not the
// truthful one. A separate information value lets the answer claim more bytes than it carries.
IoAnswer Bytes(std::vector<uint8_t> bytes, NTSTATUS status = STATUS_SUCCESS, ULONG information = ~0u) {
  IoAnswer answer;
  answer.hasBytes = true;
  answer.bytes = std::move(bytes);
  answer.status = status;
  answer.information = information;
  return answer;
}

// Used for a device that asks for a larger buffer at each try, so the caller needs a limit on its
// retries.
IoAnswer Growing(ULONG growBy) {
  IoAnswer answer;
  answer.growBy = growBy;
  return answer;
}

// Reports a needed size with no data behind it, to see whether the caller caps what it allocates.
IoAnswer Claiming(ULONG size) {
  IoAnswer answer;
  answer.reportedSize = size;
  return answer;
}

// Grows the buffer with zeros when the field lies past its end, then copies the value bytewise, so
// the offset need not be aligned.
void PutU32(std::vector<uint8_t>& out, size_t at, ULONG value) {
  if (out.size() < at + 4) out.resize(at + 4);
  std::memcpy(out.data() + at, &value, 4);
}

void PutU16(std::vector<uint8_t>& out, size_t at, USHORT value) {
  if (out.size() < at + 2) out.resize(at + 2);
  std::memcpy(out.data() + at, &value, 2);
}

// The text has 48 characters: 11 up to and including the brace, 36 for the GUID and the closing
// brace. With its terminator it fits the 64-byte buffer.
std::u16string GuidName(const GUID& guid) {
  char text[64];
  std::snprintf(text, sizeof(text), "\\??\\Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::u16string(text, text + std::strlen(text));
}

// A mount-manager answer with these symbolic links; count and one link's offset may lie.
std::vector<uint8_t> PointsAnswer(const std::vector<std::u16string>& links, ULONG count = ~0u, ULONG offsetOf0 = 0) {
  // The layout is an 8-byte header, one 24-byte entry per link, then the link texts. One GUID link
  // of 48 characters gives an entry at 8, its text at 32 and a total size of 128 bytes.
  std::vector<uint8_t> out(8 + links.size() * 24, 0);
  for (size_t i = 0; i < links.size(); ++i) {
    ULONG offset = static_cast<ULONG>(out.size());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(links[i].data()),
               reinterpret_cast<const uint8_t*>(links[i].data()) + links[i].size() * 2);
    // An offsetOf0 of 0 keeps the true offset. Another value replaces it for the first link, while
    // the text stays where it was, so just the reference to it lies.
    PutU32(out, 8 + i * 24, i == 0 && offsetOf0 != 0 ? offsetOf0 : offset);
    PutU16(out, 8 + i * 24 + 4, static_cast<USHORT>(links[i].size() * 2));
  }
  PutU32(out, 0, static_cast<ULONG>(out.size()));
  // A count of ~0u stands for the true number of links. Another value is written as given, without
  // adding entries for it.
  PutU32(out, 4, count == ~0u ? static_cast<ULONG>(links.size()) : count);
  return out;
}

// Covers both ways a volume can arrive: two exist before the library starts and one is created
// afterwards. The first has as many flags as the test can give it, the second none.
TEST_F(VolumeTest, Arrival_AtLoadAndLive_ListsVolumesWithTheirNamesAndFlags) {
  oxm::VolumeConfig system = Disk(1, u"C:");
  system.characteristics = FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE;
  system.removalPolicy = RemovalPolicyExpectSurpriseRemoval;
  system.deviceHotplug = true;
  system.mediaHotplug = true;
  system.writeCacheOverride = true;
  oxm::CreateVolume(system);
  // With no letter, no GUID and no mount, this volume must come out with flags of exactly 0 and no
  // DOS name. The failure to find a name must not keep it from being listed.
  oxm::VolumeConfig unmounted = Disk(2);
  unmounted.mounted = false;
  unmounted.hasGuid = false;
  unmounted.deviceType = FILE_DEVICE_CD_ROM;
  oxm::CreateVolume(unmounted);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  oxm::CreateVolume(Disk(3, u"E:"));

  // The lookup ignores case, but the name handed back keeps the spelling the device gave.
  VolumeRef c = ByName(u"\\device\\HARDDISKVOLUME1");
  ASSERT_TRUE(c);
  EXPECT_EQ(Text(VolmgrGetDeviceNameVolume(c.get())), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(DosNameOf(c.get()), u"C:");
  EXPECT_EQ(VolmgrGetDeviceTypeVolume(c.get()), FILE_DEVICE_DISK);
  // The whole mask is compared, so an extra flag fails as surely as a missing one. The mounted and
  // GUID flags come from the defaults of the configuration, the other six from the settings above.
  EXPECT_EQ(VolmgrGetFlagsVolume(c.get()),
            VOLMGR_VOLUME_REMOVABLE_POLICY | VOLMGR_VOLUME_DEVICE_HOTPLUG | VOLMGR_VOLUME_REMOVABLE_MEDIA |
                VOLMGR_VOLUME_MEDIA_HOTPLUG | VOLMGR_VOLUME_WRITE_CACHE_OVERRIDE | VOLMGR_VOLUME_READ_ONLY |
                VOLMGR_VOLUME_MOUNTED | VOLMGR_VOLUME_GUID_VALID);
  GUID guid = oxm::VolumeGuid(u"\\Device\\HarddiskVolume1");
  EXPECT_TRUE(IsEqualGUID(*VolmgrGetGuidVolume(c.get()), guid));

  VolumeRef d = ByName(u"\\Device\\HarddiskVolume2");
  ASSERT_TRUE(d);
  EXPECT_EQ(DosNameOf(d.get()), u"<none>");
  EXPECT_EQ(VolmgrGetDeviceTypeVolume(d.get()), FILE_DEVICE_CD_ROM);
  EXPECT_EQ(VolmgrGetFlagsVolume(d.get()), 0u);

  VolumeRef e = ByName(u"\\Device\\HarddiskVolume3");
  ASSERT_TRUE(e);
  EXPECT_EQ(DosNameOf(e.get()), u"E:");
  // A request made with hard errors enabled could raise a dialog on a real system, so none may
  // have run that way.
  EXPECT_EQ(oxm::RequestsWithHardErrorsEnabled(), 0u);
}

TEST_F(VolumeTest, Arrival_Duplicate_KeepsTheFirstVolume) {
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  // The temporary reference ends with this statement, so the pointer serves for comparing
  // addresses and must not be dereferenced.
  VolmgrVolume* first = ByName(u"\\Device\\HarddiskVolume1").get();
  // Announces a device that is already listed; the second arrival must not replace the object or
  // keep a registration of its own.
  oxm::AnnounceVolumeArrival(u"\\Device\\HarddiskVolume1");
  VolumeRef again = ByName(u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(again.get(), first);
  // One volume, one target registration, plus the interface registration.
  EXPECT_EQ(oxm::LiveIoHoldings().registrations, 2u);
}

// Removal takes the volume off the list at once, but the object lives until its last reference
// goes. Its name and DOS name are stored in the object and stay readable.
TEST_F(VolumeTest, Removal_UnlistsTheVolume_AHeldReferenceStaysUsable) {
  oxm::CreateVolume(Disk(1, u"C:"));
  oxm::CreateVolume(Disk(2, u"D:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  VolumeRef held = ByName(u"\\Device\\HarddiskVolume1");
  oxm::RemoveVolume(u"\\Device\\HarddiskVolume1");
  EXPECT_FALSE(Listed(u"\\Device\\HarddiskVolume1"));
  EXPECT_TRUE(Listed(u"\\Device\\HarddiskVolume2"));
  EXPECT_EQ(Text(VolmgrGetDeviceNameVolume(held.get())), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(DosNameOf(held.get()), u"C:");
  // The device is gone: a query fails with the open's status and caches nothing.
  ULONG type = 7;
  // The type was not asked for before the removal, so no cached value can answer and the query has
  // to open the device.
  EXPECT_EQ(VolmgrQueryFileSystemTypeVolume(held.get(), FALSE, &type), STATUS_OBJECT_NAME_NOT_FOUND);
  held.reset();
  // What is left is the registration of volume 2 and the one for the interface.
  EXPECT_EQ(oxm::LiveIoHoldings().registrations, 2u);
}

TEST_F(VolumeTest, Arrival_FailuresOfOptionalQueriesAreTolerated_RequiredOnesListNothing) {
  struct Case {
    int volume;
    IoRequest request;
    IoAnswer answer;
    bool listed;
    ULONG flagsAbsent;  // flags the failure must leave clear
  };
  // Rows 1 to 6 fail a query the library can do without, so the volume is listed with a flag or
  // name missing. Rows 7 to 9 fail the open, the device name or the registration, without which
  // the volume is not listed.
  const Case cases[] = {
      {1, IoRequest::UniqueId, Fail(STATUS_INVALID_DEVICE_REQUEST), true, 0},
      {2, IoRequest::Hotplug, Fail(STATUS_INVALID_DEVICE_REQUEST), true, VOLMGR_VOLUME_DEVICE_HOTPLUG},
      {3, IoRequest::Hotplug, Bytes({8, 0, 0, 0}), true, VOLMGR_VOLUME_DEVICE_HOTPLUG},  // 4 of 8 bytes
      {4, IoRequest::MountPoints, Fail(STATUS_INVALID_DEVICE_REQUEST), true, VOLMGR_VOLUME_GUID_VALID},
      {5, IoRequest::DosName, Fail(STATUS_NOT_FOUND), true, 0},
      {6, IoRequest::RemovalPolicy, Fail(STATUS_INVALID_DEVICE_REQUEST), true, VOLMGR_VOLUME_REMOVABLE_POLICY},
      {7, IoRequest::Open, Fail(STATUS_ACCESS_DENIED), false, 0},
      {8, IoRequest::DeviceName, Fail(STATUS_INVALID_DEVICE_REQUEST), false, 0},
      {9, IoRequest::TargetNotification, Fail(STATUS_INSUFFICIENT_RESOURCES), false, 0},
  };
  for (const Case& c : cases) {
    oxm::VolumeConfig config = Disk(c.volume, u"X:");
    // The truthful answers would set both the hotplug and the removable-policy flag. A clear flag
    // is therefore the result of the failed query and not of the configuration.
    config.deviceHotplug = true;
    config.removalPolicy = RemovalPolicyExpectOrderlyRemoval;
    oxm::CreateVolume(config);
    oxm::SetAnswer(config.deviceName, c.request, c.answer);
  }
  // Tracing has to be on before the start, because the refusals happen while the library loads.
  oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_VERBOSE, 0xFFFFFFFF);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  // Each volume left out says why.
  std::vector<ULONG> refused;
  for (const oxm::TraceRecord& record : oxm::TraceRecords()) {
    if (record.messageNumber != OxMsgVolumeArrivalFailed || record.arguments.empty()) continue;
    ULONG status = 0;
    // Copies at most four bytes into a zeroed value, so a shorter argument cannot cause a read
    // past its end.
    std::memcpy(&status, record.arguments[0].data(), std::min<size_t>(4, record.arguments[0].size()));
    refused.push_back(status);
  }
  // The statuses are expected in creation order: volume 7 at its open, volume 8 at its name,
  // volume 9 at its registration.
  EXPECT_EQ(refused, (std::vector<ULONG>{static_cast<ULONG>(STATUS_ACCESS_DENIED), static_cast<ULONG>(STATUS_INVALID_DEVICE_REQUEST),
                                         static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    VolumeRef volume = ByName(Disk(c.volume).deviceName);
    ASSERT_EQ(volume != nullptr, c.listed);
    // Rows with no flags to check pass this trivially; for them being listed is the whole test.
    if (volume) EXPECT_EQ(VolmgrGetFlagsVolume(volume.get()) & c.flagsAbsent, 0u);
  }
  EXPECT_EQ(oxm::LiveIoHoldings().fileObjects, 0u);
  EXPECT_EQ(oxm::LiveIoHoldings().registrations, 7u);  // six listed volumes and the interface
}

// Fails the first allocation of an arrival, then the second of another, and so on, until an
// arrival gets through without meeting the failure. After each round the holdings must match
// whether the volume was listed.
TEST_F(VolumeTest, Arrival_AllocationFailureSweep_LeavesNothingBehind) {
  // Lookaside lists keep freed blocks for reuse. Without that, allocations reach the pool where
  // they can be made to fail, and freed blocks do not count as live.
  oxm::SetLookasideDepthLimit(0);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  bool completed = false;
  for (uint64_t n = 1; n < 200 && !completed; ++n) {
    SCOPED_TRACE(n);
    // A fresh device name each round, 101 for n = 1, keeps a leftover of one round from passing
    // for the volume of the next.
    oxm::VolumeConfig config = Disk(static_cast<int>(100 + n), u"Q:");
    uint64_t injected = oxm::InjectedFailures();
    oxm::FailNthAllocation(n);
    oxm::CreateVolume(config);
    oxm::ClearAllocationFailures();
    // An unchanged counter means the arrival made fewer than n allocations, so earlier rounds have
    // already failed each of them.
    completed = oxm::InjectedFailures() == injected;
    bool listed = Listed(config.deviceName);
    // After an injected failure the volume may be listed or not, since some arrival queries are
    // optional. Without one it must be.
    if (completed) EXPECT_TRUE(listed);
    oxm::IoHoldings holdings = oxm::LiveIoHoldings();
    EXPECT_EQ(holdings.fileObjects, 0u);
    EXPECT_EQ(holdings.irps, 0u);
    EXPECT_EQ(holdings.registrations, listed ? 2u : 1u);
    EXPECT_EQ(holdings.deviceReferences, listed ? 1u : 0u);  // a listed volume's registration holds its device
    EXPECT_EQ(holdings.dosNameBuffers, 0u);
    oxm::RemoveVolume(config.deviceName);
    EXPECT_EQ(oxm::LiveAllocations("oxv"), 0u);
  }
  // Fails if the sweep ran into its bound of 200 before an arrival completed undisturbed.
  EXPECT_TRUE(completed);
}

// Checks the four text lookups in one table, then the lookup by GUID. Name lookups need the whole
// key to match; path lookups match a volume's name at the start of the path and report how long
// that part is.
TEST_F(VolumeTest, Lookups_Table) {
  oxm::VolumeConfig ten = Disk(10, u"D:");
  oxm::VolumeConfig one = Disk(1, u"C:");
  oxm::VolumeConfig folder = Disk(2);
  folder.mountFolder = u"C:\\mnt\\data";
  oxm::VolumeConfig sameLetter = Disk(3, u"C:");  // a second C: after the first: never found
  oxm::VolumeConfig noDos = Disk(4);
  // Arrival order matters here: volume 10 comes before volume 1, whose name is a prefix of its
  // own, and volume 1 comes before the two others that could also claim C: paths.
  for (const auto* config : {&ten, &one, &folder, &sameLetter, &noDos}) oxm::CreateVolume(*config);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);

  enum Kind { kName, kDosName, kPath, kDosPath };
  struct Case {
    Kind kind;
    std::u16string key;
    std::u16string expected;  // device name, or empty for STATUS_NOT_FOUND
    USHORT prefix;
  };
  // Prefix lengths are in bytes: the name of volume 1 has 23 characters, hence 46, volume 10 has
  // 24, hence 48, and "C:" gives 4. A match must end at the end of the path or at a backslash,
  // which is why "HarddiskVolume1x\y" and "C:x" find nothing.
  const Case cases[] = {
      {kName, u"\\DEVICE\\harddiskvolume1", u"\\Device\\HarddiskVolume1", 0},
      {kName, u"\\Device\\HarddiskVolume1\\", u"", 0},
      {kName, u"\\Device\\HarddiskVolume", u"", 0},
      {kPath, u"\\Device\\HarddiskVolume1", u"\\Device\\HarddiskVolume1", 46},
      {kPath, u"\\device\\harddiskvolume1\\Dir\\File.txt", u"\\Device\\HarddiskVolume1", 46},
      {kPath, u"\\Device\\HarddiskVolume10\\x", u"\\Device\\HarddiskVolume10", 48},
      {kPath, u"\\Device\\HarddiskVolume1x\\y", u"", 0},
      {kPath, u"\\Device\\HarddiskVolume", u"", 0},
      {kDosName, u"c:", u"\\Device\\HarddiskVolume1", 0},
      {kDosName, u"C:\\MNT\\DATA", u"\\Device\\HarddiskVolume2", 0},
      {kDosName, u"", u"", 0},
      {kDosPath, u"C:\\Windows", u"\\Device\\HarddiskVolume1", 4},
      // The first volume in arrival order whose DOS name prefixes the path: C: before the folder.
      {kDosPath, u"c:\\mnt\\data\\file", u"\\Device\\HarddiskVolume1", 4},
      {kDosPath, u"d:", u"\\Device\\HarddiskVolume10", 4},
      {kDosPath, u"C:x", u"", 0},
      {kDosPath, u"E:\\", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.begin(), c.key.end()));
    UNICODE_STRING key = View(c.key);
    VolmgrVolume* volume = nullptr;
    // Starts at a value no row expects, so a successful path lookup that leaves the prefix
    // unwritten fails the comparison.
    USHORT prefix = 0xFFFF;
    NTSTATUS status = c.kind == kName      ? VolmgrLookupVolumeByName(&key, &volume)
                      : c.kind == kDosName ? VolmgrLookupVolumeByDosName(&key, &volume)
                      : c.kind == kPath    ? VolmgrLookupVolumeByFilePath(&key, &prefix, &volume)
                                           : VolmgrLookupVolumeByDosFilePath(&key, &prefix, &volume);
    if (c.expected.empty()) {
      EXPECT_EQ(status, STATUS_NOT_FOUND);
      // A failed lookup hands out no reference, so nothing is to be dropped here.
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Takes over the reference before the checks, so it is dropped on each way out of this round.
    VolumeRef found(volume);
    EXPECT_EQ(Text(VolmgrGetDeviceNameVolume(volume)), c.expected);
    if (c.kind == kPath || c.kind == kDosPath) EXPECT_EQ(prefix, c.prefix);
  }

  // By GUID, also after a rename gave the volume another one.
  GUID old = oxm::VolumeGuid(one.deviceName);
  GUID renamed = {0x11112222, 0x3333, 0x4444, {5, 5, 6, 6, 7, 7, 8, 8}};
  VolmgrVolume* volume = nullptr;
  ASSERT_EQ(VolmgrLookupVolumeByGuid(&old, &volume), STATUS_SUCCESS);
  EvDereferenceObject(volume);
  // The letter stays C:, so the GUID alone changes and the old one must stop matching at once.
  oxm::RenameVolume(one.deviceName, u"C:", u"", true, renamed);
  EXPECT_EQ(VolmgrLookupVolumeByGuid(&old, &volume), STATUS_NOT_FOUND);
  ASSERT_EQ(VolmgrLookupVolumeByGuid(&renamed, &volume), STATUS_SUCCESS);
  EXPECT_EQ(Text(VolmgrGetDeviceNameVolume(volume)), one.deviceName);
  EvDereferenceObject(volume);
  // A volume without a GUID is never found by one, the zero GUID included.
  GUID zero = {};
  EXPECT_EQ(VolmgrLookupVolumeByGuid(&zero, &volume), STATUS_NOT_FOUND);
  // A missing key is reported as a bad parameter, distinct from a key that matches nothing.
  EXPECT_EQ(VolmgrLookupVolumeByName(nullptr, &volume), STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeTest, Arrival_LongDeviceNameAndGuidBeyondTheFirstAnswer_AreRead) {
  oxm::VolumeConfig config;
  config.deviceName = u"\\Device\\" + std::u16string(600, u'V');  // 1,216 bytes
  config.driveLetter = u"L:";
  // Each link has 48 characters, or 96 bytes, plus a 24-byte entry. Twenty of them need 2,400
  // bytes, well past a first buffer of 1,024.
  for (int i = 0; i < 20; ++i) config.otherLinks.push_back(u"\\DosDevices\\Folder" + std::u16string(30, u'a' + i));
  oxm::CreateVolume(config);
  // Lets the requests pend, so the retry with a larger buffer is also exercised when completion
  // comes later.
  oxm::SetPendAllRequests(true);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  VolumeRef volume = ByName(config.deviceName);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(VolmgrGetFlagsVolume(volume.get()) & VOLMGR_VOLUME_GUID_VALID);
  EXPECT_TRUE(IsEqualGUID(*VolmgrGetGuidVolume(volume.get()), oxm::VolumeGuid(config.deviceName)));
  // Two sizes each: the first 1,024-byte buffer was too small for both answers.
  EXPECT_EQ(oxm::RequestCount(config.deviceName, IoRequest::DeviceName), 2u);
  EXPECT_EQ(oxm::RequestCount(config.deviceName, IoRequest::MountPoints), 2u);
}

// The same volume seen through answers that complete at once and answers that pend.
TEST_F(VolumeTest, Requests_PendingAndCompletedElsewhere_GiveTheSameResults) {
  struct Seen {
    ULONG flags, type, attributes;
    GUID guid;
    std::u16string label, dos;
  };
  // Runs one full life of the library, from boot to shutdown, and returns what a caller could see.
  // The two passes differ in nothing but whether requests pend.
  auto look = [&](bool pend) {
    oxm::Boot(MachineConfiguration());
    oxm::VolumeConfig config = Disk(1, u"C:");
    config.deviceHotplug = true;
    oxm::CreateVolume(config);
    oxm::SetPendAllRequests(pend);
    EXPECT_EQ(StartLibrary(), STATUS_SUCCESS);
    Seen seen{};
    VolumeRef volume = ByName(config.deviceName);
    EXPECT_TRUE(volume);
    if (!volume) return seen;
    seen.flags = VolmgrGetFlagsVolume(volume.get());
    seen.guid = *VolmgrGetGuidVolume(volume.get());
    seen.dos = DosNameOf(volume.get());
    // TRUE opens the volume for reading data, FALSE just for its attributes, so both kinds of open
    // are covered in each pass.
    EXPECT_EQ(VolmgrQueryFileSystemTypeVolume(volume.get(), TRUE, &seen.type), STATUS_SUCCESS);
    EXPECT_EQ(VolmgrQueryFileSystemAttributesVolume(volume.get(), FALSE, &seen.attributes), STATUS_SUCCESS);
    EXPECT_EQ(LabelOf(volume.get(), &seen.label), STATUS_SUCCESS);
    // The thread's own setting must be back after the queries, although the requests themselves
    // ran with hard errors off.
    EXPECT_TRUE(oxm::ThreadHardErrorsEnabled());
    EXPECT_EQ(oxm::RequestsWithHardErrorsEnabled(), 0u);
    // Stopping waits for referenced volumes, so this reference must go first or the next call
    // would not return.
    volume.reset();
    StopLibrary();
    EXPECT_EQ(oxm::LiveIoHoldings().irps, 0u);
    oxtest::ExpectNoLibraryAllocations();
    oxm::Shutdown();
    return seen;
  };
  oxm::Shutdown();  // each pass boots its own machine
  Seen now = look(false);
  Seen later = look(true);
  // TearDown stops the library and reads holdings, so it needs a running machine again.
  oxm::Boot(MachineConfiguration());
  EXPECT_EQ(now.flags, later.flags);
  EXPECT_TRUE(IsEqualGUID(now.guid, later.guid));
  EXPECT_EQ(now.type, 1u);  // NTFS
  EXPECT_EQ(now.type, later.type);
  EXPECT_EQ(now.attributes, later.attributes);
  EXPECT_EQ(now.label, u"Data");
  EXPECT_EQ(now.label, later.label);
  EXPECT_EQ(now.dos, later.dos);
}

// Feeds malformed or endless answers to the arrival, one volume per row. A bad device name leaves
// the volume out; any other bad answer costs just the property it would have supplied. The request
// counts show that retries end.
TEST_F(VolumeTest, LyingAnswers_Table) {
  const GUID good = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::u16string badGuidText = GuidName(good);
  // Index 20 is the first digit of the GUID's second group, so the text keeps its length and shape
  // but is no longer hexadecimal.
  badGuidText[20] = u'z';
  struct Case {
    IoRequest request;
    IoAnswer answer;
    bool listed;
    bool guid;  // VOLMGR_VOLUME_GUID_VALID expected
    ULONG maxRequests;  // at most this many of the lying request (0: unchecked)
  };
  // The first row claims 0x7FFE bytes of name where two follow. The count 0x0AAAAAAB times 24
  // bytes per entry is 2^32 + 8, which wraps to 8 in 32 bits, so a size check done that way would
  // pass. The row with two links shows that a bad one is skipped and the next still used.
  const std::vector<Case> cases = {
      {IoRequest::DeviceName, Bytes({0xFE, 0x7F, 'a', 0}), false, false, 1},          // length past the bytes
      {IoRequest::DeviceName, Bytes({3, 0, 'a', 0, 'b', 0}), false, false, 1},        // odd length
      {IoRequest::DeviceName, Bytes({0, 0, 0, 0}), false, false, 1},                  // empty name
      {IoRequest::DeviceName, Bytes({}), false, false, 1},                            // nothing returned
      {IoRequest::DeviceName, Bytes({4, 0}, STATUS_SUCCESS, 4096), false, false, 1},  // Information beyond
      {IoRequest::DeviceName, Growing(16), false, false, 8},                          // never enough
      {IoRequest::DeviceName, Claiming(0xFFFFFFF0u), false, false, 2},                // absurd size, capped
      {IoRequest::DeviceName, Bytes({}, STATUS_BUFFER_OVERFLOW), false, false, 1},    // overflow, no size
      {IoRequest::UniqueId, Bytes({0xFF, 0xFF, 1}), true, true, 1},
      {IoRequest::UniqueId, Growing(1), true, true, 8},
      {IoRequest::MountPoints, Bytes(PointsAnswer({GuidName(good)}, 0x0AAAAAABu)), true, false, 1},  // count wraps
      {IoRequest::MountPoints, Bytes(PointsAnswer({GuidName(good)}, ~0u, 0x7FFFFFF0u)), true, false, 1},
      {IoRequest::MountPoints, Bytes(PointsAnswer({badGuidText, GuidName(good)})), true, true, 1},
      {IoRequest::MountPoints, Bytes({1, 0, 0, 0}), true, false, 1},  // a short header
      {IoRequest::MountPoints, Growing(8), true, false, 8},
      {IoRequest::MountPoints, Claiming(0x7FFFFFFFu), true, false, 1},
      {IoRequest::DosName, Bytes({'C', 0, ':'}), true, true, 0},  // odd-length DOS name: none
      {IoRequest::RemovalPolicy, Bytes({2, 0}), true, true, 0},    // 2 of 4 bytes
      {IoRequest::Hotplug, Bytes({8, 0, 0, 0, 1, 1, 1}), true, true, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    oxm::VolumeConfig config = Disk(++n);
    // The flags a lying answer must not set are the ones the truthful answer would.
    config.removalPolicy = c.request == IoRequest::RemovalPolicy ? RemovalPolicyExpectOrderlyRemoval : RemovalPolicyExpectNoRemoval;
    config.deviceHotplug = c.request == IoRequest::Hotplug;
    oxm::CreateVolume(config);
    // The lies must be in place before the start, because the arrival at load is what asks these
    // questions.
    oxm::SetAnswer(config.deviceName, c.request, c.answer);
  }
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n + 1);
    std::u16string name = Disk(++n).deviceName;
    VolumeRef volume = ByName(name);
    ASSERT_EQ(volume != nullptr, c.listed);
    // An answer that is plainly wrong must not be asked for again, while one that keeps growing
    // may be tried up to eight times.
    if (c.maxRequests != 0) EXPECT_LE(oxm::RequestCount(name, c.request), c.maxRequests);
    if (!volume) continue;
    ULONG flags = VolmgrGetFlagsVolume(volume.get());
    EXPECT_EQ((flags & VOLMGR_VOLUME_GUID_VALID) != 0, c.guid);
    // Holds for each listed volume: the configuration sets one of these flags just in the row
    // whose answer about it is broken.
    EXPECT_EQ(flags & (VOLMGR_VOLUME_REMOVABLE_POLICY | VOLMGR_VOLUME_DEVICE_HOTPLUG), 0u);
    if (c.request == IoRequest::MountPoints && c.guid) EXPECT_TRUE(IsEqualGUID(*VolmgrGetGuidVolume(volume.get()), good));
    if (c.request == IoRequest::DosName) EXPECT_EQ(DosNameOf(volume.get()), u"<none>");
  }
}

// Sends broken answers to the queries of a volume that is already listed. Each must end in the
// expected status within eight requests, and none may leave a value in a cache.
TEST_F(VolumeTest, LyingQueryAnswers_Table) {
  // A 16-byte string header with lengths at 0 and 2 and the pointer at 8, then 8 bytes of text.
  // The length of 8 fits, so the pointer is the one thing wrong with it.
  std::vector<uint8_t> outsideName(16 + 8, 0);
  PutU16(outsideName, 0, 8);
  PutU16(outsideName, 2, 8);
  PutU32(outsideName, 8, 0x1000);  // Buffer: a pointer nowhere near the answer
  // The label length sits at 12 and the text at 18. This answer claims 64 bytes of label but
  // carries 4.
  std::vector<uint8_t> labelPastEnd(18 + 4, 0);
  PutU32(labelPastEnd, 12, 64);
  // Three bytes fit in the four present, but they would end in the middle of a character.
  std::vector<uint8_t> oddLabel(18 + 4, 0);
  PutU32(oddLabel, 12, 3);
  struct Case {
    IoRequest request;
    IoAnswer answer;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {IoRequest::FileSystemName, Bytes(outsideName), STATUS_DEVICE_PROTOCOL_ERROR},
      {IoRequest::FileSystemName, Growing(2), STATUS_INFO_LENGTH_MISMATCH},
      {IoRequest::FileSystemName, Claiming(0x7FFFFFFFu), STATUS_INFO_LENGTH_MISMATCH},
      {IoRequest::AttributeInfo, Bytes({1, 2}), STATUS_DEVICE_PROTOCOL_ERROR},
      {IoRequest::AttributeInfo, Growing(4), STATUS_BUFFER_OVERFLOW},
      {IoRequest::VolumeInfo, Bytes(labelPastEnd), STATUS_DEVICE_PROTOCOL_ERROR},
      {IoRequest::VolumeInfo, Bytes(oddLabel), STATUS_DEVICE_PROTOCOL_ERROR},
      {IoRequest::VolumeInfo, Bytes({}), STATUS_DEVICE_PROTOCOL_ERROR},
      {IoRequest::VolumeInfo, Fail(STATUS_UNRECOGNIZED_VOLUME), STATUS_UNRECOGNIZED_VOLUME},
      {IoRequest::Open, Fail(STATUS_SHARING_VIOLATION), STATUS_SHARING_VIOLATION},
  };
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  VolumeRef volume = ByName(u"\\Device\\HarddiskVolume1");
  ASSERT_TRUE(volume);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request));
    oxm::SetAnswer(u"\\Device\\HarddiskVolume1", c.request, c.answer);
    // The rows share one volume and repeat request kinds, so the limit applies to the increase and
    // not to the total.
    uint64_t before = oxm::RequestCount(u"\\Device\\HarddiskVolume1", c.request);
    ULONG value = 0;
    std::u16string label;
    // The rows for the file system name and for the open both go through the type query, which
    // needs the two of them.
    NTSTATUS status = c.request == IoRequest::AttributeInfo ? VolmgrQueryFileSystemAttributesVolume(volume.get(), FALSE, &value)
                      : c.request == IoRequest::VolumeInfo  ? LabelOf(volume.get(), &label)
                                                            : VolmgrQueryFileSystemTypeVolume(volume.get(), FALSE, &value);
    EXPECT_EQ(status, c.expected);
    EXPECT_LE(oxm::RequestCount(u"\\Device\\HarddiskVolume1", c.request) - before, 8u);
    // Without this, an answer set for one row, such as a failing open, could still apply in the
    // next.
    oxm::ClearAnswers();
  }
  // Nothing was cached by the failures: the truthful answers come now.
  ULONG type = 0;
  EXPECT_EQ(VolmgrQueryFileSystemTypeVolume(volume.get(), FALSE, &type), STATUS_SUCCESS);
  EXPECT_EQ(type, 1u);
  std::u16string label;
  EXPECT_EQ(LabelOf(volume.get(), &label), STATUS_SUCCESS);
  EXPECT_EQ(label, u"Data");
}

// Checks the code for each file system name, which codes are cached, and how the two kinds of open
// share a volume.
TEST_F(VolumeTest, Queries_TypeTableAndCaches) {
  struct Case {
    std::u16string fileSystem;
    ULONG code;
  };
  // The comparison respects case: "Ntfs" gives 1 and "NTFS" gives 0. An unknown name is a success
  // with code 0, not an error.
  const Case cases[] = {{u"\\FileSystem\\Ntfs", 1},     {u"\\FileSystem\\Refs", 27}, {u"\\Device\\AFSRedirector", 28},
                        {u"\\FileSystem\\NTFS", 0},     {u"\\FileSystem\\Other", 0}};
  int n = 0;
  for (const Case& c : cases) {
    oxm::VolumeConfig config = Disk(++n);
    config.fileSystem = c.fileSystem;
    oxm::CreateVolume(config);
  }
  oxm::VolumeConfig unnamed = Disk(++n);
  unnamed.fileSystem = u"";
  oxm::CreateVolume(unnamed);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  n = 0;
  for (const Case& c : cases) {
    std::u16string name = Disk(++n).deviceName;
    VolumeRef volume = ByName(name);
    // Not a code from the table, so a query that succeeds without writing its result is caught.
    ULONG type = 99;
    ASSERT_EQ(VolmgrQueryFileSystemTypeVolume(volume.get(), FALSE, &type), STATUS_SUCCESS);
    EXPECT_EQ(type, c.code);
    VolmgrQueryFileSystemTypeVolume(volume.get(), FALSE, &type);
    // A non-zero code is cached; 0 is asked again.
    EXPECT_EQ(oxm::RequestCount(name, IoRequest::FileSystemName), c.code != 0 ? 1u : 2u);
  }
  VolumeRef volume = ByName(unnamed.deviceName);
  ULONG type = 0;
  EXPECT_EQ(VolmgrQueryFileSystemTypeVolume(volume.get(), FALSE, &type), STATUS_OBJECT_NAME_NOT_FOUND);

  // Two opens for read data without sharing conflict; read-attribute opens never do.
  VolumeRef first = ByName(Disk(1).deviceName);
  std::atomic<NTSTATUS> second{STATUS_SUCCESS};
  // Holds one label request. The thread that sent it waits inside its query with the volume still
  // open, and times = 1 leaves later requests unaffected.
  oxm::SetAnswer(Disk(1).deviceName, IoRequest::VolumeInfo, [] {
    IoAnswer held;
    held.hold = true;
    held.times = 1;
    return held;
  }());
  std::thread holder([&] {
    std::u16string label;
    OxStringRef* text = nullptr;
    if (NT_SUCCESS(VolmgrQueryLabelVolume(first.get(), TRUE, &text))) OxDereferenceStringRef(text);
  });
  // Without this wait the open below could come before the holder's, and there would be no
  // conflict to see.
  oxm::WaitForHeldRequests(1);
  ULONG attributes = 0;
  EXPECT_EQ(VolmgrQueryFileSystemAttributesVolume(first.get(), TRUE, &attributes), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(VolmgrQueryFileSystemAttributesVolume(first.get(), FALSE, &attributes), STATUS_SUCCESS);
  // Must come before the join, since the holder cannot return while its request is held.
  oxm::ReleaseHeldRequests();
  holder.join();
}

// Walks one volume through the events that can change it. The steps build on each other: each
// leaves the state that the next one starts from.
TEST_F(VolumeTest, TargetEvents_NameChangeDismountMountAndVolumeChange) {
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  const std::u16string name = u"\\Device\\HarddiskVolume1";
  VolumeRef volume = ByName(name);

  // A name change: new DOS name and GUID; then none at all.
  GUID renamed = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // With no drive letter given, the mount folder becomes the DOS name.
  oxm::RenameVolume(name, u"", u"C:\\mnt\\c", true, renamed);
  EXPECT_EQ(DosNameOf(volume.get()), u"C:\\mnt\\c");
  EXPECT_TRUE(IsEqualGUID(*VolmgrGetGuidVolume(volume.get()), renamed));
  oxm::RenameVolume(name, u"", u"", false, GUID{});
  EXPECT_EQ(DosNameOf(volume.get()), u"<none>");
  EXPECT_EQ(VolmgrGetFlagsVolume(volume.get()) & VOLMGR_VOLUME_GUID_VALID, 0u);
  // An empty DOS name is none as well, at a refresh as at arrival.
  oxm::SetAnswer(name, IoRequest::DosName, Bytes({}));
  oxm::RenameVolume(name, u"C:", u"", true, renamed);
  EXPECT_EQ(DosNameOf(volume.get()), u"<none>");
  // A refresh whose open fails changes nothing.
  oxm::ClearAnswers();
  // Gives the volume a letter and a GUID again, so the refresh below would visibly lose both if it
  // took effect in spite of its failed open.
  oxm::RenameVolume(name, u"C:", u"", true, renamed);
  oxm::SetAnswer(name, IoRequest::Open, Fail(STATUS_ACCESS_DENIED));
  oxm::RenameVolume(name, u"K:", u"", false, GUID{});
  EXPECT_EQ(DosNameOf(volume.get()), u"C:");
  EXPECT_TRUE(VolmgrGetFlagsVolume(volume.get()) & VOLMGR_VOLUME_GUID_VALID);
  oxm::ClearAnswers();

  // The label is cached until a dismount; the next query reads again.
  std::u16string label;
  ASSERT_EQ(LabelOf(volume.get(), &label), STATUS_SUCCESS);
  ASSERT_EQ(LabelOf(volume.get(), &label), STATUS_SUCCESS);
  // Two queries but one request: the second label came from the cache.
  EXPECT_EQ(oxm::RequestCount(name, IoRequest::VolumeInfo), 1u);
  ULONG attributes = 0, type = 0;
  ASSERT_EQ(VolmgrQueryFileSystemAttributesVolume(volume.get(), FALSE, &attributes), STATUS_SUCCESS);
  ASSERT_EQ(VolmgrQueryFileSystemTypeVolume(volume.get(), FALSE, &type), STATUS_SUCCESS);
  oxm::DismountVolume(name);
  EXPECT_EQ(VolmgrGetFlagsVolume(volume.get()) & VOLMGR_VOLUME_MOUNTED, 0u);
  // A label still in the cache would answer with success here. The error and the second request
  // show that the dismount emptied it.
  EXPECT_EQ(LabelOf(volume.get(), &label), STATUS_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(oxm::RequestCount(name, IoRequest::VolumeInfo), 2u);

  // A failed dismount and a mount read the mounted state from the device.
  oxm::SetVolumeMounted(name, true);
  oxm::FailDismount(name);
  EXPECT_TRUE(VolmgrGetFlagsVolume(volume.get()) & VOLMGR_VOLUME_MOUNTED);
  oxm::SetVolumeMounted(name, false);
  oxm::MountVolume(name);
  EXPECT_TRUE(VolmgrGetFlagsVolume(volume.get()) & VOLMGR_VOLUME_MOUNTED);

  // A volume change empties the caches: new label and attributes.
  ASSERT_EQ(LabelOf(volume.get(), &label), STATUS_SUCCESS);
  EXPECT_EQ(label, u"Data");
  oxm::ChangeVolume(name, u"Renamed", 0x5);
  ASSERT_EQ(LabelOf(volume.get(), &label), STATUS_SUCCESS);
  EXPECT_EQ(label, u"Renamed");
  ASSERT_EQ(VolmgrQueryFileSystemAttributesVolume(volume.get(), FALSE, &attributes), STATUS_SUCCESS);
  EXPECT_EQ(attributes, 0x5u);
}

// A query that read the volume before a volume change must not cache what it read after the change
// emptied the caches.
TEST_F(VolumeTest, CacheRace_QueryHeldAcrossAVolumeChange_DoesNotStoreStaleValues) {
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  const std::u16string name = u"\\Device\\HarddiskVolume1";
  VolumeRef volume = ByName(name);
  // Label and attributes are held in turn, because each has a cached value that could go stale.
  for (IoRequest request : {IoRequest::VolumeInfo, IoRequest::AttributeInfo}) {
    SCOPED_TRACE(static_cast<int>(request));
    IoAnswer held;
    held.hold = true;
    held.times = 1;
    oxm::SetAnswer(name, request, held);
    std::u16string label;
    ULONG attributes = 0;
    // The query blocks until its request is released, so it needs a thread of its own while this
    // one changes the volume.
    std::thread query([&] {
      if (request == IoRequest::VolumeInfo) {
        EXPECT_EQ(LabelOf(volume.get(), &label), STATUS_SUCCESS);
      } else {
        EXPECT_EQ(VolmgrQueryFileSystemAttributesVolume(volume.get(), FALSE, &attributes), STATUS_SUCCESS);
      }
    });
    oxm::WaitForHeldRequests(1);
    // The request has already reached the device but its result has not been stored. The change
    // empties the caches in between, so a later store would bring the old value back.
    oxm::ChangeVolume(name, u"Fresh", 0x77);
    oxm::ReleaseHeldRequests();
    query.join();
    // It answers what it read before the change, and the next query reads again.
    if (request == IoRequest::VolumeInfo) {
      EXPECT_EQ(label, u"Data");
      ASSERT_EQ(LabelOf(volume.get(), &label), STATUS_SUCCESS);
      EXPECT_EQ(label, u"Fresh");
    } else {
      EXPECT_EQ(attributes, 0x00E700FFu);
      ASSERT_EQ(VolmgrQueryFileSystemAttributesVolume(volume.get(), FALSE, &attributes), STATUS_SUCCESS);
      EXPECT_EQ(attributes, 0x77u);
    }
    // Restores the values the next pass expects to read first, and empties the caches again so
    // that its query reaches the device.
    oxm::ChangeVolume(name, u"Data", 0x00E700FF);
  }
}

// The start succeeds without the mount manager but registers nothing. The library tries again when
// the boot drivers have started, and then finds existing volumes as well as new ones.
TEST_F(VolumeTest, MountManagerAbsentAtLoad_VolumesArriveAfterReinitialization) {
  oxm::SetMountManagerPresent(false);
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  EXPECT_FALSE(Listed(u"\\Device\\HarddiskVolume1"));
  EXPECT_EQ(oxm::LiveIoHoldings().registrations, 0u);
  oxm::FinishBootDriverStart();
  EXPECT_TRUE(Listed(u"\\Device\\HarddiskVolume1"));
  oxm::CreateVolume(Disk(2, u"D:"));
  EXPECT_TRUE(Listed(u"\\Device\\HarddiskVolume2"));
}

// The second try is still pending when the library stops. The stop must cancel it, or it would
// register notifications for a library that has gone.
TEST_F(VolumeTest, MountManagerAbsentAtLoad_UnloadBeforeReinitialization_RegistersNothing) {
  oxm::SetMountManagerPresent(false);
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  StopLibrary();
  oxm::FinishBootDriverStart();
  oxm::IoHoldings holdings = oxm::LiveIoHoldings();
  EXPECT_EQ(holdings.registrations, 0u);
  EXPECT_EQ(holdings.reinitializations, 0u);
  EXPECT_EQ(holdings.fileObjects, 0u);
}

// Stops on a second thread while a reference is held here, and checks that the stop finishes after
// the reference is dropped and not before.
TEST_F(VolumeTest, Stop_WaitsForAReferencedVolume) {
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  VolumeRef held = ByName(u"\\Device\\HarddiskVolume1");
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    StopLibrary();
    stopped = true;
  });
  // Once stop has unlinked the volume, it can only be waiting for the reference held here.
  while (Listed(u"\\Device\\HarddiskVolume1")) std::this_thread::yield();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(Text(VolmgrGetDeviceNameVolume(held.get())), u"\\Device\\HarddiskVolume1");
  held.reset();
  stop.join();
  EXPECT_TRUE(stopped);
}

// A refresh in progress while the volume's last reference goes: destruction waits for the routine.
void DestructionDuringRefresh(VolumeTest& test) {
  const std::u16string name = u"\\Device\\HarddiskVolume1";
  IoAnswer held;
  held.hold = true;
  held.times = 1;
  // Stops the refresh halfway, at its request for the DOS name, with the volume still in use by
  // the notification routine.
  oxm::SetAnswer(name, IoRequest::DosName, held);
  // The rename and the removal each get a thread, as either may have to wait until the held
  // request is released.
  std::thread rename([&] { oxm::RenameVolume(name, u"R:", u"", true, GUID{}); });
  oxm::WaitForHeldRequests(1);
  std::thread remove([&] { oxm::RemoveVolume(name); });
  // The removal's routine (on its own registration) can run; the destruction then waits.
  oxm::ReleaseHeldRequests();
  rename.join();
  remove.join();
  // Both threads have ended, so the volume and what the refresh allocated for it must be freed.
  EXPECT_EQ(oxm::LiveAllocations("oxv"), 0u);
}

// Takes IoUnregisterPlugPlayNotificationEx away from the machine, so the same scenarios also run
// on the library's other way of unregistering.
class VolumeTestWithoutUnregisterEx : public VolumeTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = VolumeTest::MachineConfiguration();
    config.missingRoutines.push_back("IoUnregisterPlugPlayNotificationEx");
    return config;
  }
};

// An arrival under way when stop begins is refused once it has its answers, so stop never waits
// for a volume that nobody would remove.
void ArrivalDuringStop(const std::function<void()>& stop) {
  oxm::VolumeConfig late = Disk(7, u"L:");
  IoAnswer held;
  held.hold = true;
  // The held answer travels with the configuration, because the arrival starts inside CreateVolume
  // and an answer set afterwards would come too late.
  late.answers.emplace_back(IoRequest::DeviceName, held);
  std::thread arrival([&] { oxm::CreateVolume(late); });
  oxm::WaitForHeldRequests(1);
  std::thread stopping(stop);
  // Stop marks itself before it removes the interface registration; once that is gone the held
  // arrival can only find the mark, whichever removal stop used (the Ex form waits for it).
  while (oxm::LiveIoHoldings().registrations > 1) std::this_thread::yield();
  oxm::ReleaseHeldRequests();
  arrival.join();
  stopping.join();
  EXPECT_EQ(oxm::LiveAllocations("oxv"), 0u);
  // Neither volume 1, the interface nor the refused arrival may keep a registration.
  EXPECT_EQ(oxm::LiveIoHoldings().registrations, 0u);
}

TEST_F(VolumeTest, Stop_RefusesAnArrivalUnderWay) {
  // An ordinary listed volume gives the stop something to remove besides the arrival it must
  // refuse.
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  ArrivalDuringStop([this] { StopLibrary(); });
}

// Here the unregistering does not wait for a running routine, so refusing the late arrival rests
// on the mark that stop sets.
TEST_F(VolumeTestWithoutUnregisterEx, Stop_RefusesAnArrivalUnderWay) {
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  ArrivalDuringStop([this] { StopLibrary(); });
}

TEST_F(VolumeTest, Destruction_DuringARefresh_WaitsForTheRoutine) {
  // Freed blocks kept on a lookaside list would count as live in the final check, so keeping them
  // is switched off before the library starts.
  oxm::SetLookasideDepthLimit(0);
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  DestructionDuringRefresh(*this);
}

// Without the Ex routine, the library itself has to make sure the refresh is over before it frees
// the volume.
TEST_F(VolumeTestWithoutUnregisterEx, Destruction_DuringARefresh_WaitsForTheRoutine) {
  oxm::SetLookasideDepthLimit(0);
  oxm::CreateVolume(Disk(1, u"C:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  DestructionDuringRefresh(*this);
}

}  // namespace
}  // namespace voltest
