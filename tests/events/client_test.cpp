// Clients as far as filters need them: creation, the global list, collections, and destruction
// that waits for the client's last filter.
#include <oxkrnl/machine.h>

#include <atomic>
#include <thread>

#include "filter_fixture.h"

namespace oxtest {
namespace {

class ClientTest : public LibraryTest {};

TEST_F(ClientTest, Create_RefusesLibraryFlagsAndKeepsTheRest) {
  EvClient* client = nullptr;
  EXPECT_EQ(EvCreateExClient(EvClientRegistered, 0, &client), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvCreateExClient(EvClientAttached, 0, &client), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(EvCreateExClient(EvClientSuspended | 0x400, 3, &client), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsClient(client), EvClientSuspended | 0x400u);
  EXPECT_EQ(EvGetPriorityClient(client), 3u);
  EXPECT_EQ(EvGetIdClient(client), 0u);
  EvDereferenceObject(client);
}

TEST_F(ClientTest, Create_WithoutMemoryLeavesNothing) {
  oxm::SetLookasideDepthLimit(0);
  for (const char* tag : {"oxcl", "oxep"}) {
    oxm::FailAllocationsWithTag(tag);
    EvClient* client = nullptr;
    EXPECT_EQ(EvCreateExClient(0, 0, &client), STATUS_INSUFFICIENT_RESOURCES) << tag;
    oxm::ClearAllocationFailures();
  }
}

TEST_F(ClientTest, Register_ConflictsAndLookups) {
  EvClient* first;
  EvClient* second;
  EvClient* byGuid;
  ASSERT_EQ(EvCreateExClient(0, 0, &first), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateExClient(0, 0, &second), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateExClient(0, 0, &byGuid), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterClient(first, 21), STATUS_SUCCESS);
  EXPECT_EQ(EvRegisterClient(first, 22), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvRegisterClient(second, 21), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvGetFlagsClient(second) & EvClientRegistered, 0u);
  EXPECT_EQ(EvGetIdClient(first), 21u);

  const GUID identity = {0xAABBCCDD, 0x1111, 0x2222, {1, 2, 3, 4, 0x35, 0, 0, 0}};
  ASSERT_EQ(EvRegisterExClient(byGuid, &identity), STATUS_SUCCESS);
  EXPECT_EQ(EvGetIdClient(byGuid), 0x35u);  // the identity's last four bytes
  EXPECT_TRUE(IsEqualGUID(*EvGetGuidClient(byGuid), identity));

  EvClient* found = nullptr;
  ASSERT_EQ(EvOpenClient(21, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, first);
  EvDereferenceObject(found);
  EXPECT_EQ(EvOpenClient(0x35, &found), STATUS_NOT_FOUND);
  ASSERT_EQ(EvOpenExClient(&identity, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, byGuid);
  EvDereferenceObject(found);

  EXPECT_EQ(EvUnregisterClient(first), STATUS_SUCCESS);
  EXPECT_EQ(EvUnregisterClient(first), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvOpenClient(21, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(EvRegisterClient(second, 21), STATUS_SUCCESS);
  // Still registered clients go with the module's stop.
  for (EvClient* client : {first, second, byGuid}) EvDereferenceObject(client);
}

TEST_F(ClientTest, Collections_RegisterOpenUnregister) {
  EvClient* client;
  ASSERT_EQ(EvCreateExClient(0, 0, &client), STATUS_SUCCESS);
  EvCollection* values;
  EvCollection* strings;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, 0, &values), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateCollection(EvCollectionString, 0, &strings), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollectionClient(client, values), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollectionClient(client, strings), STATUS_SUCCESS);
  EXPECT_EQ(EvRegisterCollectionClient(client, strings), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(EvGetIdCollection(values), 1u);
  EXPECT_EQ(EvGetIdCollection(strings), 2u);

  EvCollection* opened = nullptr;
  ASSERT_EQ(EvOpenCollectionClient(client, 2, 0, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, strings);
  EvDereferenceObject(opened);
  EXPECT_EQ(EvOpenCollectionClient(client, 2, EvCollectionValue32, &opened), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(EvOpenCollectionClient(client, 3, 0, &opened), STATUS_NOT_FOUND);

  EXPECT_EQ(EvUnregisterCollectionClient(client, values), STATUS_SUCCESS);
  EXPECT_EQ(EvUnregisterCollectionClient(client, values), STATUS_NOT_FOUND);
  EXPECT_EQ(EvOpenCollectionClient(client, 1, 0, &opened), STATUS_NOT_FOUND);
  // The client's destruction drops the collections still attached.
  EvDereferenceObject(client);
  EXPECT_EQ(EvGetFlagsCollection(strings) & EvCollectionClientAttached, 0u);
  EvDereferenceObject(values);
  EvDereferenceObject(strings);
}

// Threads: the client's destruction blocks on a filter held elsewhere.
TEST_F(ClientTest, ConcurrencyDestroyWaitsForTheLastFilterAndRefusesNewOnes) {
  EvClient* client;
  ASSERT_EQ(EvCreateExClient(0, 0, &client), STATUS_SUCCESS);
  EvFilter* filter;
  ASSERT_EQ(EvCreateFilter(client, 1, 0, 0, 0, &filter), STATUS_SUCCESS);

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EvDereferenceObject(client);
    destroyed = true;
  });
  // Once the destruction waits, the filter's client can make no new filters.
  EvFilter* clone = nullptr;
  NTSTATUS status;
  while ((status = EvCloneFilter(filter, &clone)) == STATUS_SUCCESS) {
    EvDereferenceObject(clone);
    std::this_thread::yield();
  }
  EXPECT_EQ(status, STATUS_FLT_DELETING_OBJECT);
  EXPECT_FALSE(destroyed);
  EvDereferenceObject(filter);
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace oxtest
