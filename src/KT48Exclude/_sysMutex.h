// System mutexes: the shared region of one named mutex, and the locking
// of the library's own process-shared locks.
#ifndef KT48_SYSMUTEX_H
#define KT48_SYSMUTEX_H

#include "kt48api/shm.h"
#include "kt48api/types.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// The region "<name>_mtx" of one system mutex, as every process reads it.
struct SYS_MUTEX_REGION {
    uint32_t openCount;     // handles open on the mutex in all processes; changes under guard
    pthread_mutex_t guard;  // guards openCount
    char regionName[256];   // this region's name, to delete it with the last handle
    alignas(64) pthread_mutex_t object;  // the lock users take, on a cache line of its own
};

static_assert(offsetof(SYS_MUTEX_REGION, openCount) == 0, "the open count leads the region");
static_assert(offsetof(SYS_MUTEX_REGION, guard) < offsetof(SYS_MUTEX_REGION, regionName) &&
                  offsetof(SYS_MUTEX_REGION, regionName) + 256 <= offsetof(SYS_MUTEX_REGION, object),
              "count, guard, name, object mutex, in this order");

// The region behind a system mutex's handle, read in place: the lock
// calls are the hot path of every lock in the library. Null for no
// handle or an unmapped one.
inline SYS_MUTEX_REGION *Mutex_Region(HANDLE handle) {
    return handle == nullptr ? nullptr
                             : static_cast<SYS_MUTEX_REGION *>(static_cast<HSHAREDMEMORY>(handle)->address);
}

// Longest caller's name: it and "_mtx" and the NUL fill the region name.
constexpr size_t kMutexNameMax = 251;

// Takes one of the library's own process-shared locks. When its holder
// died, the lock is made consistent, a level-4 record naming it is
// written for `function`, and the caller holds it: whatever the dead
// holder left half-done is the caller's to live with, which is better
// than every later caller hanging. 0, or the lock's error number.
int Mutex_LockInternal(pthread_mutex_t *lock, const char *lockName, const char *function);

// The same for a system mutex taken by handle without a deadline: 0 when
// the caller holds it afterwards, -1 otherwise.
int Mutex_LockHandle(HANDLE handle, const char *lockName, const char *function);

// One of the library's own system-wide locks, alone in a region of its
// name, mapped for the rest of the process's life.
struct SYSTEM_LOCK {
    HSHAREDMEMORY region;
    pthread_mutex_t *lock;
};

// Makes and prepares the lock's region; when an earlier start-up of this
// boot made it, maps that one and sets *existed. 0, or -1 when neither
// works. A lock the process held already is replaced.
int Mutex_CreateSystemLock(const char *name, SYSTEM_LOCK *held, bool *existed);

// Maps the region an earlier system start-up made. 0, or -1.
int Mutex_OpenSystemLock(const char *name, SYSTEM_LOCK *held);

#endif
