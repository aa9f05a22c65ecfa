// Consumers' answers over arbitrary bytes: the input is what a consumer writes back into the
// indications of each delivery (verdict words, an extended verdict of any type and content) and the
// status it returns. Event processing merges them into the event's verdict; whatever they hold, it
// must not fault, a failure status must show as EvVerdictError and EvResultError, and after the
// unload nothing the library allocated may stay behind.
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine_memory.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ev.h"
#include "fuzz_common.h"
#include "ox.h"

namespace {

const char16_t kServicePath[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool failed = false;  // a delivery returned a failure status

  bool Take(void* out, size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
};

// Each delivery reads: a status byte (odd: STATUS_UNSUCCESSFUL), then per indication a verdict
// word, an extended-verdict length byte and that many bytes (the first four the entry's type).
NTSTATUS Answer(PVOID context, EvEventParams*, PVOID, EvFilterIndicationSet* set, ULONG) {
  auto* script = static_cast<Script*>(context);
  uint8_t status = 0;
  script->Take(&status, 1);
  for (PLIST_ENTRY e = set->Indications.Flink; e != &set->Indications; e = e->Flink) {
    auto* indication = CONTAINING_RECORD(e, EvFilterIndication, Link);
    ULONG verdict;
    if (script->Take(&verdict, 4)) indication->Verdict = verdict;
    uint8_t length = 0;
    if (!script->Take(&length, 1) || length > script->size - script->at) continue;
    if (indication->ExVerdict == nullptr && length != 0) {
      EvCreateExVerdict(script->data + script->at, length, 0, &indication->ExVerdict);
    }
    script->at += length;
  }
  if ((status & 1) != 0) {
    script->failed = true;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

UNICODE_STRING Text(const char16_t* text) {
  UNICODE_STRING s;
  s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text));
  s.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
  s.MaximumLength = s.Length;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size > 4096) return 0;
  FuzzBootMachine();
  UNICODE_STRING service = Text(kServicePath);
  FUZZ_CHECK(NT_SUCCESS(DllInitialize(&service)));

  // Two clients with a filter each (notifying or synchronous, DISPATCH_LEVEL or not, as the first
  // input byte says), both on one connection that takes one indication per call when it is odd.
  Script script{input, size};
  uint8_t shape = 0;
  script.Take(&shape, 1);
  const ULONG eventId = EvMakeEventId(0x10, 1, 0, 0);
  EvClient* clients[2] = {};
  EvConnection* connection = nullptr;
  FUZZ_CHECK(NT_SUCCESS(EvCreateConnection(&script, &connection)));
  EvSetupConnectionProperty(connection, Answer, (shape & 1) != 0 ? EvConnectionOneIndicationPerCall : 0);
  EvReinitializeConnection(connection);
  for (ULONG i = 0; i < 2; ++i) {
    FUZZ_CHECK(NT_SUCCESS(EvCreateClient(0, i, nullptr, nullptr, &clients[i])));
    FUZZ_CHECK(NT_SUCCESS(EvRegisterClient(clients[i], 7 + i)));
    EvFilter* filter = nullptr;
    ULONG flags = ((shape >> (1 + 2 * i)) & 1) != 0 ? EvFilterNotify : EvFilterSynchronous;
    if (((shape >> (2 + 2 * i)) & 1) != 0) flags |= EvFilterDispatchLevel;
    FUZZ_CHECK(NT_SUCCESS(EvCreateFilter(clients[i], eventId, flags, 0, i, &filter)));
    FUZZ_CHECK(NT_SUCCESS(EvRegisterFilterClient(clients[i], filter)));
    FUZZ_CHECK(NT_SUCCESS(EvEnableFilterClient(clients[i], filter)));
    EvDereferenceObject(filter);
    FUZZ_CHECK(NT_SUCCESS(EvRegisterClientConnection(connection, clients[i])));
  }

  EvEventParams event{};
  event.Facility = 0x10;
  event.Operation = 1;
  event.ThreadId = EV_EVENT_ID_NONE;
  event.ProcessId = EV_EVENT_ID_NONE;
  ULONG resultFlags = 0;
  EvExVerdict* exVerdict = nullptr;
  ULONG verdict = EvProcessEventEx4(&event, nullptr, nullptr, 0, &resultFlags, &exVerdict);
  if (script.failed) {
    FUZZ_CHECK((verdict & EvVerdictError) != 0);
    FUZZ_CHECK((resultFlags & EvResultError) != 0);
  }
  if (exVerdict != nullptr) EvDereferenceObject(exVerdict);

  EvTeardownConnection(connection);
  EvDereferenceObject(connection);
  for (EvClient* client : clients) {
    EvUnregisterAllFiltersClient(client);
    EvUnregisterClient(client);
    EvDereferenceObject(client);
  }
  DllUnload();
  FUZZ_CHECK(oxm::LiveAllocations("ox") == 0);
  oxm::Shutdown();
  return 0;
}
