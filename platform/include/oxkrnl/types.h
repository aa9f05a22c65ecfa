// Basic kernel types, status codes and the shared structures of the emulated kernel.
//
// Library code includes only <oxkrnl/kernel.h>; this header is part of that seam. Everything here
// is declared by us, under the kernel's own names, from the documented behaviour and layouts of
// the kernel's interfaces. Only freestanding headers are used, so library code stays freestanding.
#pragma once

#include <cstddef>
#include <cstdint>

#include <oxkrnl/annotations.h>

// Linkage of emulated kernel routines. The library imports them from liboxkrnl.
#if defined(OXKRNL_BUILDING)
#define NTKERNELAPI extern "C" __attribute__((visibility("default")))
#else
#define NTKERNELAPI extern "C"
#endif

#define NTAPI
#define FASTCALL
#define VOID void

// UTF-16 literals. The target build maps this to L"..." with a 16-bit wchar_t.
#define OX_W(s) u##s

typedef void* PVOID;
typedef const void* PCVOID;
typedef int8_t CHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef int32_t LONG;
typedef int32_t* PLONG;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef int64_t LONG64;
typedef int64_t LONGLONG;
typedef uint64_t ULONG64;
typedef uint64_t ULONGLONG;
typedef uint64_t* PULONG64;
typedef int64_t* PLONG64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef char16_t WCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* PCWCH;
typedef char* PCHAR;
typedef const char* PCSTR;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG_PTR KAFFINITY;
typedef KAFFINITY* PKAFFINITY;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8);

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
static_assert(sizeof(GUID) == 16);

// Counted UTF-16 string; Length and MaximumLength are in bytes.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);

// A UNICODE_STRING over a string literal, without its terminating NUL in Length.
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), const_cast<PWCH>(s) }

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct alignas(16) _SLIST_ENTRY {
  struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

// Head of a lock-free singly linked list: the first entry, and a word with the depth (low 16
// bits) and a sequence number that changes with every update (upper 48 bits).
typedef union alignas(16) _SLIST_HEADER {
  struct {
    ULONGLONG Alignment;
    ULONGLONG Region;
  } s;
  struct {
    PSLIST_ENTRY Next;
    ULONGLONG DepthAndSequence;
  } h;
} SLIST_HEADER, *PSLIST_HEADER;
static_assert(sizeof(SLIST_HEADER) == 16);

#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PUCHAR)(address) - offsetof(type, field)))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// Interrupt request levels.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

// Status codes (the values the kernel documents).
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define NT_INFORMATION(s) ((((ULONG)(s)) >> 30) == 1)
#define NT_WARNING(s) ((((ULONG)(s)) >> 30) == 2)
#define NT_ERROR(s) ((((ULONG)(s)) >> 30) == 3)

#define OX_STATUS(v) ((NTSTATUS)(ULONG)(v))
#define STATUS_SUCCESS OX_STATUS(0x00000000)
#define STATUS_WAIT_0 OX_STATUS(0x00000000)
#define STATUS_WAIT_1 OX_STATUS(0x00000001)
#define STATUS_WAIT_63 OX_STATUS(0x0000003F)
#define STATUS_ABANDONED OX_STATUS(0x00000080)
#define STATUS_ABANDONED_WAIT_0 OX_STATUS(0x00000080)
#define STATUS_USER_APC OX_STATUS(0x000000C0)
#define STATUS_KERNEL_APC OX_STATUS(0x00000100)
#define STATUS_ALERTED OX_STATUS(0x00000101)
#define STATUS_TIMEOUT OX_STATUS(0x00000102)
#define STATUS_PENDING OX_STATUS(0x00000103)
#define STATUS_REPARSE OX_STATUS(0x00000104)
#define STATUS_MORE_ENTRIES OX_STATUS(0x00000105)
#define STATUS_NOT_ALL_ASSIGNED OX_STATUS(0x00000106)
#define STATUS_SOME_NOT_MAPPED OX_STATUS(0x00000107)
#define STATUS_OBJECT_NAME_EXISTS OX_STATUS(0x40000000)
#define STATUS_BUFFER_OVERFLOW OX_STATUS(0x80000005)
#define STATUS_NO_MORE_FILES OX_STATUS(0x80000006)
#define STATUS_NO_MORE_ENTRIES OX_STATUS(0x8000001A)
#define STATUS_UNSUCCESSFUL OX_STATUS(0xC0000001)
#define STATUS_NOT_IMPLEMENTED OX_STATUS(0xC0000002)
#define STATUS_INVALID_INFO_CLASS OX_STATUS(0xC0000003)
#define STATUS_INFO_LENGTH_MISMATCH OX_STATUS(0xC0000004)
#define STATUS_ACCESS_VIOLATION OX_STATUS(0xC0000005)
#define STATUS_INVALID_HANDLE OX_STATUS(0xC0000008)
#define STATUS_INVALID_PARAMETER OX_STATUS(0xC000000D)
#define STATUS_NO_SUCH_DEVICE OX_STATUS(0xC000000E)
#define STATUS_INVALID_DEVICE_REQUEST OX_STATUS(0xC0000010)
#define STATUS_NO_MEMORY OX_STATUS(0xC0000017)
#define STATUS_ACCESS_DENIED OX_STATUS(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL OX_STATUS(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH OX_STATUS(0xC0000024)
#define STATUS_OBJECT_NAME_INVALID OX_STATUS(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND OX_STATUS(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION OX_STATUS(0xC0000035)
#define STATUS_OBJECT_PATH_INVALID OX_STATUS(0xC0000039)
#define STATUS_OBJECT_PATH_NOT_FOUND OX_STATUS(0xC000003A)
#define STATUS_OBJECT_PATH_SYNTAX_BAD OX_STATUS(0xC000003B)
#define STATUS_DATA_ERROR OX_STATUS(0xC000003E)
#define STATUS_INVALID_OWNER OX_STATUS(0xC000005A)
#define STATUS_NO_SUCH_LOGON_SESSION OX_STATUS(0xC000005F)
#define STATUS_INVALID_ACCOUNT_NAME OX_STATUS(0xC0000062)
#define STATUS_INVALID_SID OX_STATUS(0xC0000078)
#define STATUS_INSUFFICIENT_RESOURCES OX_STATUS(0xC000009A)
#define STATUS_DEVICE_NOT_READY OX_STATUS(0xC00000A3)
#define STATUS_NOT_SUPPORTED OX_STATUS(0xC00000BB)
#define STATUS_INTERNAL_ERROR OX_STATUS(0xC00000E5)
#define STATUS_INVALID_PARAMETER_1 OX_STATUS(0xC00000EF)
#define STATUS_INVALID_PARAMETER_2 OX_STATUS(0xC00000F0)
#define STATUS_INVALID_PARAMETER_3 OX_STATUS(0xC00000F1)
#define STATUS_INVALID_PARAMETER_5 OX_STATUS(0xC00000F3)
#define STATUS_CANCELLED OX_STATUS(0xC0000120)
#define STATUS_CANNOT_DELETE OX_STATUS(0xC0000121)
#define STATUS_DELETE_PENDING OX_STATUS(0xC0000056)
#define STATUS_KEY_DELETED OX_STATUS(0xC000017C)
#define STATUS_INVALID_DEVICE_STATE OX_STATUS(0xC0000184)
#define STATUS_TRANSACTIONAL_CONFLICT OX_STATUS(0xC0190001)
#define STATUS_TRANSACTION_NOT_ACTIVE OX_STATUS(0xC0190003)
#define STATUS_CHILD_MUST_BE_VOLATILE OX_STATUS(0xC0000181)
#define STATUS_INVALID_BUFFER_SIZE OX_STATUS(0xC0000206)
#define STATUS_NOT_FOUND OX_STATUS(0xC0000225)
#define STATUS_DRIVER_UNABLE_TO_LOAD OX_STATUS(0xC000026C)
#define STATUS_WMI_GUID_NOT_FOUND OX_STATUS(0xC0000295)
#define STATUS_NAME_TOO_LONG OX_STATUS(0xC0000106)
#define STATUS_PROCESS_IS_TERMINATING OX_STATUS(0xC000010A)
#define STATUS_ALREADY_REGISTERED OX_STATUS(0xC0000718)
#define STATUS_FLT_DELETING_OBJECT OX_STATUS(0xC01C000B)

// Access rights.
#define DELETE 0x00010000UL
#define READ_CONTROL 0x00020000UL
#define SYNCHRONIZE 0x00100000UL
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000UL
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define GENERIC_ALL 0x10000000UL
#define KEY_QUERY_VALUE 0x0001UL
#define KEY_SET_VALUE 0x0002UL
#define KEY_CREATE_SUB_KEY 0x0004UL
#define KEY_ENUMERATE_SUB_KEYS 0x0008UL
#define KEY_NOTIFY 0x0010UL
#define KEY_CREATE_LINK 0x0020UL
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
#define KEY_ALL_ACCESS 0x000F003FUL

// Object attributes.
#define OBJ_INHERIT 0x00000002UL
#define OBJ_PERMANENT 0x00000010UL
#define OBJ_EXCLUSIVE 0x00000020UL
#define OBJ_CASE_INSENSITIVE 0x00000040UL
#define OBJ_OPENIF 0x00000080UL
#define OBJ_KERNEL_HANDLE 0x00000200UL

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = nullptr;      \
  } while (0)

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// Registry value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Key creation options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x00000000UL
#define REG_OPTION_VOLATILE 0x00000001UL
#define REG_CREATED_NEW_KEY 0x00000001UL
#define REG_OPENED_EXISTING_KEY 0x00000002UL

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

typedef enum _KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;
  ULONG MaxValueDataLen;
  WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24);
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44);

// Version information.
typedef struct _OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
} RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

typedef enum _MM_SYSTEMSIZE { MmSmallSystem = 0, MmMediumSystem = 1, MmLargeSystem = 2 } MM_SYSTEMSIZE;

typedef enum _SYSTEM_INFORMATION_CLASS {
  SystemBasicInformation = 0,
  SystemTimeOfDayInformation = 3,
  SystemProcessInformation = 5,
  SystemExtendedProcessInformation = 57,
} SYSTEM_INFORMATION_CLASS;

typedef struct _SYSTEM_TIMEOFDAY_INFORMATION {
  LARGE_INTEGER BootTime;
  LARGE_INTEGER CurrentTime;
  LARGE_INTEGER TimeZoneBias;
  ULONG TimeZoneId;
  ULONG Reserved;
  ULONGLONG BootTimeBias;
  ULONGLONG SleepTimeBias;
} SYSTEM_TIMEOFDAY_INFORMATION, *PSYSTEM_TIMEOFDAY_INFORMATION;
static_assert(sizeof(SYSTEM_TIMEOFDAY_INFORMATION) == 48);

// Driver objects. Only the fields the library and its hosts read are meaningful here.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;

struct _DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  PVOID DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  PVOID MajorFunction[28];
};

typedef struct _OBJECT_TYPE* POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;
