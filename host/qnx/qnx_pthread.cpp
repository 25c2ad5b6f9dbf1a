// QNX thread extensions on the host's clock-based pthread calls.

#include "qnx_ext.h"

#include <cerrno>

// Built with the thread sanitizer (the compilers name it differently).
#if defined(__SANITIZE_THREAD__)
#define QNX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QNX_TSAN 1
#endif
#endif
#ifdef QNX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#define QNX_API extern "C" __attribute__((visibility("default")))

QNX_API int pthread_mutexattr_setrecursive(pthread_mutexattr_t *attr, int recursive) {
    if (attr == nullptr) return EINVAL;
    switch (recursive) {
        case PTHREAD_RECURSIVE_ENABLE:
            return pthread_mutexattr_settype(attr, PTHREAD_MUTEX_RECURSIVE);
        case PTHREAD_RECURSIVE_DISABLE:
            return pthread_mutexattr_settype(attr, PTHREAD_MUTEX_DEFAULT);
        default:
            return EINVAL;
    }
}

QNX_API int pthread_mutexattr_getrecursive(const pthread_mutexattr_t *attr, int *recursive) {
    if (attr == nullptr || recursive == nullptr) return EINVAL;
    int type = 0;
    int rc = pthread_mutexattr_gettype(attr, &type);
    if (rc != 0) return rc;
    *recursive = type == PTHREAD_MUTEX_RECURSIVE ? PTHREAD_RECURSIVE_ENABLE : PTHREAD_RECURSIVE_DISABLE;
    return 0;
}

QNX_API int pthread_mutex_timedlock_monotonic(pthread_mutex_t *mutex, const struct timespec *abstime) {
    if (mutex == nullptr || abstime == nullptr) return EINVAL;
#ifdef QNX_TSAN
    // The thread sanitizer does not intercept pthread_mutex_clocklock: it
    // is told of the lock here, as for its own timed lock, or the unlock
    // that follows would look like one of a mutex nobody holds, and what
    // the lock orders would look unordered.
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, abstime);
    const bool held = rc == 0 || rc == EOWNERDEAD;
    const unsigned outcome = held ? 0u : __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | outcome, 0);
    return rc;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, abstime);
#endif
}

QNX_API int pthread_timedjoin_monotonic(pthread_t thread, void **value, const struct timespec *abstime) {
    if (abstime == nullptr) return EINVAL;
    return pthread_clockjoin_np(thread, value, CLOCK_MONOTONIC, abstime);
}
