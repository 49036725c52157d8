// Clang thread-safety analysis attributes; no-ops for other compilers.
#pragma once

#if defined(__clang__)
#define QUORVEL_TSA(x) __attribute__((x))
#else
// The argument vanishes unparsed, so a misspelt lock name in an annotation shows up only under
// clang.
#define QUORVEL_TSA(x)
#endif

#define CAPABILITY(x) QUORVEL_TSA(capability(x))
#define SCOPED_CAPABILITY QUORVEL_TSA(scoped_lockable)
#define GUARDED_BY(x) QUORVEL_TSA(guarded_by(x))
// Guards what the pointer points to; GUARDED_BY covers the pointer itself.
#define PT_GUARDED_BY(x) QUORVEL_TSA(pt_guarded_by(x))
#define ACQUIRE(...) QUORVEL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEL_TSA(release_shared_capability(__VA_ARGS__))
// Releases a capability held in either mode, shared or exclusive.
#define RELEASE_GENERIC(...) \
  QUORVEL_TSA(release_generic_capability(__VA_ARGS__))
#define REQUIRES(...) QUORVEL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  QUORVEL_TSA(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock, as when the function takes a non-recursive one itself.
#define EXCLUDES(...) QUORVEL_TSA(locks_excluded(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) EXCLUDES(__VA_ARGS__)
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_TSA(no_thread_safety_analysis)
