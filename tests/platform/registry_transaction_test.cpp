// Kernel transactions over the registry, and the registry fault controls of machine control.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "persistence_helpers.h"
#include "reboot_fixture.h"

namespace oxtest {
namespace {

// Checks that registry changes made under a kernel transaction appear together or not at all,
// whether it ends by commit, rollback, a closed handle or the death of the process. The fixture's
// helpers start a transaction and create a key through it; ReadValue, KeyExists and ValueCount
// then look at the key by path, without naming a transaction. Further tests fail a chosen registry
// call and compare the available routines across kernel versions. The kill test uses no fixture:
// it boots one machine in a child process and a second in the parent, on the same hive file.
const std::u16string kKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\TxTest";

// Borrows the string's buffer, so the source must outlive the result. Lengths are in bytes: u"A"
// gives 2 for both, which leaves the terminator out.
UNICODE_STRING Counted(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<PWCH>(reinterpret_cast<const WCHAR*>(s.data()))};
}

class RegistryTransactionTest : public MachineTest {
 protected:
  // A failure is recorded without ending the test, because a fatal assertion needs a function
  // returning void. The caller closes the handle.
  HANDLE NewTransaction() {
    HANDLE tx = nullptr;
    EXPECT_EQ(ZwCreateTransaction(&tx, TRANSACTION_ALL_ACCESS, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr),
              STATUS_SUCCESS);
    return tx;
  }
  // Also opens a key that already exists, as the conflict test below relies on.
  HANDLE CreateTransacted(const std::u16string& path, HANDLE tx) {
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwCreateKeyTransacted(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, tx, nullptr), STATUS_SUCCESS);
    return key;
  }
  // The handle decides whether the change is transacted, so the same helper serves both kinds of
  // key.
  NTSTATUS Set(HANDLE key, const std::u16string& name, uint32_t value) {
    UNICODE_STRING n = Counted(name);
    return ZwSetValueKey(key, &n, 0, REG_DWORD, &value, sizeof(value));
  }
};

TEST_F(RegistryTransactionTest, CommitPublishesEveryChange_RollbackNone) {
  // Rollback runs first: the commit pass leaves the key behind, and a rollback after it would
  // still find it.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    HANDLE tx = NewTransaction();
    HANDLE key = CreateTransacted(kKey, tx);
    EXPECT_EQ(Set(key, u"A", 1), STATUS_SUCCESS);
    EXPECT_EQ(Set(key, u"B", 2), STATUS_SUCCESS);
    EXPECT_EQ(ReadValue(kKey, u"A").has_value(), true) << "the transaction's own thread sees its changes";
    EXPECT_EQ(commit ? ZwCommitTransaction(tx, TRUE) : ZwRollbackTransaction(tx, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(ZwCommitTransaction(tx, TRUE), STATUS_TRANSACTION_NOT_ACTIVE);
    // A key the rolled-back transaction created is gone; a committed one refuses the ended transaction.
    EXPECT_EQ(Set(key, u"C", 3), commit ? STATUS_TRANSACTION_NOT_ACTIVE : STATUS_KEY_DELETED);
    ZwClose(key);
    ZwClose(tx);
    EXPECT_EQ(KeyExists(kKey), commit);
    // A and B make 2, as C was refused; -1 stands for a key that does not exist.
    EXPECT_EQ(ValueCount(kKey), commit ? 2 : -1);
  }
}

TEST_F(RegistryTransactionTest, ClosingUncommitted_RollsBack) {
  HANDLE tx = NewTransaction();
  HANDLE key = CreateTransacted(kKey, tx);
  EXPECT_EQ(Set(key, u"A", 1), STATUS_SUCCESS);
  ZwClose(key);
  ZwClose(tx);
  EXPECT_FALSE(KeyExists(kKey));
}

TEST_F(RegistryTransactionTest, WhileHeld_OtherThreadsWaitAndUntransactedChangesOfTheThreadConflict) {
  ASSERT_EQ(CreateKey(kKey), STATUS_SUCCESS);
  HANDLE tx = NewTransaction();
  HANDLE key = CreateTransacted(kKey, tx);
  ASSERT_EQ(Set(key, u"A", 1), STATUS_SUCCESS);
  HANDLE plain;
  ASSERT_EQ(OpenKey(kKey, KEY_ALL_ACCESS, &plain), STATUS_SUCCESS);
  // The thread is refused at once. Waiting would never end, because this same thread has to finish
  // the transaction.
  EXPECT_EQ(Set(plain, u"B", 2), STATUS_TRANSACTIONAL_CONFLICT);

  std::atomic<bool> read{false};
  // Starts true, so the false expected after the join can only come from the reader. It is read
  // after the join and needs no atomic.
  bool sawA = true;
  std::thread other([&] {
    sawA = ReadValue(kKey, u"A").has_value();
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(read.load()) << "a reader waits until the transaction ends";
  EXPECT_EQ(ZwRollbackTransaction(tx, TRUE), STATUS_SUCCESS);
  other.join();
  EXPECT_FALSE(sawA);
  EXPECT_EQ(Set(plain, u"B", 2), STATUS_SUCCESS);
  ZwClose(plain);
  ZwClose(key);
  ZwClose(tx);
}

TEST_F(RegistryTransactionTest, InjectedFailure_HitsTheNthCallOfTheRoutineOnly) {
  ASSERT_EQ(CreateKey(kKey), STATUS_SUCCESS);
  HANDLE key;
  ASSERT_EQ(OpenKey(kKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  // Only ZwSetValueKey calls count: A is the first, the read between them is skipped, B is the
  // second and fails, and its retry goes through.
  oxm::FailNthRegistryCall(2, STATUS_INSUFFICIENT_RESOURCES, "ZwSetValueKey");
  EXPECT_EQ(Set(key, u"A", 1), STATUS_SUCCESS);
  EXPECT_TRUE(ReadValue(kKey, u"A").has_value());
  EXPECT_EQ(Set(key, u"B", 2), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Set(key, u"B", 2), STATUS_SUCCESS);
  EXPECT_EQ(ValueCount(kKey), 2);
  ZwClose(key);
}

class RoutinesByVersionTest : public MachineTest, public ::testing::WithParamInterface<std::pair<ULONG, bool>> {
 protected:
  // Changes only the version and keeps the rest of the fixture's configuration.
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = MachineTest::MachineConfiguration();
    config.majorVersion = GetParam().first;
    config.minorVersion = 0;
    return config;
  }
};

TEST_P(RoutinesByVersionTest, TransactedRoutinesExistFromVersion6) {
  for (const char* name : {"ZwCreateTransaction", "ZwCreateKeyTransacted", "ZwOpenKeyTransacted", "ZwCommitTransaction",
                           "ZwRollbackTransaction"}) {
    EXPECT_EQ(oxm::IsRoutineAvailable(name), GetParam().second) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, RoutinesByVersionTest,
                         ::testing::Values(std::make_pair(5UL, false), std::make_pair(6UL, true),
                                           std::make_pair(10UL, true)));

// The host dies by SIGKILL right after the nth change; on a file hive, a transaction cut before
// its commit leaves nothing, changes made before the cut stay.
TEST(RegistryKillTest, KilledAfterTheNthChange_CommittedChangesStayAndTheCutTransactionIsGone) {
  std::string hive = TestHivePath();
  RemoveHive(hive);
  oxm::MachineConfig config;
  config.hivePath = hive;
  // Forks before anything is booted, so the child's machine dies with it and the parent starts
  // fresh from the file.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    oxm::Boot(config);
    ASSERT_EQ(CreateKey(kKey), STATUS_SUCCESS);  // committed, counted before the arming
    oxm::KillAfterRegistryChanges(2);
    HANDLE tx;
    ZwCreateTransaction(&tx, TRANSACTION_ALL_ACCESS, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
    UNICODE_STRING name = Counted(kKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ZwOpenKeyTransacted(&key, KEY_ALL_ACCESS, &attributes, tx);
    uint32_t one = 1;
    const std::u16string nameA = u"A", nameB = u"B";
    UNICODE_STRING a = Counted(nameA), b = Counted(nameB);
    ZwSetValueKey(key, &a, 0, REG_DWORD, &one, 4);
    ZwSetValueKey(key, &b, 0, REG_DWORD, &one, 4);  // the second change: killed here
    // Reached only if the kill did not come; a normal exit then fails the WIFSIGNALED check in the
    // parent.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  oxm::Boot(config);
  EXPECT_TRUE(KeyExists(kKey));
  // Zero and not -1: the key was created outside the transaction and survived, while A and B were
  // never committed.
  EXPECT_EQ(ValueCount(kKey), 0);
  oxm::Shutdown();
  RemoveHive(hive);
}

}  // namespace
}  // namespace oxtest
