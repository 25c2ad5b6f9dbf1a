// Processes killed anywhere in the system-wide calls. Each family's test
// stops a process at each system call that one call of the interface
// makes and kills it there; one kills churning processes at random
// moments; one stands for a holder killed inside its C library's unlock.
// Whatever the dead held, the living go on: no lock, wait slot,
// count, table entry, node, timer or region of theirs blocks anyone or
// outlives the last live holder, as the inspection tool's look at the
// tables confirms once every process has ended.

#include "QelMsg_Client.h"
#include "event_table.h"
#include "tool_run.h"
#include "procid.h"
#include "qnx_ext.h"
#include "qnx_msg.h"

#include <kt48layout/message.h>
#include <kt48layout/mutex.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <regex>
#include <set>

namespace {

using namespace kt48test;
using Clock = std::chrono::steady_clock;

Clock::time_point In(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// A bounded look that, unlike WaitUntil, leaves the verdict to the caller.
template <typename Ready>
bool Until(Clock::time_point end, Ready ready) {
    for (unsigned round = 0; !ready(); detail::Pause(round++))
        if (Clock::now() > end) return false;
    return true;
}

// A call on a thread of its own, which the caller may give up on (a
// process that gave up on one is not used again).
using Async = std::shared_future<int>;
template <typename Call>
Async Start(Call call) {
    std::packaged_task<int()> task(call);
    Async result = task.get_future().share();
    std::thread(std::move(task)).detach();
    return result;
}
bool Back(const Async &a, Clock::time_point end) { return a.wait_until(end) == std::future_status::ready; }
Async StartWait(DWORD h, DWORD pattern, DWORD ms) {
    return Start([=] { DWORD v; return _sys_WaitanysetEvent(h, pattern, &v, ms); });
}

// One process's objects in an operation: the survivor's or the victim's.
struct Side {
    DWORD ev = 0;
    HANDLE mx = nullptr;
    int sem = 0;
    void *block = nullptr;
    pthread_t task = 0;
    Async timed, untimed;
    Clock::time_point started;
    Async received;
};

// Whether a name still works after a kill. Each check gives what failed,
// each followed by "; ", and "stuck" when it lost a thread.
std::string EventWorks(DWORD h) {
    if (h == 0) return "the event cannot be created again; ";
    const EVENT_TABLE_ENTRY *e = EntryOf(h);
    DWORD old = 0;
    const Async w = StartWait(h, 0x2, 1000);
    WaitUntil([&] { return Slots(e, true, 0x2) == 1 || Back(w, Clock::now()); }, "a later waiter", std::chrono::seconds(1));
    _sys_SetorEvent(h, 0x2, &old);
    if (!Back(w, In(3000))) return "stuck: a later wait sleeps through a set; ";
    const std::string failed = w.get() == EVENT_OK ? "" : "a later wait misses a set; ";
    if (_sys_DeleteEvent(h) != EVENT_OK) return failed + "the event cannot be deleted; ";
    return failed + (e->name[0] == '\0' ? "" : "the event outlives its last live holder's delete; ");
}

std::string EventAfter(Side &, const char *name) { return EventWorks(_sys_CreateEvent(0, 0, name)); }

std::string MutexAfter(Side &s, const char *name) {
    if (s.mx != nullptr && (_sys_MutexUnlock(s.mx), _sys_DeleteMutex(s.mx)) != 0) return "the mutex cannot be deleted; ";
    HANDLE h = _sys_CreateMutex(nullptr, 0, name);
    if (h == nullptr) return "the mutex cannot be created again; ";
    const int rc = _sys_MutexLock(h, 1000);
    _sys_MutexUnlock(h);
    return std::string(rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? "" : "a lock fails; ") +
           (_sys_DeleteMutex(h) == 0 ? "" : "the mutex cannot be deleted; ");
}

std::string SemaphoreAfter(Side &, const char *name) {
    const int s = _sys_CreateSemaphore(name);
    if (s == 0) return "the semaphore cannot be created again; ";
    const Async lock = Start([s] { return _sys_SemLock(s) != 0 || _sys_SemUnlock(s) != 0; });
    if (!Back(lock, In(2000))) return "stuck: a lock blocks; ";
    return std::string(lock.get() == 0 ? "" : "a lock fails; ") +
           (_sys_DeleteSemaphore(s) == 0 ? "" : "the semaphore cannot be deleted; ");
}

std::string BlockAfter(Side &, const char *name) {
    void *p = nullptr;
    unsigned long size = 0;
    if (_sys_CreateShareData(name, 64, &p) != 0 &&  // made before the kill: linked and deleted first
        (_sys_LinkShareData(name, &p, &size) != 0 || _sys_DeleteShareData(name) != 0 || _sys_CreateShareData(name, 64, &p) != 0))
        return "the block can be neither created nor linked; ";
    static_cast<char *>(p)[63] = 1;
    return _sys_DeleteShareData(name) == 0 ? "" : "the block cannot be deleted; ";
}

void Nothing(Side &, const char *) {}
void OpenEvent(Side &s, const char *name) { s.ev = _sys_CreateEvent(0, 0, name); }
void CreateMutex(Side &s, const char *name) { s.mx = _sys_CreateMutex(nullptr, TRUE, name); }
void CreateSemaphore(Side &s, const char *name) { s.sem = _sys_CreateSemaphore(name); }
void CreateBlock(Side &s, const char *name) { _sys_CreateShareData(name, 4096, &s.block); }

// Two waiters, timed and untimed, sleep on an auto-reset event while the
// victim sets their bit. The timed one must be back within its timeout and
// a margin, the untimed one once a set reached it, and both slots free.
void TwoWaiters(Side &s, const char *name) {
    OpenEvent(s, name);
    s.started = Clock::now();
    s.timed = StartWait(s.ev, 0x1, 500);
    s.untimed = StartWait(s.ev, 0x1, INFINITE);
}
std::string WaitersWoken(Side &s, const char *) {
    if (!Back(s.timed, s.started + std::chrono::milliseconds(2500))) return "stuck: the 500 ms waiter is not back after 2.5 s; ";
    std::string failed = s.timed.get() == EVENT_OK || s.timed.get() == EVENT_ERR_TIMEOUT ? "" : "the 500 ms waiter fails; ";
    DWORD old = 0;
    if (!Back(s.untimed, Clock::now())) _sys_SetorEvent(s.ev, 0x1, &old);  // the victim may have died before its set
    // An untimed sleeper looks at its slot once a second: a setter killed
    // between ending its wait and waking it costs it up to that.
    if (!Back(s.untimed, In(3000))) return failed + "stuck: the untimed waiter sleeps through a set; ";
    if (Slots(EntryOf(s.ev), false) != 0) failed += "a waiter's slot stays taken; ";
    return failed + EventWorks(s.ev);
}

// The survivor sets the bit the victim waits for once the victim sleeps.
void SetWhenWaited(Side &s, const char *name) {
    OpenEvent(s, name);
    std::thread([e = EntryOf(s.ev), h = s.ev] {
        DWORD old;
        if (Until(In(5000), [e] { return Slots(e, true, 0x1) == 1; })) _sys_SetorEvent(h, 0x1, &old);
    }).detach();
}

// After a waiter died, a set goes to the living, not to the dead.
std::string SetKept(Side &s, const char *) {
    DWORD old = 0, value = 0;
    _sys_SetorEvent(s.ev, 0x1, &old);
    const bool kept = _sys_WaitanysetEvent(s.ev, 0x1, &value, 0) == EVENT_OK;
    return (kept ? "" : "a set goes to the dead waiter's slot; ") + EventWorks(s.ev);
}

// The victim's last handle of a manual-reset event of value 7, whose entry
// another thread of it holds until the delete waits for it; the kill may
// leave nobody holding the event, and a create must then make it afresh.
void EntryHeld(Side &s, const char *name) {
    s.ev = _sys_CreateEvent(1, 7, name);
    EVENT_TABLE_ENTRY *e = EntryOf(s.ev);
    auto held = std::make_shared<std::atomic<bool>>(false);
    std::thread([e, held] {  // until the delete, on the main thread, waits for it
        pthread_mutex_lock(&e->mutex);
        *held = true;
        Until(In(2000), [e] { return BlockedOn(getpid(), &e->mutex); });
        pthread_mutex_unlock(&e->mutex);
    }).detach();
    WaitUntil([&held] { return held->load(); }, "the entry held");
}
std::string FreshEvent(Side &, const char *name) {
    const DWORD h = _sys_CreateEvent(0, 0, name);
    DWORD value = 0;
    _sys_LookupEvent(h, &value);
    return (value == 0 ? "" : "a create finds the half-deleted event; ") + EventWorks(h);
}

// Messages: the survivor's node, with a receiver waiting, takes the
// victim's first message whole or not at all, and its own after it; a
// node whose receiver was killed is registered again and works; a node
// takes the whole queue of a sender killed while its queue was full.
constexpr unsigned short kNodePno = 700;
constexpr size_t kMessageSize = 300;
constexpr int kExpiry = 1000;  // the mark of a timer's expiry
std::vector<unsigned char> KillMessage(unsigned char who) {
    std::vector<unsigned char> m(kMessageSize);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(who + i * 7);
    return m;
}
int SendKillMessage(unsigned char who, unsigned short to = kNodePno) {
    const auto m = KillMessage(who);
    return QelMsg_SendMessage_kt48(1, to, 0, m.data(), m.size());
}
// The next message for the node: the sender's mark, kExpiry for a timer's
// expiry, 0 for none, -1 for a damaged one, -2 when the receive fails.
int TakeKillMessage(bool blocking, unsigned short node = kNodePno) {
    unsigned char buf[kMessageSize + 1];
    unsigned int length = 0;
    const int rc = (blocking ? QelMsg_ReceiveMessage : QelMsg_ReceiveMessageNotBlocked)(node, &length, nullptr, buf,
                                                                                          sizeof buf);
    if (rc != QELMSG_OK) return rc == QELMSG_E_EMPTY ? 0 : -2;
    SYSMSG_HEADER h{};
    std::memcpy(&h, buf, sizeof h);
    if (length == sizeof h + sizeof(TED_EXPIRY) && h.code == TED_TIMER_EXPIRED) return kExpiry;
    const auto want = KillMessage(buf[0]);
    return length == kMessageSize && std::equal(want.begin(), want.end(), buf) ? buf[0] : -1;
}
void OwnNode(unsigned short pno) { QelMsg_RegisterNode_kt48(pno, getpid(), pthread_self()); }
void WaitingNode(Side &s, const char *) {
    OwnNode(kNodePno);
    s.received = Start([] { return TakeKillMessage(true); });
}
void OwnNodeWithAMessage(Side &, const char *) {
    OwnNode(kNodePno);
    SendKillMessage(1);
}
void FullQueue(Side &, const char *) {
    for (int sent = 0; SendKillMessage(1) == QELMSG_OK && sent < 5000; ++sent) {
    }
}
// Takes what waits for the node until none is left or a receive fails: the
// marks of the messages, in order, "T" for an expiry, or "damaged".
std::string TakeAll(unsigned short node = kNodePno) {
    std::string marks;
    for (int mark; (mark = TakeKillMessage(false, node)) > 0 || mark == -1;)
        marks += mark < 0 ? "damaged" : mark == kExpiry ? "T" : std::to_string(mark);
    return marks;
}
std::string Withdrawn(unsigned short pno) {
    return QelMsg_UnregisterNode_kt48(pno) == QELMSG_OK ? "" : "the node " + std::to_string(pno) + " cannot be withdrawn; ";
}
std::string NodeWorks(unsigned short node = kNodePno) {
    std::string failed = SendKillMessage(2, node) == QELMSG_OK ? "" : "a send to the node fails; ";
    failed += TakeAll(node) == "2" ? "" : "the node's own message is not taken whole, or not alone; ";
    return failed + Withdrawn(node);
}
// The victim's message (1) arrives whole or not at all, and once; the
// node's own (3) wakes the receiver when the victim's did not.
std::string MessageWholeOrNot(Side &s, const char *) {
    std::string failed;
    if (!Back(s.received, In(100))) {
        failed += SendKillMessage(3) == QELMSG_OK ? "" : "a send to the waiting node fails; ";
        if (!Back(s.received, In(3000))) return failed + "stuck: the waiting receiver sleeps through a send; ";
    }
    const int first = s.received.get();
    const std::string marks = (first == -1 ? "damaged" : first < 0 ? "failed" : std::to_string(first)) + TakeAll();
    if (marks != "1" && marks != "3" && marks != "13" && marks != "31") failed += "taken: " + marks + "; ";
    return failed + NodeWorks();
}
std::string NodeRegisteredAgain(Side &, const char *) {
    if (QelMsg_RegisterNode_kt48(kNodePno, getpid(), pthread_self()) != QELMSG_OK)
        return "the pno of the killed receiver cannot be registered again; ";
    return NodeWorks();
}
std::string QueueTakenWhole(Side &, const char *) {
    const std::string marks = TakeAll();
    const size_t other = marks.find_first_not_of('1');
    return (marks.empty()              ? "nothing of the killed sender's queue is taken; "
            : other == std::string::npos ? ""
                                         : "the killed sender's queue is not taken whole: " + marks.substr(other, 20) + "; ") +
           NodeWorks();
}

// Task threads: a task of the killed one's pno is made again, its entry
// and node are the new process's, and it ends when told.
constexpr unsigned short kTaskPno = 0x1003;
int g_taskEnd[2] = {-1, -1};  // a byte ends a task thread of this process
void *TaskBody(void *) {
    char c;
    while (read(g_taskEnd[0], &c, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}
pthread_t NewTask(unsigned short pno) {
    pthread_t id{};
    return g_taskEnd[0] >= 0 || pipe(g_taskEnd) == 0 ? _sys_CreateThread(nullptr, 0, TaskBody, nullptr, 0, &id, pno, 10) : 0;
}
void CreateTask(Side &s, const char *) { s.task = NewTask(kTaskPno); }
int JoinTask(pthread_t task) {
    void *value = nullptr;
    return task == 0 ? THREAD_ERROR : _sys_WaitExitThread(task, 2000, &value);
}
int EndTask(Side &s) { return write(g_taskEnd[1], "", 1) != 1 ? THREAD_ERROR : JoinTask(s.task); }
std::string TaskAfter(Side &s, const char *name) {
    CreateTask(s, name);
    if (s.task == 0) return "a task thread of the killed one's pno cannot be created; ";
    THREAD_MNG_ENTRY e{};
    std::string failed = getThreadMngTbl(&e, getQueId(kTaskPno))->pid == getpid() ? "" : "the table names another process for the new task; ";
    failed += SendKillMessage(2, kTaskPno) == QELMSG_OK && TakeAll(kTaskPno) == "2" ? "" : "the new task's node does not take its message; ";
    failed += EndTask(s) == THREAD_OK ? "" : "the new task thread does not end; ";
    return failed + Withdrawn(kTaskPno);
}

// Timers: the victim asks the timer server for a cyclic timer of its task,
// or stops it. The server still serves the living, and once the killed
// one's pno is registered again its timers end.
constexpr unsigned short kTimerPno = 0x1004, kOwnTimerPno = 0x1005;
// The timers of pno that the server lists; -1 when it does not answer.
int TimersOf(unsigned short pno) {
    static int coid = name_open(TIMER_SERVER_NAME, 0);
    static unsigned char reply[QNX_MSG_MAX];
    SYSMSG_HEADER list{};
    list.code = TED_TIMER_LIST;
    TED_LIST_REPLY head{};
    if (MsgSend(coid, &list, sizeof list, reply, sizeof reply) != 0) return -1;
    std::memcpy(&head, reply, sizeof head);
    int n = 0;
    for (uint32_t i = 0; i < head.listed; ++i) {
        TED_LIST_RECORD r{};
        std::memcpy(&r, reply + sizeof head + i * sizeof r, sizeof r);
        n += r.pno == pno;
    }
    return n;
}
void TimerNode(Side &, const char *) { OwnNode(kTimerPno); }
// The survivor's descriptor 0, to see that its requests leave it alone.
struct stat g_input {};
void TimerSurvivor(Side &, const char *) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (dup2(null, 0) == 0) fstat(0, &g_input);
    OwnNode(kOwnTimerPno);
}
void StartTimer(Side &, const char *) { _sys_ReqTimerStart(kTimerPno, 1, TIMER_CYCLIC, 20); }
std::string TimersAfter(Side &, const char *) {
    std::string failed = _sys_ReqTimerStart(kOwnTimerPno, 2, TIMER_ONESHOT, 10) == 0 ? "" : "a start fails; ";
    struct stat input {};
    failed += fstat(0, &input) == 0 && input.st_ino == g_input.st_ino && input.st_rdev == g_input.st_rdev
                  ? ""
                  : "a first request closes descriptor 0, the process's own; ";
    if (!Until(In(3000), [] { return TakeKillMessage(false, kOwnTimerPno) == kExpiry; }))
        failed += "a living task's timer does not fire; ";
    failed += _sys_TimerStop(kOwnTimerPno, 2, TIMER_ANY) == -1 ? "" : "a one-shot timer that fired is stopped; ";
    if (QelMsg_RegisterNode_kt48(kTimerPno, getpid(), pthread_self()) != QELMSG_OK)
        failed += "the killed one's pno cannot be registered again; ";
    if (!Until(In(2000), [] { return TimersOf(kTimerPno) == 0; }))
        failed += "the killed one's timer still runs for its pno, now another's, after 2 s; ";
    TakeAll(kTimerPno);  // expiries due before it ended
    return failed + Withdrawn(kTimerPno) + Withdrawn(kOwnTimerPno);
}

// The families, each a test of its own.
enum Family : unsigned { kEvents = 1, kMutexes = 2, kSemaphores = 4, kSharedData = 8, kThreads = 16, kMessages = 32, kTimers = 64 };

// The survivor's step before the victim's call, the victim's preparation
// and call, and the survivor's checks after the kill.
struct Operation {
    Family family;
    const char *what;
    void (*before)(Side &, const char *), (*prepare)(Side &, const char *), (*call)(Side &, const char *);
    std::string (*after)(Side &, const char *);
};
const Operation kOperations[] = {
    {kEvents, "_sys_SetorEvent of two waiters' bit", TwoWaiters,
     [](Side &s, const char *name) {
         OpenEvent(s, name);
         WaitUntil([e = EntryOf(s.ev)] { return Slots(e) == 2; }, "two waiters asleep", std::chrono::seconds(5));
     },
     [](Side &s, const char *) { DWORD old; _sys_SetorEvent(s.ev, 0x1, &old); }, WaitersWoken},
    {kEvents, "_sys_WaitanysetEvent for 100 ms", OpenEvent, OpenEvent,
     [](Side &s, const char *) { DWORD v; _sys_WaitanysetEvent(s.ev, 0x1, &v, 100); }, SetKept},
    {kEvents, "_sys_WaitanysetEvent without a deadline, set once it sleeps", SetWhenWaited, OpenEvent,
     [](Side &s, const char *) { DWORD v; _sys_WaitanysetEvent(s.ev, 0x1, &v, INFINITE); }, SetKept},
    {kEvents, "_sys_CreateEvent", Nothing, Nothing, OpenEvent, EventAfter},
    {kEvents, "_sys_DeleteEvent of the last handle, its entry held", Nothing, EntryHeld,
     [](Side &s, const char *) { _sys_DeleteEvent(s.ev); }, FreshEvent},
    {kMutexes, "_sys_CreateMutex, owned", Nothing, Nothing, CreateMutex, MutexAfter},
    {kMutexes, "_sys_MutexLock for 200 ms of a held mutex", CreateMutex, CreateMutex,
     [](Side &s, const char *) { _sys_MutexLock(s.mx, 200); }, MutexAfter},
    {kMutexes, "_sys_DeleteMutex of the last handle", Nothing, CreateMutex,
     [](Side &s, const char *) { _sys_DeleteMutex(s.mx); }, MutexAfter},
    {kSemaphores, "_sys_CreateSemaphore", Nothing, Nothing, CreateSemaphore, SemaphoreAfter},
    {kSemaphores, "_sys_SemLock of a free semaphore", Nothing, CreateSemaphore,
     [](Side &s, const char *) { _sys_SemLock(s.sem); }, SemaphoreAfter},
    {kSemaphores, "_sys_SemUnlock of a held semaphore", Nothing,
     [](Side &s, const char *name) { CreateSemaphore(s, name), _sys_SemLock(s.sem); },
     [](Side &s, const char *) { _sys_SemUnlock(s.sem); }, SemaphoreAfter},
    {kSemaphores, "_sys_DeleteSemaphore of the last handle", Nothing, CreateSemaphore,
     [](Side &s, const char *) { _sys_DeleteSemaphore(s.sem); }, SemaphoreAfter},
    {kSharedData, "_sys_CreateShareData", Nothing, Nothing, CreateBlock, BlockAfter},
    {kSharedData, "_sys_LinkShareData of another's block", CreateBlock, Nothing,
     [](Side &s, const char *name) { unsigned long size; _sys_LinkShareData(name, &s.block, &size); }, BlockAfter},
    {kSharedData, "_sys_DeleteShareData", Nothing, CreateBlock, [](Side &, const char *name) { _sys_DeleteShareData(name); },
     BlockAfter},
    {kThreads, "_sys_CreateThread of a task", Nothing, Nothing, CreateTask, TaskAfter},
    {kThreads, "the end of a task thread, joined", Nothing, CreateTask, [](Side &s, const char *) { EndTask(s); },
     TaskAfter},
    {kMessages, "a first message to a node whose receiver waits", WaitingNode, Nothing,
     [](Side &, const char *) { SendKillMessage(1); }, MessageWholeOrNot},
    {kMessages, "a receive of a waiting message", Nothing, OwnNodeWithAMessage,
     [](Side &, const char *) { TakeKillMessage(true); }, NodeRegisteredAgain},
    {kMessages, "a send to a node whose queue from the sender is full", [](Side &, const char *) { OwnNode(kNodePno); },
     FullQueue, [](Side &, const char *) { SendKillMessage(1); }, QueueTakenWhole},
    {kTimers, "_sys_ReqTimerStart of a 20 ms cyclic timer", TimerSurvivor, TimerNode, StartTimer, TimersAfter},
    {kTimers, "_sys_TimerStop of a running cyclic timer", TimerSurvivor,
     [](Side &s, const char *name) { TimerNode(s, name), StartTimer(s, name); },
     [](Side &, const char *) { _sys_TimerStop(kTimerPno, 1, TIMER_ANY); }, TimersAfter},
};

// The victim marks the start and the end of its call with a system call
// that nothing else makes.
constexpr uintptr_t kMark = 0x4B543438;
void Mark() { syscall(SYS_getcpu, nullptr, nullptr, kMark); }

// The tracer reports a call by the number of the victim's word size, which
// is this program's: a 32-bit process makes some calls under other names
// (mmap2, fstatat64 or statx, ftruncate64, the _time64 waits, socketcall),
// which the C library picks, and has no newfstatat; 32-bit ARM has no
// mmap but mmap2.
const char *CallName(unsigned long long nr) {
    static const std::map<unsigned long long, const char *> names = {
        {SYS_futex, "futex"}, {SYS_openat, "openat"}, {SYS_close, "close"}, {SYS_munmap, "munmap"},
        {SYS_ftruncate, "ftruncate"}, {SYS_linkat, "linkat"}, {SYS_unlink, "unlink"}, {SYS_mkdir, "mkdir"},
        {SYS_fchmod, "fchmod"}, {SYS_fstat, "fstat"}, {SYS_read, "read"}, {SYS_write, "write"},
        {SYS_socket, "socket"}, {SYS_connect, "connect"}, {SYS_sendmsg, "sendmsg"}, {SYS_memfd_create, "memfd_create"},
        {SYS_pidfd_open, "pidfd_open"}, {SYS_poll, "poll"}, {SYS_ppoll, "ppoll"}, {SYS_statx, "fstat"},
        {SYS_recvmsg, "recvmsg"}, {SYS_clone, "clone"},
#ifdef SYS_newfstatat
        {SYS_newfstatat, "fstat"},
#endif
#ifdef SYS_fstatat64
        {SYS_fstatat64, "fstat"}, {SYS_fstat64, "fstat"},
#endif
#ifdef SYS_mmap
        {SYS_mmap, "mmap"},
#endif
#ifdef SYS_mmap2
        {SYS_mmap2, "mmap"},
#endif
#ifdef SYS_ftruncate64
        {SYS_ftruncate64, "ftruncate"},
#endif
#ifdef SYS_futex_time64
        {SYS_futex_time64, "futex"}, {SYS_ppoll_time64, "ppoll"},
#endif
#ifdef SYS_socketcall
        {SYS_socketcall, "socketcall"},
#endif
    };
    const auto found = names.find(nr);
    return found != names.end() ? found->second : "another call";
}

long Ptrace(__ptrace_request request, pid_t pid, uintptr_t address = 0, uintptr_t data = 0) {
    return ptrace(request, pid, reinterpret_cast<void *>(address), reinterpret_cast<void *>(data));
}

// The victim's next ptrace stop, taken; -1 when it ended instead (left
// for its reaping), -2 when neither came within 5 s.
int NextStop(pid_t pid) {
    int status = -2;
    Until(In(5000), [&] {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
            return false;
        status = info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED ? 0 : -1;
        if (status == 0) waitpid(pid, &status, __WALL);
        return true;
    });
    return status;
}

// Lets the victim into its call and kills it at its k-th system-call stop
// there (entering a system call and returning from it are one stop each).
struct Traced { int stops = 0; bool killed = false, completed = false; std::string at; };
Traced KillAtStop(const Child &victim, int k) {
    const pid_t pid = victim.pid();
    Traced t;
    if (Ptrace(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0 || Ptrace(PTRACE_INTERRUPT, pid) != 0)
        return t.at = "the victim cannot be traced", t;
    victim.Send("go");
    int phase = 0, status;  // 0 before the first mark, 1 in it, 2 in the call
    unsigned long long nr = 0;
    for (int signal = 0; (status = NextStop(pid)) >= 0; Ptrace(PTRACE_SYSCALL, pid, 0, static_cast<uintptr_t>(signal))) {
        const bool syscallStop = WSTOPSIG(status) == (SIGTRAP | 0x80);
        signal = !syscallStop && status >> 16 == 0 ? WSTOPSIG(status) : 0;  // a signal is passed on
        __ptrace_syscall_info info{};
        if (!syscallStop || Ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, reinterpret_cast<uintptr_t>(&info)) <= 0)
            continue;
        const bool entry = info.op == PTRACE_SYSCALL_INFO_ENTRY;
        nr = entry ? info.entry.nr : nr;
        if (entry && nr == SYS_getcpu && info.entry.args[2] == kMark && phase++ != 0) {
            Ptrace(PTRACE_DETACH, pid);
            return t.completed = true, t;
        }
        if (phase == 2 && ++t.stops == k) {
            kill(pid, SIGKILL);
            return t.killed = true, t.at = std::string(entry ? "entering " : "returning from ") + CallName(nr), t;
        }
        phase += phase == 1 && !entry;
    }
    return t.at = status == -1 ? "the victim ended on its own" : "the call blocked for 5 s", t;
}

class Kill : public SystemTest {
protected:
    std::set<std::string> Objects() const { const auto found = Leftovers(); return {found.begin(), found.end()}; }
    // Regions missing from the listing, which the start-up clean-up works
    // from (it would never remove them); or regions beyond the system's
    // tables, removed once told. Numbers in names are left out, so that a
    // fault reads alike at every kill point.
    std::string Strays(const std::set<std::string> &tables, bool leftBehind) const {
        const std::string prefix = "/dev/shm" + SystemName("/"), listing = SystemName("/tmp/SHM/");
        std::string failed;
        for (const std::string &p : Objects()) {
            if (p.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string region = p.substr(prefix.size());
            if (!leftBehind && access((listing + region).c_str(), F_OK) != 0)
                failed += "a region is not listed, beyond the start-up clean-up: " + region + "; ";
            if (leftBehind && tables.count(p) == 0) {
                failed += "left behind after every live holder's delete: " + region + "; ";
                unlink(p.c_str());
                unlink((listing + region).c_str());
            }
        }
        return std::regex_replace(failed, std::regex("[0-9]+"), "#");
    }

    // The tables as the inspection tool shows them once every process of
    // the test has ended, the living having used after each kill what the
    // dead held: no lock held, no object of the test left, no node still
    // open, no task's pno found in a killed process's entry, each object's
    // opens its openers; the timer server answers, and the timers of the
    // ended end within their period. Then, the server stopped, the tool's
    // clean-up leaves nothing.
    void TablesAfterwards(Child &ted) {
        Facts f;
        Until(In(3000), [&f] { return Rows(f = ShowJson(), "timers").empty(); });
        EXPECT_EQ("\"running\"", f["timer_server"]);
        for (const std::string &r : Rows(f, "timers"))
            ADD_FAILURE() << "a timer of an ended process still runs: pno " << f[r + ".pno"] << " id " << f[r + ".id"];
        const auto ours = [&f](const std::string &r) { return std::regex_search(f[r + ".name"], std::regex("^\"(Kill|Churn)")); };
        for (const char *family : {"mutexes", "semaphores"})
            for (const std::string &r : Rows(f, family)) {
                EXPECT_FALSE(ours(r)) << f[r + ".name"] << " outlives its last live holder";
                EXPECT_EQ("null", f[r + ".holder"]) << f[r + ".name"] << " is held by pid " << f[r + ".holder.pid"];
                EXPECT_EQ(f[r + ".opens"], std::to_string(Rows(f, r + ".openers").size())) << f[r + ".name"];
            }
        for (const std::string &r : Rows(f, "events"))
            ADD_FAILURE() << "the event " << f[r + ".name"] << " outlives its last live holder, with "
                          << Rows(f, r + ".waiters").size() << " waiters";
        std::set<std::string> pnos;  // a pno's first entry is the one its lookups find
        for (const std::string &r : Rows(f, "threads"))
            EXPECT_TRUE(!pnos.insert(f[r + ".pno"]).second || killed_.count(std::stoi(f[r + ".process.pid"])) == 0)
                << "the entry of pno " << f[r + ".pno"] << " names a killed process, though the living made its task again";
        for (const std::string &r : Rows(f, "nodes"))
            EXPECT_EQ("true", f[r + ".closed"]) << "the node " << f[r + ".pno"] << " of ended process " << f[r + ".process.pid"];
        ted.Kill(SIGTERM);
        EXPECT_EQ(0, ted.Wait());
        const Result cleaned = RunTool({"clean"});
        EXPECT_EQ(0, cleaned.status) << cleaned.err;
        EXPECT_EQ(std::vector<std::string>{}, Leftovers()) << "after the clean-up";
    }

    void Report(int points, int survived) {
        std::cout << "kill points: " << points << ", kills survived: " << survived << std::endl;
        RecordProperty("kill_points", points);
        RecordProperty("kills_survived", survived);
    }

    void KillInEachCall(unsigned families);
    std::set<int> killed_;
};

// Each operation's victim is killed at the first system-call stop of its
// call, a fresh victim at the second, and so on, until one's call returns
// before stop k; that one is killed after its call. A survivor of each
// kill checks the name; each check that fails is reported once per
// operation, with every kill point where it failed.
void Kill::KillInEachCall(unsigned families) {
    Child ted(std::vector<std::string>{KT48_TED_PATH, "--ready-fd", "4"});
    ASSERT_EQ("ready", ted.Receive("the timer server"));
    Child first([](Channel &) {  // makes the system's tables, and the host's registry of threads
        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, pthread_publish_system(pthread_self()));
    });
    ASSERT_EQ(0, first.Wait());
    const std::set<std::string> tables = Objects();
    int points = 0, survived = 0;
    for (const Operation &o : kOperations) {
        if ((o.family & families) == 0) continue;
        std::map<std::string, std::string> broke;  // a check that failed, and where
        Traced t;
        int most = 0;  // stops seen in one call: their number may vary with the timing
        for (int k = 1; !t.completed && k < 200; ++k) {
            const std::string name = "Kill" + std::to_string(&o - kOperations) + "_" + std::to_string(k);
            const auto body = [&o, &name](bool victim) {
                return [&o, &name, victim](Channel &ch) {
                    ASSERT_EQ(0, Init());
                    Side side;
                    (victim ? o.prepare : o.before)(side, name.c_str());
                    ch.Send("ready");
                    ch.Receive("go");
                    if (victim) Mark(), o.call(side, name.c_str()), Mark();
                    ch.Send(victim ? "done" : "r " + o.after(side, name.c_str()));
                    ch.Receive("the end");  // a lost thread of the survivor ends with it
                };
            };
            Child survivor(body(false));
            ASSERT_EQ("ready", survivor.Receive("the survivor's preparation"));
            {
                Child victim(body(true));
                ASSERT_EQ("ready", victim.Receive("the victim's preparation"));
                t = KillAtStop(victim, k);
                if (!t.completed && !t.killed) t.at += ", saying: " + victim.Stderr().substr(0, 2000);
                most = std::max(most, t.stops);
                EXPECT_TRUE(!t.completed || victim.Receive("the victim's return") == "done");
                killed_.insert(victim.pid());
            }
            std::string failed = t.completed || t.killed ? "" : t.at + "; ";
            failed += Strays(tables, false);  // before the survivor's checks, which remove what they can
            survivor.Send("check");
            const std::string reply = survivor.Receive(std::string("the checks after ") + o.what, std::chrono::seconds(15));
            failed += reply.size() >= 2 ? reply.substr(2) : "stuck: the survivor does not answer; ";
            failed += Strays(tables, true);
            const std::string at = t.completed ? "after the call" : std::to_string(k) + " (" + t.at + ")";
            for (size_t from = 0, end; (end = failed.find("; ", from)) != std::string::npos; from = end + 2) {
                std::string &where = broke[failed.substr(from, end - from)];
                where += (where.empty() ? "" : ", ") + at;
            }
            points += t.completed || t.killed;
            survived += failed.empty();
            if (!t.completed && !t.killed) break;
        }
        EXPECT_TRUE(t.completed || !t.killed) << o.what << " did not return within " << most << " stops: its later ones were not tried";
        for (const auto &[check, at] : broke)
            ADD_FAILURE() << o.what << " (" << most << " stops): " << check << "; killed at " << at;
    }
    TablesAfterwards(ted);
    Report(points, survived);
}

TEST_F(Kill, EventCallsKilledAtEverySystemCallLeaveTheLivingGoingOn) { KillInEachCall(kEvents); }
TEST_F(Kill, MutexAndSemaphoreCallsKilledAtEverySystemCallLeaveTheLivingGoingOn) { KillInEachCall(kMutexes | kSemaphores); }
TEST_F(Kill, SharedDataAndThreadCallsKilledAtEverySystemCallLeaveTheLivingGoingOn) { KillInEachCall(kSharedData | kThreads); }
TEST_F(Kill, MessagesAndTimerRequestsKilledAtEverySystemCallLeaveTheLivingGoingOn) { KillInEachCall(kMessages | kTimers); }

// A holder killed after releasing a lock and before waking its sleeper,
// while a third process took the lock and gave it back, leaves the sleeper
// no wake: it takes the lock by looking again, within a second, whether
// its wait has a deadline or not. The release without the wake is made on
// the lock's word, as the holder's C library leaves it.
TEST_F(Kill, ASleeperOnALockWhoseReleaseLostItsWakeTakesItWithinASecond) {
    for (const long timeoutMs : {-1L, 10000L}) {
        SCOPED_TRACE("a lock for " + std::to_string(timeoutMs) + " ms");
        // A name of its own each time: the last round's killed holder may
        // not have ended yet, and its open would keep that mutex, unowned.
        const std::string name = "KillLostWake" + std::to_string(timeoutMs < 0 ? 0 : 1);
        Child holder([&name](Channel &ch) {
            ASSERT_EQ(0, Init());
            HANDLE h = _sys_CreateMutex(nullptr, TRUE, name.c_str());
            ch.Send("held");
            auto *word = reinterpret_cast<unsigned *>(&static_cast<SYS_MUTEX_REGION *>(GetSharedMemoryPtr(static_cast<HSHAREDMEMORY>(h)))->object);
            ASSERT_TRUE(WaitUntil([word] { return (__atomic_load_n(word, __ATOMIC_ACQUIRE) & 0x80000000u) != 0; }, "a sleeper"));
            __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
            ch.Send("released");
            ch.Receive("the end");
        });
        ASSERT_EQ("held", holder.Receive("the hold"));
        Child sleeper([timeoutMs, &name](Channel &ch) {
            ASSERT_EQ(0, Init());
            HANDLE h = _sys_CreateMutex(nullptr, 0, name.c_str());
            ASSERT_EQ(WAIT_OBJECT_0, _sys_MutexLock(h, timeoutMs));
            ch.Send("took");
            _sys_MutexUnlock(h);
            EXPECT_EQ(0, _sys_DeleteMutex(h));
        });
        ASSERT_EQ("released", holder.Receive("the release"));
        holder.Kill(SIGKILL);
        EXPECT_EQ("took", sleeper.Receive("the lock", std::chrono::seconds(3)));
        EXPECT_EQ(0, sleeper.Wait());
    }
}

// Who is inside each lock, marked in memory the test shares with its
// churners: a mark left by a dead (or dying) holder is taken over; one
// that a live holder keeps means two holders at once. A lock taken over
// from a dead holder (abandoned) shows that its mark is a dead holder's:
// the kernel hands the lock on before a dying process has ended, and a
// large one can take long to end. Each churner counts its turns there.
constexpr int kChurners = 4;
struct Marks { shared_word64 mutex[2], semaphore[2]; unsigned turns[kChurners]; };  // marks: process identities

void Inside(shared_word64 *mark, const char *lock, bool abandoned = false) {
    procid_t me = procid_self(), seen = 0;
    const auto now = [mark] { return __atomic_load_n(mark, __ATOMIC_ACQUIRE); };
    if (abandoned) seen = now();
    while (!__atomic_compare_exchange_n(mark, &seen, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        const procid_t holder = seen;
        if (!Until(In(1000), [&] { return now() != holder || !procid_alive(holder); }) || now() != holder) {
            ADD_FAILURE() << "two live holders of " << lock << " at once";
            return;
        }
    }
    for (int i = 0; i < 3; ++i) sched_yield();  // a while inside, where a second holder would show
    EXPECT_TRUE(__atomic_compare_exchange_n(mark, &me, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        << "another holder came into " << lock;
}

const char *const kNames[4][2] = {
    {"ChurnMx0", "ChurnMx1"}, {"ChurnSem0", "ChurnSem1"}, {"ChurnEv0", "ChurnEv1"}, {"ChurnBlk0", "ChurnBlk1"}};
// Churner i's node, and its task's pno.
constexpr unsigned short kChurnNode = 0x1010, kChurnTask = 0x1020;

// One turn of churner `slot` on name n, made before and deleted after:
// a mutex or a semaphore taken, with its holder marked; an event set, or
// waited on for ms; a block made, or linked; a message to a churner's node
// and what waits at its own taken; a timer of its task started and, for
// odd ms, stopped; a task thread made and joined.
void Turn(Marks *marks, int slot, unsigned what, int n, unsigned ms) {
    const char *name = kNames[what < 3 ? what : what < 5 ? what - 1 : 0][n];
    const auto end = In(static_cast<int>(ms) + 2000);
    const auto own = static_cast<unsigned short>(kChurnNode + slot);
    if (what == 0) {
        HANDLE h = _sys_CreateMutex(nullptr, 0, name);
        const int rc = _sys_MutexLock(h, 2000);
        EXPECT_TRUE(rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) << "a lock of " << name << " for 2 s gave " << rc;
        if (rc != WAIT_TIMEOUT) Inside(&marks->mutex[n], name, rc == WAIT_ABANDONED);
        _sys_MutexUnlock(h);
        EXPECT_EQ(0, _sys_DeleteMutex(h)) << name;
    } else if (what == 1) {
        const int s = _sys_CreateSemaphore(name);
        EXPECT_EQ(0, _sys_SemLock(s)) << name;
        Inside(&marks->semaphore[n], name);
        _sys_SemUnlock(s);
        _sys_DeleteSemaphore(s);  // refused while another holds it: the handle stays for the next turn
    } else if (what < 4) {
        const DWORD h = _sys_CreateEvent(0, 0, name);
        DWORD value = 0;
        const int rc = what == 2 ? _sys_SetorEvent(h, 0x1, &value) : _sys_WaitanysetEvent(h, 0x1, &value, ms);
        EXPECT_TRUE(rc == EVENT_OK || rc == EVENT_ERR_TIMEOUT) << name << " gave " << rc;
        EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h)) << name;
    } else if (what == 4) {
        void *p = nullptr;
        unsigned long size = 0;
        if (_sys_CreateShareData(name, 64, &p) == 0 || _sys_LinkShareData(name, &p, &size) == 0) _sys_DeleteShareData(name);
    } else if (what == 5) {
        const int rc = SendKillMessage(static_cast<unsigned char>(1 + ms), static_cast<unsigned short>(kChurnNode + (ms + static_cast<unsigned>(n)) % kChurners));
        EXPECT_TRUE(rc == QELMSG_OK || rc == QELMSG_E_NONODE || rc == QELMSG_E_FULL) << "a send gave " << rc;
        EXPECT_EQ(std::string::npos, TakeAll(own).find("damaged"));
    } else if (what == 6) {
        EXPECT_EQ(0, _sys_ReqTimerStart(own, static_cast<DWORD>(n), n != 0 ? TIMER_CYCLIC : TIMER_ONESHOT, 5 + ms));
        const int rc = ms % 2 != 0 ? _sys_TimerStop(own, static_cast<DWORD>(n), TIMER_ANY) : 0;
        EXPECT_TRUE(rc == 0 || rc == -1) << "a stop gave " << rc;
    } else {
        Side s;
        s.task = NewTask(static_cast<unsigned short>(kChurnTask + slot));
        EXPECT_NE(0u, s.task) << "a task thread of pno " << kChurnTask + slot;
        EXPECT_EQ(THREAD_OK, EndTask(s));
    }
    EXPECT_LT(Clock::now(), end) << "turn " << what << " (" << ms << " ms) on " << name;
    __atomic_fetch_add(&marks->turns[slot], 1u, __ATOMIC_RELEASE);
}

// KT48_KILL_SECONDS sets how long the processes churn and die: 5 s by
// default, to keep the suite quick; about 20 s makes a thorough run. After
// each kill every other churner makes a turn before the next kill.
TEST_F(Kill, ChurningProcessesKilledAtRandomLeaveTheLivingGoingOnAndNothingBehind) {
    const char *seconds = std::getenv("KT48_KILL_SECONDS");
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::minstd_rand random(seed);
    Child ted(std::vector<std::string>{KT48_TED_PATH, "--ready-fd", "4"});
    ASSERT_EQ("ready", ted.Receive("the timer server"));
    void *shared = mmap(nullptr, sizeof(Marks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    auto *marks = new (shared) Marks{};
    const auto churner = [&random, marks](int slot) {
        return std::make_unique<Child>([seed = random(), marks, slot](Channel &ch) {
            ASSERT_EQ(0, Init());
            ASSERT_EQ(QELMSG_OK, QelMsg_RegisterNode_kt48(static_cast<unsigned short>(kChurnNode + slot), getpid(), pthread_self()));
            std::minstd_rand own(static_cast<unsigned>(seed));
            for (pollfd in{ch.in(), POLLIN, 0}; poll(&in, 1, 0) == 0 && !::testing::Test::HasFatalFailure();)
                Turn(marks, slot, static_cast<unsigned>(own() % 8), static_cast<int>(own() % 2), static_cast<unsigned>(own() % 30));
            ch.Receive();
            ch.Send("stopped");
            ch.Receive("the end");
        });
    };
    std::unique_ptr<Child> churners[kChurners];
    for (int i = 0; i < kChurners; ++i) churners[i] = churner(i);
    int kills = 0, survived = 0;
    const auto turns = [marks](int i) { return __atomic_load_n(&marks->turns[i], __ATOMIC_ACQUIRE); };
    for (const auto end = In(1000 * (seconds != nullptr ? std::atoi(seconds) : 5)); Clock::now() < end; ++kills) {
        const timespec delay{0, static_cast<long>(random() % 20'000'000)};
        nanosleep(&delay, nullptr);
        const int v = static_cast<int>(random() % kChurners);
        churners[v]->Kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, churners[v]->Wait()) << "a churning process ended on its own";
        killed_.insert(churners[v]->pid());
        unsigned before[kChurners];
        for (int i = 0; i < kChurners; ++i) before[i] = turns(i);
        churners[v] = churner(v);
        const bool on = Until(In(5000), [&] {
            for (int i = 0; i < kChurners; ++i)
                if (i != v && turns(i) == before[i]) return false;
            return true;
        });
        survived += on;
        if (!on) {
            ADD_FAILURE() << "a churner made no turn within 5 s after kill " << kills + 1;
            break;
        }
    }
    for (auto &c : churners) c->Send("stop");
    for (auto &c : churners)  // one that is blocked is ended, so that its locks do not hold up the checks
        if (c->Receive("a reply after " + std::to_string(kills) + " kills", std::chrono::seconds(10)) != "stopped")
            c->Kill(SIGKILL);
    for (auto &c : churners) c->Send("end");
    for (auto &c : churners) c->Wait();
    // The names, each node and each task once more, after all the churners.
    Child checker([](Channel &) {
        ASSERT_EQ(0, Init());
        Side side;
        for (int n = 0; n < 2; ++n) {
            std::string failed = MutexAfter(side, kNames[0][n]);
            failed += SemaphoreAfter(side, kNames[1][n]);
            failed += EventAfter(side, kNames[2][n]);
            EXPECT_EQ("", failed + BlockAfter(side, kNames[3][n])) << "the names " << n << " after the kills";
        }
        pthread_t tasks[kChurners];  // all at once: a thread's id may come again, and with it its entry
        for (int i = 0; i < kChurners; ++i) {
            const auto node = static_cast<unsigned short>(kChurnNode + i);
            EXPECT_EQ(QELMSG_OK, QelMsg_RegisterNode_kt48(node, getpid(), pthread_self()));
            const std::string taken = TakeAll(node);
            EXPECT_EQ(std::string::npos, taken.find("damaged")) << taken;
            EXPECT_EQ("", NodeWorks(node));
            EXPECT_NE(0u, tasks[i] = NewTask(static_cast<unsigned short>(kChurnTask + i)));
        }
        EXPECT_EQ(kChurners, write(g_taskEnd[1], "\0\0\0", size_t{kChurners}));
        for (int i = 0; i < kChurners; ++i) {
            EXPECT_EQ(THREAD_OK, JoinTask(tasks[i]));
            EXPECT_EQ("", Withdrawn(static_cast<unsigned short>(kChurnTask + i)));
        }
    });
    const int checked = checker.Wait();  // 1: its failures are told already
    EXPECT_TRUE(checked == 0 || checked == 1) << "the checker ended with " << checked;
    munmap(shared, sizeof(Marks));
    TablesAfterwards(ted);
    Report(kills, survived);
}

}  // namespace
