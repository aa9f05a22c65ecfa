// Registry helpers shared by the modules.
#include "frame/registry_util.h"

#include "frame/globals.h"

#define OX_TAG_KEY_TREE OX_TAG("oxtb")
#define OX_KEY_TREE_STACK_GROWTH 8
#define OX_KEY_TREE_INITIAL_NAME_BUFFER 256

namespace {

NTSTATUS OxOpenKey(PHANDLE Key, ACCESS_MASK Access, PUNICODE_STRING Path, HANDLE Root) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, Path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, Root, nullptr);
  return ZwOpenKey(Key, Access, &attributes);
}

// The explicit stack of open parent keys of OxDeleteKeyTree.
struct OxKeyStack {
  HANDLE* Handles;
  ULONG Count;
  ULONG Capacity;
};

NTSTATUS OxPushKey(OxKeyStack* Stack, HANDLE Key) {
  if (Stack->Count == Stack->Capacity) {
    ULONG capacity = Stack->Capacity + OX_KEY_TREE_STACK_GROWTH;
    auto* handles =
        static_cast<HANDLE*>(ExAllocatePoolWithTag(PagedPool, capacity * sizeof(HANDLE), OX_TAG_KEY_TREE));
    if (handles == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (Stack->Count != 0) RtlCopyMemory(handles, Stack->Handles, Stack->Count * sizeof(HANDLE));
    if (Stack->Handles != nullptr) ExFreePoolWithTag(Stack->Handles, OX_TAG_KEY_TREE);
    Stack->Handles = handles;
    Stack->Capacity = capacity;
  }
  Stack->Handles[Stack->Count++] = Key;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OxReadDwordValue(PUNICODE_STRING KeyPath, PCWSTR ValueName, PULONG Value) {
  PAGED_CODE();
  HANDLE key;
  NTSTATUS status = OxOpenKey(&key, KEY_READ, KeyPath ? KeyPath : &gParametersKeyPath, nullptr);
  if (!NT_SUCCESS(status)) return status;

  // Partial information of a 4-byte value fits easily; the buffer is aligned for the header.
  alignas(8) UCHAR buffer[128];
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  ULONG resultLength = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &resultLength);
  ZwClose(key);
  auto* information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (!NT_SUCCESS(status) || information->DataLength != sizeof(ULONG)) return STATUS_UNSUCCESSFUL;
  RtlCopyMemory(Value, information->Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS OxDeleteKeyTree(HANDLE KeyHandle) {
  PAGED_CODE();
  NTSTATUS status = ZwDeleteKey(KeyHandle);
  if (NT_SUCCESS(status)) return status;

  OxKeyStack stack = {nullptr, 0, 0};
  ULONG bufferSize = OX_KEY_TREE_INITIAL_NAME_BUFFER;
  auto* buffer = static_cast<PKEY_BASIC_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bufferSize, OX_TAG_KEY_TREE));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  HANDLE current = KeyHandle;
  for (;;) {
    ULONG resultLength = 0;
    status = ZwEnumerateKey(current, 0, KeyBasicInformation, buffer, bufferSize, &resultLength);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
      ULONG size = (resultLength + 15) & ~15UL;
      auto* larger = static_cast<PKEY_BASIC_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, OX_TAG_KEY_TREE));
      if (larger == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      ExFreePoolWithTag(buffer, OX_TAG_KEY_TREE);
      buffer = larger;
      bufferSize = size;
      status = ZwEnumerateKey(current, 0, KeyBasicInformation, buffer, bufferSize, &resultLength);
    }

    if (status == STATUS_NO_MORE_ENTRIES) {
      if (current == KeyHandle) {
        status = STATUS_SUCCESS;
        break;
      }
      // A key that cannot be deleted would be found again at index 0 for ever: end the walk.
      status = ZwDeleteKey(current);
      ZwClose(current);
      current = stack.Handles[--stack.Count];
      if (!NT_SUCCESS(status)) break;
      continue;
    }
    if (!NT_SUCCESS(status)) break;

    if (buffer->NameLength < sizeof(WCHAR) || (buffer->NameLength & 1) != 0 || buffer->NameLength > 0xFFFE ||
        buffer->NameLength > bufferSize - FIELD_OFFSET(KEY_BASIC_INFORMATION, Name)) {
      status = STATUS_INVALID_BUFFER_SIZE;
      break;
    }

    status = OxPushKey(&stack, current);
    if (!NT_SUCCESS(status)) break;
    UNICODE_STRING name;
    name.Buffer = buffer->Name;
    name.Length = static_cast<USHORT>(buffer->NameLength);
    name.MaximumLength = name.Length;
    HANDLE child;
    status = OxOpenKey(&child, DELETE | KEY_ENUMERATE_SUB_KEYS, &name, current);
    if (!NT_SUCCESS(status)) {
      --stack.Count;
      break;
    }
    current = child;
  }

  // Close every key the walk opened; the first stack entry is the caller's.
  if (current != KeyHandle) ZwClose(current);
  while (stack.Count > 1) ZwClose(stack.Handles[--stack.Count]);
  if (NT_SUCCESS(status)) status = ZwDeleteKey(KeyHandle);

  if (stack.Handles != nullptr) ExFreePoolWithTag(stack.Handles, OX_TAG_KEY_TREE);
  ExFreePoolWithTag(buffer, OX_TAG_KEY_TREE);
  return status;
}

NTSTATUS OxResetKey(PCUNICODE_STRING KeyPath) {
  PAGED_CODE();
  UNICODE_STRING path = *KeyPath;
  HANDLE key;
  NTSTATUS status = OxOpenKey(&key, DELETE | KEY_ENUMERATE_SUB_KEYS, &path, nullptr);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;

  status = OxDeleteKeyTree(key);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return status;

  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ULONG disposition;
  status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
  if (!NT_SUCCESS(status)) return status;
  ZwClose(key);
  return STATUS_SUCCESS;
}

NTSTATUS OxEnumerateValueFull(HANDLE KeyHandle, ULONG Index, PKEY_VALUE_FULL_INFORMATION* Information) {
  PAGED_CODE();
  *Information = nullptr;
  ULONG size = 0;
  NTSTATUS status = ZwEnumerateValueKey(KeyHandle, Index, KeyValueFullInformation, nullptr, 0, &size);
  if (status == STATUS_NO_MORE_ENTRIES) return status;
  if (NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  if (status != STATUS_BUFFER_TOO_SMALL) return status;

  auto* information =
      static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, OX_TAG_FULL_VALUE_INFORMATION));
  if (information == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ZwEnumerateValueKey(KeyHandle, Index, KeyValueFullInformation, information, size, &size);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(information, OX_TAG_FULL_VALUE_INFORMATION);
    return status;
  }
  *Information = information;
  return STATUS_SUCCESS;
}

NTSTATUS OxOpenKeyPath(HANDLE Root, PCUNICODE_STRING Path, ACCESS_MASK Access, BOOLEAN Create, PHANDLE Key) {
  PAGED_CODE();
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Path), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             Root, nullptr);
  if (!Create) return ZwOpenKey(Key, Access, &attributes);
  NTSTATUS status = ZwCreateKey(Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
  if (status != STATUS_OBJECT_NAME_NOT_FOUND || Root != nullptr) return status;
  // A missing parent is made first, and so on up the path.
  status = OxCreateParentKey(Path);
  if (!NT_SUCCESS(status)) return status;
  return ZwCreateKey(Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

NTSTATUS OxCreateParentKey(PCUNICODE_STRING Path) {
  PAGED_CODE();
  USHORT length = Path->Length / sizeof(WCHAR);
  while (length > 0 && Path->Buffer[length - 1] != OX_W('\\')) --length;
  if (length <= 1) return STATUS_OBJECT_NAME_NOT_FOUND;
  UNICODE_STRING parent;
  parent.Buffer = Path->Buffer;
  parent.Length = static_cast<USHORT>((length - 1) * sizeof(WCHAR));
  parent.MaximumLength = parent.Length;
  HANDLE key;
  NTSTATUS status = OxOpenKeyPath(nullptr, &parent, KEY_CREATE_SUB_KEY, TRUE, &key);
  if (NT_SUCCESS(status)) ZwClose(key);
  return status;
}

BOOLEAN OxValueNameIsGuid(const KEY_VALUE_FULL_INFORMATION* Information, const GUID* Guid) {
  if (Information->NameLength == 0 || Information->NameLength > 0xFFFE) return FALSE;
  UNICODE_STRING name;
  name.Buffer = const_cast<PWCH>(Information->Name);
  name.Length = static_cast<USHORT>(Information->NameLength);
  name.MaximumLength = name.Length;
  GUID parsed;
  if (!NT_SUCCESS(RtlGUIDFromString(&name, &parsed))) return FALSE;
  return static_cast<BOOLEAN>(RtlEqualMemory(&parsed, Guid, sizeof(GUID)));
}
