// System mutexes: the region of one named mutex, and the region of one
// of the library's own system-wide locks.
#ifndef KT48LAYOUT_MUTEX_H
#define KT48LAYOUT_MUTEX_H

#include "openers.h"
#include "setup.h"

#include <pthread.h>

// The region "<name>_mtx" of one system mutex, as every process reads it.
struct SYS_MUTEX_REGION {
    uint32_t openCount;     // handles open on the mutex in all processes; changes under guard
    pthread_mutex_t guard;  // guards openCount
    char regionName[256];   // this region's name, to delete it with the last handle
    alignas(64) pthread_mutex_t object;  // the lock users take, on a cache line of its own
    OPENERS openers;        // whose handles openCount counts; changes under guard with it
    SETUP_STAMP setup;      // guard and object prepared; changes under the creation lock
};

// Longest caller's name: it and "_mtx" and the NUL fill the region name.
constexpr size_t kMutexNameMax = 251;

static_assert(offsetof(SYS_MUTEX_REGION, openCount) == 0, "the open count leads the region");
// The target's region is 276 bytes: count 0-3, its 8-byte mutex guard 4-11,
// name 12-267, object mutex 268-275. The host keeps count, guard and name
// where the target does, as far as its mutex allows (the guard at 4 where
// the mutex is 4-aligned, the 32-bit hosts; at 8 on a 64-bit one), and
// the object mutex on a cache line of its own.
static_assert(offsetof(SYS_MUTEX_REGION, guard) == layout::alignUp(4, alignof(pthread_mutex_t)) &&
                  offsetof(SYS_MUTEX_REGION, regionName) ==
                      offsetof(SYS_MUTEX_REGION, guard) + sizeof(pthread_mutex_t),
              "the guard follows the count, the name the guard, as on the target");
static_assert(sizeof(pthread_mutex_t) != 8 || alignof(pthread_mutex_t) != 4 ||
                  offsetof(SYS_MUTEX_REGION, regionName) == 12,
              "the name at 12 where the mutex is the target's 8 bytes");
static_assert(offsetof(SYS_MUTEX_REGION, guard) < offsetof(SYS_MUTEX_REGION, regionName) &&
                  offsetof(SYS_MUTEX_REGION, regionName) + 256 <= offsetof(SYS_MUTEX_REGION, object) &&
                  offsetof(SYS_MUTEX_REGION, object) < offsetof(SYS_MUTEX_REGION, openers) &&
                  offsetof(SYS_MUTEX_REGION, openers) < offsetof(SYS_MUTEX_REGION, setup),
              "count, guard, name, object mutex, in this order; then the openers and the stamp");

// "System_Mutex" and "System_Interlocked": one lock alone, then its stamp.
struct SYSTEM_LOCK_REGION {
    pthread_mutex_t lock;
    SETUP_STAMP setup;
};

static_assert(offsetof(SYSTEM_LOCK_REGION, lock) == 0, "the lock leads the region");

namespace layout {
constexpr uint64_t kMutexLayout =
    mixAll(kSetupLayout, sizeof(pthread_mutex_t), sizeof(SYS_MUTEX_REGION), offsetof(SYS_MUTEX_REGION, regionName),
           offsetof(SYS_MUTEX_REGION, object), offsetof(SYS_MUTEX_REGION, openers), offsetof(SYS_MUTEX_REGION, setup),
           sizeof(SYSTEM_LOCK_REGION));
}

#endif
