// kt48-inspect against systems the tests start: what it shows of a held
// mutex, an event waiter, a task thread and a timer; a holder killed; the
// clean-up's refusal while a process lives; damaged tables; the watch in
// a pseudo-terminal.

#include "harness.h"
#include "tool_run.h"

#include "kt48api.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

using namespace kt48test;

namespace {

// The body of the task thread: it blocks until a signal arrives, so the thread stays alive for the
// inspector to see.
void *Idle(void *) {
    pause();
    return nullptr;
}

// The task number shared by the thread and its timer; the inspector's rows are looked up by it,
// and its text view shows it as "0x0d03".
constexpr unsigned short kTask = 0x0D03;

// A process of the system: it opens the mutex "INSP_LOCK" and the event
// "INSP_EVENT"; then, as told, takes the mutex, starts a task thread with
// a cyclic timer, or waits on the event for bits 0x5.
std::unique_ptr<Child> Member() {
    // Runs orders until `Receive` returns empty. Every order but "end" is answered with "done".
    // "wait" first sends "waiting", and its "done" comes only once the event wakes it.
    auto child = std::make_unique<Child>([](Channel &ch) {
        ASSERT_EQ(0, Init());
        HANDLE m = _sys_CreateMutex(nullptr, 0, "INSP_LOCK");
        const DWORD e = _sys_CreateEvent(0, 0, "INSP_EVENT");
        ASSERT_TRUE(m != nullptr && e != 0);
        ch.Send("open");
        for (std::string order; !(order = ch.Receive("an order", kChildTimeout)).empty();) {
            if (order == "lock") {
                ASSERT_EQ(0, _sys_MutexLock(m, -1));
            }
            if (order == "task") {
                pthread_t id{};
                // Priority 20 is checked against the inspector's thread row.
                ASSERT_NE(0u, _sys_CreateThread(nullptr, 0, Idle, nullptr, 0, &id, kTask, 20));
                // Timer 7, cyclic, with a 60 s period: the kind, period and remaining time are all
                // checked in the timer rows.
                ASSERT_EQ(0, _sys_ReqTimerStart(kTask, 7, TIMER_CYCLIC, 60000));
            }
            if (order == "wait") {
                DWORD value = 0;
                ch.Send("waiting");
                // The 30 s limit is the upper bound that the reported deadline must respect.
                ASSERT_EQ(0, _sys_WaitanysetEvent(e, 0x5, &value, 30000));
            }
            if (order == "end") return;
            ch.Send("done");
        }
    });
    // Returns only once both objects are open, so the callers can count on them.
    EXPECT_EQ("open", child->Receive("the member's opens"));
    return child;
}

// A "wait" order gets only "waiting" here; its "done" is read after the event is set.
void Order(const Child &c, const std::string &what) {
    c.Send(what);
    EXPECT_EQ(what == "wait" ? "waiting" : "done", c.Receive(what));
}

class Inspector : public SystemTest {};

TEST_F(Inspector, ShowsTheHolderTheWaiterTheTaskAndTheTimerAsTheyAre) {
    // The timer server is told to report readiness on descriptor 4; the timer rows and "running"
    // need it.
    Child ted(std::vector<std::string>{KT48_TED_PATH, "--ready-fd", "4"});
    ASSERT_EQ("ready", ted.Receive("the timer server"));
    auto holder = Member(), waiter = Member();
    Order(*holder, "lock");
    Order(*holder, "task");
    Order(*waiter, "wait");
    Facts f;
    std::string ev;
    // The waiter announces its wait before the wait takes its slot.
    WaitUntil([&] { return !(ev = Row(f = ShowJson(), "events", "name", "\"INSP_EVENT\"")).empty() &&
                           f.count(ev + ".waiters.0.kind"); },
              "the waiter's slot");
    const std::string hp = std::to_string(holder->pid()), wp = std::to_string(waiter->pid());
    const std::string mx = Row(f, "mutexes", "name", "\"INSP_LOCK\"");
    ASSERT_NE("", mx);
    // The tool reads the tables without taking the system lock, which the text view states as
    // well.
    EXPECT_EQ("false", f["locked"]);
    // Two opens: the holder's and the waiter's.
    EXPECT_EQ("2", f[mx + ".opens"]);
    EXPECT_EQ(hp, f[mx + ".holder.pid"]);
    EXPECT_EQ("true", f[mx + ".holder.alive"]);
    EXPECT_EQ("\"any-set\"", f[ev + ".waiters.0.kind"]);
    EXPECT_EQ("5", f[ev + ".waiters.0.pattern"]);
    EXPECT_EQ(wp, f[ev + ".waiters.0.process.pid"]);
    EXPECT_NE("0", f[ev + ".waiters.0.thread"]);
    // The time left is counted from the 30 s wait, so it lies between 0 and 30000.
    const long left = std::stol(f[ev + ".waiters.0.deadline_ms"]);
    EXPECT_TRUE(left > 0 && left <= 30000) << left;
    EXPECT_EQ("\"auto\"", f[ev + ".mode"]);
    // No event row has a second waiter slot.
    EXPECT_EQ("", Row(f, "events", "waiters.1.kind", "\"any-set\"")) << "one waiter only";
    const std::string th = Row(f, "threads", "pno", std::to_string(kTask));
    ASSERT_NE("", th);
    EXPECT_EQ("\"DEMO_C\"", f[th + ".task"]);
    EXPECT_EQ(hp, f[th + ".process.pid"]);
    EXPECT_EQ("20", f[th + ".priority"]);
    EXPECT_NE("", Row(f, "nodes", "pno", std::to_string(kTask)));
    EXPECT_EQ("\"running\"", f["timer_server"]);
    EXPECT_EQ(std::to_string(kTask), f["timers.0.pno"]);
    EXPECT_EQ("7", f["timers.0.id"]);
    EXPECT_EQ("\"cyclic\"", f["timers.0.kind"]);
    EXPECT_EQ("60000", f["timers.0.period_ms"]);
    const long next = std::stol(f["timers.0.next_ms"]);
    EXPECT_TRUE(next > 0 && next <= 60000) << next;
    // Only one timer exists.
    EXPECT_EQ(0u, f.count("timers.1.id"));

    const Result text = RunTool({"show"});
    EXPECT_EQ(0, text.status);
    for (const std::string &shown : std::vector<std::string>{"(read without the lock)", "INSP_LOCK_mtx", hp + "/", "waiter slot",
                                     "any-set   0x00000005", "0x0d03 DEMO_C", "timer server running"})
        EXPECT_NE(std::string::npos, text.out.find(shown)) << shown << " in\n" << text.out;

    // The same look as an ordinary user.
    const Result ordinary = RunTool({"show", "mutexes"}, true);
    EXPECT_EQ(0, ordinary.status) << ordinary.err;
    EXPECT_NE(std::string::npos, ordinary.out.find("INSP_LOCK")) << ordinary.out;

    // Bit 0x4 overlaps the waiter's pattern 0x5, so the any-set wait wakes.
    Child setter([](Channel &) {
        ASSERT_EQ(0, Init());
        DWORD previous = 0;
        ASSERT_EQ(0, _sys_SetorEvent(_sys_CreateEvent(0, 0, "INSP_EVENT"), 0x4, &previous));
    });
    EXPECT_EQ(0, setter.Wait());
    EXPECT_EQ("done", waiter->Receive("the waiter woken"));
    // "end" makes each member's order loop return, and both must exit with status 0.
    holder->Send("end");
    waiter->Send("end");
    EXPECT_EQ(0, holder->Wait());
    EXPECT_EQ(0, waiter->Wait());
}

TEST_F(Inspector, AKilledHolderIsDeadAndCleanWaitsForTheLastLiveProcess) {
    auto holder = Member(), other = Member();
    Order(*holder, "lock");
    // Killed with SIGKILL while holding the mutex, so it never releases the mutex.
    holder->Kill(SIGKILL);
    holder->Wait();
    Facts f = ShowJson("mutexes");
    const std::string mx = Row(f, "mutexes", "name", "\"INSP_LOCK\"");
    ASSERT_NE("", mx);
    // The dead holder is still named, with its thread, but marked not alive.
    EXPECT_EQ("false", f[mx + ".holder.alive"]);
    EXPECT_NE("0", f[mx + ".holder.thread"]);
    // This test starts no timer server.
    EXPECT_EQ("\"not running\"", ShowJson("timers")["timer_server"]);

    Result refused = RunTool({"clean"});
    // Status 4 is a refusal; the message names the live member's pid.
    EXPECT_EQ(4, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find(std::to_string(other->pid()))) << refused.err;
    EXPECT_FALSE(Leftovers().empty()) << "a refused clean removes nothing";
    // The session listing shows objects, no error, and each process's liveness.
    f = Json({"sessions"});
    const std::string row = Row(f, "", "session", "\"" + session() + "\"");
    ASSERT_NE("", row) << "the session among the machine's";
    EXPECT_NE("0", f[row + ".objects"]);
    EXPECT_EQ("null", f[row + ".error"]);
    for (const auto &[pid, alive] : {std::pair{holder->pid(), "false"}, std::pair{other->pid(), "true"}})
        EXPECT_EQ(alive, f[Row(f, row + ".processes", "pid", std::to_string(pid)) + ".alive"]) << pid;

    other->Send("end");
    EXPECT_EQ(0, other->Wait());
    // Destroys the `Child` now, before the clean-up is run.
    other.reset();
    // An ordinary exit keeps the opens without an identity: no live process is named.
    const Result cleaned = RunTool({"clean"});
    EXPECT_EQ(0, cleaned.status) << cleaned.err;
    EXPECT_EQ(std::vector<std::string>{}, Leftovers());
    // Status 3 means there is nothing to show.
    EXPECT_EQ(3, RunTool({"show"}).status) << "nothing is left to show";
}

// Damaged tables give an error naming the table, never a crash.
TEST_F(Inspector, DamagedTablesAreRefusedWithTheirName) {
    // One member initialises the system so that the tables exist.
    Child member([](Channel &) { ASSERT_EQ(0, Init()); });
    ASSERT_EQ(0, member.Wait());
    struct Case {
        const char *what;
        const char *region;
        std::function<void(int fd)> damage;
        const char *said;
    };
    const std::string layoutName = SystemName("/KT48_LAYOUT");
    uint64_t recorded = 0;
    const int layout = shm_open(layoutName.c_str(), O_RDWR, 0);
    ASSERT_GE(layout, 0);
    // The layout's first 8 bytes are saved so they can be restored after each case.
    ASSERT_EQ(8, pread(layout, &recorded, sizeof recorded, 0));
    // In the order the tool reads them: each damage stays for the cases
    // after it, the layout's alone is put back.
    const Case cases[] = {
        {"another build's layout", "/KT48_LAYOUT",
         [](int fd) {
             const uint64_t other = 0x1234;
             EXPECT_EQ(8, pwrite(fd, &other, sizeof other, 0));
         },
         "refused"},
        {"a truncated semaphore table", "/KT48_SEMAPHORE_TABLE", [](int fd) { EXPECT_EQ(0, ftruncate(fd, 100)); },
         "damaged"},
        {"a truncated event table", "/KT48_EVENT_TABLE", [](int fd) { EXPECT_EQ(0, ftruncate(fd, 0)); }, "damaged"},
    };
    // Each case must end in status 3, with a message that holds the expected word and the region's
    // name without its leading slash.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = shm_open(SystemName(c.region).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0) << c.region;
        c.damage(fd);
        close(fd);
        const Result r = RunTool({"show"});
        EXPECT_EQ(3, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.said)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.region + 1)) << r.err;
        // Only the layout is restored; the truncations stay for the later cases.
        EXPECT_EQ(8, pwrite(layout, &recorded, sizeof recorded, 0));
    }
    close(layout);
}

TEST_F(Inspector, WatchShowsAChangeWithinTwoRefreshesAndRestoresTheTerminal) {
    int master = -1;
    // `forkpty` gives the tool a terminal of its own; status 127 marks a failed exec.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(KT48_INSPECT_PATH, "kt48-inspect", "watch", "mutexes", nullptr);
        _exit(127);
    }
    std::string screen;
    auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    EXPECT_TRUE(ReadAll(master, screen, soon(), "MUTEXES")) << screen;
    auto member = Member();
    const auto created = std::chrono::steady_clock::now();
    // The new mutex must appear on screen within 2.5 s of the member's creation.
    EXPECT_TRUE(ReadAll(master, screen, created + std::chrono::milliseconds(2500), "INSP_LOCK")) << screen;
    kill(pid, SIGTERM);
    // Reads until the sequence that leaves the alternate screen arrives, after SIGTERM asks the
    // tool to stop; the tool must then exit with status 0.
    ReadAll(master, screen, soon(), "\033[?1049l");
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(std::string::npos, screen.find("\033[?1049l")) << "the terminal's screen is given back";
    close(master);
    member->Send("end");
    EXPECT_EQ(0, member->Wait());
}

}  // namespace
