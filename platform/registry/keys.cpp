// The Zw registry routines: names and handles, access rights and the information classes, over
// the hive of hive.cpp.
//
// Each open or create makes a key object (one per handle) that holds the key's id. Deleting a key
// removes it from the hive; the objects of all its handles then name an id that no longer exists,
// so every later call through them answers STATUS_KEY_DELETED until they are closed.
//
// Access is checked against the rights granted to the handle for every caller, kernel handles
// included: a key opened for KEY_READ cannot be written through.
#include <oxkrnl/registry.h>
#include <oxkrnl/rtl.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "core/object.h"
#include "core/verifier.h"
#include "registry/hive.h"
#include "registry/transactions.h"

using oxk::reg::gHiveLock;
using oxk::reg::HiveGuard;
using oxk::reg::HiveTransaction;
using oxk::reg::KeyId;
using oxk::reg::KeyRecord;
using oxk::reg::ValueRecord;

namespace {

struct KeyObjectBody {
  KeyId id;
  PVOID transaction;  // referenced transaction object of a transacted key, or null
};

void DestroyKeyObject(PVOID object) {
  auto* body = static_cast<KeyObjectBody*>(object);
  if (body->transaction != nullptr) oxk::DereferenceObject(body->transaction);
}

_OBJECT_TYPE gKeyObjectType = {"Key", nullptr, DestroyKeyObject};

constexpr ACCESS_MASK kGenericExecute = 0x20000000UL;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000UL;
constexpr ACCESS_MASK kKeyExecute = KEY_READ;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// ClassOffset of a key without a class.
constexpr ULONG kNoClassOffset = 0xFFFFFFFFUL;

// The rights a handle is granted for the rights asked: generic rights become the key's own.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
  ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | kGenericExecute | GENERIC_ALL | kMaximumAllowed);
  if (desired & GENERIC_READ) granted |= KEY_READ;
  if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
  if (desired & kGenericExecute) granted |= kKeyExecute;
  if (desired & (GENERIC_ALL | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
  return granted;
}

// The characters of a counted string, or invalid when its lengths or buffer are not usable.
NTSTATUS ViewString(PCUNICODE_STRING s, NTSTATUS invalid, std::u16string_view* out) {
  if (s == nullptr) {
    *out = {};
    return STATUS_SUCCESS;
  }
  if ((s->Length & 1) != 0 || s->Length > s->MaximumLength || (s->Length != 0 && s->Buffer == nullptr)) return invalid;
  *out = std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
  return STATUS_SUCCESS;
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
  }
  return true;
}

// The key of a handle, with the rights required. STATUS_KEY_DELETED when the key was deleted.
// Transaction (if given) receives the key's transaction or null; the handle keeps it alive.
NTSTATUS KeyOfHandle(HANDLE handle, ACCESS_MASK required, KeyRecord* key, PVOID* transaction = nullptr)
    REQUIRES(gHiveLock) {
  if (!oxk::reg::HiveIsOpen()) return STATUS_DEVICE_NOT_READY;
  PVOID object = nullptr;
  NTSTATUS status = oxk::ReferenceObjectByHandle(handle, required, &gKeyObjectType, &object);
  if (!NT_SUCCESS(status)) return status;
  KeyId id = static_cast<KeyObjectBody*>(object)->id;
  if (transaction != nullptr) *transaction = static_cast<KeyObjectBody*>(object)->transaction;
  oxk::DereferenceObject(object);
  status = oxk::reg::HiveGetKey(id, key);
  return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_KEY_DELETED : status;
}

NTSTATUS InsertKeyHandle(KeyId id, ACCESS_MASK access, PHANDLE handle, PVOID transaction) {
  PVOID object = oxk::CreateObject(&gKeyObjectType, sizeof(KeyObjectBody), false);
  static_cast<KeyObjectBody*>(object)->id = id;
  if (transaction != nullptr) oxk::ReferenceObject(transaction);
  static_cast<KeyObjectBody*>(object)->transaction = transaction;
  *handle = oxk::InsertHandle(object, access);
  oxk::DereferenceObject(object);
  return STATUS_SUCCESS;
}

// A key name resolved as far as its last component: the key the walk starts from and the names
// below it.
struct KeyPath {
  KeyRecord start;
  std::vector<std::u16string_view> parts;
};

// Splits an object name into the key to start from and the components below it. Absolute names
// begin with "\REGISTRY"; relative names start at RootDirectory, which needs no particular right.
NTSTATUS ParseKeyPath(POBJECT_ATTRIBUTES attributes, KeyPath* path) REQUIRES(gHiveLock) {
  if (attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  NTSTATUS status = ViewString(attributes->ObjectName, STATUS_OBJECT_NAME_INVALID, &name);
  if (!NT_SUCCESS(status)) return status;
  bool absolute = attributes->RootDirectory == nullptr;
  if (absolute) {
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    name.remove_prefix(1);
  } else if (!name.empty() && name[0] == u'\\') {
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  }
  path->parts.clear();
  while (!name.empty()) {
    size_t end = name.find(u'\\');
    std::u16string_view part = name.substr(0, end);
    if (part.empty() || part.size() > kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
    path->parts.push_back(part);
    if (end == std::u16string_view::npos) break;
    name.remove_prefix(end + 1);
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;  // a trailing separator
  }
  if (!absolute) return KeyOfHandle(attributes->RootDirectory, 0, &path->start);
  // The object namespace holds nothing but the registry here.
  if (path->parts.empty()) return STATUS_OBJECT_TYPE_MISMATCH;
  if (!EqualsIgnoringCase(path->parts.front(), u"REGISTRY"))
    return path->parts.size() == 1 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
  path->parts.erase(path->parts.begin());
  return oxk::reg::HiveGetKey(oxk::reg::HiveRootKey(), &path->start);
}

// Walks from the start key down the first count components.
NTSTATUS WalkKeyPath(const KeyPath& path, size_t count, KeyRecord* key) REQUIRES(gHiveLock) {
  *key = path.start;
  for (size_t i = 0; i < count; ++i) {
    KeyRecord child;
    NTSTATUS status = oxk::reg::HiveFindSubkey(key->id, path.parts[i], &child);
    if (!NT_SUCCESS(status)) return status;
    *key = std::move(child);
  }
  return STATUS_SUCCESS;
}

// An information record: a fixed part, then variable data. It is returned whole, or with only its
// fixed part (STATUS_BUFFER_OVERFLOW), or not at all (STATUS_BUFFER_TOO_SMALL); ResultLength
// always receives the size of the whole record.
class InformationRecord {
 public:
  InformationRecord(const void* fixed, ULONG fixedSize)
      : bytes_(static_cast<const uint8_t*>(fixed), static_cast<const uint8_t*>(fixed) + fixedSize),
        fixedSize_(fixedSize) {}
  ULONG Size() const { return static_cast<ULONG>(bytes_.size()); }
  void Append(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void AppendName(std::u16string_view name) { Append(name.data(), name.size() * sizeof(WCHAR)); }
  void PadTo(ULONG alignment) { bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment, 0); }
  // Writes a ULONG field of the fixed part.
  void SetField(ULONG offset, ULONG value) { std::memcpy(&bytes_[offset], &value, sizeof(value)); }
  NTSTATUS CopyOut(PVOID buffer, ULONG length, PULONG resultLength) const {
    *resultLength = Size();
    if (length < fixedSize_) return STATUS_BUFFER_TOO_SMALL;
    if (length < Size()) {
      std::memcpy(buffer, bytes_.data(), fixedSize_);
      return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, bytes_.data(), bytes_.size());
    return STATUS_SUCCESS;
  }

 private:
  std::vector<uint8_t> bytes_;
  ULONG fixedSize_;
};

ULONG ByteLength(std::u16string_view s) { return static_cast<ULONG>(s.size() * sizeof(WCHAR)); }

bool IsKeyInformationClass(KEY_INFORMATION_CLASS c) {
  return c == KeyBasicInformation || c == KeyNodeInformation || c == KeyFullInformation;
}

bool IsValueInformationClass(KEY_VALUE_INFORMATION_CLASS c) {
  return c == KeyValueBasicInformation || c == KeyValueFullInformation || c == KeyValuePartialInformation;
}

NTSTATUS BuildKeyInformation(const KeyRecord& key, KEY_INFORMATION_CLASS informationClass, PVOID buffer, ULONG length,
                             PULONG resultLength) REQUIRES(gHiveLock) {
  LARGE_INTEGER lastWrite;
  lastWrite.QuadPart = key.lastWriteTime;
  switch (informationClass) {
    case KeyBasicInformation: {
      KEY_BASIC_INFORMATION info{};
      info.LastWriteTime = lastWrite;
      info.NameLength = ByteLength(key.name);
      InformationRecord record(&info, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
      record.AppendName(key.name);
      return record.CopyOut(buffer, length, resultLength);
    }
    case KeyNodeInformation: {
      KEY_NODE_INFORMATION info{};
      info.LastWriteTime = lastWrite;
      info.NameLength = ByteLength(key.name);
      info.ClassLength = ByteLength(key.className);
      info.ClassOffset =
          key.className.empty() ? kNoClassOffset : FIELD_OFFSET(KEY_NODE_INFORMATION, Name) + info.NameLength;
      InformationRecord record(&info, FIELD_OFFSET(KEY_NODE_INFORMATION, Name));
      record.AppendName(key.name);
      record.AppendName(key.className);
      return record.CopyOut(buffer, length, resultLength);
    }
    case KeyFullInformation: {
      oxk::reg::KeyCounts counts;
      NTSTATUS status = oxk::reg::HiveCountKey(key.id, &counts);
      if (!NT_SUCCESS(status)) return status;
      KEY_FULL_INFORMATION info{};
      info.LastWriteTime = lastWrite;
      info.ClassLength = ByteLength(key.className);
      info.ClassOffset = key.className.empty() ? kNoClassOffset : FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
      info.SubKeys = counts.subKeys;
      info.MaxNameLen = counts.maxNameLen;
      info.MaxClassLen = counts.maxClassLen;
      info.Values = counts.values;
      info.MaxValueNameLen = counts.maxValueNameLen;
      info.MaxValueDataLen = counts.maxValueDataLen;
      InformationRecord record(&info, FIELD_OFFSET(KEY_FULL_INFORMATION, Class));
      record.AppendName(key.className);
      return record.CopyOut(buffer, length, resultLength);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS BuildValueInformation(const ValueRecord& value, KEY_VALUE_INFORMATION_CLASS informationClass, PVOID buffer,
                               ULONG length, PULONG resultLength) {
  ULONG dataLength = static_cast<ULONG>(value.data.size());
  switch (informationClass) {
    case KeyValueBasicInformation: {
      KEY_VALUE_BASIC_INFORMATION info{};
      info.Type = value.type;
      info.NameLength = ByteLength(value.name);
      InformationRecord record(&info, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name));
      record.AppendName(value.name);
      return record.CopyOut(buffer, length, resultLength);
    }
    case KeyValueFullInformation: {
      // The data begins at the next ULONG boundary after the name.
      KEY_VALUE_FULL_INFORMATION info{};
      info.Type = value.type;
      info.NameLength = ByteLength(value.name);
      info.DataLength = dataLength;
      InformationRecord record(&info, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
      record.AppendName(value.name);
      record.PadTo(sizeof(ULONG));
      record.SetField(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), record.Size());
      record.Append(value.data.data(), value.data.size());
      return record.CopyOut(buffer, length, resultLength);
    }
    case KeyValuePartialInformation: {
      KEY_VALUE_PARTIAL_INFORMATION info{};
      info.Type = value.type;
      info.DataLength = dataLength;
      InformationRecord record(&info, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
      record.Append(value.data.data(), value.data.size());
      return record.CopyOut(buffer, length, resultLength);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Checks the output arguments of a query.
NTSTATUS CheckQueryBuffer(PVOID buffer, ULONG length, PULONG resultLength) {
  if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
  if (buffer == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// Opens or creates the key of attributes. For an open, options and disposition are not used.
NTSTATUS OpenOrCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes, bool create,
                         PUNICODE_STRING className, ULONG createOptions, PULONG disposition,
                         PVOID transaction = nullptr) {
  if (keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  std::u16string_view classView;
  if (create) {
    if ((createOptions & ~REG_OPTION_VOLATILE) != 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ViewString(className, STATUS_INVALID_PARAMETER, &classView);
    if (!NT_SUCCESS(status)) return status;
  }
  ACCESS_MASK granted = MapKeyAccess(desiredAccess);

  HiveGuard guard;
  if (!oxk::reg::HiveIsOpen()) return STATUS_DEVICE_NOT_READY;
  KeyPath path;
  NTSTATUS status = ParseKeyPath(attributes, &path);
  if (!NT_SUCCESS(status)) return status;
  if (path.parts.empty() || !create) {
    KeyRecord key;
    status = WalkKeyPath(path, path.parts.size(), &key);
    if (!NT_SUCCESS(status)) return status;
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return InsertKeyHandle(key.id, granted, keyHandle, transaction);
  }

  // Only the last component may be new; the keys above it must exist.
  KeyRecord parent;
  status = WalkKeyPath(path, path.parts.size() - 1, &parent);
  if (!NT_SUCCESS(status)) return status;
  KeyRecord existing;
  status = oxk::reg::HiveFindSubkey(parent.id, path.parts.back(), &existing);
  if (NT_SUCCESS(status)) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return InsertKeyHandle(existing.id, granted, keyHandle, transaction);
  }
  if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
  bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
  if (parent.isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;

  if (!NT_SUCCESS(status = oxk::reg::BeginKeyChange(transaction))) return status;
  HiveTransaction tx;
  if (!NT_SUCCESS(status = tx.Status())) return status;
  KeyId id = 0;
  status = oxk::reg::HiveInsertKey(parent.id, path.parts.back(), isVolatile, classView, &id);
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(status = tx.Commit())) return status;
  oxk::reg::CountRegistryChange();
  if (disposition) *disposition = REG_CREATED_NEW_KEY;
  return InsertKeyHandle(id, granted, keyHandle, transaction);
}

}  // namespace

NTKERNELAPI NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwCreateKey"); !NT_SUCCESS(injected)) return injected;
  return OpenOrCreateKey(KeyHandle, DesiredAccess, ObjectAttributes, true, Class, CreateOptions, Disposition);
}

NTKERNELAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwOpenKey"); !NT_SUCCESS(injected)) return injected;
  return OpenOrCreateKey(KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr, 0, nullptr);
}

NTKERNELAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                     KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                     ULONG Length, PULONG ResultLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwQueryValueKey"); !NT_SUCCESS(injected)) return injected;
  if (!IsValueInformationClass(KeyValueInformationClass) || ValueName == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckQueryBuffer(KeyValueInformation, Length, ResultLength);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view name;
  if (!NT_SUCCESS(status = ViewString(ValueName, STATUS_INVALID_PARAMETER, &name))) return status;
  HiveGuard guard;
  KeyRecord key;
  if (!NT_SUCCESS(status = KeyOfHandle(KeyHandle, KEY_QUERY_VALUE, &key))) return status;
  ValueRecord value;
  if (!NT_SUCCESS(status = oxk::reg::HiveFindValue(key.id, name, &value))) return status;
  return BuildValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwEnumerateValueKey"); !NT_SUCCESS(injected)) return injected;
  if (!IsValueInformationClass(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckQueryBuffer(KeyValueInformation, Length, ResultLength);
  if (!NT_SUCCESS(status)) return status;
  HiveGuard guard;
  KeyRecord key;
  if (!NT_SUCCESS(status = KeyOfHandle(KeyHandle, KEY_QUERY_VALUE, &key))) return status;
  ValueRecord value;
  if (!NT_SUCCESS(status = oxk::reg::HiveValueAt(key.id, Index, &value))) return status;
  return BuildValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                    PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwEnumerateKey"); !NT_SUCCESS(injected)) return injected;
  if (!IsKeyInformationClass(KeyInformationClass)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckQueryBuffer(KeyInformation, Length, ResultLength);
  if (!NT_SUCCESS(status)) return status;
  HiveGuard guard;
  KeyRecord key;
  if (!NT_SUCCESS(status = KeyOfHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key))) return status;
  KeyRecord subkey;
  if (!NT_SUCCESS(status = oxk::reg::HiveSubkeyAt(key.id, Index, &subkey))) return status;
  return BuildKeyInformation(subkey, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                ULONG Length, PULONG ResultLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwQueryKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwQueryKey"); !NT_SUCCESS(injected)) return injected;
  if (!IsKeyInformationClass(KeyInformationClass)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckQueryBuffer(KeyInformation, Length, ResultLength);
  if (!NT_SUCCESS(status)) return status;
  HiveGuard guard;
  KeyRecord key;
  if (!NT_SUCCESS(status = KeyOfHandle(KeyHandle, KEY_QUERY_VALUE, &key))) return status;
  return BuildKeyInformation(key, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                   PVOID Data, ULONG DataSize) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwSetValueKey"); !NT_SUCCESS(injected)) return injected;
  if (ValueName == nullptr || (Data == nullptr && DataSize != 0)) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  NTSTATUS status = ViewString(ValueName, STATUS_INVALID_PARAMETER, &name);
  if (!NT_SUCCESS(status)) return status;
  if (name.size() > kMaxValueNameChars) return STATUS_INVALID_PARAMETER;
  HiveGuard guard;
  KeyRecord key;
  PVOID transaction = nullptr;
  if (!NT_SUCCESS(status = KeyOfHandle(KeyHandle, KEY_SET_VALUE, &key, &transaction))) return status;
  if (!NT_SUCCESS(status = oxk::reg::BeginKeyChange(transaction))) return status;
  HiveTransaction tx;
  if (!NT_SUCCESS(status = tx.Status())) return status;
  if (!NT_SUCCESS(status = oxk::reg::HiveSetValue(key.id, name, Type, Data, DataSize))) return status;
  if (!NT_SUCCESS(status = tx.Commit())) return status;
  oxk::reg::CountRegistryChange();
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwDeleteValueKey"); !NT_SUCCESS(injected)) return injected;
  if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  NTSTATUS status = ViewString(ValueName, STATUS_INVALID_PARAMETER, &name);
  if (!NT_SUCCESS(status)) return status;
  HiveGuard guard;
  KeyRecord key;
  PVOID transaction = nullptr;
  if (!NT_SUCCESS(status = KeyOfHandle(KeyHandle, KEY_SET_VALUE, &key, &transaction))) return status;
  if (!NT_SUCCESS(status = oxk::reg::BeginKeyChange(transaction))) return status;
  HiveTransaction tx;
  if (!NT_SUCCESS(status = tx.Status())) return status;
  if (!NT_SUCCESS(status = oxk::reg::HiveDeleteValue(key.id, name))) return status;
  if (!NT_SUCCESS(status = tx.Commit())) return status;
  oxk::reg::CountRegistryChange();
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwDeleteKey"); !NT_SUCCESS(injected)) return injected;
  HiveGuard guard;
  KeyRecord key;
  PVOID transaction = nullptr;
  NTSTATUS status = KeyOfHandle(KeyHandle, DELETE, &key, &transaction);
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(status = oxk::reg::BeginKeyChange(transaction))) return status;
  HiveTransaction tx;
  if (!NT_SUCCESS(status = tx.Status())) return status;
  if (!NT_SUCCESS(status = oxk::reg::HiveDeleteKey(key.id))) return status;
  if (!NT_SUCCESS(status = tx.Commit())) return status;
  oxk::reg::CountRegistryChange();
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwFlushKey");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwFlushKey"); !NT_SUCCESS(injected)) return injected;
  // Every change is durable when its call returns; flushing only checks the handle.
  HiveGuard guard;
  KeyRecord key;
  return KeyOfHandle(KeyHandle, 0, &key);
}

namespace {

// Opens or creates a key whose handle carries the transaction of TransactionHandle.
NTSTATUS OpenOrCreateKeyTransacted(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                                   bool create, PUNICODE_STRING className, ULONG createOptions, PULONG disposition,
                                   HANDLE transactionHandle) {
  PVOID transaction = nullptr;
  NTSTATUS status = oxk::reg::ReferenceTransaction(transactionHandle, TRANSACTION_ENLIST, &transaction);
  if (!NT_SUCCESS(status)) return status;
  status = oxk::reg::CheckTransactionUsable(transaction);
  if (NT_SUCCESS(status)) {
    status = OpenOrCreateKey(keyHandle, desiredAccess, attributes, create, className, createOptions, disposition,
                             transaction);
  }
  oxk::DereferenceObject(transaction);
  return status;
}

}  // namespace

NTKERNELAPI NTSTATUS ZwCreateKeyTransacted(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                           POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                           PUNICODE_STRING Class, ULONG CreateOptions, HANDLE TransactionHandle,
                                           PULONG Disposition) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKeyTransacted");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwCreateKeyTransacted"); !NT_SUCCESS(injected)) return injected;
  return OpenOrCreateKeyTransacted(KeyHandle, DesiredAccess, ObjectAttributes, true, Class, CreateOptions, Disposition,
                                   TransactionHandle);
}

NTKERNELAPI NTSTATUS ZwOpenKeyTransacted(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, HANDLE TransactionHandle) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKeyTransacted");
  if (NTSTATUS injected = oxk::reg::InjectedRegistryFailure("ZwOpenKeyTransacted"); !NT_SUCCESS(injected)) return injected;
  return OpenOrCreateKeyTransacted(KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr, 0, nullptr,
                                   TransactionHandle);
}
