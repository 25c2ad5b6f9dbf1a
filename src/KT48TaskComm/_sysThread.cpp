// Tasks and their threads. The thread management table, the shared-data
// block "TTBL", maps each task's process number (pno) to the thread that
// serves it in whichever process; the system semaphore "THREAD_MNG_TBL"
// serialises its writers. On top of it: creating a task's thread, its
// priority, joins with a deadline, ends, and the lookups between pno and
// thread.

#include "kt48api/internal.h"
#include "kt48api/message.h"
#include "kt48api/sync.h"
#include "kt48api/thread.h"
#include "kt48api/waitobj.h"

#include "../Common/_sysLog.h"
#include "../Common/_sysSetup.h"
#include "../KT48OS/_sysShareData.h"

#include <kt48layout/thread.h>

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kSourceFile[] = "KT48ProcMng/_sysOther";
const char kTableName[] = "TTBL";

THREAD_MNG_TABLE *pThreadMngTbl = nullptr;
int hThreadMngTblSem = 0;
char g_semaphoreName[32];

// Entries are read without the semaphore (getQueId, getThreadMngTbl,
// _sys_SetThreadPriority) while a holder rewrites them: each field is
// read and written whole.
template <typename T>
T get(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T, typename V>
void put(T &field, V value) {
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}

THREAD_MNG_ENTRY *entries() { return pThreadMngTbl->entries; }

void *handleOf(pthread_t thread) { return reinterpret_cast<void *>(static_cast<uintptr_t>(thread)); }

// The pending update of the journal, made (again). The caller holds the
// semaphore. Writing an entry leaves its priority byte alone, as does
// freeing one.
void applyUpdate() {
    THREAD_MNG_JOURNAL &j = pThreadMngTbl->journal;
    if (j.write >= 0 && j.write < static_cast<int32_t>(kThreadEntries)) {
        THREAD_MNG_ENTRY &e = entries()[j.write];
        put(e.handle, j.entry.handle);
        put(e.pno, j.entry.pno);
        put(e.pid, j.entry.pid);
        put(e.tid, j.entry.tid);
        pThreadMngTbl->owners[j.write] = j.owner;
    }
    if (j.clear >= 0 && j.clear < static_cast<int32_t>(kThreadEntries)) {
        THREAD_MNG_ENTRY &e = entries()[j.clear];
        put(e.pno, 0);
        put(e.pid, 0);
        put(e.tid, 0);
        put(e.handle, 0);
        pThreadMngTbl->owners[j.clear] = 0;
    }
}

// Writes entry `write` (-1: none) and frees entry `clear` (-1: none) as
// one update: recorded first, so that a holder killed half-way leaves it
// to the next holder instead of an entry that pairs one thread's pno
// with another's ids.
void update(int write, const THREAD_MNG_ENTRY *values, uint64_t owner, int clear) {
    THREAD_MNG_JOURNAL &j = pThreadMngTbl->journal;
    j.write = write;
    j.clear = clear;
    if (values != nullptr) j.entry = *values;
    j.owner = owner;
    __atomic_store_n(&j.pending, 1u, __ATOMIC_RELEASE);
    applyUpdate();
    __atomic_store_n(&j.pending, 0u, __ATOMIC_RELEASE);
}

// Takes the semaphore; an update that its last holder did not live to
// finish is finished first. False when the table is not open here.
bool lockTable(const char *function) {
    if (pThreadMngTbl == nullptr || hThreadMngTblSem == 0 || _sys_SemLock(hThreadMngTblSem) != 0) return false;
    if (__atomic_load_n(&pThreadMngTbl->journal.pending, __ATOMIC_ACQUIRE) != 0) {
        KT48_LOG(4, __LINE__, function, "WARNING thread table update of a dead holder completed");
        applyUpdate();
        __atomic_store_n(&pThreadMngTbl->journal.pending, 0u, __ATOMIC_RELEASE);
    }
    return true;
}

void unlockTable() { _sys_SemUnlock(hThreadMngTblSem); }

// The first entry that is free or serves pno.
int freeOrOwnEntry(uint16_t pno) {
    for (uint32_t i = 0; i < kThreadEntries; ++i) {
        const uint16_t p = get(entries()[i].pno);
        if (p == 0 || p == pno) return static_cast<int>(i);
    }
    return -1;
}

// Whether the process behind entry i has ended: by the identity its own
// registration left, else by its process id (a reused id keeps it).
bool entryOfDeadProcess(uint32_t i) {
    const uint64_t owner = pThreadMngTbl->owners[i];
    if (owner != 0) return !procid_alive(owner);
    const pid_t pid = get(entries()[i].pid);
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// A full table first frees the entries of processes that ended: nobody
// can end their threads' registrations any more, and crashes must not
// fill the table for good. True when one was freed.
bool reclaimEntries(const char *function) {
    bool freed = false;
    for (uint32_t i = 0; i < kThreadEntries; ++i) {
        if (get(entries()[i].pno) == 0 || !entryOfDeadProcess(i)) continue;
        KT48_LOG(4, __LINE__, function, "WARNING thread table entry %u of dead process %d reclaimed", i,
                 static_cast<int>(get(entries()[i].pid)));
        update(-1, nullptr, 0, static_cast<int>(i));
        freed = true;
    }
    return freed;
}

// Stores (pno, pid, tid, handle) in pno's entry or the first free one,
// and frees the entry that registered the same thread under another pno.
// The caller holds the semaphore.
bool setThreadMngEntry(uint16_t pno, pid_t pid, pthread_t tid, unsigned long handle, const char *function) {
    int i = freeOrOwnEntry(pno);
    if (i < 0 && reclaimEntries(function)) i = freeOrOwnEntry(pno);
    if (i < 0) return false;
    int clear = -1;
    for (uint32_t j = 0; j < kThreadEntries && clear < 0; ++j) {
        const THREAD_MNG_ENTRY &e = entries()[j];
        if (static_cast<int>(j) != i && get(e.pno) != pno && get(e.pid) == pid && pthread_equal(get(e.tid), tid))
            clear = static_cast<int>(j);
    }
    THREAD_MNG_ENTRY values{};
    values.pno = pno;
    values.pid = pid;
    values.tid = tid;
    values.handle = handle;
    update(i, &values, pid == getpid() ? procid_self() : 0, clear);
    return true;
}

// The threads of this process that _sys_CreateThread made and nobody
// joined yet. The host's join reads the thread's descriptor, which is
// gone once a join has taken it: a second join, or an end, of a thread
// not listed here is refused instead.
struct JoinableThread {
    JoinableThread *next;
    pthread_t thread;
    pid_t pid;     // a forked child has none of its parent's threads
    bool joining;  // a join is under way
};

pthread_mutex_t g_joinLock = PTHREAD_MUTEX_INITIALIZER;
JoinableThread *g_joinable = nullptr;

// Caller holds g_joinLock.
JoinableThread **joinableOf(pthread_t thread) {
    const pid_t self = getpid();
    for (JoinableThread **p = &g_joinable; *p != nullptr; p = &(*p)->next)
        if ((*p)->pid == self && pthread_equal((*p)->thread, thread)) return p;
    return nullptr;
}

void addJoinable(pthread_t thread) {
    auto *rec = static_cast<JoinableThread *>(std::calloc(1, sizeof(JoinableThread)));
    if (rec == nullptr) return;  // it runs, and cannot be joined through the library
    rec->thread = thread;
    rec->pid = getpid();
    pthread_mutex_lock(&g_joinLock);
    rec->next = g_joinable;
    g_joinable = rec;
    pthread_mutex_unlock(&g_joinLock);
}

bool isJoinable(pthread_t thread) {
    pthread_mutex_lock(&g_joinLock);
    const bool known = joinableOf(thread) != nullptr;
    pthread_mutex_unlock(&g_joinLock);
    return known;
}

// 0 when the caller may join thread now; ESRCH for a thread that is not
// one of ours or was joined; EINVAL while another join of it is under way.
int beginJoin(pthread_t thread) {
    pthread_mutex_lock(&g_joinLock);
    JoinableThread **p = joinableOf(thread);
    int rc = p == nullptr ? ESRCH : (*p)->joining ? EINVAL : 0;
    if (rc == 0) (*p)->joining = true;
    pthread_mutex_unlock(&g_joinLock);
    return rc;
}

void endJoin(pthread_t thread, bool joined) {
    pthread_mutex_lock(&g_joinLock);
    JoinableThread *gone = nullptr;
    if (JoinableThread **p = joinableOf(thread)) {
        (*p)->joining = false;
        if (joined) {
            gone = *p;
            *p = gone->next;
        }
    }
    pthread_mutex_unlock(&g_joinLock);
    std::free(gone);
}

const char *taskName(uint16_t pno) {
    if (pno != 0)
        for (const THREAD_NAME_ENTRY *row = thread_name_tbl; row->pno != 0; ++row)
            if (row->pno == pno) return row->name;
    return "NONAME";
}

// The one record of a process whose threads cannot have the real-time
// policy (the host refuses it without the privilege); a forked child
// writes its own.
void noteNoRealtime(int rc) {
    static pid_t told = 0;
    const pid_t self = getpid();
    if (__atomic_exchange_n(&told, self, __ATOMIC_RELAXED) == self) return;
    KT48_LOG(4, __LINE__, "_sys_CreateThread",
             "WARNING SCHED_RR refused to this process ret[%d]: its threads run under the default policy", rc);
}

// A new thread runs from its creation on, as on the target, but does not
// end before its creator has registered, named and prioritised it: the
// priority of a thread that has ended cannot be set, and a thread that
// ended at once would fail its own creation. On the target a thread made
// at priority 1 does not usually run to its end before its creator is
// done; a host CPU left idle runs it at once.
struct StartGate {
    void *(*start)(void *);
    void *parameter;
    sem_t open;
};

// Holds the thread at its end, however it ends (a return, an exit or a
// cancellation unwinds through it), until the creator is done.
struct EndGate {
    StartGate *gate;
    ~EndGate() {
        int cancel;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
        while (sem_wait(&gate->open) != 0 && errno == EINTR) {
        }
        sem_destroy(&gate->open);
        std::free(gate);
        pthread_setcancelstate(cancel, nullptr);
    }
};

void *gatedStart(void *arg) {
    auto *gate = static_cast<StartGate *>(arg);
    EndGate end{gate};
    return gate->start(gate->parameter);
}

// The creator is done with the thread; the gate is the thread's from here.
void openGate(StartGate *gate) { sem_post(&gate->open); }

// Creates the thread round-robin at priority 1, as the task's priority is
// set only once it is registered; 0 or the error number.
int startThread(pthread_t *tid, StartGate *gate) {
    pthread_attr_t attr;
    sched_param param{};
    param.sched_priority = 1;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        if (rc == 0) rc = pthread_attr_setschedpolicy(&attr, SCHED_RR);
        if (rc == 0) rc = pthread_attr_setschedparam(&attr, &param);
        if (rc == 0) {
            rc = pthread_create(tid, &attr, gatedStart, gate);
            if (rc == EPERM) {
                noteNoRealtime(rc);
                rc = pthread_create(tid, nullptr, gatedStart, gate);
            }
        }
        pthread_attr_destroy(&attr);
    }
    return rc;
}

void logCreateError(int rc) {
    KT48_LOG_HEADER_ONLY(4, 397, "_sys_CreateThread");
    QelLog(4, 397, "_sys_CreateThread", "_sys_CreateThread ERROR ... ret[%d] \r\n", rc);
}

}  // namespace

int ErrTrap_Init() {
    void *address = nullptr;
    unsigned long size = 0;
    if (ShareData_CreateOrLink(kTableName, sizeof(THREAD_MNG_TABLE), &address, &size) != 0 ||
        size < sizeof(THREAD_MNG_TABLE)) {
        KT48_LOG_HEADER_ONLY(4, 190, "ErrTrap_Init");
        QelLog(4, 190, "ErrTrap_Init", "_sys_CreateShareData ERROR In ErrTrap_Init \r\n");
        _sys_Exit();
    }
    // A new block reads as zeros; one whose creator died before marking
    // it ready is cleared again before anyone uses it.
    auto *table = static_cast<THREAD_MNG_TABLE *>(address);
    Setup_Table(&table->setup, [table] {
        std::memset(table->entries, 0, sizeof table->entries);
        std::memset(table->owners, 0, sizeof table->owners);
        std::memset(&table->journal, 0, sizeof table->journal);
    });
    pThreadMngTbl = table;
    std::memset(g_semaphoreName, 0, sizeof g_semaphoreName);
    std::strcpy(g_semaphoreName, "THREAD_MNG_TBL");
    hThreadMngTblSem = _sys_CreateSemaphore(g_semaphoreName);
    if (hThreadMngTblSem == 0) {
        KT48_LOG_HEADER_ONLY(4, 210, "ErrTrap_Init");
        QelLog(4, 210, "ErrTrap_Init", "_sys_CreateSemaphore ERROR In ErrTrap_Init : Mutex_Name[%s] \r\n",
               g_semaphoreName);
        _sys_Exit();
    }
    return 0;
}

int ErrTrap_Term() {
    if (hThreadMngTblSem == 0) return 0;
    const int rc = _sys_DeleteSemaphore(hThreadMngTblSem);
    hThreadMngTblSem = 0;
    return rc;
}

extern "C" int _sys_SetThreadInfo(unsigned short pno, pid_t pid, pthread_t tid, unsigned long handle) {
    // A thread that registers itself becomes reachable from other
    // processes' priority calls, as the ones made here are.
    if (pid == getpid() && pthread_equal(tid, pthread_self())) pthread_publish_system(tid);
    if (!lockTable("_sys_SetThreadInfo")) return THREAD_ERROR;
    const bool stored = setThreadMngEntry(pno, pid, tid, handle, "_sys_SetThreadInfo");
    unlockTable();
    return stored ? THREAD_OK : THREAD_ERROR;
}

extern "C" int _sys_GetGThreadNo(unsigned short *pno) {
    if (pno == nullptr || !lockTable("_sys_GetGThreadNo")) return THREAD_ERROR;
    const pid_t pid = getpid();
    const pthread_t tid = pthread_self();
    int result = THREAD_ERROR;
    for (uint32_t i = 0; i < kThreadEntries; ++i) {
        const THREAD_MNG_ENTRY &e = entries()[i];
        if (get(e.pid) == pid && pthread_equal(get(e.tid), tid)) {
            *pno = get(e.pno);
            result = THREAD_OK;
            break;
        }
    }
    unlockTable();
    return result;
}

extern "C" unsigned short _sys_GetPno(void) {
    unsigned short pno = 0;
    return _sys_GetGThreadNo(&pno) == THREAD_OK ? pno : 0;
}

extern "C" int getQueId(unsigned short pno) {
    if (pThreadMngTbl == nullptr) return THREAD_ERROR;
    for (uint32_t i = 0; i < kThreadEntries; ++i)
        if (get(entries()[i].pno) == pno) return static_cast<int>(i);
    return THREAD_ERROR;
}

extern "C" THREAD_MNG_ENTRY *getThreadMngTbl(THREAD_MNG_ENTRY *out, int index) {
    if (out == nullptr) return nullptr;
    std::memset(out, 0, sizeof *out);
    // An index off the table reads as a free entry rather than memory
    // that is not the table's.
    if (pThreadMngTbl == nullptr || index < 0 || index >= static_cast<int>(kThreadEntries)) return out;
    const THREAD_MNG_ENTRY &e = entries()[index];
    out->pno = get(e.pno);
    out->priority = get(e.priority);
    out->reserved0 = e.reserved0;
    out->pid = get(e.pid);
    out->tid = get(e.tid);
    out->handle = get(e.handle);
    std::memcpy(out->reserved, e.reserved, sizeof out->reserved);
    return out;
}

extern "C" int _sys_WrtPid(unsigned short pno, pthread_t tid) {
    switch (QelMsg_RegisterNode_kt48(pno, static_cast<int>(getpid()), static_cast<unsigned long>(tid))) {
        case QELMSG_OK: return 0;
        case QELMSG_E_REGISTERED: return WRTPID_ERR_REGISTERED;
        default: return WRTPID_ERROR;
    }
}

extern "C" pthread_t _sys_CreateThread(void *, unsigned long, void *(*start)(void *), void *parameter, unsigned long,
                                       pthread_t *threadId, unsigned short pno, int priority) {
    char name[100] = {};
    pthread_t tid = 0;
    if (!lockTable("_sys_CreateThread")) return 0;
    // A full table may hold entries of processes that ended.
    if (threadId == nullptr || start == nullptr ||
        (freeOrOwnEntry(pno) < 0 && !reclaimEntries("_sys_CreateThread"))) {
        unlockTable();
        return 0;
    }
    auto *gate = static_cast<StartGate *>(std::calloc(1, sizeof(StartGate)));
    int rc = gate == nullptr ? ENOMEM : sem_init(&gate->open, 0, 0) == 0 ? 0 : errno;
    if (rc == 0) {
        gate->start = start;
        gate->parameter = parameter;
        rc = startThread(&tid, gate);
        if (rc != 0) sem_destroy(&gate->open);
    }
    QelMsg_RegisterNode_kt48(pno, static_cast<int>(getpid()), static_cast<unsigned long>(rc == 0 ? tid : 0));
    if (rc != 0) {
        std::free(gate);
        logCreateError(rc);
        _sys_DeleteMsg(pno);
        unlockTable();
        return 0;
    }
    addJoinable(tid);
    // Reachable by its ids from every process before any can read them.
    pthread_publish_system(tid);
    setThreadMngEntry(pno, getpid(), tid, static_cast<unsigned long>(tid), "_sys_CreateThread");
    _sys_WaitObjectAdd(handleOf(tid), HANDLE_KIND_THREAD);
    unlockTable();

    std::snprintf(name, sizeof name, "%04X_%s", static_cast<unsigned>(pno), taskName(pno));
    if (int named = pthread_setname_np(tid, name)) {
        KT48_LOG_HEADER_ONLY(4, 433, "_sys_CreateThread");
        QelLog(4, 433, "_sys_CreateThread", "pthread_setname_np ERROR [PNO:0x%04x][Name:%s]... ret[%d] \r\n",
               static_cast<unsigned>(pno), name, named);
    }
    const BOOL prioritised = _sys_SetThreadPriority(tid, priority, pno);
    openGate(gate);
    if (!prioritised) return 0;
    *threadId = tid;
    return tid;
}

extern "C" BOOL _sys_SetThreadPriority(pthread_t, int priority, unsigned short pno) {
    int p = priority & 0xFF;
    if (p == 0) {
        KT48_LOG_HEADER_ONLY(4, 1053, "_sys_SetThreadPriority");
        QelLog(4, 1053, "_sys_SetThreadPriority", "_sys_SetThreadPriority 0 -> 1 pno[0x%04x]\r\n",
               static_cast<unsigned>(pno));
        p = 1;
    }
    const int i = getQueId(pno);
    if (i < 0) return FALSE;
    THREAD_MNG_ENTRY &e = entries()[i];
    const pid_t pid = get(e.pid);
    const pthread_t tid = get(e.tid);
    sched_param param{};
    const int policy = SchedGet(pid, tid, &param);
    if (policy != -1) {
        param.sched_priority = p;
        if (SchedSet(pid, tid, policy, &param) == 0) {
            put(e.priority, p);
            return TRUE;
        }
    }
    KT48_LOG_HEADER_ONLY(4, 1109, "_sys_SetThreadPriority");
    QelLog(4, 1109, "_sys_SetThreadPriority",
           "_sys_SetThreadPriority ERROR ... pno[%d] pid[%ld], tid[%ld], prio[%d] \r\n",
           static_cast<int>(pno), static_cast<long>(pid), static_cast<long>(tid), p);
    return FALSE;
}

extern "C" int _sys_GetThreadPriority(pid_t pid, pthread_t tid) {
    sched_param param{};
    return SchedGet(pid, tid, &param) == -1 ? 0 : param.sched_priority;
}

extern "C" int _sys_WaitExitThread(pthread_t thread, unsigned long timeoutMs, void **exitValue) {
    if (exitValue == nullptr) return THREAD_ERROR;
    int rc = beginJoin(thread);
    if (rc == 0) {
        if (static_cast<uint32_t>(timeoutMs) == INFINITE) {
            rc = pthread_join(thread, exitValue);
        } else {
            timespec deadline;
            rc = AddMsecToCurrenttime(&deadline, timeoutMs);
            if (rc == 0) rc = pthread_timedjoin_monotonic(thread, exitValue, &deadline);
        }
        endJoin(thread, rc == 0);
    }
    if (rc == 0) return THREAD_OK;
    if (rc == ETIMEDOUT) return THREAD_ERR_TIMEOUT;
    QelLog(4, 231, "_sys_WaitExitThread",
           "_sys_WaitExitThread : pthread_join ERROR ... ThreadHandle[0x%08x], ret[%d] \n",
           static_cast<unsigned>(thread), rc);
    return THREAD_ERROR;
}

extern "C" int _sys_TerminateThread(pthread_t thread) {
    _sys_WaitObjectDel(handleOf(thread));
    // A thread that was joined is gone: nothing of it may be read.
    if (!pthread_equal(thread, pthread_self()) && !isJoinable(thread)) return 1;
    return pthread_abort(thread) == 0 ? 0 : 1;
}

extern "C" void _sys_ExitThread(void *exitValue) {
    _sys_WaitObjectDel(handleOf(pthread_self()));
    pthread_exit(exitValue);
}

extern "C" void _sys_ExitProcess(int status) { std::exit(status); }

extern "C" pthread_t _sys_GetCurrentThreadId(void) { return pthread_self(); }
extern "C" pthread_t _sys_GetCurrentThread(void) { return pthread_self(); }
extern "C" pid_t _sys_GetCurrentProcessId(void) { return getpid(); }
extern "C" pid_t _sys_GetCurrentProcess(void) { return getpid(); }
extern "C" BOOL _sys_GetExitCodeThread(pthread_t, DWORD *) { return TRUE; }
extern "C" DWORD _sys_ResumeThread(pthread_t) { return 0; }
extern "C" DWORD _sys_SuspendThread(pthread_t) { return 0; }
extern "C" int _sys_GetThreadSts(pthread_t) { return 0; }
