// Process attributes: the uncounted flag and the counters, the image path hash and the execution
// chain id, the integrity level, and the values clients store.
#include <atomic>
#include <thread>
#include <vector>

#include "fnt.h"
#include "process/process_table.h"
#include "pst_fixture.h"

namespace {

using psttest::HeldProcess;
using psttest::PstTest;
using psttest::Take;

class ProcessAttributesTest : public PstTest {};

// Bitwise reflected CRC-32C, independent of the library's table.
ULONG Crc32c(const void* data, size_t length) {
  ULONG crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<const UCHAR*>(data)[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
  }
  return ~crc;
}

TEST_F(ProcessAttributesTest, Crc32Table_IsTheReflectedCastagnoliTable) {
  for (ULONG i = 0; i < 256; ++i) {
    ULONG entry = i;
    for (int bit = 0; bit < 8; ++bit) entry = (entry >> 1) ^ ((entry & 1) ? 0x82F63B78 : 0);
    EXPECT_EQ(gCrc32Table[i], entry) << i;
  }
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u) << "the reference's check value";
}

TEST_F(ProcessAttributesTest, UncountedFlag_IsDroppedWhileCounterZeroOrOneIsSet) {
  HeldProcess record(Lookup(Spawn().pid));
  PstProcess* p = record.get();
  PstIncrementCounterProcess(p, 1);
  PstIncrementCounterProcess(p, 1);
  const ULONG64 before = PstGetFlagsExProcess(p);
  EXPECT_EQ(PstUpdateFlagsProcess(p, PST_PROCESS_UNCOUNTED, 0), before);
  EXPECT_EQ(PstGetFlagsExProcess(p), before) << "dropped while counter 1 is 2";
  PstUpdateFlagsProcess(p, PST_PROCESS_UNCOUNTED | 0x100000, 0);
  EXPECT_EQ(PstGetFlagsExProcess(p), before | 0x100000) << "the other bits still change";

  PstResetCounterProcess(p, 0);
  PstResetCounterProcess(p, 1);
  PstUpdateFlagsProcess(p, PST_PROCESS_UNCOUNTED, 0);
  EXPECT_NE(PstGetFlagsProcess(p) & PST_PROCESS_UNCOUNTED, 0u);
  PstIncrementCounterProcess(p, 5);
  EXPECT_NE(PstGetFlagsProcess(p) & PST_PROCESS_UNCOUNTED, 0u) << "counter 5 does not count";
  PstIncrementCounterProcess(p, 0);
  EXPECT_EQ(PstGetFlagsProcess(p) & PST_PROCESS_UNCOUNTED, 0u);
  PstDecrementCounterProcess(p, 0);
  EXPECT_EQ(PstGetFlagsProcess(p) & PST_PROCESS_UNCOUNTED, 0u) << "not set again by a decrement";
  EXPECT_EQ(PstDecrementCounterProcess(p, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(PstGetCounterProcess(p, 0), 0u);
  EXPECT_EQ(PstIncrementCounterProcess(p, 16), STATUS_INVALID_PARAMETER);
}

TEST_F(ProcessAttributesTest, ImagePathHash_IgnoresAsciiCaseAndIsZeroWithoutAName) {
  HeldProcess upper(Lookup(Spawn(u"\\DEVICE\\HARDDISKVOLUME2\\APP.EXE").pid));
  HeldProcess lower(Lookup(Spawn(u"\\device\\harddiskvolume2\\app.exe").pid));
  const std::u16string upcased = u"\\DEVICE\\HARDDISKVOLUME2\\APP.EXE";
  EXPECT_EQ(PstGetImagePathHashProcess(upper.get()), Crc32c(upcased.data(), upcased.size() * 2));
  EXPECT_EQ(PstGetImagePathHashProcess(lower.get()), PstGetImagePathHashProcess(upper.get()));
  oxm::ProcessSpec setup;
  setup.subsystem = oxm::Subsystem::Linux;
  HeldProcess nameless(Lookup(oxm::CreateProcess(setup).pid));
  EXPECT_EQ(PstGetImagePathHashProcess(nameless.get()), 0u);
  UNICODE_STRING renamed = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\other.exe");
  ASSERT_EQ(PstSetImagePathProcess(nameless.get(), &renamed), STATUS_SUCCESS);
  EXPECT_EQ(Take(PstReferenceImagePathProcess(nameless.get())), psttest::Text(&renamed));
}

// Both forms of the hash (the processor's CRC-32C instruction and the table) give the value of the
// byte-wise definition: every byte of the UTF-16LE name upcased as a character code from 0 to 255,
// its low 8 bits fed. Names of lengths around the instruction's 8-byte step, with bytes from 0x80
// up whose upcase leaves the byte range (0xFF, 0xB5) or stays in it (0xE9).
TEST_F(ProcessAttributesTest, ImagePathHash_BothFormsGiveTheBytewiseValue) {
  const std::u16string names[] = {u"\\a", u"\\ab\\c.e", u"\\Device\\x\xff\xb5\xe9.exe", u"\\\u0100\u01ff\u20ac\\abcdefgh.dll"};
  const BOOLEAN hadInstruction = gPstHashHasCrc32;
  for (const std::u16string& name : names) {
    HeldProcess process(Lookup(Spawn(name).pid));
    std::vector<UCHAR> fed;
    const auto* bytes = reinterpret_cast<const UCHAR*>(name.data());
    for (size_t i = 0; i < name.size() * 2; ++i) fed.push_back(static_cast<UCHAR>(RtlUpcaseUnicodeChar(bytes[i])));
    const ULONG expected = Crc32c(fed.data(), fed.size());
    for (BOOLEAN instruction : {FALSE, hadInstruction}) {
      gPstHashHasCrc32 = instruction;
      EXPECT_EQ(PstGetImagePathHashProcess(process.get()), expected) << name.size() << " characters, instruction " << int(instruction);
    }
  }
  gPstHashHasCrc32 = hadInstruction;
}

// The hash kept with the name follows every change of the name: a new image path, and a rename
// of a directory above it.
TEST_F(ProcessAttributesTest, ImagePathHash_FollowsRenames) {
  auto hashOf = [](const std::u16string& upcased) { return Crc32c(upcased.data(), upcased.size() * 2); };
  HeldProcess process(Lookup(Spawn(u"\\Device\\HarddiskVolume2\\Tools\\app.exe").pid));
  EXPECT_EQ(PstGetImagePathHashProcess(process.get()), hashOf(u"\\DEVICE\\HARDDISKVOLUME2\\TOOLS\\APP.EXE"));
  EXPECT_EQ(PstGetImagePathHashProcess(process.get()), hashOf(u"\\DEVICE\\HARDDISKVOLUME2\\TOOLS\\APP.EXE"));
  UNICODE_STRING from = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\Tools");
  UNICODE_STRING to = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\Bin");
  FntProcessRenameOperation(&from, &to);
  EXPECT_EQ(PstGetImagePathHashProcess(process.get()), hashOf(u"\\DEVICE\\HARDDISKVOLUME2\\BIN\\APP.EXE"));
  UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\other.exe");
  ASSERT_EQ(PstSetImagePathProcess(process.get(), &other), STATUS_SUCCESS);
  EXPECT_EQ(PstGetImagePathHashProcess(process.get()), hashOf(u"\\DEVICE\\HARDDISKVOLUME2\\OTHER.EXE"));
  EXPECT_EQ(PstGetImagePathHashProcess(process.get()), hashOf(u"\\DEVICE\\HARDDISKVOLUME2\\OTHER.EXE"));
}

TEST_F(ProcessAttributesTest, ExecutionChainId_FollowsImageDirectoryTokenAndParentChain) {
  oxm::ProcessResult parentA = Spawn(u"\\p.exe");
  oxm::ProcessResult parentB = Spawn(u"\\p.exe");
  HeldProcess pa(Lookup(parentA.pid));
  HeldProcess pb(Lookup(parentB.pid));
  EXPECT_EQ(PstGetExecutionChainIdProcess(pa.get()), 0u) << "0 until computed";
  const ULONG a = PstUpdateExecutionChainIdProcess(pa.get());
  EXPECT_EQ(PstUpdateExecutionChainIdProcess(pb.get()), a) << "same image, directory, token and (system) parent";
  EXPECT_EQ(PstGetExecutionChainIdProcess(pa.get()), a);

  HeldProcess childA(Lookup(Spawn(u"\\c.exe", parentA.initialTid).pid));
  HeldProcess childB(Lookup(Spawn(u"\\c.exe", parentB.initialTid).pid));
  EXPECT_EQ(PstUpdateExecutionChainIdProcess(childA.get()), PstUpdateExecutionChainIdProcess(childB.get()));

  oxm::ProcessSpec other;
  other.imagePath = u"\\p.exe";
  other.commandLine = u"app.exe --run";
  other.currentDirectory = u"D:\\elsewhere\\";
  HeldProcess elsewhere(Lookup(oxm::CreateProcess(other).pid));
  EXPECT_NE(PstUpdateExecutionChainIdProcess(elsewhere.get()), a) << "another starting directory";
  other.currentDirectory = u"C:\\Users\\u\\";
  other.token.integrityLevel = 0x3000;
  HeldProcess elevated(Lookup(oxm::CreateProcess(other).pid));
  EXPECT_NE(PstUpdateExecutionChainIdProcess(elevated.get()), a) << "another integrity level";

  // A change up the chain changes the descendants' ids once they are computed again.
  UNICODE_STRING moved = RTL_CONSTANT_STRING(u"\\moved\\p.exe");
  PstSetImagePathProcess(pa.get(), &moved);
  PstUpdateExecutionChainIdProcess(pa.get());
  EXPECT_NE(PstUpdateExecutionChainIdProcess(childA.get()), PstGetExecutionChainIdProcess(childB.get()));
}

TEST_F(ProcessAttributesTest, IntegrityLevel_IsReadFromThePrimaryTokenWhileTheProcessRuns) {
  oxm::ProcessSpec setup;
  setup.token.integrityLevel = 0x1000;
  oxm::ProcessResult result = oxm::CreateProcess(setup);
  HeldProcess record(Lookup(result.pid));
  ULONG level = 0;
  EXPECT_EQ(PstGetIntegrityLevelProcess(record.get(), &level), STATUS_SUCCESS);
  EXPECT_EQ(level, 0x1000u);
  ASSERT_EQ(oxm::ExitProcess(result.pid), STATUS_SUCCESS);
  EXPECT_EQ(PstGetIntegrityLevelProcess(record.get(), &level), STATUS_UNSUCCESSFUL);
}

TEST_F(ProcessAttributesTest, HipsPrivileges_AreSwappedAndTheOldBufferGoesToTheCallerOrAway) {
  HeldProcess record(Lookup(Spawn().pid));
  const UCHAR first[] = {1, 2, 3};
  const UCHAR second[] = {9};
  OxBufferRef* a;
  OxBufferRef* b;
  ASSERT_EQ(OxAllocateBufferRef(first, sizeof(first), NonPagedPoolNx, &a), STATUS_SUCCESS);
  ASSERT_EQ(OxAllocateBufferRef(second, sizeof(second), NonPagedPoolNx, &b), STATUS_SUCCESS);
  EXPECT_EQ(PstReferenceHipsPrivilegesProcess(record.get()), nullptr);
  PstUpdateHipsPrivilegesProcess(record.get(), a, nullptr);
  OxDereferenceBufferRef(a);
  OxBufferRef* seen = PstReferenceHipsPrivilegesProcess(record.get());
  ASSERT_EQ(seen, a);
  OxDereferenceBufferRef(seen);
  PstUpdateHipsPrivilegesProcess(record.get(), b, nullptr);  // a is released here
  OxDereferenceBufferRef(b);
  OxBufferRef* previous = nullptr;
  PstUpdateHipsPrivilegesProcess(record.get(), nullptr, &previous);
  EXPECT_EQ(previous, b);
  EXPECT_EQ(OxGetLengthBufferRef(previous), 1u);
  OxDereferenceBufferRef(previous);
  EXPECT_EQ(PstReferenceHipsPrivilegesProcess(record.get()), nullptr);
}

TEST_F(ProcessAttributesTest, ClientValues_AreStoredAndReturned) {
  HeldProcess record(Lookup(Spawn().pid));
  EXPECT_EQ(PstSetObjectIdProcess(record.get(), 0xAA), 0u);
  EXPECT_EQ(PstSetObjectIdProcess(record.get(), 0xBB), 0xAAu);
  EXPECT_EQ(PstGetObjectIdProcess(record.get()), 0xBBu);
  PstUpdateRestrictionGroupProcess(record.get(), 7);
  EXPECT_EQ(PstGetRestrictionGroupProcess(record.get()), 7);
  PstSetProcessFileId(record.get(), 0x11, 0x2222);
  ULONG id32 = 0;
  ULONG64 id64 = 0;
  PstGetProcessFileId(record.get(), &id32, &id64);
  EXPECT_EQ(id32, 0x11u);
  EXPECT_EQ(id64, 0x2222u);
}

class ProcessAttributesConcurrencyTest : public ProcessAttributesTest {};

TEST_F(ProcessAttributesConcurrencyTest, UncountedRequestsRacingIncrements_NeverLeaveTheBitWithACounter) {
  HeldProcess record(Lookup(Spawn().pid));
  PstProcess* p = record.get();
  std::atomic<bool> done{false};
  // Requests to set the bit arrive all the time; while counter 0 or 1 is held, none may stick.
  std::vector<std::thread> setters;
  for (int i = 0; i < 2; ++i) {
    setters.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) PstUpdateFlagsProcess(p, PST_PROCESS_UNCOUNTED, 0);
    });
  }
  int violations = 0;
  for (int round = 0; round < 20000 && violations == 0; ++round) {
    const ULONG index = round % 2;
    PstIncrementCounterProcess(p, index);
    for (int look = 0; look < 4; ++look) violations += (PstGetFlagsProcess(p) & PST_PROCESS_UNCOUNTED) != 0;
    PstDecrementCounterProcess(p, index);
  }
  done = true;
  for (auto& setter : setters) setter.join();
  EXPECT_EQ(violations, 0);
}

}  // namespace
