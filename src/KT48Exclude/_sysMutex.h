// System mutexes: the region of one named mutex read in place, the
// library's own system-wide locks, and the one recovery of a lock whose
// holder died.
#ifndef KT48_SYSMUTEX_H
#define KT48_SYSMUTEX_H

#include "kt48api/shm.h"
#include "kt48api/types.h"

#include <kt48layout/mutex.h>

#include <pthread.h>

#include <cerrno>

// The region behind a system mutex's handle, read in place: the lock
// calls are the hot path of every lock in the library. Null for no
// handle or an unmapped one.
inline SYS_MUTEX_REGION *Mutex_Region(HANDLE handle) {
    return handle == nullptr ? nullptr
                             : static_cast<SYS_MUTEX_REGION *>(static_cast<HSHAREDMEMORY>(handle)->address);
}

// After a lock call on one of the library's own process-shared locks
// returned rc: when the holder died (EOWNERDEAD) the lock is made
// consistent and one level-4 record "WARNING <what> holder died, lock
// recovered" is written for `function` (with " <index>" after `what`
// when index >= 0). Whatever the dead holder left half-done is the
// caller's to live with, which is better than every later caller
// hanging. True when the caller holds the lock.
bool Mutex_Regained(pthread_mutex_t *lock, int rc, const char *function, const char *what, int index = -1);

// pthread_mutex_lock for a process-shared lock, whose waits look at the
// lock again once a second. A holder killed after releasing the lock and
// before waking its sleeper leaves the sleeper asleep for good when
// another process took the lock in between: the kernel, tearing the
// holder down, wakes a sleeper only for a lock that is still free. Inline,
// so that the common case is the bare lock call at the caller's site.
// Mutex_TakeWaiting gives up at deadline (monotonic; nullptr: never) with
// ETIMEDOUT, having looked at the lock as often.
int Mutex_TakeWaiting(pthread_mutex_t *lock, const struct timespec *deadline = nullptr);
inline int Mutex_Take(pthread_mutex_t *lock) {
    const int rc = pthread_mutex_trylock(lock);
    return __builtin_expect(rc != EBUSY, 1) ? rc : Mutex_TakeWaiting(lock);
}

// Takes one of the library's own locks without a deadline. 0, or the
// lock's error number.
inline int Mutex_LockInternal(pthread_mutex_t *lock, const char *lockName, const char *function) {
    const int rc = Mutex_Take(lock);
    if (__builtin_expect(rc == 0, 1)) return 0;
    return Mutex_Regained(lock, rc, function, lockName) ? 0 : rc;
}

// The same for a system mutex taken by handle: 0 when the caller holds
// it afterwards, -1 otherwise.
int Mutex_LockHandle(HANDLE handle, const char *lockName, const char *function);

// One of the library's own system-wide locks, alone in a region of its
// name, mapped for the rest of the process's life.
struct SYSTEM_LOCK {
    HSHAREDMEMORY region;
    pthread_mutex_t *lock;
};

// Makes (or links, when an earlier start-up of this boot made it, setting
// *existed) the lock's region and prepares it once. 0, or -1. A lock the
// process held already is replaced.
int Mutex_CreateSystemLock(const char *name, SYSTEM_LOCK *held, bool *existed);

// Maps the region an earlier system start-up made, preparing it when its
// creator died first. 0, or -1.
int Mutex_OpenSystemLock(const char *name, SYSTEM_LOCK *held);

#endif
