// Tasks and their threads: the thread management table shared by every
// process, thread creation with its names and priorities, joins, ends,
// the wait on a single handle, threads of other and of dead processes,
// and hosts that refuse real-time scheduling.

#include "harness.h"

#include "kt48api.h"
#include "qnx_ext.h"

#include <kt48layout/thread.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using namespace kt48test;
using Thread = SystemTest;

// A task thread that tells what _sys_GetGThreadNo gives it at its start
// and after a byte on its gate (a cancellation point) ended its wait,
// then ends with its task's address.
struct Task {
    int gate[2] = {-1, -1};
    std::atomic<int> ownPno{-2}, laterPno{-2};  // -2: not run yet; -1: no entry
    pthread_t tid = 0;
    Task() { EXPECT_EQ(0, pipe2(gate, O_CLOEXEC)); }
    ~Task() {
        close(gate[0]);
        close(gate[1]);
    }
    void Release() const { EXPECT_EQ(1, write(gate[1], "x", 1)); }
    bool Ran() const { return WaitUntil([this] { return ownPno != -2; }, "the task thread's first look"); }
};

int OwnPno() {
    unsigned short pno = 0;
    return _sys_GetGThreadNo(&pno) == 0 ? pno : -1;
}

void *Serve(void *arg) {
    auto *task = static_cast<Task *>(arg);
    task->ownPno = OwnPno();
    char c;
    while (read(task->gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    task->laterPno = OwnPno();
    return task;
}

void *ExitEarly(void *arg) { _sys_ExitThread(arg); }

pthread_t Start(Task &task, unsigned short pno, int priority) {
    pthread_t out = 0;
    task.tid = _sys_CreateThread(nullptr, 0, Serve, &task, 0, &out, pno, priority);
    EXPECT_EQ(out, task.tid) << "pno " << pno;
    return task.tid;
}

THREAD_MNG_ENTRY EntryOf(unsigned short pno) {
    THREAD_MNG_ENTRY e{};
    return *getThreadMngTbl(&e, getQueId(pno));
}

std::string NameOf(pthread_t tid) {
    char name[32] = {};
    pthread_getname_np(tid, name, sizeof name);
    return name;
}

size_t Records(const Child &c, const std::string &text) { return Find(c.Log(), text).size(); }

// The records of one function.
std::vector<LogRecord> RecordsOf(const Child &c, const std::string &function) {
    std::vector<LogRecord> out;
    for (const LogRecord &r : c.Log())
        if (r.function == function) out.push_back(r);
    return out;
}

// The calling thread's capabilities (0 to 31 in data[0]).
struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    Capabilities() { EXPECT_EQ(0, syscall(SYS_capget, &header, data)); }
};

// The same pno registered again by another process moves there: the
// table is one for all processes, each sets and reads priorities of the
// others' threads, and the first thread no longer finds itself.
TEST_F(Thread, TableIsSharedAndAPnoRegisteredAgainFromAnotherProcessMoves) {
    Child a([](Channel &ch) {
        ASSERT_EQ(0, Init());
        Task task;
        ASSERT_NE(0u, Start(task, 0x0302, 10));
        ASSERT_TRUE(task.Ran());
        EXPECT_EQ(0x0302, task.ownPno) << "the new thread finds its entry at once";
        ch.Send(std::to_string(getpid()) + " " + std::to_string(task.tid));
        ch.Receive();  // B has raised it to 42
        EXPECT_EQ(42, _sys_GetThreadPriority(getpid(), task.tid));
        ch.Receive();  // B has taken the pno
        task.Release();
        void *exit = nullptr;
        EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(task.tid, INFINITE, &exit));
        EXPECT_EQ(&task, exit);
        EXPECT_EQ(-1, task.laterPno) << "its entry went to B's thread";
        pthread_t self = pthread_self();
        EXPECT_EQ(0, _sys_SetThreadInfo(0x0303, getpid(), self, 1));
        EXPECT_EQ(0x0303, _sys_GetPno());
        EXPECT_EQ(0, _sys_SetThreadInfo(0x0302, getpid(), self, 2));
        EXPECT_EQ(0x0302, _sys_GetPno()) << "a thread registered under a second pno loses the first";
        EXPECT_EQ(-1, getQueId(0x0303));
    });
    std::istringstream ids(a.Receive());
    long pid = 0;
    unsigned long tid = 0;
    ids >> pid >> tid;
    Child b([&](Channel &ch) {
        ASSERT_EQ(0, Init());
        const int i = getQueId(0x0302);
        ASSERT_GE(i, 0);
        THREAD_MNG_ENTRY e = EntryOf(0x0302);
        EXPECT_EQ(pid, e.pid);
        EXPECT_EQ(tid, e.tid);
        EXPECT_EQ(tid, e.handle);
        EXPECT_EQ(10, e.priority);
        EXPECT_EQ(WRTPID_ERR_REGISTERED, _sys_WrtPid(0x0302, pthread_self())) << "A's node";
        EXPECT_EQ(0, _sys_WrtPid(0x0998, pthread_self()));
        EXPECT_EQ(WRTPID_ERROR, _sys_WrtPid(0, pthread_self()));
        EXPECT_EQ(TRUE, _sys_SetThreadPriority(0, 42, 0x0302)) << "a thread of another process";
        EXPECT_EQ(42, _sys_GetThreadPriority(static_cast<pid_t>(pid), tid));
        ch.Send("raised");
        Task task;
        ASSERT_NE(0u, Start(task, 0x0302, 7));
        ASSERT_TRUE(task.Ran());
        EXPECT_EQ(0x0302, task.ownPno);
        e = EntryOf(0x0302);
        EXPECT_EQ(i, getQueId(0x0302)) << "rewritten in place";
        EXPECT_EQ(getpid(), e.pid);
        EXPECT_EQ(7, e.priority);
        task.Release();
        void *exit = nullptr;
        EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(task.tid, INFINITE, &exit));
    });
    ASSERT_EQ("raised", b.Receive());
    a.Send("raised");
    EXPECT_EQ(0, b.Wait());
    a.Send("moved");
    EXPECT_EQ(0, a.Wait());
}

// A process whose table is not one it can use, or that can open no
// semaphore for it, ends after its record; ErrTrap_Term closes the
// semaphore only.
TEST_F(Thread, ErrTrapInitEndsAProcessWithoutItsTableOrItsSemaphore) {
    Child squatting([](Channel &ch) {
        void *block = nullptr;
        ASSERT_EQ(0, Mutex_Init());
        ASSERT_EQ(0, Memory_Init());
        ASSERT_EQ(0, _sys_CreateShareData("TTBL", 8, &block)) << "a block too small to be the table";
        ch.Send("made");
        ch.Receive();
        EXPECT_EQ(0, _sys_DeleteShareData("TTBL"));
    });
    ASSERT_EQ("made", squatting.Receive());
    Child noTable([](Channel &) { Init(); });
    EXPECT_EQ(128 + SIGABRT, noTable.Wait());
    EXPECT_EQ(1u, Records(noTable, "kt48api.dll:KT48ProcMng/_sysOther:LINE 190\r\n"));
    EXPECT_EQ(1u, Records(noTable, "_sys_CreateShareData ERROR In ErrTrap_Init \r\n"));
    squatting.Send("delete");
    EXPECT_EQ(0, squatting.Wait());
    Child squatter([](Channel &ch) {
        ASSERT_EQ(0, Init());
        EXPECT_EQ(0, ErrTrap_Term());
        EXPECT_EQ(0, ErrTrap_Term()) << "closed already";
        EXPECT_EQ(-1, _sys_SetThreadInfo(1, getpid(), 1, 1)) << "no semaphore";
        while (_sys_CreateSemaphore(("Fill" + std::to_string(getpid()) + std::to_string(std::rand())).c_str()) != 0) {
        }
        ch.Send("full");
        ch.Receive();
    });
    ASSERT_EQ("full", squatter.Receive());
    Child noSemaphore([](Channel &) { Init(); });
    EXPECT_EQ(128 + SIGABRT, noSemaphore.Wait());
    const auto told =
        Find(noSemaphore.Log(), "_sys_CreateSemaphore ERROR In ErrTrap_Init : Mutex_Name[THREAD_MNG_TBL] \r\n");
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(210, told[0].line);
    squatter.Send("end");
    EXPECT_EQ(0, squatter.Wait());
}

// Names: the pno in four hexadecimal digits, then the task's name, of
// which the host keeps 15 characters; priorities as asked, 0 (and 256)
// taken as 1 with a record. A normal creation writes no record.
TEST_F(Thread, CreationNamesTheThreadAndSetsTheAskedPriority) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        const struct {
            unsigned short pno;
            int priority;
            const char *name;
            int got;
        } cases[] = {{0x01A2, 30, "01A2_N", 30},           {0x0003, 5, "0003_TED", 5},  // the first row wins
                     {0x070F, 99, "070F_VEHICLE_SI", 99},  {0x7777, 255, "7777_NONAME", 255},
                     {0x0000, 0, "0000_NONAME", 1},        {0x0D01, 256, "0D01_DEMO_START", 1}};
        Task tasks[std::size(cases)];
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto &c = cases[i];
            ASSERT_NE(0u, Start(tasks[i], c.pno, c.priority)) << c.name;
            EXPECT_EQ(c.name, NameOf(tasks[i].tid));
            EXPECT_EQ(c.got, _sys_GetThreadPriority(getpid(), tasks[i].tid)) << c.name;
            EXPECT_EQ(c.got, EntryOf(c.pno).priority) << c.name;
        }
        size_t rows = 0;
        while (thread_name_tbl[rows].pno != 0) ++rows;
        EXPECT_EQ(229u, rows);
        EXPECT_EQ(nullptr, thread_name_tbl[rows].name);
        pthread_t out = 0;
        EXPECT_EQ(0u, _sys_CreateThread(nullptr, 0, Serve, &tasks[0], 0, nullptr, 0x0404, 1));
        EXPECT_EQ(0u, _sys_CreateThread(nullptr, 0, nullptr, nullptr, 0, &out, 0x0404, 1));
        EXPECT_EQ(-1, getQueId(0x0404)) << "nothing made";
        EXPECT_EQ(FALSE, _sys_SetThreadPriority(0, 5, 0x0404)) << "no entry: no record either";
        for (Task &t : tasks) {
            t.Release();
            void *exit = nullptr;
            EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(t.tid, INFINITE, &exit));
        }
    });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(1u, Records(child, "_sys_SetThreadPriority 0 -> 1 pno[0x0000]\r\n"));
    EXPECT_EQ(1u, Records(child, "_sys_SetThreadPriority 0 -> 1 pno[0x0d01]\r\n"));
    const auto header = Find(child.Log(), "kt48api.dll:KT48ProcMng/_sysOther:LINE 1053\r\n");
    ASSERT_EQ(2u, header.size()) << "each record after its header";
    EXPECT_EQ("_sys_SetThreadPriority", header[0].function);
    EXPECT_EQ(1053, header[0].line);
    EXPECT_EQ(4u, child.Log().size()) << "nothing else was logged";
}

// Joins with a deadline, ends, exits, and the wait on each kind of handle.
TEST_F(Thread, JoinsEndsAndTheWaitOnASingleHandleOfEachKind) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        Task task, doomed;
        Start(task, 0x0601, 20);
        Start(doomed, 0x0602, 20);
        void *exit = nullptr;
        EXPECT_EQ(THREAD_ERROR, _sys_WaitExitThread(task.tid, INFINITE, nullptr));
        EXPECT_EQ(THREAD_ERR_TIMEOUT, _sys_WaitExitThread(task.tid, 0, &exit)) << "running";
        EXPECT_EQ(THREAD_ERR_TIMEOUT, _sys_WaitExitThread(task.tid, 20, &exit)) << "running";
        HANDLE h = reinterpret_cast<HANDLE>(task.tid);
        EXPECT_EQ(WAIT_TIMEOUT, _sys_WaitForSingleObject(h, 0));
        task.Release();
        EXPECT_EQ(WAIT_OBJECT_0, _sys_WaitForSingleObject(h, INFINITE));
        EXPECT_EQ(WAIT_FAILED, _sys_WaitForSingleObject(h, 0)) << "joined already";
        EXPECT_EQ(THREAD_ERROR, _sys_WaitExitThread(task.tid, INFINITE, &exit)) << "joined already";
        EXPECT_EQ(1, _sys_TerminateThread(task.tid)) << "joined already";

        EXPECT_EQ(0, _sys_TerminateThread(doomed.tid)) << "blocked in a read";
        EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(doomed.tid, INFINITE, &exit));
        EXPECT_EQ(PTHREAD_CANCELED, exit);

        pthread_t early = 0;
        int value = 7;
        ASSERT_NE(0u, _sys_CreateThread(nullptr, 0, ExitEarly, &value, 0, &early, 0x0603, 20));
        WaitUntil([&] { return _sys_GetThreadPriority(getpid(), early) == 0; }, "the exiting thread to end");
        EXPECT_EQ(1, _sys_TerminateThread(early)) << "ended";
        EXPECT_EQ(WAIT_FAILED, _sys_WaitForSingleObject(reinterpret_cast<HANDLE>(early), 0)) << "left the registry";
        EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(early, 0, &exit));
        EXPECT_EQ(&value, exit);

        HANDLE mutex = _sys_CreateMutex(nullptr, 0, "Single");
        EXPECT_EQ(WAIT_OBJECT_0, _sys_WaitForSingleObject(mutex, 0));
        std::thread([mutex] { EXPECT_EQ(WAIT_TIMEOUT, _sys_WaitForSingleObject(mutex, 0)) << "held"; }).join();
        EXPECT_EQ(TRUE, _sys_MutexUnlock(mutex));
        const DWORD event = _sys_CreateEvent(0, 0, "Single");
        ASSERT_NE(0u, event);
        const int sem = _sys_CreateSemaphore("Single");
        int other;
        EXPECT_EQ(1, _sys_WaitObjectAdd(&other, static_cast<HANDLE_KIND>(2)));
        for (HANDLE bad : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(uintptr_t{event}),
                           reinterpret_cast<HANDLE>(static_cast<uintptr_t>(sem)), static_cast<HANDLE>(&other)})
            EXPECT_EQ(WAIT_FAILED, _sys_WaitForSingleObject(bad, 0)) << bad;
        EXPECT_EQ(0, _sys_DeleteMutex(mutex));
        EXPECT_EQ(WAIT_FAILED, _sys_WaitForSingleObject(mutex, 0)) << "deleted";
    });
    EXPECT_EQ(0, child.Wait());
    const auto joins = Find(child.Log(), "_sys_WaitExitThread : pthread_join ERROR ... ThreadHandle[0x");
    ASSERT_EQ(2u, joins.size()) << "the two joins of a joined thread";
    EXPECT_EQ(231, joins[0].line);
    EXPECT_NE(std::string::npos, joins[0].text.find("], ret[3] \n")) << "ESRCH";
}

// Every write of the table: a pno's own entry or the first free one, the
// thread's entry under another pno freed, the priority byte kept.
TEST_F(Thread, TableEntriesAreRewrittenFreedAndKeepTheirPriority) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        const pid_t me = getpid();
        const pthread_t self = pthread_self();
        ASSERT_EQ(0, _sys_SetThreadInfo(0x10, me, self, 7));
        EXPECT_EQ(TRUE, _sys_SetThreadPriority(0, 33, 0x10));
        const struct {
            unsigned short pno;
            pthread_t tid;
            unsigned long handle;
            int index;                     // where it lands
            unsigned short atZero, atOne;  // pnos of entries 0 and 1 afterwards
        } steps[] = {{0x11, self, 8, 1, 0, 0x11},                                  // moves: the old entry is freed
                     {0x11, 102, 9, 0, 0x11, 0x11},                                // a free entry comes first
                     {0x11, 102, 10, 0, 0x11, 0x11}, {0, 103, 1, 2, 0x11, 0x11}};  // pno 0: the first free entry
        for (const auto &s : steps) {
            ASSERT_EQ(0, _sys_SetThreadInfo(s.pno, me, s.tid, s.handle));
            THREAD_MNG_ENTRY e{};
            getThreadMngTbl(&e, s.index);
            EXPECT_EQ(s.pno, e.pno);
            EXPECT_EQ(me, e.pid);
            EXPECT_EQ(s.tid, e.tid);
            EXPECT_EQ(s.handle, e.handle);
            EXPECT_EQ(s.atZero, getThreadMngTbl(&e, 0)->pno) << s.handle;
            EXPECT_EQ(33, e.priority) << "kept when freed and rewritten";
            EXPECT_EQ(s.atOne, getThreadMngTbl(&e, 1)->pno) << s.handle;
        }
        EXPECT_EQ(0x11, _sys_GetPno());
        THREAD_MNG_ENTRY e{};
        getThreadMngTbl(&e, 5000);
        EXPECT_EQ(0, e.pno) << "off the table";
    });
    EXPECT_EQ(0, child.Wait());
}

// A full table refuses new pnos; the entries of a process that was killed
// are taken back then, one record each.
TEST_F(Thread, AFullTableRefusesUntilTheEntriesOfKilledProcessesAreReclaimed) {
    Child filler([](Channel &ch) {
        ASSERT_EQ(0, Init());
        unsigned short pno = 1;
        while (_sys_SetThreadInfo(pno, getpid(), pno, pno) == 0) ++pno;
        ch.Send(std::to_string(pno - 1));
        ch.Receive();
    });
    ASSERT_EQ(std::to_string(THREAD_MNG_ENTRIES), filler.Receive());
    Child refused([](Channel &) {
        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, _sys_CreateMsg(0x0FFF));
        Task task;
        pthread_t out = 0;
        EXPECT_EQ(0u, _sys_CreateThread(nullptr, 0, Serve, &task, 0, &out, 0x0FFF, 1));
        EXPECT_EQ(-2, task.ownPno) << "no thread";
        EXPECT_EQ(0, _sys_DeleteMsg(0x0FFF)) << "the task's queue stays";
        EXPECT_EQ(-1, _sys_SetThreadInfo(0x0FFF, getpid(), 1, 1));
    });
    EXPECT_EQ(0, refused.Wait());
    EXPECT_EQ(0u, RecordsOf(refused, "_sys_CreateThread").size()) << refused.Stderr();
    filler.Kill(SIGKILL);
    filler.Wait();
    Child later([](Channel &) {
        ASSERT_EQ(0, Init());
        Task task;
        ASSERT_NE(0u, Start(task, 0x0FFF, 1));
        task.Release();
        void *exit;
        EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(task.tid, INFINITE, &exit));
        EXPECT_EQ(0, _sys_SetThreadInfo(0x0FFE, getpid(), 1, 1));
    });
    EXPECT_EQ(0, later.Wait());
    EXPECT_EQ(size_t{THREAD_MNG_ENTRIES},
              Records(later, " of dead process " + std::to_string(filler.pid()) + " reclaimed"));
}

// A thread the host cannot make (here: a user without room for another
// process) is logged with the host's error, and its task's queue goes.
TEST_F(Thread, ACreationTheHostRefusesIsLoggedAndTakesTheTasksQueue) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        const rlimit none{0, 0};
        ASSERT_EQ(0, setrlimit(RLIMIT_NPROC, &none));
        ASSERT_EQ(0, setresuid(65534, 65534, 65534));
        ASSERT_EQ(0, _sys_CreateMsg(0x0E01));
        Task task;
        pthread_t out = 0;
        EXPECT_EQ(0u, _sys_CreateThread(nullptr, 0, Serve, &task, 0, &out, 0x0E01, 1));
        EXPECT_EQ(-1, _sys_DeleteMsg(0x0E01)) << "gone with the creation";
        EXPECT_EQ(-1, getQueId(0x0E01));
    });
    EXPECT_EQ(0, child.Wait());
    const auto log = RecordsOf(child, "_sys_CreateThread");
    ASSERT_EQ(2u, log.size()) << child.Stderr();
    EXPECT_EQ("kt48api.dll:KT48ProcMng/_sysOther:LINE 397\r\n", log[0].text);
    EXPECT_EQ("_sys_CreateThread ERROR ... ret[11] \r\n", log[1].text);
    for (const LogRecord &r : log) EXPECT_EQ(397, r.line);
}

// A holder of the table's semaphore killed in the middle of an update
// leaves it recorded; the next holder makes it, so that no entry pairs one
// thread's pno with another's ids.
TEST_F(Thread, AnUpdateWhoseWriterDiedIsCompletedByTheNextHolder) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, _sys_SetThreadInfo(0x21, 22, 222, 1));
        void *block = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(0, _sys_LinkShareData("TTBL", &block, &size));
        THREAD_MNG_TABLE *table = static_cast<THREAD_MNG_TABLE *>(block);
        // As a writer killed after the pno of entry 1 went in and before its ids did.
        table->journal = THREAD_MNG_JOURNAL{1, 1, 0, 0, {0x22, 0, 0, 22, 222, 2, {}}, 0};
        table->entries[1].pno = 0x22;
        unsigned short pno = 0;
        EXPECT_EQ(-1, _sys_GetGThreadNo(&pno));
        const THREAD_MNG_ENTRY e = EntryOf(0x22);
        EXPECT_EQ(22, e.pid);
        EXPECT_EQ(222u, e.tid);
        EXPECT_EQ(-1, getQueId(0x21)) << "its freeing done too";
        EXPECT_EQ(0u, table->journal.pending);
    });
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(1u, Records(child, "WARNING thread table update of a dead holder completed"));
}

// The threads of a killed process are not taken for anyone's: its ids
// reach nothing, and its entry's priority cannot be set.
TEST_F(Thread, ThreadsOfAKilledProcessAreNotReached) {
    Child victim([](Channel &ch) {
        ASSERT_EQ(0, Init());
        Task task;
        Start(task, 0x0A01, 12);
        ch.Send(std::to_string(getpid()) + " " + std::to_string(task.tid));
        ch.Receive();
    });
    std::istringstream ids(victim.Receive());
    long pid = 0;
    unsigned long tid = 0;
    ids >> pid >> tid;
    victim.Kill(SIGKILL);
    victim.Wait();
    Child other([&](Channel &) {
        ASSERT_EQ(0, Init());
        EXPECT_EQ(0, _sys_GetThreadPriority(static_cast<pid_t>(pid), tid));
        EXPECT_EQ(FALSE, _sys_SetThreadPriority(0, 30, 0x0A01));
        sched_param param{};
        EXPECT_EQ(-1, SchedGet(static_cast<pid_t>(pid), 1, &param)) << "nor its first thread";
        EXPECT_EQ(ESRCH, errno);
    });
    EXPECT_EQ(0, other.Wait());
    const auto failed = Find(other.Log(), "_sys_SetThreadPriority ERROR ... pno[2561] pid[" + std::to_string(pid));
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(1109, failed[0].line);
}

void *Park(void *fd) {
    char c;
    while (read(static_cast<int>(reinterpret_cast<intptr_t>(fd)), &c, 1) < 0) {
    }
    return nullptr;
}

// The host's registry of threads takes back what killed processes left
// in it: killed processes with 1100 threads among them do not keep later
// threads from being reached.
TEST_F(Thread, ThreadsStayReachableAfterKilledProcessesLeftManyBehind) {
    for (int round = 0; round < 11; ++round) {
        Child many([](Channel &ch) {
            ASSERT_EQ(0, Init());
            int gate[2];
            ASSERT_EQ(0, pipe(gate));
            for (int i = 0; i < 100; ++i) {
                pthread_t t = 0;
                ASSERT_NE(0u, _sys_CreateThread(nullptr, 0, Park, reinterpret_cast<void *>(intptr_t{gate[0]}), 0,
                                                &t, 0x0B01, 3));
            }
            ch.Send("made");
            ch.Receive();
        });
        ASSERT_EQ("made", many.Receive());
        many.Kill(SIGKILL);
        many.Wait();
    }
    Child live([](Channel &ch) {
        ASSERT_EQ(0, Init());
        Task task;
        Start(task, 0x0B02, 3);
        ch.Send("made");
        ch.Receive();
        EXPECT_EQ(50, _sys_GetThreadPriority(getpid(), task.tid));
        task.Release();
        void *exit;
        EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(task.tid, INFINITE, &exit));
    });
    ASSERT_EQ("made", live.Receive());
    Child setter([](Channel &) {
        ASSERT_EQ(0, Init());
        EXPECT_EQ(TRUE, _sys_SetThreadPriority(0, 50, 0x0B02));
    });
    EXPECT_EQ(0, setter.Wait());
    live.Send("look");
    EXPECT_EQ(0, live.Wait());
}

// Without the privilege of real-time scheduling (no CAP_SYS_NICE, a real-
// time limit of 0) threads are still made, under the host's default
// policy, with one record per process; their priorities are kept as set.
// With a limit of 5 they get at most 5, and still report what was set.
TEST_F(Thread, WithoutRealtimePrivilegeThreadsRunUnderTheDefaultPolicy) {
    rlimit rt{};
    getrlimit(RLIMIT_RTPRIO, &rt);
    // A limit above the hard one needs CAP_SYS_RESOURCE, which a container may lack.
    const bool raisable = rt.rlim_max >= 5 || (Capabilities().data[0].effective & (1u << CAP_SYS_RESOURCE)) != 0;
    for (const rlim_t limit : {rlim_t{0}, rlim_t{5}}) {
        if (limit > rt.rlim_max && !raisable) {
            std::printf("no CAP_SYS_RESOURCE here: the limit of %u is not tried\n", static_cast<unsigned>(limit));
            continue;
        }
        Child child([limit](Channel &) {
            Capabilities caps;
            caps.data[0].effective &= ~(1u << CAP_SYS_NICE);
            caps.data[0].permitted &= ~(1u << CAP_SYS_NICE);
            ASSERT_EQ(0, syscall(SYS_capset, &caps.header, caps.data));
            const rlimit only{limit, limit};
            ASSERT_EQ(0, setrlimit(RLIMIT_RTPRIO, &only));
            ASSERT_EQ(0, Init());
            Task tasks[2];
            const int asked[] = {30, 200};
            for (int i = 0; i < 2; ++i) {
                ASSERT_NE(0u, Start(tasks[i], static_cast<unsigned short>(0x0C01 + i), asked[i]));
                int policy;
                sched_param param{};
                ASSERT_EQ(0, pthread_getschedparam(tasks[i].tid, &policy, &param));
                EXPECT_EQ(limit == 0 ? SCHED_OTHER : SCHED_RR, policy);
                EXPECT_EQ(limit == 0 ? 0 : 5, param.sched_priority);
                EXPECT_EQ(asked[i], _sys_GetThreadPriority(getpid(), tasks[i].tid));
            }
            EXPECT_EQ(TRUE, _sys_SetThreadPriority(0, 45, 0x0C01));
            EXPECT_EQ(45, _sys_GetThreadPriority(getpid(), tasks[0].tid));
            EXPECT_EQ(45, EntryOf(0x0C01).priority);
            for (Task &t : tasks) {
                t.Release();
                void *exit;
                EXPECT_EQ(THREAD_OK, _sys_WaitExitThread(t.tid, INFINITE, &exit));
            }
        });
        EXPECT_EQ(0, child.Wait());
        const auto told = Find(child.Log(), "WARNING SCHED_RR refused to this process ret[1]");
        EXPECT_EQ(limit == 0 ? 1u : 0u, told.size());
        EXPECT_EQ(limit == 0 ? 1u : 0u, child.Log().size()) << "nothing else";
    }
}

}  // namespace
