// Guarded copies into and out of buffers that the machine makes fault.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstring>

#include "machine_fixture.h"

namespace {

class GuardedCopyTest : public oxtest::MachineTest {};

TEST_F(GuardedCopyTest, CopyIntoAFaultingRange_StopsAtTheFirstFaultingByte) {
  char source[16];
  char destination[16];
  std::memset(source, 'a', sizeof(source));
  std::memset(destination, '.', sizeof(destination));
  oxm::MakeBufferFault(destination + 10, 3);

  EXPECT_EQ(OxkCopyMemoryGuarded(destination, source, 8), STATUS_SUCCESS) << "range before the fault";
  std::memset(destination, '.', sizeof(destination));
  EXPECT_EQ(OxkCopyMemoryGuarded(destination, source, 16), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(std::string(destination, 16), std::string(10, 'a') + std::string(6, '.'));
  EXPECT_EQ(OxkCopyMemoryGuarded(destination + 13, source, 3), STATUS_SUCCESS) << "range after the fault";

  oxm::ClearBufferFaults();
  EXPECT_EQ(OxkCopyMemoryGuarded(destination, source, 16), STATUS_SUCCESS);
}

TEST_F(GuardedCopyTest, CopyFromAFaultingSource_Fails) {
  char source[8] = "abcdefg";
  char destination[8] = {};
  oxm::MakeBufferFault(source, 1);
  EXPECT_EQ(OxkCopyMemoryGuarded(destination, source, 8), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(destination[0], 0);
}

TEST_F(GuardedCopyTest, FaultsEndWithTheMachine) {
  char buffer[4] = {};
  oxm::MakeBufferFault(buffer, sizeof(buffer));
  oxm::Shutdown();
  oxm::Boot(MachineConfiguration());
  char source[4] = {1, 2, 3, 4};
  EXPECT_EQ(OxkCopyMemoryGuarded(buffer, source, 4), STATUS_SUCCESS);
}

// Caller memory may be pageable: touching it above APC_LEVEL stops the target even inside an
// exception handler, so these routines refuse DISPATCH_LEVEL whether or not the bytes would fault.
TEST_F(GuardedCopyTest, CallerMemoryAboveApcLevel_StopsTheMachine) {
  struct Case {
    const char* routine;
    void (*touch)();
  };
  static char buffer[8];
  const Case cases[] = {
      {"OxkCopyMemoryGuarded", [] { OxkCopyMemoryGuarded(buffer, buffer + 4, 4); }},
      {"ProbeForRead",
       [] {
         OxkCallGuarded(
             [](PVOID) {
               ProbeForRead(buffer, 4, 1);
               return STATUS_SUCCESS;
             },
             nullptr);
       }},
      {"OxkReadUserMemory",
       [] {
         OxkCallGuarded(
             [](PVOID) {
               OxkReadUserMemory(buffer, buffer + 4, 4);
               return STATUS_SUCCESS;
             },
             nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    EXPECT_DEATH(oxm::RunAtIrql(DISPATCH_LEVEL, c.touch), std::string("STOP 0x0000000A .*") + c.routine);
  }
  char source[4] = {1, 2, 3, 4};
  char destination[4] = {};
  oxm::RunAtIrql(APC_LEVEL, [&] { EXPECT_EQ(OxkCopyMemoryGuarded(destination, source, 4), STATUS_SUCCESS); });
  EXPECT_EQ(destination[3], 4);
}

}  // namespace
