// What a lock guards, said in the code and checked by Clang's thread-safety
// analysis (-Wthread-safety, which scripts/tidy turns on): a member marked
// GUARDED_BY(mu_) read or written without mu_ held, a function marked
// REQUIRES(mu_) called without it or EXCLUDES(mu_) called with it, is a
// finding. The attributes exist only under Clang; g++, which builds the
// program, sees nothing.
#pragma once

#if defined(__clang__)
#define CORE_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define CORE_THREAD_ANNOTATION_(x)
#endif

// A type whose objects are locks (core::Mutex); `x` names the kind in the
// analysis's messages.
#define CAPABILITY(x) CORE_THREAD_ANNOTATION_(capability(x))
// A type whose objects hold a lock from construction to destruction
// (core::MutexLock).
#define SCOPED_CAPABILITY CORE_THREAD_ANNOTATION_(scoped_lockable)

// A member read or written only with `x` held.
#define GUARDED_BY(x) CORE_THREAD_ANNOTATION_(guarded_by(x))
// A pointer member whose pointee is read or written only with `x` held (the
// pointer itself is not guarded).
#define PT_GUARDED_BY(x) CORE_THREAD_ANNOTATION_(pt_guarded_by(x))

// Where two locks nest, the order they are taken in: this lock before (or
// after) the ones named.
#define ACQUIRED_BEFORE(...) CORE_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CORE_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// A function called only with the locks named held, and which leaves them
// held.
#define REQUIRES(...) CORE_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// A function called only without the locks named held (it takes them).
#define EXCLUDES(...) CORE_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// A function that takes (or releases) the locks named, or without a name
// the object it is called on.
#define ACQUIRE(...) CORE_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORE_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// A function that takes the locks named when it returns `result`.
#define TRY_ACQUIRE(...) CORE_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))

// Turns the analysis off for one function, where it cannot follow what the
// code does; the function says why in a comment.
#define NO_THREAD_SAFETY_ANALYSIS CORE_THREAD_ANNOTATION_(no_thread_safety_analysis)
