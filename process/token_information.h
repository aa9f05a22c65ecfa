// Layout of a token snapshot.
#pragma once

#include "ox_token.h"

#define OX_TAG_TOKEN_INFORMATION OX_TAG("oxTk")
#define OX_TAG_TOKEN_SID OX_TAG("oxPs")
#define OX_TAG_TOKEN_PRIVILEGES OX_TAG("oxPv")

struct _OxTokenInformation {
  EvObjectHeader Header;
  PSID UserSid;
  ULONG64 LogonSessionId;
  ULONG IntegrityLevel;
  PTOKEN_PRIVILEGES Privileges;
  PTOKEN_GROUPS Groups;
};

// Bytes of a privilege block: the count and its entries.
inline ULONG OxPrivilegesLength(const TOKEN_PRIVILEGES* Privileges) {
  return FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) + Privileges->PrivilegeCount * sizeof(LUID_AND_ATTRIBUTES);
}

// The integrity level of a token, queried through a kernel handle (PASSIVE_LEVEL).
NTSTATUS OxQueryTokenIntegrityLevel(PACCESS_TOKEN Token, PULONG IntegrityLevel);
// The token's unique id (the TokenId of its statistics), never given to another token; 0 when it
// cannot be read. PASSIVE_LEVEL.
ULONG64 OxQueryTokenId(PACCESS_TOKEN Token);
