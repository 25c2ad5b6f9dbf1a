// Processes of tasks and the processor time of threads.

#include "kt48api/memory.h"
#include "kt48api/message.h"
#include "kt48api/path.h"
#include "kt48api/process.h"
#include "kt48api/sync.h"
#include "kt48api/thread.h"

#include "../Common/_sysLog.h"

#include <kt48layout/thread.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

extern char **environ;

static_assert(sizeof(PROCESS_INFO_RECORD) == 16 && offsetof(PROCESS_INFO_RECORD, hThread) == 4 &&
                  offsetof(PROCESS_INFO_RECORD, dwProcessId) == 8 && offsetof(PROCESS_INFO_RECORD, dwThreadId) == 12,
              "process handle, thread handle, process id, thread id: four 32-bit fields");
static_assert(sizeof(_FILETIME) == 8 && offsetof(_FILETIME, dwHighDateTime) == 4, "low word first");
static_assert(sizeof(SYS_TIME) == 16 && offsetof(SYS_TIME, wMilliseconds) == 14, "eight 16-bit fields");
static_assert(offsetof(USE_CPU_ENTRY, milliseconds) == 4 && sizeof(USE_CPU_ENTRY) == 8 &&
                  sizeof(USE_CPU_TIME) == USE_CPU_RANKS * sizeof(USE_CPU_ENTRY),
              "five entries of a 16-bit number and 32-bit milliseconds");

namespace {

const char kSourceFile[] = "KT48ProcMng/_sysOther";
const char kCreate[] = "KT48ProcMng_CreateProcess";
constexpr size_t kPathBuffer = 255;

// This process's view of the thread table, opened at first use: the
// table's block and its semaphore, as the thread calls hold them.
THREAD_MNG_TABLE *g_table = nullptr;
int g_tableSem = 0;
pthread_mutex_t g_openLock = PTHREAD_MUTEX_INITIALIZER;

bool openTable() {
    if (__atomic_load_n(&g_tableSem, __ATOMIC_ACQUIRE) != 0) return true;
    pthread_mutex_lock(&g_openLock);
    if (g_tableSem == 0) {
        void *address = nullptr;
        unsigned long size = 0;
        if (_sys_LinkShareData("TTBL", &address, &size) == 0 && size >= sizeof(THREAD_MNG_TABLE)) {
            char name[32] = "THREAD_MNG_TBL";
            g_table = static_cast<THREAD_MNG_TABLE *>(address);
            __atomic_store_n(&g_tableSem, _sys_CreateSemaphore(name), __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&g_openLock);
    return g_tableSem != 0;
}

// The one record of a process whose children the host cannot start as
// asked (user 0, or the caller's real-time policy); a forked child writes
// its own.
void noteDegraded() {
    static pid_t told = 0;
    const pid_t self = getpid();
    if (__atomic_exchange_n(&told, self, __ATOMIC_RELAXED) == self) return;
    KT48_LOG(4, __LINE__, kCreate,
             "WARNING the host refuses this process user 0 or its scheduling for children: they start with its "
             "own");
}

void logAttributeError(long rc) {
    KT48_LOG_HEADER_ONLY(4, 1484, kCreate);
    QelLog(4, 1484, kCreate, "posix_spawn set Attribute ERROR In _sys_CreateProcess ... ret[%ld] \r\n", rc);
}

// Records the child under pno with its identity beside it, so that an
// entry whose process ended is known as such even once its id is reused.
bool record(unsigned short pno, pid_t child) {
    if (!openTable() || _sys_SemLock(g_tableSem) != 0) return false;
    // The semaphore is recursive for its holder: the store takes it again.
    const bool stored = _sys_SetThreadInfo(pno, child, static_cast<pthread_t>(1), 1) == THREAD_OK;
    if (stored) {
        const int i = getQueId(pno);
        if (i >= 0) g_table->owners[i] = procid_of(child);
    }
    _sys_SemUnlock(g_tableSem);
    return stored;
}

uint64_t hundredNs(uint64_t ns) { return ns / 100; }

void put(_FILETIME *t, uint64_t value) {
    t->dwLowDateTime = static_cast<uint32_t>(value);
    t->dwHighDateTime = static_cast<uint32_t>(value >> 32);
}

}  // namespace

extern "C" BOOL _sys_CreateProcess(const wchar_t *applicationName, wchar_t *, void *, void *, int, unsigned long,
                                   void *, const wchar_t *, void *, PROCESS_INFO_RECORD *processInformation,
                                   unsigned short pno, int priority) {
    if (processInformation == nullptr || applicationName == nullptr) return 0;
    char name[kPathBuffer] = {}, path[kPathBuffer] = {};
    if (std::wcslen(applicationName) > 254) return 0;
    const size_t n = std::wcstombs(name, applicationName, sizeof name);
    if (n == static_cast<size_t>(-1) || n > 254) return 0;
    if (KT48ProcMng_ChangePathName(path, sizeof path, name) == 0) return 0;

    sched_param param{};
    const int policy = SchedGet(0, 0, &param);
    if (policy == -1) {
        logAttributeError(-1);
        return 0;
    }
    param.sched_priority = priority;
    // The child gets no arguments of the caller's; its program's name
    // stands in its first place, where programs look for it.
    char *argv[] = {path, nullptr};
    pid_t child = 0;
    int degraded = 0;
    const int rc = qnx_spawn_task(&child, path, policy, &param, argv, environ, &degraded);
    if (rc != 0) {
        KT48_LOG_HEADER_ONLY(4, 1511, kCreate);
        QelLog(4, 1511, kCreate, "posix_spawn ERROR In _sys_CreateProcess ... AplName[%s] ret[%ld] \r\n", path,
               static_cast<long>(rc));
        return 0;
    }
    KT48_LOG_HEADER_ONLY(4, 1503, kCreate);
    QelLog(4, 1503, kCreate, "posix_spawn SUCCESS In _sys_CreateProcess ... AplName[%s] ret[%ld] \r\n", path, 0L);
    if (degraded) noteDegraded();

    if (!record(pno, child)) {
        // The child runs on unrecorded: nothing here may stop it.
        _sys_DeleteMsg(pno);
        return 0;
    }
    processInformation->hProcess = 1;
    processInformation->dwProcessId = static_cast<uint32_t>(child);
    processInformation->dwThreadId = 1;
    return 1;
}

extern "C" BOOL _sys_TerminateProcess(unsigned long process) {
    if (process == 0 || process == 0xFFFFFFFFul || !openTable()) return 0;
    if (_sys_SemLock(g_tableSem) != 0) return 0;
    const int i = getQueId(static_cast<unsigned short>(process & 0xFFFF));
    THREAD_MNG_ENTRY entry{};
    uint64_t owner = 0;
    if (i >= 0) {
        getThreadMngTbl(&entry, i);
        owner = g_table->owners[i];
    }
    _sys_SemUnlock(g_tableSem);
    // pid 0 and below would signal process groups. A process known to
    // have ended may have left its id to another, which is not signalled;
    // an entry without identity (another writer's) is taken at its word.
    if (i < 0 || entry.pid <= 0 || (owner != 0 && !procid_alive(owner))) return 0;
    return kill(entry.pid, SIGTERM) == 0 ? 1 : 0;
}

extern "C" BOOL _sys_GetThreadTimes(pid_t pid, pthread_t tid, _FILETIME *creationTime, _FILETIME *exitTime,
                                    _FILETIME *kernelTime, _FILETIME *userTime) {
    if (creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr || userTime == nullptr) return 0;
    qnx_thread_status status{};
    if (qnx_thread_status_get(pid == 0 ? getpid() : pid, tid, &status) != 0) return 0;
    const uint64_t created = hundredNs(status.start_time), ran = hundredNs(status.sutime);
    put(creationTime, created);
    put(kernelTime, ran);
    put(userTime, ran);
    put(exitTime, status.state == QNX_THREAD_DEAD ? created + ran : 0);
    std::printf("start_time [0x%08x]", static_cast<unsigned>(status.start_time >> 32));
    std::printf(" [0x%08x] \n", static_cast<unsigned>(status.start_time & 0xFFFFFFFFu));
    std::printf("sutime [0x%08x]", static_cast<unsigned>(status.sutime >> 32));
    std::printf(" [0x%08x] \n", static_cast<unsigned>(status.sutime & 0xFFFFFFFFu));
    std::printf("state [0x%08x] \n", static_cast<unsigned>(status.state));
    return 1;
}

extern "C" void GetUseCPUDiffTime(_FILETIME *now, unsigned int previousHigh, unsigned int previousLow,
                                  unsigned short number, USE_CPU_TIME *ranking) {
    if (now == nullptr || ranking == nullptr) return;
    const uint32_t d = now->dwHighDateTime - previousHigh;
    if (d > 1) return;
    // The interval must fit the low word: 1 to 2^32 - 1 units of 100 ns.
    if (d == 1 ? now->dwLowDateTime >= previousLow : previousLow >= now->dwLowDateTime) return;
    // Its seconds and milliseconds as a calendar time shortly after the
    // epoch holds them: whole minutes are not counted.
    const _FILETIME interval{now->dwLowDateTime - previousLow, 0};
    SYS_TIME t{};
    _sys_FileTimeToSystemTime(&interval, &t);
    const uint32_t ms = t.wSecond * 1000u + t.wMilliseconds;
    USE_CPU_ENTRY *e = ranking->entry;
    if (ms <= e[USE_CPU_RANKS - 1].milliseconds) return;
    e[USE_CPU_RANKS - 1] = USE_CPU_ENTRY{number, ms};
    for (int i = USE_CPU_RANKS - 1; i > 0 && e[i - 1].milliseconds < e[i].milliseconds; --i) {
        const USE_CPU_ENTRY above = e[i - 1];
        e[i - 1] = e[i];
        e[i] = above;
    }
}
