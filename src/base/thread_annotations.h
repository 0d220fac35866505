#ifndef PW_BASE_THREAD_ANNOTATIONS_H_
#define PW_BASE_THREAD_ANNOTATIONS_H_

// Clang's thread-safety attributes: which lock guards a field, which locks a
// function needs or takes. `clang -Wthread-safety` checks them at compile
// time; other compilers ignore them. Fields guarded this way are reached only
// through the annotated locks of base/mutex.h.

#if defined(__clang__)
#define PW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PW_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // PW_BASE_THREAD_ANNOTATIONS_H_
