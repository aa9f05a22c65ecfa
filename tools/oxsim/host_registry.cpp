#include "host_registry.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace oxsim {
namespace {

// An open key handle closed on scope exit.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (handle_ != nullptr) ZwClose(handle_);
  }
  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

NTSTATUS OpenKey(const std::string& path, ACCESS_MASK access, KeyHandle* key) {
  std::u16string name = Utf16(KernelKeyPath(path));
  UNICODE_STRING string{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(key->out(), access, &attributes);
}

UNICODE_STRING Counted(std::u16string& text) {
  return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return text.size() == prefix.size() || text[prefix.size()] == '\\';
}

}  // namespace

std::string KernelKeyPath(const std::string& path) {
  static const std::pair<const char*, const char*> kRoots[] = {
      {"HKEY_LOCAL_MACHINE", "\\REGISTRY\\MACHINE"},
      {"HKLM", "\\REGISTRY\\MACHINE"},
      {"HKEY_USERS", "\\REGISTRY\\USER"},
      {"HKU", "\\REGISTRY\\USER"},
  };
  for (const auto& [root, kernel] : kRoots) {
    if (StartsWithNoCase(path, root)) return kernel + path.substr(std::string(root).size());
  }
  return path;
}

NTSTATUS CreateKeyPath(const std::string& path) {
  std::string kernel = KernelKeyPath(path);
  // Create each component in turn: the kernel creates one level at a time.
  size_t pos = std::string("\\REGISTRY").size();
  NTSTATUS status = STATUS_SUCCESS;
  while (pos <= kernel.size()) {
    size_t next = kernel.find('\\', pos + 1);
    if (next == std::string::npos) next = kernel.size();
    std::u16string prefix = Utf16(kernel.substr(0, next));
    UNICODE_STRING name = Counted(prefix);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ULONG disposition;
    status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(key);
    if (next == kernel.size()) break;
    pos = next;
  }
  return status;
}

NTSTATUS SetValue(const std::string& keyPath, const RegValue& value) {
  NTSTATUS status = CreateKeyPath(keyPath);
  if (!NT_SUCCESS(status)) return status;
  KeyHandle key;
  status = OpenKey(keyPath, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string name = Utf16(value.name);
  UNICODE_STRING counted = Counted(name);
  return ZwSetValueKey(key.get(), &counted, 0, value.type, const_cast<uint8_t*>(value.data.data()),
                       static_cast<ULONG>(value.data.size()));
}

NTSTATUS DeleteValue(const std::string& keyPath, const std::string& valueName) {
  KeyHandle key;
  NTSTATUS status = OpenKey(keyPath, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string name = Utf16(valueName);
  UNICODE_STRING counted = Counted(name);
  return ZwDeleteValueKey(key.get(), &counted);
}

NTSTATUS DeleteKeyTree(const std::string& keyPath) {
  std::vector<std::string> subkeys;
  NTSTATUS status = ListSubkeys(keyPath, &subkeys);
  if (!NT_SUCCESS(status)) return status;
  for (const std::string& subkey : subkeys) {
    status = DeleteKeyTree(KernelKeyPath(keyPath) + "\\" + subkey);
    if (!NT_SUCCESS(status)) return status;
  }
  KeyHandle key;
  status = OpenKey(keyPath, DELETE, &key);
  if (!NT_SUCCESS(status)) return status;
  return ZwDeleteKey(key.get());
}

NTSTATUS ReadValue(const std::string& keyPath, const std::string& valueName, RegValue* value) {
  KeyHandle key;
  NTSTATUS status = OpenKey(keyPath, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string name = Utf16(valueName);
  UNICODE_STRING counted = Counted(name);
  ULONG size = 0;
  status = ZwQueryValueKey(key.get(), &counted, KeyValuePartialInformation, nullptr, 0, &size);
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return status;
  std::vector<uint64_t> buffer((size + 7) / 8);
  status = ZwQueryValueKey(key.get(), &counted, KeyValuePartialInformation, buffer.data(), size, &size);
  if (!NT_SUCCESS(status)) return status;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
  value->name = valueName;
  value->type = info->Type;
  value->data.assign(info->Data, info->Data + info->DataLength);
  return STATUS_SUCCESS;
}

NTSTATUS ListValues(const std::string& keyPath, std::vector<RegValue>* values) {
  KeyHandle key;
  NTSTATUS status = OpenKey(keyPath, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  values->clear();
  for (ULONG index = 0;; ++index) {
    ULONG size = 0;
    status = ZwEnumerateValueKey(key.get(), index, KeyValueFullInformation, nullptr, 0, &size);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return status;
    std::vector<uint64_t> buffer((size + 7) / 8);
    status = ZwEnumerateValueKey(key.get(), index, KeyValueFullInformation, buffer.data(), size, &size);
    if (!NT_SUCCESS(status)) return status;
    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
    RegValue value;
    value.name = Utf8(info->Name, info->NameLength / 2);
    value.type = info->Type;
    auto* data = reinterpret_cast<const uint8_t*>(info) + info->DataOffset;
    value.data.assign(data, data + info->DataLength);
    values->push_back(std::move(value));
  }
}

NTSTATUS ListSubkeys(const std::string& keyPath, std::vector<std::string>* names) {
  KeyHandle key;
  NTSTATUS status = OpenKey(keyPath, KEY_ENUMERATE_SUB_KEYS, &key);
  if (!NT_SUCCESS(status)) return status;
  names->clear();
  for (ULONG index = 0;; ++index) {
    ULONG size = 0;
    status = ZwEnumerateKey(key.get(), index, KeyBasicInformation, nullptr, 0, &size);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return status;
    std::vector<uint64_t> buffer((size + 7) / 8);
    status = ZwEnumerateKey(key.get(), index, KeyBasicInformation, buffer.data(), size, &size);
    if (!NT_SUCCESS(status)) return status;
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
    names->push_back(Utf8(info->Name, info->NameLength / 2));
  }
}

bool KeyExists(const std::string& keyPath) {
  KeyHandle key;
  return NT_SUCCESS(OpenKey(keyPath, KEY_QUERY_VALUE, &key));
}

std::string FormatValueData(const RegValue& value) {
  auto hexList = [&](const char* prefix) {
    std::string out = prefix;
    for (size_t i = 0; i < value.data.size(); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof(byte), "%02x", value.data[i]);
      out += (i ? "," : "") + std::string(byte);
    }
    return out;
  };
  if (value.type == REG_DWORD && value.data.size() == 4) {
    uint32_t v;
    std::memcpy(&v, value.data.data(), 4);
    char text[24];
    std::snprintf(text, sizeof(text), "dword:%08x", v);
    return text;
  }
  if (value.type == REG_SZ && value.data.size() % 2 == 0) {
    std::u16string chars(value.data.size() / 2, u'\0');
    std::memcpy(chars.data(), value.data.data(), value.data.size());
    while (!chars.empty() && chars.back() == u'\0') chars.pop_back();
    std::string text;
    for (char c : Utf8(chars)) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    return "\"" + text + "\"";
  }
  if (value.type == REG_BINARY) return hexList("hex:");
  char prefix[16];
  std::snprintf(prefix, sizeof(prefix), "hex(%x):", static_cast<unsigned>(value.type));
  return hexList(prefix);
}

}  // namespace oxsim
