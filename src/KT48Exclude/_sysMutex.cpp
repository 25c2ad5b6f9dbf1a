// System mutexes: named recursive locks shared by every process, each in
// a region "<name>_mtx" of its own with a count of the handles open on
// it and the processes that hold them. The creation lock "System_Mutex"
// serialises creates, and the deletes that remove a region, across all
// processes.

#include "_sysMutex.h"

#include "kt48api/internal.h"
#include "kt48api/shm.h"
#include "kt48api/sync.h"
#include "kt48api/waitobj.h"

#include "../Common/_sysLog.h"
#include "../Common/_sysOpeners.h"
#include "../Common/_sysSetup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kSourceFile[] = "KT48Exclude/_sysMutex";
const char kCreationLockName[] = "System_Mutex";

// Out of line, as is the timed lock: the untimed lock that succeeds, the
// path nearly every call takes, then needs no stack frame of its own.
__attribute__((noinline, cold)) int waitResult(int rc, pthread_mutex_t *mutex) {
    switch (rc) {
        case 0: return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // The caller holds it now; consistent again, it stays usable.
            pthread_mutex_consistent(mutex);
            return WAIT_ABANDONED;
        case ETIMEDOUT: return WAIT_TIMEOUT;
        default: return WAIT_FAILED;
    }
}

__attribute__((noinline)) int timedLock(SYS_MUTEX_REGION *r, long timeoutMs) {
    struct timespec deadline;
    if (AddMsecToCurrenttime(&deadline, static_cast<unsigned long>(timeoutMs)) != 0) return WAIT_FAILED;
    return waitResult(Mutex_TakeWaiting(&r->object, &deadline), &r->object);
}

// A deleted handle can no longer unlock: the caller's holds on the
// mutex end with it. This also takes the mutex off the thread's list of
// robust mutexes before its mapping goes; a list entry left in unmapped
// memory would be written to when a neighbouring entry is unlocked.
void releaseHolds(pthread_mutex_t *mutex) {
    while (pthread_mutex_unlock(mutex) == 0) {
    }
}

// Prepares the lock of a system lock region once.
bool prepareLockRegion(SYSTEM_LOCK_REGION *r) {
    if (!Setup_Claim(&r->setup)) return true;
    if (InitMutexObject(&r->lock) != 0) {
        Setup_Abandon(&r->setup);
        return false;
    }
    Setup_Done(&r->setup);
    return true;
}

// Prepares a mutex region made by a create, or left by a process that
// died while creating or deleting it. Caller holds the creation lock.
void prepareMutexRegion(SYS_MUTEX_REGION *r, const char (&regionName)[256]) {
    std::memcpy(r->regionName, regionName, sizeof regionName);
    InitMutexObject(&r->guard);
    InitMutexObject(&r->object);
    Openers_Clear(&r->openers);
    r->openCount = 0;
}

// Takes over a newly mapped lock; the one held before is unmapped.
void holdLock(SYSTEM_LOCK *held, HSHAREDMEMORY region, pthread_mutex_t *lock) {
    const HSHAREDMEMORY before = held->region;
    held->region = region;
    __atomic_store_n(&held->lock, lock, __ATOMIC_RELEASE);
    if (before != nullptr) CloseSharedMemory(before);
}

SYSTEM_LOCK g_creation = {nullptr, nullptr};

// This process's open handles, for the exit hook, which must reach every
// mutex the process holds. Its lock comes before every other lock of a
// create or delete: a delete in another thread then cannot unmap a
// region while the hook is in it. Creates and deletes are serialised
// system-wide by the creation lock anyway.
pthread_mutex_t g_openLock = PTHREAD_MUTEX_INITIALIZER;
HSHAREDMEMORY *g_open = nullptr;
size_t g_openCount = 0, g_openCapacity = 0;

// Room for one more handle, made before a create changes anything.
bool reserveOpen() {
    if (g_openCount < g_openCapacity) return true;
    const size_t capacity = g_openCapacity == 0 ? 16 : 2 * g_openCapacity;
    void *grown = std::realloc(g_open, capacity * sizeof *g_open);
    if (grown == nullptr) return false;
    g_open = static_cast<HSHAREDMEMORY *>(grown);
    g_openCapacity = capacity;
    return true;
}

void forgetOpen(HSHAREDMEMORY h) {
    for (size_t i = 0; i < g_openCount; ++i) {
        if (g_open[i] != h) continue;
        g_open[i] = g_open[--g_openCount];
        return;
    }
}

// At the normal end of the process its handles stay counted, for good:
// a process that made a mutex and ended leaves it to later processes.
void keepOpens(procid_t self) {
    pthread_mutex_lock(&g_openLock);
    for (size_t i = 0; i < g_openCount; ++i) {
        SYS_MUTEX_REGION *r = Mutex_Region(g_open[i]);
        Mutex_LockInternal(&r->guard, r->regionName, "Mutex_KeepOpens");
        Openers_Keep(&r->openers, self);
        r->openCount = Openers_Total(&r->openers);
        pthread_mutex_unlock(&r->guard);
    }
    pthread_mutex_unlock(&g_openLock);
}

}  // namespace

bool Mutex_Regained(pthread_mutex_t *lock, int rc, const char *function, const char *what, int index) {
    if (rc != EOWNERDEAD) return rc == 0;
    pthread_mutex_consistent(lock);
    if (index >= 0)
        KT48_LOG(4, __LINE__, function, "WARNING %s %d holder died, lock recovered", what, index);
    else
        KT48_LOG(4, __LINE__, function, "WARNING %s holder died, lock recovered", what);
    return true;
}

int Mutex_TakeWaiting(pthread_mutex_t *lock, const struct timespec *deadline) {
    for (;;) {
        struct timespec slice;
        if (AddMsecToCurrenttime(&slice, 1000) != 0)
            return deadline != nullptr ? pthread_mutex_timedlock_monotonic(lock, deadline) : pthread_mutex_lock(lock);
        const bool last = deadline != nullptr && (slice.tv_sec > deadline->tv_sec ||
                                                  (slice.tv_sec == deadline->tv_sec && slice.tv_nsec >= deadline->tv_nsec));
        const int rc = pthread_mutex_timedlock_monotonic(lock, last ? deadline : &slice);
        if (rc != ETIMEDOUT || last) return rc;
    }
}

int Mutex_LockHandle(HANDLE handle, const char *lockName, const char *function) {
    SYS_MUTEX_REGION *r = Mutex_Region(handle);
    if (r == nullptr) return -1;
    return Mutex_Regained(&r->object, Mutex_Take(&r->object), function, lockName) ? 0 : -1;
}

extern "C" uint32_t InitMutexObject(void *mutex) {
    if (mutex == nullptr) return EINVAL;
    auto *m = static_cast<pthread_mutex_t *>(mutex);
    const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    std::memcpy(m, &initial, sizeof initial);
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return static_cast<uint32_t>(rc);
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrecursive(&attr, PTHREAD_RECURSIVE_ENABLE);
    // Robust: a process that dies holding the lock must not freeze every
    // other one; the next locker is told and recovers it.
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return static_cast<uint32_t>(rc);
}

int Mutex_CreateSystemLock(const char *name, SYSTEM_LOCK *held, bool *existed) {
    bool created = false;
    HSHAREDMEMORY h = Setup_CreateOrLink(name, sizeof(SYSTEM_LOCK_REGION), &created);
    if (h == nullptr) return -1;
    // Made by an earlier start-up of this boot: it is used as it stands.
    *existed = !created;
    auto *r = static_cast<SYSTEM_LOCK_REGION *>(GetSharedMemoryPtr(h));
    if (!prepareLockRegion(r)) {
        CloseSharedMemory(h);
        if (created) DeleteSharedMemory(name);
        return -1;
    }
    holdLock(held, h, &r->lock);
    return 0;
}

int Mutex_OpenSystemLock(const char *name, SYSTEM_LOCK *held) {
    HSHAREDMEMORY h = OpenSharedMemory(name, sizeof(SYSTEM_LOCK_REGION));
    auto *r = static_cast<SYSTEM_LOCK_REGION *>(GetSharedMemoryPtr(h));
    if (r == nullptr || GetSharedMemorySize(h) < sizeof(SYSTEM_LOCK_REGION) || !prepareLockRegion(r)) {
        CloseSharedMemory(h);
        return -1;
    }
    holdLock(held, h, &r->lock);
    return 0;
}

// Either makes creates possible in this process; its handles are kept
// at its normal end from then on.
int Mutex_SystemInit() {
    bool existed = false;
    Openers_KeepAtExit(keepOpens, "Mutex_SystemInit");
    return Mutex_CreateSystemLock(kCreationLockName, &g_creation, &existed);
}

int Mutex_Init() {
    if (g_creation.lock != nullptr) return 0;
    Openers_KeepAtExit(keepOpens, "Mutex_Init");
    return Mutex_OpenSystemLock(kCreationLockName, &g_creation);
}

int Mutex_Term() { return 0; }

extern "C" HANDLE _sys_CreateMutex(void *, int initialOwner, const char *name) {
    if (name == nullptr || g_creation.lock == nullptr) return nullptr;
    const size_t length = std::strlen(name);
    if (length > kMutexNameMax) return nullptr;  // the region name would not fit

    pthread_mutex_lock(&g_openLock);
    if (!reserveOpen() || Mutex_LockInternal(g_creation.lock, kCreationLockName, "_sys_CreateMutex") != 0) {
        pthread_mutex_unlock(&g_openLock);
        return nullptr;
    }
    char regionName[256] = {};
    std::memcpy(regionName, name, length);
    std::memcpy(regionName + length, "_mtx", 4);

    bool created = false;
    HSHAREDMEMORY h = Setup_CreateOrLink(regionName, sizeof(SYS_MUTEX_REGION), &created);
    if (h == nullptr) {
        pthread_mutex_unlock(g_creation.lock);
        pthread_mutex_unlock(&g_openLock);
        return nullptr;
    }
    SYS_MUTEX_REGION *r = Mutex_Region(h);
    // Under the creation lock no delete can be removing the region, so a
    // prepared region with no handle open was left by a process that died
    // while deleting it: it is prepared afresh, as is one whose creator
    // died before it finished.
    if (__atomic_load_n(&r->openCount, __ATOMIC_ACQUIRE) == 0) Setup_Reset(&r->setup);
    const bool fresh = Setup_Claim(&r->setup);
    if (fresh) {
        prepareMutexRegion(r, regionName);
        Setup_Done(&r->setup);
    }
    Mutex_LockInternal(&r->guard, regionName, "_sys_CreateMutex");
    Openers_Add(&r->openers, procid_self(), "_sys_CreateMutex", regionName);
    r->openCount = Openers_Total(&r->openers);
    pthread_mutex_unlock(&r->guard);
    g_open[g_openCount++] = h;
    // Nobody else can hold a new mutex: this takes it at once.
    if (fresh && initialOwner != 0) _sys_MutexLock(h, 0);
    _sys_WaitObjectAdd(h, HANDLE_KIND_MUTEX);
    pthread_mutex_unlock(g_creation.lock);
    pthread_mutex_unlock(&g_openLock);
    return h;
}

extern "C" int _sys_MutexLock(HANDLE handle, long timeoutMs) {
    SYS_MUTEX_REGION *r = Mutex_Region(handle);
    if (r == nullptr) return WAIT_FAILED;
    // Timeouts are 32-bit: -1 as a long on a 64-bit host is INFINITE.
    if (static_cast<uint32_t>(timeoutMs) != INFINITE) return timedLock(r, timeoutMs);
    const int rc = Mutex_Take(&r->object);
    return __builtin_expect(rc == 0, 1) ? WAIT_OBJECT_0 : waitResult(rc, &r->object);
}

extern "C" BOOL _sys_MutexUnlock(HANDLE handle) {
    SYS_MUTEX_REGION *r = Mutex_Region(handle);
    if (r == nullptr) return FALSE;
    return pthread_mutex_unlock(&r->object) == 0 ? TRUE : FALSE;
}

extern "C" int _sys_DeleteMutex(HANDLE handle) {
    SYS_MUTEX_REGION *r = Mutex_Region(handle);
    if (r == nullptr) return MUTEX_ERR_HANDLE;
    auto *h = static_cast<HSHAREDMEMORY>(handle);

    pthread_mutex_lock(&g_openLock);
    forgetOpen(h);
    // The creation lock keeps a create from opening the region between
    // the last handle's count going to 0 and the region's removal: such a
    // create would get a handle on a mutex that nobody can find again.
    const bool serialised = g_creation.lock != nullptr &&
                            Mutex_LockInternal(g_creation.lock, kCreationLockName, "_sys_DeleteMutex") == 0;
    Mutex_LockInternal(&r->guard, r->regionName, "_sys_DeleteMutex");
    // The last handle of a live process, or of a process that ended
    // normally, removes the mutex; handles that died with their processes
    // do not keep it.
    const procid_t self = procid_self();
    const bool removed = Openers_Remove(&r->openers, self);
    Openers_Reclaim(&r->openers, self, "_sys_DeleteMutex", r->regionName);
    r->openCount = Openers_Total(&r->openers);
    const bool last = removed && r->openCount == 0;
    releaseHolds(&r->object);
    int result;
    if (removed && !last) {
        _sys_WaitObjectDel(handle);
        result = pthread_mutex_unlock(&r->guard) == 0 ? 0 : MUTEX_ERR_GUARD;
        CloseSharedMemory(h);
    } else if (last) {
        pthread_mutex_destroy(&r->object);
        char regionName[256];
        std::memcpy(regionName, r->regionName, sizeof regionName);
        regionName[sizeof regionName - 1] = '\0';
        _sys_WaitObjectDel(handle);
        pthread_mutex_unlock(&r->guard);
        pthread_mutex_destroy(&r->guard);
        CloseSharedMemory(h);
        DeleteSharedMemory(regionName);
        result = 0;
    } else {
        result = pthread_mutex_unlock(&r->guard) == 0 ? 0 : MUTEX_ERR_GUARD;
        CloseSharedMemory(h);
    }
    if (serialised) pthread_mutex_unlock(g_creation.lock);
    pthread_mutex_unlock(&g_openLock);
    return result;
}
