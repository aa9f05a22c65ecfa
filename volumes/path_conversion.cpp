// Conversion of full paths between DOS form and kernel form: only the volume prefix is exchanged.
//
// Lengths: the path and the stored names are counted strings (16-bit lengths), the result and the
// buffer size 32-bit. The result length is computed in 32 bits and never truncated; a result that a
// counted string could not hold (over 65,534 bytes) is refused with STATUS_NAME_TOO_LONG, since the
// callers' next step is to put it into one. The caller's buffer is written only with guarded copies,
// outside every lock.
#include "volumes/volumes.h"

namespace {

constexpr ULONG kMaxCountedLength = 0xFFFEUL;

// Writes Prefix then the part of Path after SkipBytes into Buffer; *ResultLength gets the full
// length whatever happens.
NTSTATUS VolmgrWriteConverted(PCUNICODE_STRING Path, USHORT SkipBytes, PCUNICODE_STRING Prefix, ULONG BufferSize,
                              PWCH Buffer, PULONG ResultLength) {
  const ULONG tailLength = static_cast<ULONG>(Path->Length) - SkipBytes;
  const ULONG resultLength = tailLength + Prefix->Length;
  *ResultLength = resultLength;
  if (resultLength > kMaxCountedLength) return STATUS_NAME_TOO_LONG;
  if (resultLength > BufferSize) return STATUS_BUFFER_TOO_SMALL;
  auto* out = reinterpret_cast<PUCHAR>(Buffer);
  NTSTATUS status = OxkCopyMemoryGuarded(out, Prefix->Buffer, Prefix->Length);
  if (!NT_SUCCESS(status)) return status;
  if (tailLength != 0) {
    status = OxkCopyMemoryGuarded(out + Prefix->Length, reinterpret_cast<const UCHAR*>(Path->Buffer) + SkipBytes, tailLength);
  }
  return status;
}

BOOLEAN VolmgrValidArguments(PCUNICODE_STRING Path, PWCH Buffer, ULONG BufferSize, PULONG ResultLength) {
  if (Path == nullptr || ResultLength == nullptr || (Path->Length & 1) != 0) return FALSE;
  if (Path->Buffer == nullptr && Path->Length != 0) return FALSE;
  return static_cast<BOOLEAN>(Buffer != nullptr || BufferSize == 0);
}

}  // namespace

OX_API NTSTATUS VolmgrDosFilePathToFilePath(PCUNICODE_STRING DosPath, ULONG BufferSize, PWCH Buffer,
                                            PULONG ResultLength) {
  PAGED_CODE();
  if (!VolmgrValidArguments(DosPath, Buffer, BufferSize, ResultLength)) return STATUS_INVALID_PARAMETER;
  USHORT prefixLength = 0;
  VolmgrVolume* volume;
  NTSTATUS status = VolmgrLookupVolumeByDosFilePath(DosPath, &prefixLength, &volume);
  if (!NT_SUCCESS(status)) return status;
  status = VolmgrWriteConverted(DosPath, prefixLength, VolmgrGetDeviceNameVolume(volume), BufferSize, Buffer, ResultLength);
  EvDereferenceObject(volume);
  return status;
}

OX_API NTSTATUS VolmgrFilePathToDosFilePath(PCUNICODE_STRING Path, ULONG BufferSize, PWCH Buffer, PULONG ResultLength) {
  PAGED_CODE();
  if (!VolmgrValidArguments(Path, Buffer, BufferSize, ResultLength)) return STATUS_INVALID_PARAMETER;
  USHORT prefixLength = 0;
  VolmgrVolume* volume;
  NTSTATUS status = VolmgrLookupVolumeByFilePath(Path, &prefixLength, &volume);
  if (!NT_SUCCESS(status)) return status;
  OxStringRef* dosName;
  status = VolmgrQueryDosDeviceNameVolume(volume, &dosName);
  if (NT_SUCCESS(status)) {
    status = VolmgrWriteConverted(Path, prefixLength, OxGetStringRef(dosName), BufferSize, Buffer, ResultLength);
    OxDereferenceStringRef(dosName);
  }
  EvDereferenceObject(volume);
  return status;
}
