// Wake words on Linux futexes, shared between processes (no private
// flag), with absolute deadlines on the monotonic clock (the bitset
// variant of the wait takes an absolute time; the plain one a relative).

#include "wakeword.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

// The wait whose time record is the C library's struct timespec: the plain
// call takes the kernel's long-sized seconds, so a 32-bit host built with a
// 64-bit time_t (the top CMakeLists.txt) has the _time64 one.
#ifdef SYS_futex_time64
constexpr long kFutexWait = sizeof(time_t) == 8 ? SYS_futex_time64 : SYS_futex;
#else
constexpr long kFutexWait = SYS_futex;
#endif
static_assert(kFutexWait != SYS_futex || sizeof(time_t) == sizeof(long), "the deadline as the kernel reads it");

extern "C" __attribute__((visibility("default"))) int wakeword_sleep(uint32_t *word, uint32_t expected,
                                                                     const struct timespec *deadline) {
    const long rc = syscall(kFutexWait, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == 0) return 0;
    switch (errno) {
        case ETIMEDOUT: return ETIMEDOUT;
        case EAGAIN: return 0;  // the word had changed already
        case EINTR: return EINTR;
        default: return EINVAL;
    }
}

extern "C" __attribute__((visibility("default"))) int wakeword_wake(uint32_t *word) {
    return static_cast<int>(syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0));
}
