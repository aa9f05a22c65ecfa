// Access tokens: token objects, SIDs, and the token queries.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_process.h>
#include <oxkrnl/memory.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/object.h"
#include "core/verifier.h"
#include "process/process_room.h"

namespace oxk {
namespace {

constexpr ULONG kTokenMagic = 0x6E6B6F54;  // "Tokn"
constexpr ULONG kQueryTag = 0x69546553;    // "SeTi": answers of SeQueryInformationToken

struct TokenBody {
  ULONG magic;
  TokenData* data;
};

void DestroyToken(PVOID object) {
  auto* body = static_cast<TokenBody*>(object);
  body->magic = 0;
  if (body->data != nullptr) LogonSessionTokenDeleted(body->data->authenticationId);
  delete body->data;
  body->data = nullptr;
}

// Freed token memory goes to the next token: a token address can be met again once its token is
// gone, as with the kernel's pool.
_OBJECT_TYPE gTokenType{"Token", nullptr, DestroyToken, true};
POBJECT_TYPE gTokenTypePointer = &gTokenType;
std::atomic<uint64_t> gNextTokenId{0x10000};

std::vector<uint8_t> SidOrDie(const std::string& text) {
  std::vector<uint8_t> sid;
  if (!ParseSid(text, &sid)) {
    std::fprintf(stderr, "oxm: malformed SID \"%s\" in a token\n", text.c_str());
    std::abort();
  }
  return sid;
}

// The S-1-16-level label SID.
std::vector<uint8_t> LabelSid(ULONG level) {
  std::vector<uint8_t> sid(12, 0);
  sid[0] = SID_REVISION;
  sid[1] = 1;
  sid[7] = 16;
  std::memcpy(sid.data() + 8, &level, 4);
  return sid;
}

// Builds an answer: a fixed part followed by SIDs, each pointer fixed up to point into the buffer.
class Answer {
 public:
  explicit Answer(size_t fixed) : bytes_(fixed, 0) {}
  uint8_t* Fixed() { return bytes_.data(); }
  // Appends a SID (8-aligned) and records where the pointer at fixedOffset must point.
  void AddSid(size_t pointerOffset, const std::vector<uint8_t>& sid) {
    size_t at = (bytes_.size() + 7) & ~size_t{7};
    bytes_.resize(at + sid.size(), 0);
    std::memcpy(bytes_.data() + at, sid.data(), sid.size());
    fixups_.push_back({pointerOffset, at});
  }
  size_t Size() const { return bytes_.size(); }
  // Copies into destination and points the SID pointers at the copies.
  void WriteTo(uint8_t* destination) const {
    std::memcpy(destination, bytes_.data(), bytes_.size());
    for (const auto& [pointer, at] : fixups_) {
      uint8_t* target = destination + at;
      std::memcpy(destination + pointer, &target, sizeof(target));
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<size_t, size_t>> fixups_;
};

// Builds the answer to a class; STATUS_INVALID_INFO_CLASS for one the kernel does not answer here.
NTSTATUS BuildAnswer(const TokenData& data, TOKEN_INFORMATION_CLASS type, bool integrityAllowed, Answer** answer) {
  if (std::find(data.failing.begin(), data.failing.end(), type) != data.failing.end()) return STATUS_UNSUCCESSFUL;
  switch (type) {
    case TokenUser: {
      auto* built = new Answer(sizeof(TOKEN_USER));
      built->AddSid(offsetof(TOKEN_USER, User.Sid), data.user);
      *answer = built;
      return STATUS_SUCCESS;
    }
    case TokenOwner: {
      auto* built = new Answer(sizeof(TOKEN_OWNER));
      built->AddSid(offsetof(TOKEN_OWNER, Owner), data.owner.empty() ? data.user : data.owner);
      *answer = built;
      return STATUS_SUCCESS;
    }
    case TokenGroups: {
      size_t count = data.groups.size();
      auto* built = new Answer(offsetof(TOKEN_GROUPS, Groups) + std::max<size_t>(count, 1) * sizeof(SID_AND_ATTRIBUTES));
      auto* groups = reinterpret_cast<PTOKEN_GROUPS>(built->Fixed());
      groups->GroupCount = static_cast<ULONG>(count);
      for (size_t i = 0; i < count; ++i) {
        groups->Groups[i].Attributes = 7;  // mandatory, enabled by default, enabled
        built->AddSid(offsetof(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES), data.groups[i]);
      }
      *answer = built;
      return STATUS_SUCCESS;
    }
    case TokenPrivileges: {
      size_t count = data.privileges.size();
      auto* built = new Answer(offsetof(TOKEN_PRIVILEGES, Privileges) + count * sizeof(LUID_AND_ATTRIBUTES));
      auto* privileges = reinterpret_cast<PTOKEN_PRIVILEGES>(built->Fixed());
      privileges->PrivilegeCount = static_cast<ULONG>(count);
      for (size_t i = 0; i < count; ++i) {
        LUID_AND_ATTRIBUTES entry;
        entry.Luid.LowPart = static_cast<ULONG>(data.privileges[i].luid);
        entry.Luid.HighPart = static_cast<LONG>(data.privileges[i].luid >> 32);
        entry.Attributes = data.privileges[i].attributes;
        std::memcpy(&privileges->Privileges[i], &entry, sizeof(entry));
      }
      *answer = built;
      return STATUS_SUCCESS;
    }
    case TokenStatistics: {
      auto* built = new Answer(sizeof(TOKEN_STATISTICS));
      auto* statistics = reinterpret_cast<PTOKEN_STATISTICS>(built->Fixed());
      statistics->TokenId.LowPart = static_cast<ULONG>(data.tokenId);
      statistics->TokenId.HighPart = static_cast<LONG>(data.tokenId >> 32);
      statistics->AuthenticationId.LowPart = static_cast<ULONG>(data.authenticationId);
      statistics->AuthenticationId.HighPart = static_cast<LONG>(data.authenticationId >> 32);
      statistics->ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
      statistics->TokenType = data.type;
      statistics->ImpersonationLevel = data.level;
      statistics->GroupCount = static_cast<ULONG>(data.groups.size());
      statistics->PrivilegeCount = static_cast<ULONG>(data.privileges.size());
      statistics->ModifiedId = statistics->TokenId;
      *answer = built;
      return STATUS_SUCCESS;
    }
    case TokenType: {
      auto* built = new Answer(sizeof(TOKEN_TYPE));
      std::memcpy(built->Fixed(), &data.type, sizeof(TOKEN_TYPE));
      *answer = built;
      return STATUS_SUCCESS;
    }
    case TokenSessionId: {
      auto* built = new Answer(sizeof(ULONG));
      std::memcpy(built->Fixed(), &data.sessionId, sizeof(ULONG));
      *answer = built;
      return STATUS_SUCCESS;
    }
    case TokenIntegrityLevel: {
      if (!integrityAllowed) return STATUS_INVALID_INFO_CLASS;
      auto* built = new Answer(sizeof(TOKEN_MANDATORY_LABEL));
      reinterpret_cast<PTOKEN_MANDATORY_LABEL>(built->Fixed())->Label.Attributes = 0x60;  // SE_GROUP_INTEGRITY(_ENABLED)
      built->AddSid(offsetof(TOKEN_MANDATORY_LABEL, Label.Sid), LabelSid(data.integrityLevel));
      *answer = built;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

}  // namespace

bool ParseSid(const std::string& text, std::vector<uint8_t>* sid) {
  if (text.rfind("S-1-", 0) != 0) return false;
  std::vector<uint64_t> parts;
  size_t at = 4;
  while (at <= text.size()) {
    size_t end = text.find('-', at);
    std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 15) return false;
    parts.push_back(std::stoull(part));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (parts.empty() || parts.size() - 1 > SID_MAX_SUB_AUTHORITIES || parts[0] >= (1ULL << 48)) return false;
  sid->assign(8 + (parts.size() - 1) * 4, 0);
  (*sid)[0] = SID_REVISION;
  (*sid)[1] = static_cast<uint8_t>(parts.size() - 1);
  for (int i = 0; i < 6; ++i) (*sid)[2 + i] = static_cast<uint8_t>(parts[0] >> (8 * (5 - i)));
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFULL) return false;
    ULONG value = static_cast<ULONG>(parts[i]);
    std::memcpy(sid->data() + 8 + (i - 1) * 4, &value, 4);
  }
  return true;
}

PACCESS_TOKEN CreateToken(const oxm::TokenSpec& setup, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) {
  auto data = std::make_unique<TokenData>();
  data->user = SidOrDie(setup.user);
  for (const std::string& group : setup.groups) data->groups.push_back(SidOrDie(group));
  if (!setup.owner.empty()) data->owner = SidOrDie(setup.owner);
  data->privileges = setup.privileges;
  data->authenticationId = setup.authenticationId;
  data->tokenId = gNextTokenId.fetch_add(1, std::memory_order_relaxed);
  data->integrityLevel = setup.integrityLevel;
  data->sessionId = setup.sessionId;
  data->type = type;
  data->level = level;
  data->failing = setup.failingQueries;
  auto* body = static_cast<TokenBody*>(CreateObject(&gTokenType, sizeof(TokenBody), false));
  body->magic = kTokenMagic;
  LogonSessionTokenCreated(data->authenticationId);
  body->data = data.release();
  return body;
}

const TokenData* TokenDataOf(PACCESS_TOKEN token) {
  if (token == nullptr || !IsObject(token) || TypeOfObject(token) != &gTokenType) return nullptr;
  auto* body = static_cast<TokenBody*>(token);
  return body->magic == kTokenMagic ? body->data : nullptr;
}

void TokensBoot() {}
void TokensShutdown() {}

}  // namespace oxk

namespace oxm {

TokenSpec SystemToken() {
  TokenSpec setup;
  setup.user = "S-1-5-18";
  setup.groups = {"S-1-5-32-544", "S-1-1-0"};
  setup.owner = "S-1-5-32-544";
  setup.privileges = {{2, 0}, {3, 0}, {7, 3}, {8, 0}, {20, 3}, {23, 3}};
  setup.authenticationId = 0x3E7;
  setup.integrityLevel = 0x4000;
  setup.sessionId = 0;
  return setup;
}

}  // namespace oxm

POBJECT_TYPE* SeTokenObjectType = &oxk::gTokenTypePointer;

NTKERNELAPI ULONG RtlLengthSid(PSID Sid) {
  return 8 + 4UL * static_cast<const SID*>(Sid)->SubAuthorityCount;
}

NTKERNELAPI BOOLEAN RtlValidSid(PSID Sid) {
  if (Sid == nullptr) return FALSE;
  auto* sid = static_cast<const SID*>(Sid);
  return (sid->Revision & 0x0F) == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES ? TRUE : FALSE;
}

NTKERNELAPI NTSTATUS SeQueryInformationToken(PACCESS_TOKEN Token, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             PVOID* TokenInformation) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "SeQueryInformationToken");
  const oxk::TokenData* data = oxk::TokenDataOf(Token);
  if (data == nullptr) oxk::BugCheckNamed(0x18, 0, reinterpret_cast<ULONG_PTR>(Token), 0, 0, "SeQueryInformationToken");
  oxk::Answer* answer = nullptr;
  NTSTATUS status = oxk::BuildAnswer(*data, TokenInformationClass, false, &answer);
  if (!NT_SUCCESS(status)) return status;
  std::unique_ptr<oxk::Answer> owned(answer);
  if (TokenInformationClass == TokenSessionId) {
    ULONG session = data->sessionId;
    *TokenInformation = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(session));
    return STATUS_SUCCESS;
  }
  auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, owned->Size(), oxk::kQueryTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  owned->WriteTo(buffer);
  *TokenInformation = buffer;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ZwQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             PVOID TokenInformation, ULONG TokenInformationLength, PULONG ReturnLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationToken");
  PVOID object = nullptr;
  NTSTATUS status = oxk::ReferenceObjectByHandle(TokenHandle, TOKEN_QUERY, &oxk::gTokenType, &object);
  if (!NT_SUCCESS(status)) return status;
  oxk::Answer* answer = nullptr;
  {
    const oxk::TokenData* data = oxk::TokenDataOf(object);
    status = data == nullptr ? STATUS_INVALID_HANDLE : oxk::BuildAnswer(*data, TokenInformationClass, true, &answer);
  }
  oxk::DereferenceObject(object);
  if (!NT_SUCCESS(status)) return status;
  std::unique_ptr<oxk::Answer> owned(answer);
  if (ReturnLength != nullptr) *ReturnLength = static_cast<ULONG>(owned->Size());
  if (TokenInformationLength < owned->Size()) return STATUS_BUFFER_TOO_SMALL;
  owned->WriteTo(static_cast<uint8_t*>(TokenInformation));
  return STATUS_SUCCESS;
}
