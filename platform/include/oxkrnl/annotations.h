// Source annotations: the driver-style direction annotations (empty here) and Clang's
// thread-safety capabilities, which a clang build checks with -Wthread-safety.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Inout_updates_bytes_(n)
#define _In_reads_(n)
#define _Out_writes_(n)
#define _Out_writes_to_(n, m)
#define _Printf_format_string_
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_(irql)
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _Must_inspect_result_
#define _Success_(expr)
#define _Function_class_(name)
#define _Acquires_lock_(lock)
#define _Releases_lock_(lock)
#define _Requires_lock_held_(lock)

#if defined(__clang__)
#define OX_TSA(x) __attribute__((x))
#else
#define OX_TSA(x)
#endif

#define CAPABILITY(x) OX_TSA(capability(x))
#define SCOPED_CAPABILITY OX_TSA(scoped_lockable)
#define GUARDED_BY(x) OX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OX_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) OX_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) OX_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OX_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) OX_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OX_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OX_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OX_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) OX_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) OX_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OX_TSA(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) OX_TSA(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) OX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OX_TSA(no_thread_safety_analysis)
