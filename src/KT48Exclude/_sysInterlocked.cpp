// Interlocked operations: every operation of every process takes the one
// system-wide lock "System_Interlocked", whatever variable it works on,
// so a variable may lie anywhere its users can all reach.

#include "_sysMutex.h"

#include "kt48api/shm.h"
#include "kt48api/sync.h"

#include "../Common/_sysLog.h"

namespace {

const char kSourceFile[] = "KT48Exclude/_sysInterlocked";
const char kLockName[] = "System_Interlocked";

// Holds the mapped "System_Interlocked" region and its lock; the lock stays null until
// Interlocked_SystemInit or Interlocked_Init maps it, and every operation is refused until then.
SYSTEM_LOCK g_system = {nullptr, nullptr};

// The operations differ only in the new value and in which value they
// return; the checks and messages are shared.
enum class Returns { NewValue, OldValue };

// A null variable or a missing lock is logged and yields 0, which a caller cannot tell from a real
// result of 0.
template <typename Compute>
LONG interlocked(LONG volatile *variable, const char *function, Returns returns, Compute compute) {
    if (variable == nullptr) {
        QelLog(4, __LINE__, function, KT48_LOG_HEADER " Parameter ERROR In %s\r\n", kSourceFile, __LINE__, function);
        return 0;
    }
    // This acquire load pairs with the release store in holdLock, so a thread that sees the
    // pointer also sees the lock's mapped region.
    pthread_mutex_t *lock = __atomic_load_n(&g_system.lock, __ATOMIC_ACQUIRE);
    if (lock == nullptr) {
        QelLog(4, __LINE__, function, KT48_LOG_HEADER " No Init ERROR In %s\r\n", kSourceFile, __LINE__, function);
        return 0;
    }
    Mutex_LockInternal(lock, kLockName, function);
    const LONG old = *variable;
    const LONG value = compute(old);
    // The write happens only on a change, so a compare-exchange that fails leaves the variable
    // untouched.
    if (value != old) *variable = value;
    pthread_mutex_unlock(lock);
    return returns == Returns::NewValue ? value : old;
}

// Arithmetic wraps in 32-bit two's complement.
LONG wrap(int64_t v) { return static_cast<LONG>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

// Wraps at the 32-bit limit: an addend of 2147483647 becomes -2147483648, and that new value is
// returned.
extern "C" LONG _sys_InterlockedIncrement(LONG volatile *addend) {
    return interlocked(addend, "_sys_InterlockedIncrement", Returns::NewValue,
                       [](LONG v) { return wrap(static_cast<int64_t>(v) + 1); });
}

extern "C" LONG _sys_InterlockedDecrement(LONG volatile *addend) {
    return interlocked(addend, "_sys_InterlockedDecrement", Returns::NewValue,
                       [](LONG v) { return wrap(static_cast<int64_t>(v) - 1); });
}

// Returns the value from before the add: 5 plus an increment of 3 returns 5 and leaves 8.
extern "C" LONG _sys_InterlockedExchangeAdd(LONG volatile *addend, LONG increment) {
    return interlocked(addend, "_sys_InterlockedExchangeAdd", Returns::OldValue,
                       [increment](LONG v) { return wrap(static_cast<int64_t>(v) + increment); });
}

extern "C" LONG _sys_InterlockedExchange(LONG volatile *target, LONG value) {
    return interlocked(target, "_sys_InterlockedExchange", Returns::OldValue, [value](LONG) { return value; });
}

// Success shows as a return equal to comparand; otherwise the current value is returned unchanged.
extern "C" LONG _sys_InterlockedCompareExchange(LONG volatile *destination, LONG exchange, LONG comparand) {
    return interlocked(destination, "_sys_InterlockedCompareExchange", Returns::OldValue,
                       [exchange, comparand](LONG v) { return v == comparand ? exchange : v; });
}

// A lock region that survived an earlier start-up is reused: it is logged, yet rc is still 0.
int Interlocked_SystemInit() {
    bool existed = false;
    const int rc = Mutex_CreateSystemLock(kLockName, &g_system, &existed);
    if (existed) KT48_LOG(4, __LINE__, "Interlocked_SystemInit", "CreateSharedMemory WARNING In Interlocked_SystemInit");
    return rc;
}

// Already mapped returns 0; otherwise it opens the start-up's region, and fails with -1 when that
// region is missing or too small.
extern "C" int Interlocked_Init(void) {
    if (__atomic_load_n(&g_system.lock, __ATOMIC_ACQUIRE) != nullptr) return 0;
    return Mutex_OpenSystemLock(kLockName, &g_system);
}

extern "C" int Interlocked_Term(void) { return 0; }
