#include <gtest/gtest-spi.h>

#include "machine_fixture.h"

namespace {

using FixtureTest = oxtest::MachineTest;

// The fixture's leak check must catch an allocation with a library tag left behind.
TEST_F(FixtureTest, LeakCheckFailsOnALiveLibraryAllocation) {
  PVOID leak = ExAllocatePoolWithTag(NonPagedPoolNx, 24, OX_TAG("oxlk"));
  ASSERT_NE(leak, nullptr);
  EXPECT_NONFATAL_FAILURE(oxtest::ExpectNoLibraryAllocations(), "oxlk");
  ExFreePoolWithTag(leak, OX_TAG("oxlk"));
  oxtest::ExpectNoLibraryAllocations();
}

}  // namespace
