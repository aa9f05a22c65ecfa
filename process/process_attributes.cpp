// Attributes of a process record: getters, the flag word and its uncounted bit, the counters,
// the image path and its hash, the execution chain id, the integrity level, the kernel object
// references and the values that clients store on a record.
#include "frame/globals.h"
#include "frame/interlocked.h"
#include "process/process_hints.h"
#include "process/process_table.h"
#include "process/token_information.h"
#include "volumes/file_name_ref.h"

OX_API const ULONG gCrc32Table[256] = {
    0x00000000UL, 0xF26B8303UL, 0xE13B70F7UL, 0x1350F3F4UL, 0xC79A971FUL, 0x35F1141CUL,
    0x26A1E7E8UL, 0xD4CA64EBUL, 0x8AD958CFUL, 0x78B2DBCCUL, 0x6BE22838UL, 0x9989AB3BUL,
    0x4D43CFD0UL, 0xBF284CD3UL, 0xAC78BF27UL, 0x5E133C24UL, 0x105EC76FUL, 0xE235446CUL,
    0xF165B798UL, 0x030E349BUL, 0xD7C45070UL, 0x25AFD373UL, 0x36FF2087UL, 0xC494A384UL,
    0x9A879FA0UL, 0x68EC1CA3UL, 0x7BBCEF57UL, 0x89D76C54UL, 0x5D1D08BFUL, 0xAF768BBCUL,
    0xBC267848UL, 0x4E4DFB4BUL, 0x20BD8EDEUL, 0xD2D60DDDUL, 0xC186FE29UL, 0x33ED7D2AUL,
    0xE72719C1UL, 0x154C9AC2UL, 0x061C6936UL, 0xF477EA35UL, 0xAA64D611UL, 0x580F5512UL,
    0x4B5FA6E6UL, 0xB93425E5UL, 0x6DFE410EUL, 0x9F95C20DUL, 0x8CC531F9UL, 0x7EAEB2FAUL,
    0x30E349B1UL, 0xC288CAB2UL, 0xD1D83946UL, 0x23B3BA45UL, 0xF779DEAEUL, 0x05125DADUL,
    0x1642AE59UL, 0xE4292D5AUL, 0xBA3A117EUL, 0x4851927DUL, 0x5B016189UL, 0xA96AE28AUL,
    0x7DA08661UL, 0x8FCB0562UL, 0x9C9BF696UL, 0x6EF07595UL, 0x417B1DBCUL, 0xB3109EBFUL,
    0xA0406D4BUL, 0x522BEE48UL, 0x86E18AA3UL, 0x748A09A0UL, 0x67DAFA54UL, 0x95B17957UL,
    0xCBA24573UL, 0x39C9C670UL, 0x2A993584UL, 0xD8F2B687UL, 0x0C38D26CUL, 0xFE53516FUL,
    0xED03A29BUL, 0x1F682198UL, 0x5125DAD3UL, 0xA34E59D0UL, 0xB01EAA24UL, 0x42752927UL,
    0x96BF4DCCUL, 0x64D4CECFUL, 0x77843D3BUL, 0x85EFBE38UL, 0xDBFC821CUL, 0x2997011FUL,
    0x3AC7F2EBUL, 0xC8AC71E8UL, 0x1C661503UL, 0xEE0D9600UL, 0xFD5D65F4UL, 0x0F36E6F7UL,
    0x61C69362UL, 0x93AD1061UL, 0x80FDE395UL, 0x72966096UL, 0xA65C047DUL, 0x5437877EUL,
    0x4767748AUL, 0xB50CF789UL, 0xEB1FCBADUL, 0x197448AEUL, 0x0A24BB5AUL, 0xF84F3859UL,
    0x2C855CB2UL, 0xDEEEDFB1UL, 0xCDBE2C45UL, 0x3FD5AF46UL, 0x7198540DUL, 0x83F3D70EUL,
    0x90A324FAUL, 0x62C8A7F9UL, 0xB602C312UL, 0x44694011UL, 0x5739B3E5UL, 0xA55230E6UL,
    0xFB410CC2UL, 0x092A8FC1UL, 0x1A7A7C35UL, 0xE811FF36UL, 0x3CDB9BDDUL, 0xCEB018DEUL,
    0xDDE0EB2AUL, 0x2F8B6829UL, 0x82F63B78UL, 0x709DB87BUL, 0x63CD4B8FUL, 0x91A6C88CUL,
    0x456CAC67UL, 0xB7072F64UL, 0xA457DC90UL, 0x563C5F93UL, 0x082F63B7UL, 0xFA44E0B4UL,
    0xE9141340UL, 0x1B7F9043UL, 0xCFB5F4A8UL, 0x3DDE77ABUL, 0x2E8E845FUL, 0xDCE5075CUL,
    0x92A8FC17UL, 0x60C37F14UL, 0x73938CE0UL, 0x81F80FE3UL, 0x55326B08UL, 0xA759E80BUL,
    0xB4091BFFUL, 0x466298FCUL, 0x1871A4D8UL, 0xEA1A27DBUL, 0xF94AD42FUL, 0x0B21572CUL,
    0xDFEB33C7UL, 0x2D80B0C4UL, 0x3ED04330UL, 0xCCBBC033UL, 0xA24BB5A6UL, 0x502036A5UL,
    0x4370C551UL, 0xB11B4652UL, 0x65D122B9UL, 0x97BAA1BAUL, 0x84EA524EUL, 0x7681D14DUL,
    0x2892ED69UL, 0xDAF96E6AUL, 0xC9A99D9EUL, 0x3BC21E9DUL, 0xEF087A76UL, 0x1D63F975UL,
    0x0E330A81UL, 0xFC588982UL, 0xB21572C9UL, 0x407EF1CAUL, 0x532E023EUL, 0xA145813DUL,
    0x758FE5D6UL, 0x87E466D5UL, 0x94B49521UL, 0x66DF1622UL, 0x38CC2A06UL, 0xCAA7A905UL,
    0xD9F75AF1UL, 0x2B9CD9F2UL, 0xFF56BD19UL, 0x0D3D3E1AUL, 0x1E6DCDEEUL, 0xEC064EEDUL,
    0xC38D26C4UL, 0x31E6A5C7UL, 0x22B65633UL, 0xD0DDD530UL, 0x0417B1DBUL, 0xF67C32D8UL,
    0xE52CC12CUL, 0x1747422FUL, 0x49547E0BUL, 0xBB3FFD08UL, 0xA86F0EFCUL, 0x5A048DFFUL,
    0x8ECEE914UL, 0x7CA56A17UL, 0x6FF599E3UL, 0x9D9E1AE0UL, 0xD3D3E1ABUL, 0x21B862A8UL,
    0x32E8915CUL, 0xC083125FUL, 0x144976B4UL, 0xE622F5B7UL, 0xF5720643UL, 0x07198540UL,
    0x590AB964UL, 0xAB613A67UL, 0xB831C993UL, 0x4A5A4A90UL, 0x9E902E7BUL, 0x6CFBAD78UL,
    0x7FAB5E8CUL, 0x8DC0DD8FUL, 0xE330A81AUL, 0x115B2B19UL, 0x020BD8EDUL, 0xF0605BEEUL,
    0x24AA3F05UL, 0xD6C1BC06UL, 0xC5914FF2UL, 0x37FACCF1UL, 0x69E9F0D5UL, 0x9B8273D6UL,
    0x88D28022UL, 0x7AB90321UL, 0xAE7367CAUL, 0x5C18E4C9UL, 0x4F48173DUL, 0xBD23943EUL,
    0xF36E6F75UL, 0x0105EC76UL, 0x12551F82UL, 0xE03E9C81UL, 0x34F4F86AUL, 0xC69F7B69UL,
    0xD5CF889DUL, 0x27A40B9EUL, 0x79B737BAUL, 0x8BDCB4B9UL, 0x988C474DUL, 0x6AE7C44EUL,
    0xBE2DA0A5UL, 0x4C4623A6UL, 0x5F16D052UL, 0xAD7D5351UL,
};

namespace {

inline BOOLEAN PstValidCounterIndex(ULONG Index) { return static_cast<BOOLEAN>(Index < PST_COUNTER_COUNT); }

inline ULONG PstCrcByte(ULONG Crc, UCHAR Byte) { return gCrc32Table[(Crc ^ Byte) & 0xFF] ^ (Crc >> 8); }

ULONG PstCrcBytes(ULONG Crc, const void* Data, ULONG Length) {
  const UCHAR* bytes = static_cast<const UCHAR*>(Data);
  for (ULONG i = 0; i < Length; ++i) Crc = PstCrcByte(Crc, bytes[i]);
  return Crc;
}

ULONG PstCrcUlong(ULONG Crc, ULONG Value) {
  for (int shift = 0; shift < 32; shift += 8) Crc = PstCrcByte(Crc, static_cast<UCHAR>(Value >> shift));
  return Crc;
}

// Adds one to a process counter. For counters 0 and 1 the increment and the clearing of the
// uncounted bit happen under the record's uncounted lock, so that a concurrent request to set the
// bit sees either the old counters (and its bit is cleared here afterwards) or the new ones.
NTSTATUS PstIncrementProcessCounter(PstProcess* Process, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return STATUS_INVALID_PARAMETER;
  if (Index > 1) {
    LONG after = InterlockedIncrement(&Process->Counters[Index]);
    PstNoteCounterChange(&gPstHolders.Process[Index], after - 1, after);
    return STATUS_SUCCESS;
  }
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&Process->UncountedLock);
  LONG after = InterlockedIncrement(&Process->Counters[Index]);
  PstNoteCounterChange(&gPstHolders.Process[Index], after - 1, after);
  InterlockedAnd64(&Process->Flags, ~static_cast<LONG64>(PST_PROCESS_UNCOUNTED));
  ExReleaseSpinLockExclusive(&Process->UncountedLock, oldIrql);
  return STATUS_SUCCESS;
}

}  // namespace

PstHolderCounts gPstHolders;

// The image-path hash feeds each byte of the name upcased as a character code from 0 to 255 (the
// low 8 bits of the kernel's upcase): that map, and whether the processor has the CRC-32C
// instruction, are set once when the module starts.
UCHAR gPstHashUpcase[256];
BOOLEAN gPstHashHasCrc32;

void PstInitializeImagePathHash() {
  for (ULONG b = 0; b < 256; ++b) gPstHashUpcase[b] = static_cast<UCHAR>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(b)));
  int info[4];
  __cpuid(info, 0);
  BOOLEAN crc32 = FALSE;
  if (info[0] >= 1) {
    __cpuid(info, 1);
    crc32 = static_cast<BOOLEAN>((static_cast<ULONG>(info[2]) & (1UL << 20)) != 0);
  }
#if !defined(OX_HAVE_CRC32)
  crc32 = FALSE;
#endif
  gPstHashHasCrc32 = crc32;
}

namespace {

ULONG PstHashBytesTable(ULONG Crc, const UCHAR* Bytes, ULONG Length) {
  for (ULONG i = 0; i < Length; ++i) Crc = PstCrcByte(Crc, gPstHashUpcase[Bytes[i]]);
  return Crc;
}

#if defined(OX_HAVE_CRC32)
OX_CRC32_TARGET ULONG PstHashBytesCrc32(ULONG Crc, const UCHAR* Bytes, ULONG Length) {
  ULONG i = 0;
#if defined(OX_HAVE_CRC32_U64)
  unsigned long long crc = Crc;
  for (; i + 8 <= Length; i += 8) {
    unsigned long long word = 0;
    for (ULONG k = 0; k < 8; ++k) word |= static_cast<unsigned long long>(gPstHashUpcase[Bytes[i + k]]) << (8 * k);
    crc = _mm_crc32_u64(crc, word);
  }
  Crc = static_cast<ULONG>(crc);
#endif
  for (; i < Length; ++i) Crc = _mm_crc32_u8(Crc, gPstHashUpcase[Bytes[i]]);
  return Crc;
}
#endif

}  // namespace

BOOLEAN PstAnyHipsPrivileges() { return static_cast<BOOLEAN>(ReadNoFence(&gPstHolders.HipsPrivileges) != 0); }

ULONG PstCounterMask(const volatile LONG* Counters) {
  ULONG mask = 0;
  for (ULONG i = 0; i < PST_COUNTER_COUNT; ++i) {
    if (ReadNoFence(&Counters[i]) != 0) mask |= 1UL << i;
  }
  return mask;
}

ULONG64 PstExchangeFlags(volatile LONG64* Flags, ULONG64 Set, ULONG64 Clear) {
  LONG64 old = ReadNoFence64(Flags);
  for (;;) {
    LONG64 desired = static_cast<LONG64>((static_cast<ULONG64>(old) & ~Clear) | Set);
    LONG64 seen = InterlockedCompareExchange64(Flags, desired, old);
    if (seen == old) return static_cast<ULONG64>(old);
    old = seen;
  }
}

NTSTATUS PstIncrementCounterProcessInternal(PstProcess* Process, ULONG Index) {
  return PstIncrementProcessCounter(Process, Index);
}

NTSTATUS PstInstallImagePath(PstProcess* Process, PCUNICODE_STRING ImagePath) {
  OxStringRef* name;
  NTSTATUS status = OxAllocateStringRef(ImagePath, gNonPagedPoolType, &name);
  if (!NT_SUCCESS(status)) return status;
  status = FntUpdateFileNameRef(Process->ImagePath, name);
  OxDereferenceStringRef(name);
  return status;
}

OX_API ULONG64 PstGetPidProcess(PstProcess* Process) { return Process->Pid; }
OX_API ULONG64 PstGetUidProcess(PstProcess* Process) { return Process->Uid; }
OX_API ULONG64 PstGetParentPidProcess(PstProcess* Process) { return Process->ParentPid; }
OX_API ULONG64 PstGetParentUidProcess(PstProcess* Process) { return Process->ParentUid; }
OX_API ULONG64 PstGetInheritedFromPidProcess(PstProcess* Process) { return Process->InheritedFromPid; }
OX_API ULONG64 PstGetInheritedFromUidProcess(PstProcess* Process) { return Process->InheritedFromUid; }
OX_API ULONG PstGetSessionIdProcess(PstProcess* Process) { return Process->SessionId; }
OX_API LONG64 PstGetStartTimeProcess(PstProcess* Process) { return Process->StartTime; }
OX_API LONG64 PstGetExitTimeProcess(PstProcess* Process) { return ReadAcquire64(&Process->ExitTime); }
OX_API ULONG PstGetFlagsProcess(PstProcess* Process) { return static_cast<ULONG>(PstReadFlags(&Process->Flags)); }
OX_API ULONG64 PstGetFlagsExProcess(PstProcess* Process) { return PstReadFlags(&Process->Flags); }
OX_API ULONG64 PstGetObjectIdProcess(PstProcess* Process) {
  return static_cast<ULONG64>(ReadNoFence64(&Process->ObjectId));
}
OX_API ULONG PstGetExecutionChainIdProcess(PstProcess* Process) { return ReadULongNoFence(&Process->ExecutionChainId); }
OX_API UCHAR PstGetRestrictionGroupProcess(PstProcess* Process) { return ReadUCharNoFence(&Process->RestrictionGroup); }

OX_API PCUNICODE_STRING PstGetCommandLineProcess(PstProcess* Process) {
  OxStringRef* line = OxReadPointerAcquire(&Process->CommandLine);
  return line != nullptr ? OxGetStringRef(line) : nullptr;
}

OX_API PCUNICODE_STRING PstGetStartingCurrentDirectoryProcess(PstProcess* Process) {
  OxStringRef* directory = OxReadPointerAcquire(&Process->StartingCurrentDirectory);
  return directory != nullptr ? OxGetStringRef(directory) : nullptr;
}

OX_API ULONG PstGetCounterProcess(PstProcess* Process, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return 0;
  return static_cast<ULONG>(ReadNoFence(&Process->Counters[Index]));
}

OX_API ULONG PstGetCounterFlagsProcess(PstProcess* Process) { return PstCounterMask(Process->Counters); }

OX_API ULONG64 PstUpdateFlagsExProcess(PstProcess* Process, ULONG64 Set, ULONG64 Clear) {
  if ((Set & PST_PROCESS_UNCOUNTED) == 0) {
    if (Set == 0 && Clear == 0) return PstReadFlags(&Process->Flags);
    return PstExchangeFlags(&Process->Flags, Set, Clear);
  }
  // The counters cannot change between the test and the update: their increments take this lock.
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&Process->UncountedLock);
  if (ReadNoFence(&Process->Counters[0]) != 0 || ReadNoFence(&Process->Counters[1]) != 0) {
    Set &= ~PST_PROCESS_UNCOUNTED;
  }
  ULONG64 previous = (Set == 0 && Clear == 0) ? PstReadFlags(&Process->Flags)
                                              : PstExchangeFlags(&Process->Flags, Set, Clear);
  ExReleaseSpinLockExclusive(&Process->UncountedLock, oldIrql);
  return previous;
}

OX_API ULONG64 PstUpdateFlagsProcess(PstProcess* Process, ULONG Set, ULONG Clear) {
  return PstUpdateFlagsExProcess(Process, Set, Clear);
}

OX_API NTSTATUS PstIncrementCounterProcess(PstProcess* Process, ULONG Index) {
  return PstIncrementProcessCounter(Process, Index);
}

OX_API NTSTATUS PstDecrementCounterProcess(PstProcess* Process, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return STATUS_INVALID_PARAMETER;
  volatile LONG* counter = &Process->Counters[Index];
  LONG value = ReadNoFence(counter);
  for (;;) {
    if (value == 0) return STATUS_NOT_FOUND;
    LONG seen = InterlockedCompareExchange(counter, value - 1, value);
    if (seen == value) break;
    value = seen;
  }
  PstNoteCounterChange(&gPstHolders.Process[Index], value, value - 1);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstResetCounterProcess(PstProcess* Process, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return STATUS_INVALID_PARAMETER;
  LONG before = InterlockedExchange(&Process->Counters[Index], 0);
  PstNoteCounterChange(&gPstHolders.Process[Index], before, 0);
  return STATUS_SUCCESS;
}

OX_API ULONG64 PstSetObjectIdProcess(PstProcess* Process, ULONG64 ObjectId) {
  return static_cast<ULONG64>(InterlockedExchange64(&Process->ObjectId, static_cast<LONG64>(ObjectId)));
}

OX_API void PstUpdateRestrictionGroupProcess(PstProcess* Process, UCHAR RestrictionGroup) {
  WriteUCharNoFence(&Process->RestrictionGroup, RestrictionGroup);
}

OX_API void PstSetProcessFileId(PstProcess* Process, ULONG FileId32, ULONG64 FileId64) {
  FltAcquirePushLockExclusive(&Process->Lock);
  Process->ProcessFileId32 = FileId32;
  Process->ProcessFileId64 = FileId64;
  FltReleasePushLock(&Process->Lock);
}

OX_API void PstGetProcessFileId(PstProcess* Process, PULONG FileId32, PULONG64 FileId64) {
  FltAcquirePushLockShared(&Process->Lock);
  *FileId32 = Process->ProcessFileId32;
  *FileId64 = Process->ProcessFileId64;
  FltReleasePushLock(&Process->Lock);
}

OX_API void PstUpdateHipsPrivilegesProcess(PstProcess* Process, OxBufferRef* HipsPrivileges, OxBufferRef** Previous) {
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&Process->HipsPrivilegesLock);
  OxBufferRef* old = Process->HipsPrivileges;
  Process->HipsPrivileges = HipsPrivileges;
  if (HipsPrivileges != nullptr) OxReferenceBufferRef(HipsPrivileges);
  // Raised before the lock is left, so that a reader that finds the buffer also finds the count.
  PstNoteCounterChange(&gPstHolders.HipsPrivileges, old != nullptr, HipsPrivileges != nullptr);
  ExReleaseSpinLockExclusive(&Process->HipsPrivilegesLock, oldIrql);
  if (Previous != nullptr) {
    *Previous = old;
  } else if (old != nullptr) {
    OxDereferenceBufferRef(old);
  }
}

OX_API OxBufferRef* PstReferenceHipsPrivilegesProcess(PstProcess* Process) {
  if (ReadNoFence(&gPstHolders.HipsPrivileges) == 0) return nullptr;
  KIRQL oldIrql = ExAcquireSpinLockShared(&Process->HipsPrivilegesLock);
  OxBufferRef* buffer = Process->HipsPrivileges;
  if (buffer != nullptr) OxReferenceBufferRef(buffer);
  ExReleaseSpinLockShared(&Process->HipsPrivilegesLock, oldIrql);
  return buffer;
}

OX_API NTSTATUS PstSetImagePathProcess(PstProcess* Process, PCUNICODE_STRING ImagePath) {
  return PstInstallImagePath(Process, ImagePath);
}

OX_API OxStringRef* PstReferenceImagePathProcess(PstProcess* Process) {
  OxStringRef* name;
  if (!NT_SUCCESS(FntReferenceFileNameRef(Process->ImagePath, &name))) return nullptr;
  return name;
}

ULONG PstHashName(PCUNICODE_STRING Text) {
  const UCHAR* bytes = reinterpret_cast<const UCHAR*>(Text->Buffer);
  ULONG crc;
#if defined(OX_HAVE_CRC32)
  if (gPstHashHasCrc32) {
    crc = PstHashBytesCrc32(0xFFFFFFFFUL, bytes, Text->Length);
  } else
#endif
  {
    crc = PstHashBytesTable(0xFFFFFFFFUL, bytes, Text->Length);
  }
  return ~crc;
}

// The hash is kept with the name it was computed from. A caller whose name is still the image
// path's current one reads the pair under its version and writes nothing; after a change of the
// name (a rename of the file or of a directory above it gives a new name) the first caller to
// take the version computes and stores the new pair, and callers meanwhile compute their own.
OX_API ULONG PstGetImagePathHashProcess(PstProcess* Process) {
  LONG version = ReadAcquire(&Process->HashVersion);
  if ((version & 1) == 0) {
    OxStringRef* cached = OxReadPointerAcquire(&Process->HashedName);
    ULONG hash = ReadULongAcquire(&Process->HashedValue);
    if (ReadAcquire(&Process->HashVersion) == version && cached != nullptr &&
        FntIsCurrentNameFileNameRef(Process->ImagePath, cached)) {
      return hash;
    }
  }
  OxStringRef* name = PstReferenceImagePathProcess(Process);
  if (name == nullptr) return 0;
  ULONG hash = PstHashName(OxGetStringRef(name));
  if ((version & 1) == 0 && InterlockedCompareExchange(&Process->HashVersion, version + 1, version) == version) {
    OxStringRef* previous = OxReadPointerAcquire(&Process->HashedName);
    OxWritePointerRelease(&Process->HashedName, name);  // the cache takes the lookup's reference
    WriteULongRelease(&Process->HashedValue, hash);
    WriteRelease(&Process->HashVersion, version + 2);
    if (previous != nullptr) OxDereferenceStringRef(previous);
  } else {
    OxDereferenceStringRef(name);
  }
  return hash;
}

OX_API ULONG PstUpdateExecutionChainIdProcess(PstProcess* Process) {
  PAGED_CODE();
  ULONG crc = 0xFFFFFFFFUL;
  OxStringRef* name = PstReferenceImagePathProcess(Process);
  if (name != nullptr) {
    PCUNICODE_STRING text = OxGetStringRef(name);
    crc = PstCrcBytes(crc, text->Buffer, text->Length);
    OxDereferenceStringRef(name);
  }
  PCUNICODE_STRING directory = PstGetStartingCurrentDirectoryProcess(Process);
  if (directory != nullptr) crc = PstCrcBytes(crc, directory->Buffer, directory->Length);

  OxTokenInformation* token = PstReferenceTokenInformationProcess(Process);
  if (token != nullptr) {
    PTOKEN_PRIVILEGES privileges = OxGetPrivilegesTokenInformation(token);
    if (privileges != nullptr) crc = PstCrcBytes(crc, privileges, OxPrivilegesLength(privileges));
    PSID user = OxGetUserSidTokenInformation(token);
    if (user != nullptr) crc = PstCrcBytes(crc, user, RtlLengthSid(user));
    crc = PstCrcUlong(crc, OxGetIntegrityLevelTokenInformation(token));
    EvDereferenceObject(token);
  }

  PstProcess* parent;
  if (NT_SUCCESS(PstLookupProcess(Process->ParentUid, &parent))) {
    crc = PstCrcUlong(crc, PstGetExecutionChainIdProcess(parent));
    PstDereferenceProcess(parent);
  }
  ULONG id = ~crc;
  WriteULongNoFence(&Process->ExecutionChainId, id);
  return id;
}

OX_API NTSTATUS PstReferenceObjectProcess(PstProcess* Process, PEPROCESS* KernelProcess) {
  FltAcquirePushLockShared(&Process->Lock);
  PEPROCESS object = Process->KernelProcess;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (object != nullptr) status = ObReferenceObjectByPointer(object, 0, *PsProcessType, KernelMode);
  FltReleasePushLock(&Process->Lock);
  if (NT_SUCCESS(status)) *KernelProcess = object;
  return status;
}

OX_API NTSTATUS PstGetIntegrityLevelProcess(PstProcess* Process, PULONG IntegrityLevel) {
  PAGED_CODE();
  PEPROCESS kernelProcess;
  NTSTATUS status = PstReferenceObjectProcess(Process, &kernelProcess);
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  PACCESS_TOKEN token = PsReferencePrimaryToken(kernelProcess);
  if (token == nullptr) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    status = OxQueryTokenIntegrityLevel(token, IntegrityLevel);
    PsDereferencePrimaryToken(token);
  }
  ObDereferenceObject(kernelProcess);
  return status;
}

OX_API NTSTATUS PstReferenceProcessFileObject(PstProcess* Process, PFILE_OBJECT* FileObject) {
  FltAcquirePushLockShared(&Process->Lock);
  PFILE_OBJECT file = Process->ProcessFileObject;
  if (file != nullptr) ObReferenceObject(file);
  FltReleasePushLock(&Process->Lock);
  if (file == nullptr) return STATUS_INVALID_PARAMETER;
  *FileObject = file;
  return STATUS_SUCCESS;
}
