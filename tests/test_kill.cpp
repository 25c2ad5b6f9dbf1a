// Processes killed anywhere in the system-wide calls. One test stops a
// process at each system call that one call of the interface makes and
// kills it there; the other kills churning processes at random moments.
// Whatever the dead held, the living go on: no lock, wait slot, count or
// region of theirs blocks anyone or outlives the last live holder.

#include "QelMsg_Client.h"
#include "event_table.h"
#include "procid.h"

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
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
// node whose receiver was killed is registered again and works.
constexpr unsigned short kNodePno = 700;
constexpr size_t kMessageSize = 300;
std::vector<unsigned char> KillMessage(unsigned char who) {
    std::vector<unsigned char> m(kMessageSize);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(who + i * 7);
    return m;
}
int SendKillMessage(unsigned char who) {
    const auto m = KillMessage(who);
    return QelMsg_SendMessage_kt48(1, kNodePno, 0, m.data(), m.size());
}
// The next message for the node: the sender's mark, 0 for none, -1 for a
// damaged one.
int TakeKillMessage(bool blocking) {
    unsigned char buf[kMessageSize + 1];
    unsigned int length = 0;
    const int rc = (blocking ? QelMsg_ReceiveMessage : QelMsg_ReceiveMessageNotBlocked)(kNodePno, &length, nullptr, buf,
                                                                                          sizeof buf);
    if (rc == QELMSG_E_EMPTY) return 0;
    const auto want = KillMessage(buf[0]);
    return rc == QELMSG_OK && length == kMessageSize && std::equal(want.begin(), want.end(), buf) ? buf[0] : -1;
}
void WaitingNode(Side &s, const char *) {
    QelMsg_RegisterNode_kt48(kNodePno, getpid(), pthread_self());
    s.received = Start([] { return TakeKillMessage(true); });
}
void OwnNodeWithAMessage(Side &, const char *) {
    QelMsg_RegisterNode_kt48(kNodePno, getpid(), pthread_self());
    SendKillMessage(1);
}
// Takes what waits for the node: the marks of the messages, in order, or
// "damaged".
std::string TakeAll() {
    std::string marks;
    for (int mark; (mark = TakeKillMessage(false)) != 0;) marks += mark < 0 ? "damaged" : std::to_string(mark);
    return marks;
}
std::string NodeWorks() {
    std::string failed = SendKillMessage(2) == QELMSG_OK ? "" : "a send to the node fails; ";
    failed += TakeAll() == "2" ? "" : "the node's own message is not taken whole, or not alone; ";
    return failed + (QelMsg_UnregisterNode_kt48(kNodePno) == QELMSG_OK ? "" : "the node cannot be withdrawn; ");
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
    const std::string marks = (first < 0 ? "damaged" : std::to_string(first)) + TakeAll();
    if (marks != "1" && marks != "3" && marks != "13" && marks != "31") failed += "taken: " + marks + "; ";
    return failed + NodeWorks();
}
std::string NodeRegisteredAgain(Side &, const char *) {
    if (QelMsg_RegisterNode_kt48(kNodePno, getpid(), pthread_self()) != QELMSG_OK)
        return "the pno of the killed receiver cannot be registered again; ";
    return NodeWorks();
}

// The survivor's step before the victim's call, the victim's preparation
// and call, and the survivor's checks after the kill.
struct Operation {
    const char *what;
    void (*before)(Side &, const char *), (*prepare)(Side &, const char *), (*call)(Side &, const char *);
    std::string (*after)(Side &, const char *);
};
const Operation kOperations[] = {
    {"_sys_SetorEvent of two waiters' bit", TwoWaiters,
     [](Side &s, const char *name) {
         OpenEvent(s, name);
         WaitUntil([e = EntryOf(s.ev)] { return Slots(e) == 2; }, "two waiters asleep", std::chrono::seconds(5));
     },
     [](Side &s, const char *) { DWORD old; _sys_SetorEvent(s.ev, 0x1, &old); }, WaitersWoken},
    {"_sys_WaitanysetEvent for 100 ms", OpenEvent, OpenEvent,
     [](Side &s, const char *) { DWORD v; _sys_WaitanysetEvent(s.ev, 0x1, &v, 100); }, SetKept},
    {"_sys_CreateEvent", Nothing, Nothing, OpenEvent, EventAfter},
    {"_sys_DeleteEvent of the last handle, its entry held", Nothing, EntryHeld,
     [](Side &s, const char *) { _sys_DeleteEvent(s.ev); }, FreshEvent},
    {"_sys_CreateMutex, owned", Nothing, Nothing, CreateMutex, MutexAfter},
    {"_sys_MutexLock for 200 ms of a held mutex", CreateMutex, CreateMutex,
     [](Side &s, const char *) { _sys_MutexLock(s.mx, 200); }, MutexAfter},
    {"_sys_DeleteMutex of the last handle", Nothing, CreateMutex, [](Side &s, const char *) { _sys_DeleteMutex(s.mx); },
     MutexAfter},
    {"_sys_CreateSemaphore", Nothing, Nothing, CreateSemaphore, SemaphoreAfter},
    {"_sys_DeleteSemaphore of the last handle", Nothing, CreateSemaphore,
     [](Side &s, const char *) { _sys_DeleteSemaphore(s.sem); }, SemaphoreAfter},
    {"_sys_CreateShareData", Nothing, Nothing, CreateBlock, BlockAfter},
    {"_sys_DeleteShareData", Nothing, CreateBlock, [](Side &, const char *name) { _sys_DeleteShareData(name); },
     BlockAfter},
    {"a first message to a node whose receiver waits", WaitingNode, Nothing,
     [](Side &, const char *) { SendKillMessage(1); }, MessageWholeOrNot},
    {"a receive of a waiting message", Nothing, OwnNodeWithAMessage,
     [](Side &, const char *) { TakeKillMessage(true); }, NodeRegisteredAgain},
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
};

// Each operation's victim is killed at the first system-call stop of its
// call, a fresh victim at the second, and so on, until one's call returns
// before stop k; that one is killed after its call. A survivor of each
// kill checks the name; each check that fails is reported once per
// operation, with every kill point where it failed.
TEST_F(Kill, EveryOtherProcessGoesOnWhenOneIsKilledAtAnySystemCallOfACall) {
    const std::set<std::string> startup = Objects();
    Child first([](Channel &) { ASSERT_EQ(0, Init()); });  // makes the system's tables
    ASSERT_EQ(0, first.Wait());
    const std::set<std::string> tables = Objects();
    for (const Operation &o : kOperations) {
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
                most = std::max(most, t.stops);
                EXPECT_TRUE(!t.completed || victim.Receive("the victim's return") == "done");
            }
            std::string failed = t.completed || t.killed ? "" : t.at + "; ";
            failed += Strays(tables, false);  // before the survivor's checks, which remove what they can
            survivor.Send("check");
            const std::string reply = survivor.Receive(std::string("the checks after ") + o.what, std::chrono::seconds(15));
            failed += reply.size() >= 2 ? reply.substr(2) : "stuck: the survivor does not answer; ";
            failed += Strays(tables, true);
            const std::string at = t.completed ? "after the call" : std::to_string(k) + " (" + t.at + ")";
            for (size_t from = 0, end; (end = failed.find("; ", from)) != std::string::npos; from = end + 2) {
                std::string &points = broke[failed.substr(from, end - from)];
                points += (points.empty() ? "" : ", ") + at;
            }
            if (!t.completed && !t.killed) break;
        }
        for (const auto &[check, at] : broke)
            ADD_FAILURE() << o.what << " (" << most << " stops): " << check << "; killed at " << at;
    }
    ASSERT_TRUE(StartSystem());
    EXPECT_EQ(startup, Objects()) << "after the start-up clean-up";
}

// Who is inside each lock, marked in a shared-data block: a mark left by a
// dead (or dying) holder is taken over; one that a live holder keeps means
// two holders at once. A lock taken over from a dead holder (abandoned)
// shows that its mark is a dead holder's: the kernel hands the lock on
// before a dying process has ended, and a large one can take long to end.
struct Marks { shared_word64 mutex[2], semaphore[2]; };  // process identities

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

// One turn of a churning process on name n, made before and deleted after:
// a mutex or a semaphore taken, with its holder marked; an event set, or
// waited on for ms; a block made, or linked.
void Turn(Marks *marks, unsigned what, int n, unsigned ms) {
    const char *name = kNames[what < 3 ? what : what - 1][n];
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
        const auto end = In(static_cast<int>(ms) + 2000);
        const int rc = what == 2 ? _sys_SetorEvent(h, 0x1, &value) : _sys_WaitanysetEvent(h, 0x1, &value, ms);
        EXPECT_TRUE(rc == EVENT_OK || rc == EVENT_ERR_TIMEOUT) << name << " gave " << rc;
        EXPECT_LT(Clock::now(), end) << "a wait of " << ms << " ms on " << name;
        EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h)) << name;
    } else {
        void *p = nullptr;
        unsigned long size = 0;
        if (_sys_CreateShareData(name, 64, &p) == 0 || _sys_LinkShareData(name, &p, &size) == 0) _sys_DeleteShareData(name);
    }
}

// KT48_KILL_SECONDS sets how long the processes churn and die: 5 s by
// default, to keep the suite quick; about 20 s makes a thorough run.
TEST_F(Kill, ChurningProcessesKilledAtRandomLeaveTheLivingUnblockedAndNothingBehind) {
    const char *seconds = std::getenv("KT48_KILL_SECONDS");
    const std::set<std::string> startup = Objects();
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::minstd_rand random(seed);
    Child maker([](Channel &) {
        void *p = nullptr;
        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, _sys_CreateShareData("Marks", sizeof(Marks), &p));  // it outlives its maker
    });
    ASSERT_EQ(0, maker.Wait());
    const auto churner = [&random] {
        return std::make_unique<Child>([seed = random()](Channel &ch) {
            ASSERT_EQ(0, Init());
            void *p = nullptr;
            unsigned long size = 0;
            ASSERT_EQ(0, _sys_LinkShareData("Marks", &p, &size));
            std::minstd_rand own(static_cast<unsigned>(seed));
            for (pollfd in{ch.in(), POLLIN, 0}; poll(&in, 1, 0) == 0 && !::testing::Test::HasFatalFailure();)
                Turn(static_cast<Marks *>(p), static_cast<unsigned>(own() % 5), static_cast<int>(own() % 2),
                     static_cast<unsigned>(own() % 30));
            ch.Receive();
            ch.Send("stopped");
            ch.Receive("the end");
        });
    };
    std::unique_ptr<Child> churners[4];
    for (auto &c : churners) c = churner();
    int kills = 0;
    for (const auto end = In(1000 * (seconds != nullptr ? std::atoi(seconds) : 5)); Clock::now() < end; ++kills) {
        const timespec delay{0, static_cast<long>(random() % 20'000'000)};
        nanosleep(&delay, nullptr);
        auto &victim = churners[random() % 4];
        victim->Kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, victim->Wait()) << "a churning process ended on its own";
        victim = churner();
    }
    for (auto &c : churners) c->Send("stop");
    for (auto &c : churners)  // one that is blocked is ended, so that its locks do not hold up the checks
        if (c->Receive("a reply after " + std::to_string(kills) + " kills", std::chrono::seconds(10)) != "stopped")
            c->Kill(SIGKILL);
    Child checker([](Channel &) {
        ASSERT_EQ(0, Init());
        Side side;
        for (int n = 0; n < 2; ++n) {
            std::string failed = MutexAfter(side, kNames[0][n]);
            failed += SemaphoreAfter(side, kNames[1][n]);
            failed += EventAfter(side, kNames[2][n]);
            EXPECT_EQ("", failed + BlockAfter(side, kNames[3][n])) << "the names " << n << " after the kills";
        }
    });
    const int checked = checker.Wait();  // 1: its failures are told already
    EXPECT_TRUE(checked == 0 || checked == 1) << "the checker ended with " << checked;
    for (auto &c : churners) c->Send("end");
    for (auto &c : churners) c->Wait();
    ASSERT_TRUE(StartSystem());
    EXPECT_EQ(startup, Objects()) << "after the start-up clean-up";
}

}  // namespace
