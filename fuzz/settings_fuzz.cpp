// The library's registry settings over arbitrary values: the input is a list of values, each a
// setting name (by index), a registry type and data, written to the service's Parameters key before
// the library starts. Whatever they hold, the start and the unload must not fault, and nothing the
// library allocated may stay behind.
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine_memory.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "ox.h"

namespace {

const char16_t kServicePath[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
const char16_t kParametersPath[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters";
// Every value the start reads, and one it does not.
const char16_t* const kNames[] = {u"TimingType", u"TimedStartLock", u"ResetSettings", u"WorkerThreadsCritical",
                                  u"WorkerThreadsDelayed", u"WorkerThreadsBackground", u"Unrelated"};

UNICODE_STRING Text(const char16_t* text) {
  UNICODE_STRING s;
  s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text));
  s.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
  s.MaximumLength = s.Length;
  return s;
}

HANDLE CreateKey(const char16_t* path) {
  UNICODE_STRING name = Text(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  FUZZ_CHECK(NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)));
  return key;
}

}  // namespace

// Input: repeated {name index (1 byte), type (1 byte), length (1 byte), data}.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  // A fresh machine for every input: the library starts once per boot.
  FuzzBootMachine();
  ZwClose(CreateKey(kServicePath));
  HANDLE key = CreateKey(kParametersPath);
  size_t at = 0;
  while (at + 3 <= size) {
    const char16_t* nameText = kNames[input[at] % (sizeof(kNames) / sizeof(kNames[0]))];
    ULONG type = input[at + 1] % 12;
    size_t length = input[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    UNICODE_STRING name = Text(nameText);
    ZwSetValueKey(key, &name, 0, type, const_cast<uint8_t*>(input + at), static_cast<ULONG>(length));
    at += length;
  }
  ZwClose(key);

  UNICODE_STRING service = Text(kServicePath);
  if (NT_SUCCESS(DllInitialize(&service))) DllUnload();
  FUZZ_CHECK(oxm::LiveAllocations("ox") == 0);
  oxm::Shutdown();
  return 0;
}
