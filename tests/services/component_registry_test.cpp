// Component registry: binding in both registration orders, attach, the teardown order by each
// side's detach answer, rebinding, refusals, failed allocations, and unregistrations racing each
// other and an attach.
#include <oxkrnl/machine.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comr.h"
#include "machine_fixture.h"

namespace {

// Records every routine call as "<side><routine>(<object>)", e.g. "P4(p1)". Objects are small
// integers cast to pointers: 0 prints as "-".
class Recorder {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
  }
  std::string Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string joined;
    for (const std::string& call : calls_) joined += (joined.empty() ? "" : " ") + call;
    calls_.clear();
    return joined;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

Recorder gCalls;
std::atomic<NTSTATUS> gProviderDetach{STATUS_SUCCESS};
std::atomic<NTSTATUS> gClientDetach{STATUS_SUCCESS};
std::atomic<NTSTATUS> gBound{STATUS_SUCCESS};
std::atomic<ComrBinding*> gLastBinding{nullptr};
// Optional hold inside the client's cleanup routine.
std::atomic<bool> gHoldClientCleanup{false};
std::atomic<bool> gInsideClientCleanup{false};
std::atomic<bool> gReleaseClientCleanup{false};

std::string Name(PVOID object) {
  auto value = reinterpret_cast<uintptr_t>(object);
  return value == 0 ? "-" : std::to_string(value);
}

NTSTATUS ProviderAttach(const ComrInterfaceId* clientId, ComrBinding*, PVOID context, PVOID clientObject, PVOID argument,
                        PVOID* providerObject, PVOID) {
  gCalls.Add("P1(" + Name(clientObject) + ")");
  *providerObject = reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(context) + 100);
  return STATUS_SUCCESS;
}
NTSTATUS ProviderDetach(PVOID object) {
  gCalls.Add("P2(" + Name(object) + ")");
  return gProviderDetach.load();
}
void ProviderComplete(PVOID object) { gCalls.Add("P3(" + Name(object) + ")"); }
void ProviderCleanup(PVOID object) { gCalls.Add("P4(" + Name(object) + ")"); }
NTSTATUS ClientBound(const ComrInterfaceId* providerId, ComrBinding* binding, PVOID context) {
  gCalls.Add("C1(v" + std::to_string(providerId->Version) + ")");
  gLastBinding = binding;
  return gBound.load();
}
NTSTATUS ClientDetach(PVOID object) {
  gCalls.Add("C2(" + Name(object) + ")");
  return gClientDetach.load();
}
void ClientComplete(PVOID object) { gCalls.Add("C3(" + Name(object) + ")"); }
void ClientCleanup(PVOID object) {
  if (gHoldClientCleanup) {
    gInsideClientCleanup = true;
    while (!gReleaseClientCleanup) std::this_thread::yield();
  }
  gCalls.Add("C4(" + Name(object) + ")");
}

class ComponentRegistryTest : public oxtest::LibraryTest {
 protected:
  void SetUp() override {
    oxtest::LibraryTest::SetUp();
    gCalls.Take();
    gProviderDetach = STATUS_SUCCESS;
    gClientDetach = STATUS_SUCCESS;
    gBound = STATUS_SUCCESS;
    gLastBinding = nullptr;
    gHoldClientCleanup = false;
    gInsideClientCleanup = false;
    gReleaseClientCleanup = false;
    providerId_.InterfaceGuid.Data1 = 0xC0FFEE;
    providerId_.Version = 2;
    clientId_.InterfaceGuid.Data1 = 0xC0FFEE;
    clientId_.Version = 1;
  }
  ComrProvider* RegisterProvider(NTSTATUS expected = STATUS_SUCCESS, uintptr_t context = 1) {
    ComrProviderRegistration registration{&providerId_, ProviderAttach, ProviderDetach, ProviderComplete, ProviderCleanup};
    ComrProvider* provider = reinterpret_cast<ComrProvider*>(1);
    EXPECT_EQ(ComrRegisterProvider(&registration, reinterpret_cast<PVOID>(context), &provider), expected);
    if (expected != STATUS_SUCCESS) EXPECT_EQ(provider, nullptr);
    return provider;
  }
  ComrClient* RegisterClient(NTSTATUS expected = STATUS_SUCCESS) {
    ComrClientRegistration registration{&clientId_, ClientBound, ClientDetach, ClientComplete, ClientCleanup};
    ComrClient* client = reinterpret_cast<ComrClient*>(1);
    EXPECT_EQ(ComrRegisterClient(&registration, nullptr, &client), expected);
    if (expected != STATUS_SUCCESS) EXPECT_EQ(client, nullptr);
    return client;
  }
  // Attaches with client object 7; the provider object is its context + 100.
  NTSTATUS Attach(ComrBinding* binding, PVOID* providerObject) {
    return ComrAttachClient(binding, reinterpret_cast<PVOID>(7), nullptr, providerObject, nullptr);
  }
  ComrInterfaceId providerId_{};
  ComrInterfaceId clientId_{};
};

TEST_F(ComponentRegistryTest, BothRegistrationOrders_BindAndAttach) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client first" : "provider first");
    ComrClient* client = clientFirst ? RegisterClient() : nullptr;
    EXPECT_EQ(gCalls.Take(), "");
    ComrProvider* provider = RegisterProvider();
    if (!clientFirst) {
      EXPECT_EQ(gCalls.Take(), "");
      client = RegisterClient();
    }
    // The client sees the provider's copy of the interface id.
    EXPECT_EQ(gCalls.Take(), "C1(v2)");
    PVOID providerObject = nullptr;
    ASSERT_EQ(Attach(gLastBinding, &providerObject), STATUS_SUCCESS);
    EXPECT_EQ(providerObject, reinterpret_cast<PVOID>(101));
    EXPECT_EQ(gCalls.Take(), "P1(7)");
    // A second attach would hide the first pair from the teardown.
    EXPECT_EQ(Attach(gLastBinding, &providerObject), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(gCalls.Take(), "");
    EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS);
    EXPECT_EQ(gCalls.Take(), "P2(101) C2(7) P4(101) C4(7)");
    EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_SUCCESS);
    EXPECT_EQ(gCalls.Take(), "");
  }
}

// Which routines 3 and 4 run, and in which order, by the answers of both detach routines; the
// same whichever side unregisters.
TEST_F(ComponentRegistryTest, Teardown_ByDetachAnswers_Table) {
  struct Case {
    NTSTATUS provider, client;
    const char* calls;
  } cases[] = {
      {STATUS_SUCCESS, STATUS_SUCCESS, "P2(101) C2(7) P4(101) C4(7)"},
      {STATUS_SUCCESS, STATUS_PENDING, "P2(101) C2(7) C3(7) P4(101) C4(7)"},
      {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, "P2(101) C2(7) P4(101) C4(7)"},
      {STATUS_PENDING, STATUS_SUCCESS, "P2(101) C2(7) P3(101) P4(101) C4(7)"},
      {STATUS_PENDING, STATUS_PENDING, "P2(101) C2(7) P3(101) C3(7) P4(101) C4(7)"},
      {STATUS_PENDING, STATUS_UNSUCCESSFUL, "P2(101) C2(7) P3(101) P4(101) C4(7)"},
      {STATUS_UNSUCCESSFUL, STATUS_SUCCESS, "P2(101) P4(101) C4(7)"},
      {STATUS_UNSUCCESSFUL, STATUS_PENDING, "P2(101) P4(101) C4(7)"},
      {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, "P2(101) P4(101) C4(7)"},
  };
  for (bool providerLeaves : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(providerLeaves ? "provider" : "client") + " unregisters, expecting " + c.calls);
      ComrProvider* provider = RegisterProvider();
      ComrClient* client = RegisterClient();
      PVOID providerObject = nullptr;
      ASSERT_EQ(Attach(gLastBinding, &providerObject), STATUS_SUCCESS);
      gCalls.Take();
      gProviderDetach = c.provider;
      gClientDetach = c.client;
      EXPECT_EQ(providerLeaves ? ComrUnregisterProvider(provider) : ComrUnregisterClient(client), STATUS_SUCCESS);
      EXPECT_EQ(gCalls.Take(), c.calls);
      EXPECT_EQ(providerLeaves ? ComrUnregisterClient(client) : ComrUnregisterProvider(provider), STATUS_SUCCESS);
      EXPECT_EQ(gCalls.Take(), "");
      gProviderDetach = STATUS_SUCCESS;
      gClientDetach = STATUS_SUCCESS;
    }
  }
}

TEST_F(ComponentRegistryTest, NewProvider_RebindsTheWaitingClient) {
  ComrProvider* first = RegisterProvider(STATUS_SUCCESS, 1);
  ComrClient* client = RegisterClient();
  ComrBinding* firstBinding = gLastBinding;
  PVOID providerObject = nullptr;
  ASSERT_EQ(Attach(firstBinding, &providerObject), STATUS_SUCCESS);
  gCalls.Take();
  ASSERT_EQ(ComrUnregisterProvider(first), STATUS_SUCCESS);
  EXPECT_EQ(gCalls.Take(), "P2(101) C2(7) P4(101) C4(7)");
  // The old binding is gone: attaching through it calls nobody.
  EXPECT_EQ(Attach(firstBinding, &providerObject), STATUS_UNSUCCESSFUL);
  ComrProvider* second = RegisterProvider(STATUS_SUCCESS, 2);
  EXPECT_EQ(gCalls.Take(), "C1(v2)");
  ASSERT_EQ(Attach(gLastBinding, &providerObject), STATUS_SUCCESS);
  EXPECT_EQ(providerObject, reinterpret_cast<PVOID>(102));
  EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS);
  EXPECT_EQ(ComrUnregisterProvider(second), STATUS_SUCCESS);
}

TEST_F(ComponentRegistryTest, Duplicates_AndUnregisteringTwice_TouchNothing) {
  ComrProvider* provider = RegisterProvider();
  ComrClient* client = RegisterClient();
  gCalls.Take();
  RegisterProvider(STATUS_INVALID_PARAMETER);
  RegisterClient(STATUS_INVALID_PARAMETER);
  EXPECT_EQ(gCalls.Take(), "");
  // The registered pair is still bound.
  PVOID providerObject = nullptr;
  EXPECT_EQ(Attach(gLastBinding, &providerObject), STATUS_SUCCESS);
  EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_SUCCESS);
  gCalls.Take();
  EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS);
  EXPECT_EQ(ComrUnregisterClient(client), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(gCalls.Take(), "");
}

// A failing bound routine undoes the registration that caused the binding; the other side stays
// registered and waiting, and the failed side can register again.
TEST_F(ComponentRegistryTest, FailingBoundRoutine_UndoesTheRegistrationThatBound) {
  for (bool providerBinds : {true, false}) {
    SCOPED_TRACE(providerBinds ? "provider registration binds" : "client registration binds");
    ComrProvider* provider = providerBinds ? nullptr : RegisterProvider();
    ComrClient* client = providerBinds ? RegisterClient() : nullptr;
    gBound = STATUS_ACCESS_DENIED;
    if (providerBinds) {
      RegisterProvider(STATUS_ACCESS_DENIED);
    } else {
      RegisterClient(STATUS_ACCESS_DENIED);
    }
    gBound = STATUS_SUCCESS;
    EXPECT_EQ(gCalls.Take(), "C1(v2)");
    if (providerBinds) {
      provider = RegisterProvider();
    } else {
      client = RegisterClient();
    }
    EXPECT_EQ(gCalls.Take(), "C1(v2)");
    EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_SUCCESS);
    EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS);
    gCalls.Take();
  }
}

// Each allocation failed once by tag: a failure status, nothing registered, nothing left.
TEST_F(ComponentRegistryTest, FailedAllocations_ByTag) {
  oxm::SetLookasideDepthLimit(0);
  for (const char* tag : {"oxcp", "oxcc", "oxcb"}) {
    for (bool clientFirst : {true, false}) {
      SCOPED_TRACE(std::string(tag) + (clientFirst ? ", client first" : ", provider first"));
      ComrClient* client = clientFirst ? RegisterClient() : nullptr;
      ComrProvider* provider = clientFirst ? nullptr : RegisterProvider();
      oxm::FailNthAllocation(1, tag);
      bool providerFails = std::string(tag) == "oxcp" || (std::string(tag) == "oxcb" && clientFirst);
      bool clientFails = std::string(tag) == "oxcc" || (std::string(tag) == "oxcb" && !clientFirst);
      if (clientFirst) {
        ComrProvider* made = RegisterProvider(providerFails ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
        if (!providerFails) provider = made;
      } else {
        ComrClient* made = RegisterClient(clientFails ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
        if (!clientFails) client = made;
      }
      oxm::ClearAllocationFailures();
      // The failed side was not left listed: it registers now and binds.
      if (provider == nullptr) provider = RegisterProvider();
      if (client == nullptr) client = RegisterClient();
      EXPECT_NE(gCalls.Take().find("C1(v2)"), std::string::npos);
      EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_SUCCESS);
      EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS);
      gCalls.Take();
      EXPECT_EQ(oxm::LiveAllocations("oxc"), 0u);
    }
  }
}

// The client's unregistration waits while the provider's unregistration is inside the client's
// cleanup routine, and frees the client only after that call returned.
TEST_F(ComponentRegistryTest, Threads_PartnerUnregistrationHeldInsideCleanup_KeepsTheClientAlive) {
  ComrProvider* provider = RegisterProvider();
  ComrClient* client = RegisterClient();
  gHoldClientCleanup = true;
  std::thread providerLeaves([&] { EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_SUCCESS); });
  while (!gInsideClientCleanup) std::this_thread::yield();
  std::atomic<bool> clientGone{false};
  std::thread clientLeaves([&] {
    EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS);
    clientGone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(clientGone.load());
  EXPECT_EQ(oxm::LiveAllocations("oxcc"), 1u);
  gReleaseClientCleanup = true;
  providerLeaves.join();
  clientLeaves.join();
  EXPECT_EQ(gCalls.Take(), "C1(v2) P2(-) C2(-) P4(-) C4(-)");
}

TEST_F(ComponentRegistryTest, Concurrency_AttachAgainstProviderUnregistration) {
  oxm::SetLookasideDepthLimit(0);
  for (int iteration = 0; iteration < 300; ++iteration) {
    ComrProvider* provider = RegisterProvider();
    ComrClient* client = RegisterClient();
    ComrBinding* binding = gLastBinding;
    gCalls.Take();
    NTSTATUS attached = STATUS_PENDING;
    std::thread attacher([&] {
      PVOID providerObject = nullptr;
      attached = Attach(binding, &providerObject);
    });
    std::thread leaver([&] { EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_SUCCESS); });
    attacher.join();
    leaver.join();
    std::string calls = gCalls.Take();
    if (attached == STATUS_SUCCESS) {
      EXPECT_EQ(calls, "P1(7) P2(101) C2(7) P4(101) C4(7)");
    } else {
      EXPECT_EQ(attached, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(calls, "P2(-) C2(-) P4(-) C4(-)");
    }
    EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS);
  }
}

TEST_F(ComponentRegistryTest, Concurrency_BothPartnersUnregisterAtOnce) {
  oxm::SetLookasideDepthLimit(0);
  for (int iteration = 0; iteration < 300; ++iteration) {
    ComrProvider* provider = RegisterProvider();
    ComrClient* client = RegisterClient();
    PVOID providerObject = nullptr;
    ASSERT_EQ(Attach(gLastBinding, &providerObject), STATUS_SUCCESS);
    gCalls.Take();
    gClientDetach = iteration % 2 == 0 ? STATUS_PENDING : STATUS_SUCCESS;
    std::thread a([&] { EXPECT_EQ(ComrUnregisterProvider(provider), STATUS_SUCCESS); });
    std::thread b([&] { EXPECT_EQ(ComrUnregisterClient(client), STATUS_SUCCESS); });
    a.join();
    b.join();
    EXPECT_EQ(gCalls.Take(), iteration % 2 == 0 ? "P2(101) C2(7) C3(7) P4(101) C4(7)" : "P2(101) C2(7) P4(101) C4(7)");
    EXPECT_EQ(oxm::LiveAllocations("oxc"), 0u);
  }
}

}  // namespace
