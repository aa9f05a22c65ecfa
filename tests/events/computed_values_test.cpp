// The computed parameter ids and the account predicates against simulated processes, threads and
// tokens.
#include <oxkrnl/machine.h>

#include "filter_fixture.h"
#include "pst.h"

namespace oxtest {
namespace {

const char16_t kImage[] = u"\\Device\\HarddiskVolume2\\Windows\\notepad.exe";
const char kUser[] = "S-1-5-21-1-2-3-1001";
const char kGroup[] = "S-1-5-32-545";
const char kOwner[] = "S-1-5-32-544";

// The SID's bytes, as a predicate constant.
Bytes SidBytes(std::initializer_list<uint32_t> subAuthorities, uint8_t authority = 5) { return Sid(authority, subAuthorities); }

class ComputedValueTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    oxm::ProcessSpec setup;
    setup.imagePath = kImage;
    setup.token.user = kUser;
    setup.token.groups = {kGroup};
    setup.token.owner = kOwner;
    oxm::ProcessResult result = oxm::CreateProcess(setup);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    pid_ = static_cast<ULONG>(result.pid);
    tid_ = static_cast<ULONG>(result.initialTid);
  }
  bool Holds(const Predicates& predicates, ULONG pid, ULONG tid, bool atDpc = false) {
    EvFilter* filter = MakeFilter(TestEventId(1), predicates);
    Event event;
    event.Process(pid).Thread(tid);
    if (!atDpc) return EvCheckPredicate(filter, event.block()) != FALSE;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    bool holds = EvCheckPredicateAtDpcLevel(filter, event.block()) != FALSE;
    KeLowerIrql(irql);
    return holds;
  }
  ULONG pid_ = 0;
  ULONG tid_ = 0;
};

TEST_F(ComputedValueTest, ImagePathFlagsCountersAndPrivileges) {
  PstProcess* process;
  ASSERT_EQ(PstLookupByPidProcess(pid_, &process), STATUS_SUCCESS);
  PstUpdateFlagsProcess(process, 0x100000, 0);
  PstIncrementCounterProcess(process, 3);
  const uint8_t blob[] = {1, 2, 3, 4, 5};
  OxBufferRef* privileges;
  ASSERT_EQ(OxAllocateBufferRef(blob, sizeof(blob), NonPagedPool, &privileges), STATUS_SUCCESS);
  PstUpdateHipsPrivilegesProcess(process, privileges, nullptr);
  OxDereferenceBufferRef(privileges);
  PstDereferenceProcess(process);
  PstThread* thread;
  ASSERT_EQ(PstLookupByTidThread(tid_, &thread), STATUS_SUCCESS);
  PstUpdateFlagsThread(thread, 0x200000, 0);
  PstIncrementCounterThread(thread, 2);
  PstDereferenceThread(thread);

  struct {
    const char* name;
    Predicates predicates;
    bool below;
    bool atDpc;  // image path, flags and counters are ordinary parameters there, absent here
  } cases[] = {
      {"image path", Predicates().Add(EV_PARAM_IMAGE_PATH, 0, EvPredicateRequired, Text(u"*\\NOTEPAD.EXE")), true, false},
      {"image path length", Predicates().Add(EV_PARAM_IMAGE_PATH, 19, EvPredicateRequired, Text(kImage)), true, false},
      {"process flags", Predicates().Add(EV_PARAM_PROCESS_FLAGS, 3, EvPredicateRequired, U32(0x100000)), true, false},
      {"process counters", Predicates().Add(EV_PARAM_PROCESS_COUNTER_MASK, 2, EvPredicateRequired, U32(1u << 3)), true,
       false},
      {"thread flags", Predicates().Add(EV_PARAM_THREAD_FLAGS, 3, EvPredicateRequired, U32(0x200000)), true, false},
      {"thread counters", Predicates().Add(EV_PARAM_THREAD_COUNTER_MASK, 2, EvPredicateRequired, U32(1u << 2)), true,
       false},
      {"privileges", Predicates().Add(EV_PARAM_PRIVILEGES, 2, EvPredicateRequired, Bytes(blob, blob + 5)), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Holds(c.predicates, pid_, tid_), c.below) << c.name;
    EXPECT_EQ(Holds(c.predicates, pid_, tid_, true), c.atDpc) << c.name;
  }
}

TEST_F(ComputedValueTest, UnknownProcessAndThread) {
  // Flags and counters of an id the tables do not know are 0 but present; the image path and the
  // privileges are absent.
  const ULONG unknown = 0x7FF0;
  EXPECT_TRUE(Holds(Predicates().Add(EV_PARAM_PROCESS_FLAGS, 2, EvPredicateRequired, U32(0)), unknown, unknown));
  EXPECT_TRUE(Holds(Predicates().Add(EV_PARAM_THREAD_COUNTER_MASK, 2, EvPredicateRequired, U32(0)), unknown, unknown));
  EXPECT_FALSE(Holds(Predicates().Add(EV_PARAM_IMAGE_PATH, 25, 0, {}), unknown, unknown));
  EXPECT_FALSE(Holds(Predicates().Add(EV_PARAM_PRIVILEGES, 25, 0, {}), pid_, tid_));  // none set
  EXPECT_FALSE(Holds(Predicates().Add(EV_PARAM_PROCESS_FLAGS, 25, 0, {}), 0xFFFFFFFF, tid_));
}

TEST_F(ComputedValueTest, AccountPredicatesUseTheEffectiveToken) {
  Bytes user = SidBytes({21, 1, 2, 3, 1001});
  Bytes group = SidBytes({32, 545});
  Bytes owner = SidBytes({32, 544});
  Bytes system = SidBytes({18});
  struct {
    ULONG type;
    const Bytes* sid;
    bool holds;
  } primary[] = {{15, &user, true}, {15, &group, false}, {16, &group, true}, {16, &owner, true}, {16, &user, false},
                 {15, &system, false}};
  for (const auto& c : primary) {
    EXPECT_EQ(Holds(Predicates().Add(500, c.type, 0, *c.sid), pid_, tid_), c.holds) << c.type;
    EXPECT_FALSE(Holds(Predicates().Add(500, c.type, 0, *c.sid), pid_, tid_, true)) << c.type;
  }
  // An impersonating thread's token decides.
  oxm::TokenSpec impersonated = oxm::SystemToken();
  ASSERT_EQ(oxm::SetImpersonationToken(tid_, &impersonated), STATUS_SUCCESS);
  EXPECT_TRUE(Holds(Predicates().Add(500, 15, 0, system), pid_, tid_));
  EXPECT_FALSE(Holds(Predicates().Add(500, 15, 0, user), pid_, tid_));
  ASSERT_EQ(oxm::SetImpersonationToken(tid_, nullptr), STATUS_SUCCESS);
  // A thread the kernel does not know: no token, the predicate does not hold (negated, it does).
  EXPECT_FALSE(Holds(Predicates().Add(500, 15, 0, user), pid_, 0x7FF0));
  EXPECT_TRUE(Holds(Predicates().Add(500, 15, EvPredicateNegate, user), pid_, 0x7FF0));
}

}  // namespace
}  // namespace oxtest
