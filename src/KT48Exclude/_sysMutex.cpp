// System mutexes: named recursive locks shared by every process, each in
// a region "<name>_mtx" of its own with a count of the handles open on
// it. The creation lock "System_Mutex" serialises creates, and the
// deletes that remove a region, across all processes.

#include "_sysMutex.h"

#include "kt48api/internal.h"
#include "kt48api/shm.h"
#include "kt48api/sync.h"
#include "kt48api/waitobj.h"

#include "../Common/_sysLog.h"

#include <cerrno>
#include <cstdio>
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
    return waitResult(pthread_mutex_timedlock_monotonic(&r->object, &deadline), &r->object);
}

// A deleted handle can no longer unlock: the caller's holds on the
// mutex end with it. This also takes the mutex off the thread's list of
// robust mutexes before its mapping goes; a list entry left in unmapped
// memory would be written to when a neighbouring entry is unlocked.
void releaseHolds(pthread_mutex_t *mutex) {
    while (pthread_mutex_unlock(mutex) == 0) {
    }
}

// Maps an existing lock region holding one mutex; the address, or null.
pthread_mutex_t *openLockRegion(const char *name, HSHAREDMEMORY *handle) {
    *handle = OpenSharedMemory(name, sizeof(pthread_mutex_t));
    if (*handle == nullptr) return nullptr;
    auto *lock = static_cast<pthread_mutex_t *>(GetSharedMemoryPtr(*handle));
    if (lock == nullptr || GetSharedMemorySize(*handle) < sizeof(pthread_mutex_t)) {
        CloseSharedMemory(*handle);
        *handle = nullptr;
        return nullptr;
    }
    return lock;
}

// Takes over a newly mapped lock; the one held before is unmapped.
void holdLock(SYSTEM_LOCK *held, HSHAREDMEMORY region, pthread_mutex_t *lock) {
    const HSHAREDMEMORY before = held->region;
    held->region = region;
    __atomic_store_n(&held->lock, lock, __ATOMIC_RELEASE);
    if (before != nullptr) CloseSharedMemory(before);
}

SYSTEM_LOCK g_creation = {nullptr, nullptr};

}  // namespace

int Mutex_LockInternal(pthread_mutex_t *lock, const char *lockName, const char *function) {
    int rc = pthread_mutex_lock(lock);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(lock);
        KT48_LOG(4, __LINE__, function, "WARNING %s holder died, lock recovered", lockName);
        rc = 0;
    }
    return rc;
}

int Mutex_LockHandle(HANDLE handle, const char *lockName, const char *function) {
    int rc = _sys_MutexLock(handle, -1);
    if (rc == WAIT_ABANDONED) {
        KT48_LOG(4, __LINE__, function, "WARNING %s holder died, lock recovered", lockName);
        rc = WAIT_OBJECT_0;
    }
    return rc == WAIT_OBJECT_0 ? 0 : -1;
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
    *existed = false;
    HSHAREDMEMORY h = CreateSharedMemory(name, sizeof(pthread_mutex_t));
    if (h != nullptr) {
        auto *lock = static_cast<pthread_mutex_t *>(GetSharedMemoryPtr(h));
        if (lock != nullptr && InitMutexObject(lock) == 0) {
            holdLock(held, h, lock);
            return 0;
        }
        CloseSharedMemory(h);
        DeleteSharedMemory(name);
        return -1;
    }
    // Made by an earlier start-up of this boot: it is used as it stands.
    *existed = true;
    return Mutex_OpenSystemLock(name, held);
}

int Mutex_OpenSystemLock(const char *name, SYSTEM_LOCK *held) {
    HSHAREDMEMORY h = nullptr;
    pthread_mutex_t *lock = openLockRegion(name, &h);
    if (lock == nullptr) return -1;
    holdLock(held, h, lock);
    return 0;
}

int Mutex_SystemInit() {
    bool existed = false;
    return Mutex_CreateSystemLock(kCreationLockName, &g_creation, &existed);
}

int Mutex_Init() {
    if (g_creation.lock != nullptr) return 0;
    return Mutex_OpenSystemLock(kCreationLockName, &g_creation);
}

int Mutex_Term() { return 0; }

extern "C" HANDLE _sys_CreateMutex(void *, int initialOwner, const char *name) {
    if (name == nullptr || g_creation.lock == nullptr) return nullptr;
    const size_t length = std::strlen(name);
    if (length > kMutexNameMax) return nullptr;  // the region name would not fit

    if (Mutex_LockInternal(g_creation.lock, kCreationLockName, "_sys_CreateMutex") != 0) return nullptr;
    char regionName[256] = {};
    std::memcpy(regionName, name, length);
    std::memcpy(regionName + length, "_mtx", 4);

    bool fresh = false;
    HSHAREDMEMORY h = OpenSharedMemory(regionName, sizeof(SYS_MUTEX_REGION));
    if (h == nullptr) {
        h = CreateSharedMemory(regionName, sizeof(SYS_MUTEX_REGION));
        fresh = true;
    }
    SYS_MUTEX_REGION *r = h != nullptr ? Mutex_Region(h) : nullptr;
    if (r == nullptr || GetSharedMemorySize(h) < sizeof(SYS_MUTEX_REGION)) {
        // Not a mutex region of this build (or not mapped): leave nothing behind.
        CloseSharedMemory(h);
        if (fresh && h != nullptr) DeleteSharedMemory(regionName);
        pthread_mutex_unlock(g_creation.lock);
        return nullptr;
    }

    // Under the creation lock no delete can be removing the region, so an
    // existing region with no handle open was left by a process that died
    // while creating or deleting it: it is prepared afresh.
    if (!fresh && __atomic_load_n(&r->openCount, __ATOMIC_ACQUIRE) == 0) fresh = true;
    if (fresh) {
        std::memcpy(r->regionName, regionName, sizeof regionName);
        InitMutexObject(&r->guard);
        InitMutexObject(&r->object);
        Mutex_LockInternal(&r->guard, regionName, "_sys_CreateMutex");
        r->openCount = 1;
        pthread_mutex_unlock(&r->guard);
        // Nobody else can hold a new mutex: this takes it at once.
        if (initialOwner != 0) _sys_MutexLock(h, 0);
    } else {
        Mutex_LockInternal(&r->guard, regionName, "_sys_CreateMutex");
        ++r->openCount;
        pthread_mutex_unlock(&r->guard);
    }
    _sys_WaitObjectAdd(h, HANDLE_KIND_MUTEX);
    pthread_mutex_unlock(g_creation.lock);
    return h;
}

extern "C" int _sys_MutexLock(HANDLE handle, long timeoutMs) {
    SYS_MUTEX_REGION *r = Mutex_Region(handle);
    if (r == nullptr) return WAIT_FAILED;
    // Timeouts are 32-bit: -1 as a long on a 64-bit host is INFINITE.
    if (static_cast<uint32_t>(timeoutMs) != INFINITE) return timedLock(r, timeoutMs);
    const int rc = pthread_mutex_lock(&r->object);
    return __builtin_expect(rc == 0, 1) ? WAIT_OBJECT_0 : waitResult(rc, &r->object);
}

extern "C" BOOL _sys_MutexUnlock(HANDLE handle) {
    SYS_MUTEX_REGION *r = Mutex_Region(handle);
    if (r == nullptr) return FALSE;
    return pthread_mutex_unlock(&r->object) == 0 ? TRUE : FALSE;
}

extern "C" int _sys_DeleteMutex(HANDLE handle) {
    SYS_MUTEX_REGION *r = Mutex_Region(handle);
    if (r == nullptr) return 1;
    auto *h = static_cast<HSHAREDMEMORY>(handle);

    // The creation lock keeps a create from opening the region between
    // the last handle's count going to 0 and the region's removal: such a
    // create would get a handle on a mutex that nobody can find again.
    const bool serialised = g_creation.lock != nullptr &&
                            Mutex_LockInternal(g_creation.lock, kCreationLockName, "_sys_DeleteMutex") == 0;
    Mutex_LockInternal(&r->guard, r->regionName, "_sys_DeleteMutex");
    const uint32_t count = r->openCount;
    releaseHolds(&r->object);
    int result;
    if (count > 1) {
        r->openCount = count - 1;
        _sys_WaitObjectDel(handle);
        result = pthread_mutex_unlock(&r->guard);
        CloseSharedMemory(h);
    } else if (count == 1) {
        r->openCount = 0;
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
        result = pthread_mutex_unlock(&r->guard);
        CloseSharedMemory(h);
    }
    if (serialised) pthread_mutex_unlock(g_creation.lock);
    return result;
}
