// Events: a table of 256 named 32-bit values in the shared-data block
// "KT48_EVENT_TABLE", each with its own robust mutex and 16 wait slots.
// Creates and deletes are serialised by the system semaphore
// "KT48_EVENT_MUTEX"; waits and sets take only the entry's mutex.

#include "kt48api/event.h"
#include "kt48api/internal.h"
#include "kt48api/memory.h"
#include "kt48api/sync.h"

#include "../Common/_sysLog.h"
#include "../Common/_sysOpeners.h"
#include "../Common/_sysSetup.h"
#include "../KT48Exclude/_sysMutex.h"
#include "../KT48OS/_sysShareData.h"

#include <kt48layout/event.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

const char kSourceFile[] = "KT48TaskComm/_sysEvent";
const char kTableName[] = "KT48_EVENT_TABLE";
const char kTableLockName[] = "KT48_EVENT_MUTEX";

// This process's open event, indexed by handle - 1.
struct EVENT_HANDLE_RECORD {
    EVENT_TABLE_ENTRY *entry;
    uint32_t index;
    int32_t openCount;  // creates of this process not yet deleted
};

EVENT_TABLE *g_table = nullptr;
bool g_tableLinked = false;
int g_tableLock = 0;
EVENT_HANDLE_RECORD *g_handles[kEventEntries];

struct WaitRequest {
    uint16_t mode;
    uint32_t pattern;
    int32_t low;
    int32_t high;
};

EVENT_HANDLE_RECORD *recordOf(DWORD handle) {
    if (handle - 1u >= kEventEntries) return nullptr;
    return __atomic_load_n(&g_handles[handle - 1], __ATOMIC_ACQUIRE);
}

uint32_t bitOf(const EVENT_TABLE_ENTRY *e, const EVENT_WAIT_SLOT *s) { return 1u << (s - e->slots); }

// The waiting byte and its bit in the entry's index change together,
// under the entry mutex.
void markWaiting(EVENT_TABLE_ENTRY *e, EVENT_WAIT_SLOT *s) {
    s->waiting = 1;
    e->waitingSlots |= bitOf(e, s);
}

void endWaiting(EVENT_TABLE_ENTRY *e, EVENT_WAIT_SLOT *s) {
    s->waiting = 0;
    e->waitingSlots &= ~bitOf(e, s);
}

// Calls wake(slot) for each slot whose waiting byte is 1, walking the
// index; wake may end the wait. Caller holds the entry mutex.
template <typename Wake>
void forEachWaiting(EVENT_TABLE_ENTRY *e, Wake wake) {
    for (uint32_t bits = e->waitingSlots; bits != 0; bits &= bits - 1) {
        EVENT_WAIT_SLOT &s = e->slots[__builtin_ctz(bits)];
        if (s.waiting == 1) wake(s);
    }
}

void idleSlot(EVENT_TABLE_ENTRY *e, EVENT_WAIT_SLOT *s) {
    s->inUse = 0;
    endWaiting(e, s);
    s->low = INT32_MIN;
    s->high = INT32_MAX;
    s->owner = 0;
    s->released = 0;
    s->deadline = 0;
}

bool meets(const EVENT_WAIT_SLOT &s, uint32_t v) {
    switch (s.mode) {
        case EVENT_WAIT_RANGE: return s.low <= static_cast<int32_t>(v) && static_cast<int32_t>(v) <= s.high;
        case EVENT_WAIT_ALLCLR: return (v & s.pattern) == 0;
        case EVENT_WAIT_ANYSET: return (v & s.pattern) != 0;
        default: return false;
    }
}

// The lock a waiting thread holds on its slot: process-shared and
// robust, so that its holder's death shows, and not recursive, so that a
// look at it from any thread tells whether a waiter is there. 0 or the
// error number.
int prepareHolder(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Sets up every entry of a new table, or of one whose creator died
// before it finished. The entry mutexes and slot holders are prepared
// here, once: a lock prepared again at each create could be
// re-initialised under a waiter of the event's previous life that is
// still leaving it.
void prepareTable(EVENT_TABLE *t) {
    for (uint32_t i = 0; i < kEventEntries; ++i) {
        EVENT_TABLE_ENTRY *e = &t->entries[i];
        std::memset(e->name, 0, sizeof e->name);
        e->value = 0;
        e->processCount = 0;
        e->initialValue = 0;
        e->manualReset = 0;
        e->waitingSlots = 0;
        Openers_Clear(&e->openers);
        for (uint32_t j = 0; j < kEventSlots; ++j) {
            EVENT_WAIT_SLOT *s = &e->slots[j];
            idleSlot(e, s);
            s->mode = 0;
            s->pattern = 0;
            s->result = 0;
            s->wake = 0;
            int rc = prepareHolder(&s->holder);
            if (rc != 0) {
                KT48_LOG_HEADER_ONLY(4, __LINE__, "Event_Init");
                QelLog(4, __LINE__, "Event_Init",
                       "Init Condition ERROR In _sys_CreateEvent Table No[0x%08x], Condition No[0x%08x] \r\n", i, j);
                _sys_Exit();
            }
        }
        uint32_t rc = InitMutexObject(&e->mutex);
        if (rc != 0) {
            KT48_LOG_HEADER_ONLY(4, __LINE__, "Event_CreateMutex");
            QelLog(4, __LINE__, "Event_CreateMutex", "Init Mutex ERROR In Event_CreateMutex ... ErrNo[%d] \r\n",
                   static_cast<int>(rc));
            _sys_Exit();
        }
    }
}

// A holder that died leaves the entry to the next locker, with a record;
// a failure is logged and the caller goes on, as the event's callers
// cannot do anything better.
// The entry is named by its address and index rather than by a handle
// record: a waiter still runs on the entry after its process's record
// may have been freed by a delete.
bool regained(EVENT_TABLE_ENTRY *e, uint32_t index, int rc, const char *function) {
    return Mutex_Regained(&e->mutex, rc, function, "event entry", static_cast<int>(index));
}

// True when the caller holds the entry mutex afterwards.
bool Event_LockMutex(EVENT_TABLE_ENTRY *e, uint32_t index) {
    int rc = Mutex_Take(&e->mutex);
    if (__builtin_expect(rc == 0, 1) || regained(e, index, rc, "Event_LockMutex")) return true;
    QelLog(4, __LINE__, "Event_LockMutex", KT48_LOG_HEADER " Mutex Lock ERROR In Event_LockMutex\r\n", kSourceFile,
           __LINE__);
    QelLog(4, __LINE__, "Event_LockMutex", " pthread_mutex_lock error ... ErrNo[%d]\r\n", rc);
    return false;
}

void Event_UnlockMutex(EVENT_TABLE_ENTRY *e) {
    if (__builtin_expect(pthread_mutex_unlock(&e->mutex) == 0, 1)) return;
    QelLog(4, __LINE__, "Event_UnlockMutex", KT48_LOG_HEADER " Mutex Unlock ERROR In Event_UnlockMutex\r\n",
           kSourceFile, __LINE__);
    QelLog(4, __LINE__, "Event_UnlockMutex", " pthread_mutex_lock error ... ErrNo[%d]\r\n", _sys_GetLastError());
}

// Whether the thread that took an in-use slot is gone (its holder died,
// or it left the holder free); a gone waiter's slot is made idle, with a
// record when it died. Caller holds the entry mutex.
bool waiterGone(EVENT_TABLE_ENTRY *e, uint32_t index, EVENT_WAIT_SLOT *s, const char *function) {
    const int rc = pthread_mutex_trylock(&s->holder);
    if (rc == EBUSY) return false;
    if (rc == 0 || Mutex_Regained(&s->holder, rc, function, "event waiter", static_cast<int>(index)))
        pthread_mutex_unlock(&s->holder);
    idleSlot(e, s);
    return true;
}

// The next slot's bits to wake once the entry mutex is released: a wake
// after the release finds the woken waiter free to take the mutex. A
// wake that comes late, after its waiter left, meets at most a newer
// waiter of the slot, for which it is a return nobody caused.
void wakeSlots(EVENT_TABLE_ENTRY *e, uint32_t bits) {
    for (; bits != 0; bits &= bits - 1) wakeword_wake(&e->slots[__builtin_ctz(bits)].wake);
}

// Ends a slot's wait for its waiter, who reads the outcome under the
// entry mutex. Caller holds it; the wake follows its release.
void endWait(EVENT_TABLE_ENTRY *e, EVENT_WAIT_SLOT *s) {
    endWaiting(e, s);
    s->low = INT32_MIN;
    s->high = INT32_MAX;
    __atomic_store_n(&s->wake, s->wake + 1, __ATOMIC_RELEASE);
}

// A free slot: idle, or left by a waiter that is gone. Caller holds the
// entry mutex.
EVENT_WAIT_SLOT *freeSlot(EVENT_TABLE_ENTRY *e, uint32_t index) {
    for (auto &s : e->slots)
        if (s.inUse == 0 && s.waiting == 0) return &s;
    for (auto &s : e->slots)
        if (waiterGone(e, index, &s, "Event_Wait")) return &s;
    return nullptr;
}

// A sleep without a deadline still wakes now and then to look at its
// slot: a setter killed between ending the wait and waking it must not
// leave the waiter asleep for good.
constexpr unsigned long kUntimedLookMs = 1000;

int Event_Wait(EVENT_HANDLE_RECORD *rec, const WaitRequest &request, DWORD timeoutMs, uint32_t *value) {
    EVENT_TABLE_ENTRY *const e = rec->entry;
    const uint32_t index = rec->index;
    if (!Event_LockMutex(e, index)) return EVENT_ERR_FULL;
    EVENT_WAIT_SLOT *s = freeSlot(e, index);
    if (s == nullptr || request.mode < EVENT_WAIT_RANGE || request.mode > EVENT_WAIT_ANYSET) {
        Event_UnlockMutex(e);
        return EVENT_ERR_FULL;
    }
    s->mode = request.mode;
    s->pattern = request.pattern;
    s->low = request.mode == EVENT_WAIT_RANGE ? request.low : INT32_MIN;
    s->high = request.mode == EVENT_WAIT_RANGE ? request.high : INT32_MAX;
    const uint32_t now = static_cast<uint32_t>(e->value);
    if (meets(*s, now)) {
        idleSlot(e, s);
        if (e->manualReset != 1) e->value = e->initialValue;
        Event_UnlockMutex(e);
        *value = now;
        return EVENT_OK;
    }
    struct timespec deadline;
    const bool timed = timeoutMs != INFINITE;
    if (timeoutMs == 0 || (timed && AddMsecToCurrenttime(&deadline, timeoutMs) != 0)) {
        idleSlot(e, s);
        Event_UnlockMutex(e);
        return timeoutMs == 0 ? EVENT_ERR_TIMEOUT : EVENT_ERR_FULL;
    }

    // The holder of a free slot is free, or was left by a thread that died
    // while it held the slot: it is tried, never waited for.
    const int taken = pthread_mutex_trylock(&s->holder);
    if (taken != 0 && !Mutex_Regained(&s->holder, taken, "Event_Wait", "event waiter", static_cast<int>(index))) {
        idleSlot(e, s);
        Event_UnlockMutex(e);
        return EVENT_ERR_FULL;
    }
    s->inUse = 1;
    markWaiting(e, s);
    s->owner = procid_self();
    s->released = 0;
    s->deadline = timed ? static_cast<uint64_t>(deadline.tv_sec) * 1000000000u + static_cast<uint64_t>(deadline.tv_nsec) : 0;
    int result = EVENT_ERR_TIMEOUT;
    while (s->waiting == 1) {
        const uint32_t seen = s->wake;
        Event_UnlockMutex(e);
        struct timespec look;
        if (!timed && AddMsecToCurrenttime(&look, kUntimedLookMs) != 0) look = {0, 0};
        const int rc = wakeword_sleep(&s->wake, seen, timed ? &deadline : &look);
        if (!Event_LockMutex(e, index)) {
            // The slot cannot be touched without the mutex; a free holder
            // lets the next user of the slot take it back.
            pthread_mutex_unlock(&s->holder);
            return EVENT_ERR_FULL;
        }
        // A cleared waiting byte is a wake, even when the deadline passed
        // at the same moment: the setter's value is never lost.
        if ((rc == ETIMEDOUT && timed) || rc == EINVAL) break;
    }
    if (s->waiting == 0) {
        result = s->released != 0 ? EVENT_ERR_HANDLE : EVENT_OK;
        *value = s->result;
    }
    idleSlot(e, s);
    pthread_mutex_unlock(&s->holder);
    Event_UnlockMutex(e);
    return result;
}

int Event_Update(EVENT_HANDLE_RECORD *rec, DWORD operation, uint32_t operand, uint32_t *previous) {
    EVENT_TABLE_ENTRY *const e = rec->entry;
    if (!Event_LockMutex(e, rec->index)) return EVENT_ERR_HANDLE;
    const uint32_t v = static_cast<uint32_t>(e->value);
    if (previous != nullptr) *previous = v;
    uint32_t n;
    switch (operation) {
        case EVENT_SET_ASSIGN: n = operand; break;
        case EVENT_SET_ADD: {
            const int64_t sum = static_cast<int64_t>(static_cast<int32_t>(v)) + static_cast<int32_t>(operand);
            if (sum > INT32_MAX || sum < INT32_MIN) {
                Event_UnlockMutex(e);
                return sum > INT32_MAX ? EVENT_ERR_OVERFLOW : EVENT_ERR_UNDERFLOW;
            }
            n = static_cast<uint32_t>(static_cast<int32_t>(sum));
            break;
        }
        case EVENT_SET_AND: n = v & operand; break;
        case EVENT_SET_OR: n = v | operand; break;
        default: Event_UnlockMutex(e); return EVENT_ERR_OPERATION;
    }
    // Only a live waiter counts as woken: a dead one would take an
    // auto-reset event's value with it.
    uint32_t woken = 0;
    forEachWaiting(e, [&](EVENT_WAIT_SLOT &s) {
        if (!meets(s, n) || waiterGone(e, rec->index, &s, "Event_Update")) return;
        s.result = n;
        endWait(e, &s);
        woken |= bitOf(e, &s);
    });
    e->value = static_cast<int32_t>(e->manualReset != 1 && woken != 0 ? static_cast<uint32_t>(e->initialValue) : n);
    Event_UnlockMutex(e);
    wakeSlots(e, woken);
    return EVENT_OK;
}

// Ends the wait of every waiter of an entry whose last handle goes; they
// return EVENT_ERR_HANDLE. Caller holds the entry mutex and wakes the
// slots returned after its release.
uint32_t releaseWaiters(EVENT_TABLE_ENTRY *e) {
    uint32_t woken = 0;
    forEachWaiting(e, [e, &woken](EVENT_WAIT_SLOT &s) {
        s.released = 1;
        endWait(e, &s);
        woken |= bitOf(e, &s);
    });
    return woken;
}

// An entry a new event may take: free, and no waiter of its previous
// life is still leaving it.
bool entryFree(const EVENT_TABLE_ENTRY &e) {
    if (e.name[0] != '\0') return false;
    for (const auto &s : e.slots)
        if (s.inUse != 0 && procid_alive(s.owner)) return false;
    return true;
}

EVENT_HANDLE_RECORD *newRecord(EVENT_TABLE_ENTRY *e, uint32_t index, const char *function) {
    auto *rec = static_cast<EVENT_HANDLE_RECORD *>(_sys_ProcessHeapAlloc(0, sizeof(EVENT_HANDLE_RECORD)));
    if (rec == nullptr) {
        QelLog(1, __LINE__, function, "kt48api.dll:_sys_CreateEvent : CreateHeap ... GetAddr[0x%08x], size[%ld] \r\n",
               0u, 16L);
        return nullptr;
    }
    rec->entry = e;
    rec->index = index;
    rec->openCount = 1;
    return rec;
}

DWORD openExisting(uint32_t i, const char *name) {
    EVENT_TABLE_ENTRY *e = &g_table->entries[i];
    if (EVENT_HANDLE_RECORD *rec = g_handles[i]) {
        if (rec->openCount == INT32_MAX) {
            QelLog(4, __LINE__, "Event_CreateNewEvent_In_Process",
                   "_sys_CreateEvent Err ... Event Max In Process : EventName[%s]\r\n", name);
            return 0;
        }
        ++rec->openCount;
        return i + 1;
    }
    if (e->processCount == INT32_MAX) {
        QelLog(4, __LINE__, "Event_CreateNewEvent_In_Process",
               "_sys_CreateEvent Err ... Event Max In sYSTEM : EventName[%s]\r\n", name);
        return 0;
    }
    EVENT_HANDLE_RECORD *rec = newRecord(e, i, "Event_CreateNewEvent_In_Process");
    if (rec == nullptr) return 0;
    __atomic_store_n(&g_handles[i], rec, __ATOMIC_RELEASE);
    Openers_Add(&e->openers, procid_self(), "Event_CreateNewEvent_In_Process", "event", static_cast<int>(i + 1));
    e->processCount = static_cast<int32_t>(Openers_Total(&e->openers));
    return i + 1;
}

// Frees the entry of an event nobody holds open any more; the threads
// still waiting on it are woken and return EVENT_ERR_HANDLE. The mutex
// stays prepared for the entry's next life. Caller holds the table lock.
void freeEntry(EVENT_TABLE_ENTRY *e, uint32_t index) {
    if (!Event_LockMutex(e, index)) return;
    e->name[0] = '\0';
    e->value = 0;
    e->processCount = 0;
    const uint32_t woken = releaseWaiters(e);
    Event_UnlockMutex(e);
    wakeSlots(e, woken);
}

// Takes back the opens of dead processes in the entry, and frees it when
// nobody is left. True when it was freed. Caller holds the table lock.
bool reclaimEntry(EVENT_TABLE_ENTRY *e, uint32_t index, const char *function) {
    Openers_Reclaim(&e->openers, procid_self(), function, "event", static_cast<int>(index + 1));
    e->processCount = static_cast<int32_t>(Openers_Total(&e->openers));
    if (e->processCount > 0) return false;
    freeEntry(e, index);
    return true;
}

// The first free entry made the new event's; 0 when none is free (or the
// handle record cannot be had).
DWORD takeEntry(DWORD manualReset, LONG initialValue, const char *name) {
    for (uint32_t j = 0; j < kEventEntries; ++j) {
        EVENT_TABLE_ENTRY *e = &g_table->entries[j];
        if (!entryFree(*e)) continue;
        EVENT_HANDLE_RECORD *rec = newRecord(e, j, "Event_CreateNewEvent_In_System");
        if (rec == nullptr) return 0;
        if (!Event_LockMutex(e, j)) {
            _sys_ProcessHeapFree(nullptr, rec);
            return 0;
        }
        for (auto &s : e->slots) {
            if (s.inUse != 0) waiterGone(e, j, &s, "Event_CreateNewEvent_In_System");  // left by a dead waiter
            idleSlot(e, &s);
            s.mode = 0;
        }
        e->value = initialValue;
        e->initialValue = initialValue;
        e->manualReset = static_cast<uint8_t>(manualReset);
        Openers_Clear(&e->openers);
        Openers_Add(&e->openers, procid_self(), "Event_CreateNewEvent_In_System", "event", static_cast<int>(j + 1));
        e->processCount = static_cast<int32_t>(Openers_Total(&e->openers));
        std::memset(e->name, 0, sizeof e->name);
        std::memcpy(e->name, name, std::strlen(name));
        Event_UnlockMutex(e);
        __atomic_store_n(&g_handles[j], rec, __ATOMIC_RELEASE);
        return j + 1;
    }
    return 0;
}

DWORD createNew(DWORD manualReset, LONG initialValue, const char *name) {
    // A full table first frees the events that only dead processes held.
    for (int pass = 0; pass < 2; ++pass) {
        bool freed = false;
        for (uint32_t j = 0; pass == 1 && j < kEventEntries; ++j)
            if (g_table->entries[j].name[0] != '\0')
                freed = reclaimEntry(&g_table->entries[j], j, "Event_CreateNewEvent_In_System") || freed;
        if (pass == 1 && !freed) break;
        if (const DWORD h = takeEntry(manualReset, initialValue, name)) return h;
    }
    QelLog(1, __LINE__, "Event_CreateNewEvent_In_System", "kt48api.dll:_sys_CreateEvent : AllocNewEventTable Full... \r\n");
    return 0;
}

// The two waits on a bit pattern.
int patternWait(DWORD handle, uint16_t mode, DWORD pattern, DWORD *value, DWORD timeoutMs) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr || value == nullptr) return EVENT_ERR_HANDLE;
    uint32_t got = 0;
    const int rc = Event_Wait(rec, {mode, pattern, INT32_MIN, INT32_MAX}, timeoutMs, &got);
    if (rc == EVENT_OK) *value = got;
    return rc;
}

// At this process's normal end its events stay for later processes.
void keepEventOpens(procid_t self) {
    if (g_table == nullptr || g_tableLock == 0 || _sys_SemLock(g_tableLock) != 0) return;
    for (uint32_t i = 0; i < kEventEntries; ++i)
        if (__atomic_load_n(&g_handles[i], __ATOMIC_ACQUIRE) != nullptr) Openers_Keep(&g_table->entries[i].openers, self);
    _sys_SemUnlock(g_tableLock);
}

}  // namespace

int Event_Init() {
    for (auto &h : g_handles) h = nullptr;
    Openers_KeepAtExit(keepEventOpens, "Event_Init");
    if (g_tableLock == 0) g_tableLock = _sys_CreateSemaphore(kTableLockName);
    if (g_tableLock == 0) {
        KT48_LOG_HEADER_ONLY(4, __LINE__, "Event_Init");
        QelLog(4, __LINE__, "Event_Init", "_sys_CreateSemaphore Err ... Mutex_Name[%s]\r\n", kTableLockName);
        _sys_Exit();
    }
    // The semaphore serialises the table's set-up too: a process that
    // links the block while its creator still prepares it would use
    // conditions and mutexes not yet made.
    _sys_SemLock(g_tableLock);
    void *address = nullptr;
    unsigned long size = 0;
    int result = 0;
    if (ShareData_CreateOrLink(kTableName, sizeof(EVENT_TABLE), &address, &size) == 0 && size >= sizeof(EVENT_TABLE)) {
        auto *table = static_cast<EVENT_TABLE *>(address);
        Setup_Table(&table->setup, [table] { prepareTable(table); });
        g_table = table;
        g_tableLinked = true;
    } else {
        result = EVENT_ERR_TABLE;
    }
    _sys_SemUnlock(g_tableLock);
    return result;
}

// The table stays: it belongs to every process of the system, and one
// process's end must not take every other process's events with it.
int Event_Term() {
    if (g_tableLock != 0) {
        _sys_DeleteSemaphore(g_tableLock);
        g_tableLock = 0;
    }
    g_tableLinked = false;
    return 0;
}

extern "C" DWORD _sys_CreateEvent(DWORD manualReset, LONG initialValue, const char *name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > kEventNameMax || manualReset > 1) return 0;
    if (g_table == nullptr || g_tableLock == 0) return 0;
    _sys_SemLock(g_tableLock);
    DWORD result = 0;
    uint32_t i = 0;
    for (; i < kEventEntries; ++i)
        if (std::strncmp(g_table->entries[i].name, name, sizeof g_table->entries[i].name) == 0) break;
    // A named entry that nobody holds open was left by a last delete
    // killed before it freed the entry: it is freed now, and the event
    // made afresh.
    if (i < kEventEntries && Openers_Total(&g_table->entries[i].openers) == 0) {
        freeEntry(&g_table->entries[i], i);
        i = kEventEntries;
    }
    result = i < kEventEntries ? openExisting(i, name) : createNew(manualReset, initialValue, name);
    _sys_SemUnlock(g_tableLock);
    return result;
}

extern "C" int _sys_DeleteEvent(DWORD handle) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr) return EVENT_ERR_HANDLE;
    _sys_SemLock(g_tableLock);
    EVENT_TABLE_ENTRY *e = rec->entry;
    // Whether this was the last open is decided after the opens of dead
    // processes are taken back.
    if (--rec->openCount <= 0) Openers_Remove(&e->openers, procid_self());
    reclaimEntry(e, rec->index, "_sys_DeleteEvent");
    if (rec->openCount <= 0) {
        __atomic_store_n(&g_handles[handle - 1], nullptr, __ATOMIC_RELEASE);
        _sys_ProcessHeapFree(nullptr, rec);
    }
    _sys_SemUnlock(g_tableLock);
    return EVENT_OK;
}

extern "C" int _sys_SetEvent(DWORD handle, DWORD operation, LONG operand) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr) return EVENT_ERR_HANDLE;
    if (operation != EVENT_SET_ASSIGN && operation != EVENT_SET_ADD) return EVENT_ERR_OPERATION;
    return Event_Update(rec, operation, static_cast<uint32_t>(operand), nullptr);
}

extern "C" int _sys_SetorEvent(DWORD handle, DWORD pattern, DWORD *previousValue) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr || previousValue == nullptr) return EVENT_ERR_HANDLE;
    return Event_Update(rec, EVENT_SET_OR, pattern, previousValue);
}

extern "C" int _sys_SetandEvent(DWORD handle, DWORD pattern, DWORD *previousValue) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr || previousValue == nullptr) return EVENT_ERR_HANDLE;
    return Event_Update(rec, EVENT_SET_AND, pattern, previousValue);
}

extern "C" int _sys_ResetEvent(DWORD handle) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr) return EVENT_ERR_HANDLE;
    EVENT_TABLE_ENTRY *const e = rec->entry;
    if (!Event_LockMutex(e, rec->index)) return EVENT_ERR_HANDLE;
    e->value = e->initialValue;
    Event_UnlockMutex(e);
    return EVENT_OK;
}

extern "C" int _sys_LookupEvent(DWORD handle, DWORD *value) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr || value == nullptr) return EVENT_ERR_HANDLE;
    EVENT_TABLE_ENTRY *const e = rec->entry;
    if (!Event_LockMutex(e, rec->index)) return EVENT_ERR_HANDLE;
    *value = static_cast<uint32_t>(e->value);
    Event_UnlockMutex(e);
    return EVENT_OK;
}

extern "C" int _sys_WaitEvent(DWORD handle, DWORD, LONG low, LONG high, LONG *value, DWORD timeoutMs) {
    EVENT_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr || value == nullptr) return EVENT_ERR_HANDLE;
    uint32_t got = 0;
    const int rc = Event_Wait(rec, {EVENT_WAIT_RANGE, 0, low, high}, timeoutMs, &got);
    if (rc == EVENT_OK) *value = static_cast<LONG>(got);
    return rc;
}

extern "C" int _sys_WaitanysetEvent(DWORD handle, DWORD pattern, DWORD *value, DWORD timeoutMs) {
    return patternWait(handle, EVENT_WAIT_ANYSET, pattern, value, timeoutMs);
}

extern "C" int _sys_WaitallclrEvent(DWORD handle, DWORD pattern, DWORD *value, DWORD timeoutMs) {
    return patternWait(handle, EVENT_WAIT_ALLCLR, pattern, value, timeoutMs);
}
