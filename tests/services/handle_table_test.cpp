// Handle tables: handle values, typed references, closing, cleaning by type, run-down and
// destruction, and references racing closes on many threads.
#include <oxkrnl/machine.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "htb.h"
#include "machine_fixture.h"

namespace {

// An object whose table references are counted.
struct Counted {
  std::atomic<int> references{1};
};

void ReferenceCounted(PVOID object) { ++static_cast<Counted*>(object)->references; }
void DereferenceCounted(PVOID object) { --static_cast<Counted*>(object)->references; }

struct ExContext {
  std::atomic<int> references{0};
  std::atomic<int> dereferences{0};
};

void ReferenceWithContext(PVOID context, PVOID object) {
  ++static_cast<ExContext*>(context)->references;
  ReferenceCounted(object);
}
void DereferenceWithContext(PVOID context, PVOID object) {
  ++static_cast<ExContext*>(context)->dereferences;
  DereferenceCounted(object);
}

constexpr ULONG kFileType = 0x00010002;
constexpr ULONG kKeyType = 0x00020005;

class HandleTableTest : public oxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(HtbCreateHandleTable(&table_), STATUS_SUCCESS);
    HtbObjectType file{kFileType, ReferenceCounted, DereferenceCounted};
    ASSERT_EQ(HtbRegisterObjectTypeHandleTable(table_, &file), STATUS_SUCCESS);
    HtbObjectTypeEx key{kKeyType, &context_, ReferenceWithContext, DereferenceWithContext};
    ASSERT_EQ(HtbRegisterObjectTypeExHandleTable(table_, &key), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (table_ != nullptr) HtbDestroyHandleTable(table_);
    LibraryTest::TearDown();
  }
  ULONG64 Open(Counted* object, ULONG type) {
    ULONG64 handle = 0;
    EXPECT_EQ(HtbRegisterObjectHandleTable(table_, object, type, &handle), STATUS_SUCCESS);
    return handle;
  }

  // Objects outlive the table, which may still reference them until TearDown destroys it.
  Counted& New() { return objects_.emplace_back(); }

  std::deque<Counted> objects_;
  HtbHandleTable* table_ = nullptr;
  ExContext context_;
};

TEST_F(HandleTableTest, HandleValue_ComposesTypeTagAndLibraryWideSequence) {
  Counted& a = New();
  Counted& b = New();
  EXPECT_EQ(Open(&a, kFileType), 0x0003000000000002ULL);
  HtbHandleTable* other;
  ASSERT_EQ(HtbCreateHandleTable(&other), STATUS_SUCCESS);
  HtbObjectTypeEx key{kKeyType, &context_, ReferenceWithContext, DereferenceWithContext};
  ASSERT_EQ(HtbRegisterObjectTypeExHandleTable(other, &key), STATUS_SUCCESS);
  ULONG64 second = 0;
  ASSERT_EQ(HtbRegisterObjectHandleTable(other, &b, kKeyType, &second), STATUS_SUCCESS);
  EXPECT_EQ(second, 0x0007000000000003ULL);  // 0x0002 ^ 0x0005 over sequence 3
  EXPECT_EQ(b.references, 2);
  HtbDestroyHandleTable(other);
  EXPECT_EQ(b.references, 1);
}

TEST_F(HandleTableTest, Reference_ChecksTypeAndHandsOutOwnReference) {
  Counted& object = New();
  ULONG64 handle = Open(&object, kKeyType);
  EXPECT_EQ(object.references, 2);
  EXPECT_EQ(context_.references, 1);

  PVOID found = nullptr;
  ASSERT_EQ(HtbReferenceObjectHandleTable(table_, handle, kKeyType, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, &object);
  EXPECT_EQ(object.references, 3);

  found = nullptr;
  EXPECT_EQ(HtbReferenceObjectHandleTable(table_, handle, kFileType, &found), STATUS_INVALID_HANDLE);
  EXPECT_EQ(HtbReferenceObjectHandleTable(table_, handle + 1024, kKeyType, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(HtbReferenceObjectHandleTable(table_, 0, kKeyType, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(object.references, 3);
}

TEST_F(HandleTableTest, Close_DropsTableReferenceOnceAndSecondCloseIsNotFound) {
  Counted& object = New();
  ULONG64 handle = Open(&object, kKeyType);
  EXPECT_EQ(HtbCloseObjectHandleTable(table_, handle), STATUS_SUCCESS);
  EXPECT_EQ(object.references, 1);
  EXPECT_EQ(context_.dereferences, 1);
  EXPECT_EQ(HtbCloseObjectHandleTable(table_, handle), STATUS_NOT_FOUND);
  EXPECT_EQ(object.references, 1);
  PVOID found;
  EXPECT_EQ(HtbReferenceObjectHandleTable(table_, handle, kKeyType, &found), STATUS_NOT_FOUND);
}

TEST_F(HandleTableTest, Registration_RefusesDuplicateTypesAndUnknownTypes) {
  HtbObjectType plain{kKeyType, ReferenceCounted, DereferenceCounted};
  HtbObjectTypeEx extended{kFileType, nullptr, nullptr, nullptr};
  EXPECT_EQ(HtbRegisterObjectTypeHandleTable(table_, &plain), STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(HtbRegisterObjectTypeExHandleTable(table_, &extended), STATUS_ALREADY_REGISTERED);

  Counted& object = New();
  ULONG64 handle = 77;
  EXPECT_EQ(HtbRegisterObjectHandleTable(table_, &object, 0x99, &handle), STATUS_INVALID_PARAMETER_3);
  EXPECT_EQ(handle, 77u);
  EXPECT_EQ(object.references, 1);

  // A type without routines is allowed; its objects are not referenced.
  HtbObjectType bare{0x99, nullptr, nullptr};
  ASSERT_EQ(HtbRegisterObjectTypeHandleTable(table_, &bare), STATUS_SUCCESS);
  handle = Open(&object, 0x99);
  EXPECT_EQ(object.references, 1);
  EXPECT_EQ(HtbCloseObjectHandleTable(table_, handle), STATUS_SUCCESS);
}

TEST_F(HandleTableTest, Registration_FailedEntryAllocationLeavesNothing) {
  oxm::SetLookasideDepthLimit(0);
  oxm::FailAllocationsWithTag("oxhe");
  Counted& object = New();
  ULONG64 handle = 5;
  EXPECT_EQ(HtbRegisterObjectHandleTable(table_, &object, kFileType, &handle), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(handle, 5u);
  EXPECT_EQ(object.references, 1);
}

TEST_F(HandleTableTest, Clean_ClosesOnlyThatTypesHandles) {
  std::vector<Counted*> files, keys;
  std::vector<ULONG64> fileHandles, keyHandles;
  for (int i = 0; i < 40; ++i) fileHandles.push_back(Open(files.emplace_back(&New()), kFileType));
  for (int i = 0; i < 3; ++i) keyHandles.push_back(Open(keys.emplace_back(&New()), kKeyType));

  EXPECT_EQ(HtbCleanHandleTable(table_, 0x1234), STATUS_SUCCESS);  // no handle of that type
  EXPECT_EQ(HtbCleanHandleTable(table_, kFileType), STATUS_SUCCESS);
  for (Counted* file : files) EXPECT_EQ(file->references, 1);
  for (Counted* key : keys) EXPECT_EQ(key->references, 2);
  PVOID found;
  EXPECT_EQ(HtbReferenceObjectHandleTable(table_, fileHandles[7], kFileType, &found), STATUS_NOT_FOUND);
  ASSERT_EQ(HtbReferenceObjectHandleTable(table_, keyHandles[1], kKeyType, &found), STATUS_SUCCESS);
  DereferenceCounted(found);
}

TEST_F(HandleTableTest, Rundown_ClosesEverythingRefusesNewHandlesKeepsTypes) {
  Counted& a = New();
  Counted& b = New();
  ULONG64 first = Open(&a, kFileType);
  ULONG64 second = Open(&b, kKeyType);
  HtbRundownHandleTable(table_);
  EXPECT_EQ(a.references, 1);
  EXPECT_EQ(b.references, 1);
  PVOID found;
  EXPECT_EQ(HtbReferenceObjectHandleTable(table_, first, kFileType, &found), STATUS_NOT_FOUND);
  EXPECT_EQ(HtbCloseObjectHandleTable(table_, second), STATUS_NOT_FOUND);
  ULONG64 handle;
  EXPECT_EQ(HtbRegisterObjectHandleTable(table_, &a, kFileType, &handle), STATUS_FLT_DELETING_OBJECT);
  HtbObjectType again{kFileType, nullptr, nullptr};
  EXPECT_EQ(HtbRegisterObjectTypeHandleTable(table_, &again), STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(a.references, 1);
}

TEST_F(HandleTableTest, Destroy_DropsTheReferencesOfOpenHandles) {
  Counted& a = New();
  Counted& b = New();
  Open(&a, kFileType);
  Open(&b, kKeyType);
  HtbDestroyHandleTable(table_);
  table_ = nullptr;
  EXPECT_EQ(a.references, 1);
  EXPECT_EQ(b.references, 1);
  EXPECT_EQ(context_.dereferences, 1);
}

// A reference routine runs under the shared table lock: a close of the same handle waits for it,
// so the caller's reference is taken before the table's is dropped.
struct Gate {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> closedBeforeRelease{false};
};
Gate* gGate;

void ReferenceHeld(PVOID context, PVOID object) {
  ReferenceCounted(object);
  if (gGate == nullptr) return;
  gGate->inside = true;
  while (!gGate->release) std::this_thread::yield();
  if (gGate->closed) gGate->closedBeforeRelease = true;
}

TEST_F(HandleTableTest, ReferenceThreads_CloseWaitsForAReferenceRoutineInProgress) {
  HtbObjectTypeEx held{0x77, nullptr, ReferenceHeld, DereferenceWithContext};
  held.Context = &context_;
  ASSERT_EQ(HtbRegisterObjectTypeExHandleTable(table_, &held), STATUS_SUCCESS);
  Counted& object = New();
  ULONG64 handle = Open(&object, 0x77);
  Gate gate;
  gGate = &gate;
  std::thread reader([&] {
    PVOID found;
    EXPECT_EQ(HtbReferenceObjectHandleTable(table_, handle, 0x77, &found), STATUS_SUCCESS);
  });
  while (!gate.inside) std::this_thread::yield();
  std::thread closer([&] {
    EXPECT_EQ(HtbCloseObjectHandleTable(table_, handle), STATUS_SUCCESS);
    gate.closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.release = true;
  reader.join();
  closer.join();
  gGate = nullptr;
  EXPECT_FALSE(gate.closedBeforeRelease);
  EXPECT_EQ(object.references, 2);  // the creator's and the reader's
}

TEST_F(HandleTableTest, Threads_OpenReferenceCloseKeepCountsExact) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<Counted> objects(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      oxm::RunAtIrql(PASSIVE_LEVEL, [&] {
        for (int i = 0; i < kRounds; ++i) {
          ULONG64 handle;
          if (HtbRegisterObjectHandleTable(table_, &objects[t], kFileType, &handle) != STATUS_SUCCESS) ++failures;
          PVOID found = nullptr;
          if (HtbReferenceObjectHandleTable(table_, handle, kFileType, &found) != STATUS_SUCCESS ||
              found != &objects[t])
            ++failures;
          DereferenceCounted(found);
          if (HtbCloseObjectHandleTable(table_, handle) != STATUS_SUCCESS) ++failures;
        }
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  for (Counted& object : objects) EXPECT_EQ(object.references, 1);
}

}  // namespace
