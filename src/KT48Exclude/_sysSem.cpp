// Semaphores: named held-or-free locks. System semaphores are listed in
// the shared table "KT48_SEMAPHORE_TABLE" and each is carried by two
// system mutexes, the lock that users take and the guard of its open
// count; the table lock "KT48_SEMAPHORE_MUTEX" serialises creates and
// deletes. Each entry counts its opens by process, so that the opens of
// processes that died are taken back rather than filling the table for
// good. In-process semaphores are critical sections named in a
// 16-entry table of the process.

#include "_sysMutex.h"

#include "kt48api/internal.h"
#include "kt48api/memory.h"
#include "kt48api/shm.h"
#include "kt48api/sync.h"

#include "../Common/_sysLog.h"
#include "../Common/_sysOpeners.h"
#include "../Common/_sysSetup.h"

#include <kt48layout/semaphore.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

SEM_IN_PROC_ENTRY *pSemInProcMng = nullptr;
CRITICAL_SECTION SemInProcTblMngCS;

namespace {

const char kSourceFile[] = "KT48Exclude/_sysSem";
const char kTableName[] = "KT48_SEMAPHORE_TABLE";
const char kTableLockName[] = "KT48_SEMAPHORE_MUTEX";
static_assert(kSemaphoreEntries == SYS_SEMAPHORE_ENTRIES, "one handle per table entry");

// This process's open semaphore, indexed by handle - 1.
struct SEMAPHORE_HANDLE_RECORD {
    SEMAPHORE_TABLE_ENTRY *entry;
    uint32_t index;
    HANDLE lockMutex;  // "KT48_SEMAPHORE_SEMAPHORE%05d"
    HANDLE countMutex; // "KT48_SEMAPHORE_MUTEX%05d"
    // The lock mutex itself, which the handle's region keeps mapped for
    // as long as the record lives: a lock is one step from the handle.
    pthread_mutex_t *lock;
};

HSHAREDMEMORY g_table = nullptr;
SEMAPHORE_TABLE_ENTRY *g_entries = nullptr;
OPENERS *g_openers = nullptr;  // the processes behind each entry's count, by index
HANDLE g_tableLock = nullptr;
SEMAPHORE_HANDLE_RECORD *g_handles[SYS_SEMAPHORE_ENTRIES];

SEMAPHORE_HANDLE_RECORD *recordOf(int handle) {
    if (handle < 1 || handle > static_cast<int>(SYS_SEMAPHORE_ENTRIES)) return nullptr;
    return __atomic_load_n(&g_handles[handle - 1], __ATOMIC_ACQUIRE);
}

void lockTable(const char *function) { Mutex_LockHandle(g_tableLock, kTableLockName, function); }
void unlockTable() { _sys_MutexUnlock(g_tableLock); }

// Opens (or makes) the two mutexes of entry i for rec; a semaphore
// without its mutexes would be a lock nobody can take, so failure ends
// the process.
void openEntryMutexes(SEMAPHORE_HANDLE_RECORD *rec, uint32_t i) {
    char name[40];
    std::snprintf(name, sizeof name, "KT48_SEMAPHORE_SEMAPHORE%05u", i);
    rec->lockMutex = _sys_CreateMutex(nullptr, 0, name);
    if (rec->lockMutex == nullptr) _sys_Exit();
    rec->lock = &Mutex_Region(rec->lockMutex)->object;
    std::snprintf(name, sizeof name, "KT48_SEMAPHORE_MUTEX%05u", i);
    rec->countMutex = _sys_CreateMutex(nullptr, 0, name);
    if (rec->countMutex == nullptr) _sys_Exit();
}

void lockCount(SEMAPHORE_HANDLE_RECORD *rec, const char *function) {
    char name[40];
    std::snprintf(name, sizeof name, "KT48_SEMAPHORE_MUTEX%05u", rec->index);
    Mutex_LockHandle(rec->countMutex, name, function);
}

// The entry's count follows its openers; caller holds the count guard.
void syncCount(uint32_t i) { g_entries[i].openCount = Openers_Total(&g_openers[i]); }

uint32_t firstFreeEntry() {
    uint32_t j = 0;
    while (j < SYS_SEMAPHORE_ENTRIES && g_entries[j].name[0] != '\0') ++j;
    return j;
}

// Frees every entry that only dead processes held, so that crashes
// cannot fill the table for good. The table lock, which the caller
// holds, keeps all openers still, so the look needs no count guard; an
// entry found free of live holders is freed under its guard, and its
// mutexes go with the handles opened here for it. True when one was
// freed.
bool reclaimEntries() {
    const procid_t self = procid_self();
    bool freed = false;
    for (uint32_t i = 0; i < SYS_SEMAPHORE_ENTRIES; ++i) {
        if (g_entries[i].name[0] == '\0' || g_handles[i] != nullptr || Openers_Held(&g_openers[i], self)) continue;
        char name[40];
        SEMAPHORE_HANDLE_RECORD rec{&g_entries[i], i, nullptr, nullptr, nullptr};
        std::snprintf(name, sizeof name, "KT48_SEMAPHORE_SEMAPHORE%05u", i);
        rec.lockMutex = _sys_CreateMutex(nullptr, 0, name);
        std::snprintf(name, sizeof name, "KT48_SEMAPHORE_MUTEX%05u", i);
        rec.countMutex = _sys_CreateMutex(nullptr, 0, name);
        if (rec.lockMutex != nullptr && rec.countMutex != nullptr) {
            lockCount(&rec, "_sys_CreateSemaphore");
            Openers_Reclaim(&g_openers[i], self, "_sys_CreateSemaphore", "semaphore", static_cast<int>(i + 1));
            syncCount(i);
            if (g_entries[i].openCount == 0) {
                g_entries[i].name[0] = '\0';
                freed = true;
            }
            _sys_MutexUnlock(rec.countMutex);
        }
        _sys_DeleteMutex(rec.lockMutex);
        _sys_DeleteMutex(rec.countMutex);
    }
    return freed;
}

// At the normal end of the process its semaphores stay open, for good:
// a process that made a semaphore and ended leaves it to later ones.
void keepOpens(procid_t self) {
    if (g_tableLock == nullptr) return;
    lockTable("Semaphore_KeepOpens");
    for (uint32_t i = 0; i < SYS_SEMAPHORE_ENTRIES; ++i) {
        SEMAPHORE_HANDLE_RECORD *rec = g_handles[i];
        if (rec == nullptr) continue;
        lockCount(rec, "Semaphore_KeepOpens");
        Openers_Keep(&g_openers[i], self);
        syncCount(i);
        _sys_MutexUnlock(rec->countMutex);
    }
    unlockTable();
}

void inProcBlockName(char (&name)[32]) {
    std::memset(name, 0, sizeof name);
    std::snprintf(name, sizeof name, "SemInProc_%08x", static_cast<unsigned>(getpid()));
}

// Links the block of this process's in-process table, if there is one:
// 0 with its address and size, or -1.
int linkInProcBlock(char (&name)[32], void **address, unsigned long *size) {
    inProcBlockName(name);
    *address = nullptr;
    *size = 0;
    return _sys_LinkShareData(name, address, size);
}

// Caller is inside SemInProcTblMngCS.
SEM_IN_PROC_ENTRY *inProcEntryOf(HANDLE handle) {
    for (unsigned i = 0; i < SEM_IN_PROC_ENTRIES; ++i)
        if (pSemInProcMng[i].cs == handle) return &pSemInProcMng[i];
    return nullptr;
}

}  // namespace

int Semaphore_Init() {
    for (auto &h : g_handles) h = nullptr;
    bool created = false;
    g_table = Setup_CreateOrLink(kTableName, sizeof(SEMAPHORE_TABLE), &created);
    if (g_table == nullptr) return SEM_ERR_TABLE;
    // A new region reads as zeros: every entry is free already, and the
    // table needs no preparation beyond its stamp. Clearing it here would
    // wipe an entry that another process made the moment it appeared.
    auto *table = static_cast<SEMAPHORE_TABLE *>(GetSharedMemoryPtr(g_table));
    Setup_Table(&table->setup, [] {});
    g_entries = table->entries;
    g_openers = table->openers;
    Openers_KeepAtExit(keepOpens, "Semaphore_Init");
    g_tableLock = _sys_CreateMutex(nullptr, 0, kTableLockName);
    if (g_tableLock == nullptr) _sys_Exit();
    return 0;
}

int Semaphore_Term() {
    if (g_tableLock != nullptr) {
        _sys_DeleteMutex(g_tableLock);
        g_tableLock = nullptr;
    }
    if (g_table != nullptr) {
        CloseSharedMemory(g_table);
        g_table = nullptr;
        g_entries = nullptr;
        g_openers = nullptr;
    }
    return 0;
}

extern "C" int _sys_CreateSemaphore(const char *name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > kSemaphoreNameMax) return 0;
    if (g_tableLock == nullptr || g_entries == nullptr) return 0;
    auto *rec = static_cast<SEMAPHORE_HANDLE_RECORD *>(_sys_ProcessHeapAlloc(0, sizeof(SEMAPHORE_HANDLE_RECORD)));
    if (rec == nullptr) return 0;

    lockTable("_sys_CreateSemaphore");
    for (uint32_t i = 0; i < SYS_SEMAPHORE_ENTRIES; ++i) {
        SEMAPHORE_TABLE_ENTRY *e = &g_entries[i];
        if (std::strncmp(e->name, name, sizeof e->name) != 0) continue;
        if (g_handles[i] != nullptr) {  // open in this process already
            _sys_ProcessHeapFree(nullptr, rec);
            unlockTable();
            return static_cast<int>(i + 1);
        }
        rec->entry = e;
        rec->index = i;
        openEntryMutexes(rec, i);
        __atomic_store_n(&g_handles[i], rec, __ATOMIC_RELEASE);
        lockCount(rec, "_sys_CreateSemaphore");
        Openers_Add(&g_openers[i], procid_self(), "_sys_CreateSemaphore", "semaphore", static_cast<int>(i + 1));
        syncCount(i);
        _sys_MutexUnlock(rec->countMutex);
        unlockTable();
        return static_cast<int>(i + 1);
    }
    uint32_t j = firstFreeEntry();
    // A full table is first rid of the entries of processes that died.
    if (j == SYS_SEMAPHORE_ENTRIES && reclaimEntries()) j = firstFreeEntry();
    if (j < SYS_SEMAPHORE_ENTRIES) {
        SEMAPHORE_TABLE_ENTRY *e = &g_entries[j];
        // A free entry is the table lock's alone, as is its count.
        Openers_Clear(&g_openers[j]);
        Openers_Add(&g_openers[j], procid_self(), "_sys_CreateSemaphore", "semaphore", static_cast<int>(j + 1));
        syncCount(j);
        rec->entry = e;
        rec->index = j;
        openEntryMutexes(rec, j);
        __atomic_store_n(&g_handles[j], rec, __ATOMIC_RELEASE);
        // The name goes in last: a creator that dies before it leaves a free entry.
        std::memset(e->name, 0, sizeof e->name);
        std::memcpy(e->name, name, std::strlen(name));
        unlockTable();
        return static_cast<int>(j + 1);
    }
    _sys_ProcessHeapFree(nullptr, rec);
    unlockTable();
    return 0;
}

extern "C" int _sys_SemLock(int handle) {
    SEMAPHORE_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr) return SEM_ERROR;
    const int rc = Mutex_Take(rec->lock);
    if (__builtin_expect(rc == 0, 1)) return 0;
    // After a holder died the caller holds it: reporting failure would
    // leave it held by a caller that believes it is not, and freeze every
    // later one.
    return Mutex_Regained(rec->lock, rc, "_sys_SemLock", "semaphore", handle) ? 0 : SEM_ERROR;
}

extern "C" int _sys_SemUnlock(int handle) {
    SEMAPHORE_HANDLE_RECORD *rec = recordOf(handle);
    if (rec == nullptr) return SEM_ERROR;
    return pthread_mutex_unlock(rec->lock) == 0 ? 0 : SEM_ERROR;
}

extern "C" int _sys_DeleteSemaphore(int handle) {
    if (handle < 1 || handle > static_cast<int>(SYS_SEMAPHORE_ENTRIES) || g_tableLock == nullptr) return SEM_ERROR;
    // The whole delete runs under the table lock: a create of the name
    // between the count reaching 0 and the entry being freed would count
    // itself into an entry that is about to go.
    lockTable("_sys_DeleteSemaphore");
    SEMAPHORE_HANDLE_RECORD *rec = g_handles[handle - 1];
    if (rec == nullptr) {
        unlockTable();
        return SEM_ERROR;
    }

    // Held by another thread: it cannot go.
    int rc = _sys_MutexLock(rec->lockMutex, 0);
    if (rc == WAIT_TIMEOUT) {
        unlockTable();
        return SEM_ERROR;
    }
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) _sys_MutexUnlock(rec->lockMutex);

    // The last process that holds it, live or ended normally, frees the
    // entry; processes that died do not keep it.
    lockCount(rec, "_sys_DeleteSemaphore");
    const procid_t self = procid_self();
    OPENERS *openers = &g_openers[handle - 1];
    Openers_Remove(openers, self);
    Openers_Reclaim(openers, self, "_sys_DeleteSemaphore", "semaphore", handle);
    syncCount(rec->index);
    if (rec->entry->openCount == 0) rec->entry->name[0] = '\0';
    _sys_MutexUnlock(rec->countMutex);

    // This process's handle ends here even while other processes keep the
    // semaphore: a record kept without its count would let the entry be
    // freed, and taken by another name, under a handle still in use, and
    // its mutexes would stay mapped for ever.
    __atomic_store_n(&g_handles[handle - 1], nullptr, __ATOMIC_RELEASE);
    _sys_DeleteMutex(rec->lockMutex);
    _sys_DeleteMutex(rec->countMutex);
    _sys_ProcessHeapFree(nullptr, rec);
    unlockTable();
    return 0;
}

extern "C" int _sys_InitSemaphoreInProcess(void) {
    char blockName[32];
    void *address = nullptr;
    unsigned long size = 0;
    if (linkInProcBlock(blockName, &address, &size) == 0) {
        if (pSemInProcMng != nullptr) return 0;  // set up by an earlier call
        // Left by an ended process that had this process id: its critical
        // sections lived on that process's heap. The table is taken over
        // empty rather than leaving this process without one.
        if (size < SEM_IN_PROC_ENTRIES * sizeof(SEM_IN_PROC_ENTRY)) return SEM_ERROR;
        std::memset(address, 0, SEM_IN_PROC_ENTRIES * sizeof(SEM_IN_PROC_ENTRY));
        pSemInProcMng = static_cast<SEM_IN_PROC_ENTRY *>(address);
        _sys_InitializeCriticalSection(&SemInProcTblMngCS);
        return 0;
    }
    if (_sys_CreateShareData(blockName, SEM_IN_PROC_ENTRIES * sizeof(SEM_IN_PROC_ENTRY), &address) != 0) {
        QelLog(4, __LINE__, "_sys_InitSemaphoreInProcess",
               " " KT48_LOG_HEADER " ## ERROR:_sys_InitSemaphoreInProcess --> _sys_CreateShareData ##\r\n",
               kSourceFile, __LINE__);
        return SEM_ERROR;
    }
    // A new block reads as zeros: every entry is free.
    pSemInProcMng = static_cast<SEM_IN_PROC_ENTRY *>(address);
    _sys_InitializeCriticalSection(&SemInProcTblMngCS);
    return 0;
}

extern "C" HANDLE _sys_CreateSemaphoreInProcess(const char *name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 31) return nullptr;
    if (pSemInProcMng == nullptr) return nullptr;  // the guard is not prepared before the table
    _sys_EnterCriticalSection(&SemInProcTblMngCS);
    HANDLE result = nullptr;
    SEM_IN_PROC_ENTRY *freeEntry = nullptr;
    for (unsigned i = 0; pSemInProcMng != nullptr && i < SEM_IN_PROC_ENTRIES; ++i) {
        SEM_IN_PROC_ENTRY *e = &pSemInProcMng[i];
        if (e->name[0] == '\0') {
            if (freeEntry == nullptr) freeEntry = e;
        } else if (std::strncmp(e->name, name, sizeof e->name) == 0) {
            result = e->cs;
            break;
        }
    }
    if (result == nullptr && freeEntry != nullptr) {
        auto *cs = static_cast<CRITICAL_SECTION *>(_sys_ProcessHeapAlloc(HEAP_ZERO_MEMORY, sizeof(CRITICAL_SECTION)));
        if (cs != nullptr) {
            std::memset(freeEntry->name, 0, sizeof freeEntry->name);
            std::memcpy(freeEntry->name, name, std::strlen(name));
            freeEntry->reserved = 0;
            freeEntry->cs = cs;
            _sys_InitializeCriticalSection(cs);
            result = cs;
        }
    }
    _sys_LeaveCriticalSection(&SemInProcTblMngCS);
    return result;
}

namespace {

// Finds the entry of handle and leaves the table before the semaphore
// itself is entered or left, so a thread blocked on a semaphore never
// holds the table.
bool inProcKnown(HANDLE handle) {
    if (handle == nullptr || pSemInProcMng == nullptr) return false;
    _sys_EnterCriticalSection(&SemInProcTblMngCS);
    bool known = pSemInProcMng != nullptr && inProcEntryOf(handle) != nullptr;
    _sys_LeaveCriticalSection(&SemInProcTblMngCS);
    return known;
}

}  // namespace

extern "C" int _sys_SemLockInProcess(HANDLE handle) {
    if (!inProcKnown(handle)) return SEM_ERROR;
    _sys_EnterCriticalSection(handle);
    return 0;
}

extern "C" int _sys_SemUnlockInProcess(HANDLE handle) {
    if (!inProcKnown(handle)) return SEM_ERROR;
    // An unlock by a thread that does not hold it fails, and says so.
    return pthread_mutex_unlock(static_cast<CRITICAL_SECTION *>(handle)) == 0 ? 0 : SEM_ERROR;
}

extern "C" int _sys_DeleteSemaphoreInProcess(HANDLE handle) {
    if (handle == nullptr || pSemInProcMng == nullptr) return SEM_ERROR;
    _sys_EnterCriticalSection(&SemInProcTblMngCS);
    SEM_IN_PROC_ENTRY *e = pSemInProcMng != nullptr ? inProcEntryOf(handle) : nullptr;
    if (e != nullptr) {
        auto *cs = static_cast<CRITICAL_SECTION *>(handle);
        // Held by another thread: freeing it would leave that thread, and
        // any waiting for it, on freed memory.
        if (pthread_mutex_trylock(cs) != 0) {
            _sys_LeaveCriticalSection(&SemInProcTblMngCS);
            return SEM_ERROR;
        }
        while (pthread_mutex_unlock(cs) == 0) {  // the caller's own holds end with it
        }
        std::memset(e, 0, sizeof *e);
    }
    _sys_LeaveCriticalSection(&SemInProcTblMngCS);
    if (e == nullptr) return SEM_ERROR;
    _sys_DeleteCriticalSection(handle);
    _sys_ProcessHeapFree(nullptr, handle);
    return 0;
}

extern "C" int _sys_DeinitSemaphoreInProcess(void) {
    char blockName[32];
    void *address = nullptr;
    unsigned long size = 0;
    if (linkInProcBlock(blockName, &address, &size) != 0) return 0;
    if (pSemInProcMng == nullptr) return SEM_ERROR;
    _sys_EnterCriticalSection(&SemInProcTblMngCS);
    for (unsigned i = 0; i < SEM_IN_PROC_ENTRIES; ++i) {
        SEM_IN_PROC_ENTRY *e = &pSemInProcMng[i];
        if (e->cs == nullptr) continue;
        _sys_DeleteCriticalSection(e->cs);
        _sys_ProcessHeapFree(nullptr, e->cs);
        e->cs = nullptr;
    }
    if (_sys_DeleteShareData(blockName) != 0) {
        QelLog(4, __LINE__, "_sys_DeinitSemaphoreInProcess",
               " " KT48_LOG_HEADER " ## ERROR:_sys_DeinitSemaphoreInProcess --> _sys_DeleteShareData ##\r\n",
               kSourceFile, __LINE__);
        _sys_LeaveCriticalSection(&SemInProcTblMngCS);
        return SEM_ERROR;
    }
    pSemInProcMng = nullptr;
    _sys_LeaveCriticalSection(&SemInProcTblMngCS);
    _sys_DeleteCriticalSection(&SemInProcTblMngCS);
    return 0;
}
