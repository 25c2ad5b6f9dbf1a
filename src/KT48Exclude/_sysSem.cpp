// Semaphores: named held-or-free locks. System semaphores are listed in
// the shared table "KT48_SEMAPHORE_TABLE" and each is carried by two
// system mutexes, the lock that users take and the guard of its open
// count; the table lock "KT48_SEMAPHORE_MUTEX" serialises creates and
// deletes. In-process semaphores are critical sections named in a
// 16-entry table of the process.

#include "_sysMutex.h"

#include "kt48api/internal.h"
#include "kt48api/memory.h"
#include "kt48api/shm.h"
#include "kt48api/sync.h"

#include "../Common/_sysLog.h"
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
};

HSHAREDMEMORY g_table = nullptr;
SEMAPHORE_TABLE_ENTRY *g_entries = nullptr;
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
    std::snprintf(name, sizeof name, "KT48_SEMAPHORE_MUTEX%05u", i);
    rec->countMutex = _sys_CreateMutex(nullptr, 0, name);
    if (rec->countMutex == nullptr) _sys_Exit();
}

void lockCount(SEMAPHORE_HANDLE_RECORD *rec, const char *function) {
    char name[40];
    std::snprintf(name, sizeof name, "KT48_SEMAPHORE_MUTEX%05u", rec->index);
    Mutex_LockHandle(rec->countMutex, name, function);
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
        ++e->openCount;
        _sys_MutexUnlock(rec->countMutex);
        unlockTable();
        return static_cast<int>(i + 1);
    }
    for (uint32_t j = 0; j < SYS_SEMAPHORE_ENTRIES; ++j) {
        SEMAPHORE_TABLE_ENTRY *e = &g_entries[j];
        if (e->name[0] != '\0') continue;
        e->openCount = 1;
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
    SYS_MUTEX_REGION *r = rec != nullptr ? Mutex_Region(rec->lockMutex) : nullptr;
    if (r == nullptr) return SEM_ERROR;
    const int rc = pthread_mutex_lock(&r->object);
    if (__builtin_expect(rc == 0, 1)) return 0;
    // After a holder died the caller holds it: reporting failure would
    // leave it held by a caller that believes it is not, and freeze every
    // later one.
    return Mutex_Regained(&r->object, rc, "_sys_SemLock", "semaphore", handle) ? 0 : SEM_ERROR;
}

extern "C" int _sys_SemUnlock(int handle) {
    SEMAPHORE_HANDLE_RECORD *rec = recordOf(handle);
    SYS_MUTEX_REGION *r = rec != nullptr ? Mutex_Region(rec->lockMutex) : nullptr;
    if (r == nullptr) return SEM_ERROR;
    return pthread_mutex_unlock(&r->object) == 0 ? 0 : SEM_ERROR;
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

    lockCount(rec, "_sys_DeleteSemaphore");
    const uint32_t count = rec->entry->openCount;
    rec->entry->openCount = count > 1 ? count - 1 : 0;
    if (count <= 1) rec->entry->name[0] = '\0';  // the last handle frees the entry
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
