// Processes of tasks: starting and recording them, ending them by pno
// from any process, the times of running and ended threads, and the
// ranking of processor-time consumers.

#include "harness.h"

#include "kt48api.h"

#include <kt48layout/thread.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

namespace {

using namespace kt48test;
using Process = SystemTest;

std::wstring Wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// Starts the task program under name for pno: its pid, 0 when refused.
pid_t Spawn(const std::wstring &name, unsigned short pno, int priority = 10) {
    PROCESS_INFO_RECORD info{0, 0xAAAA, 0, 0};
    if (_sys_CreateProcess(name.c_str(), nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &info, pno,
                           priority) != TRUE)
        return 0;
    EXPECT_EQ(1u, info.hProcess);
    EXPECT_EQ(0xAAAAu, info.hThread) << "not written";
    EXPECT_EQ(1u, info.dwThreadId);
    return static_cast<pid_t>(info.dwProcessId);
}
pid_t Spawn(unsigned short pno) { return Spawn(Wide(KT48_TASK_CHILD_PATH), pno); }

// Waits until a child of this process has ended, leaving it unreaped.
bool Ended(pid_t pid) {
    return WaitUntil([pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    }, "the task's end");
}

// How a child of this process ended: 128 + signal, or its exit status.
// One that does not end in time is killed (and the test fails).
int Reap(pid_t pid) {
    if (!Ended(pid)) kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

uint64_t Value(const _FILETIME &t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

TEST_F(Process, NamesUpTo254CharactersAreStartedAndOthersRefusedBeforeAnySpawn) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        const std::string path = KT48_TASK_CHILD_PATH;
        // Leading slashes make a path of any length to the same program.
        const pid_t started = Spawn(Wide(std::string(254 - path.size(), '/') + path), 0x0301);
        ASSERT_GT(started, 0);
        EXPECT_EQ(TRUE, _sys_TerminateProcess(0x0301));
        EXPECT_EQ(128 + SIGTERM, Reap(started));
        const std::wstring refused[] = {Wide(std::string(255 - path.size(), '/') + path), L"/tmp/\xD800"};
        for (const std::wstring &name : refused) EXPECT_EQ(0, Spawn(name, 0x0302));
        EXPECT_EQ(FALSE, _sys_CreateProcess(L"/bin/true", nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                            nullptr, nullptr, 0x0302, 1));
        EXPECT_EQ(0, Spawn(L"/nonexistent/program", 0x0303));
    });
    EXPECT_EQ(0, child.Wait());
    const auto spawned = Find(child.Log(), "posix_spawn");
    ASSERT_EQ(2u, spawned.size()) << "one start, one failure, nothing of the refused names\n" << child.Stderr();
    EXPECT_EQ(1503, spawned[0].line);
    EXPECT_EQ("posix_spawn ERROR In _sys_CreateProcess ... AplName[/nonexistent/program] ret[2] \r\n",
              spawned[1].text);
    EXPECT_TRUE(Find(child.Log(), "WARNING").empty()) << "root starts children as asked";
}

// A started task is recorded for every process, which ends it by its
// pno; the entry stays, but names no process once the task has ended,
// even while its pid still names the unreaped task.
TEST_F(Process, AStartedTaskIsRecordedAndEndedByItsPnoFromAnotherProcess) {
    Child starter([](Channel &ch) {
        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, _sys_SetThreadInfo(0x0123, 77, 7, 7));
        const pid_t pid = Spawn(0x0123);
        ASSERT_GT(pid, 0);
        THREAD_MNG_ENTRY e{};
        getThreadMngTbl(&e, getQueId(0x0123));
        EXPECT_TRUE(e.pid == pid && e.tid == 1 && e.handle == 1) << "the pno's entry rewritten";
        ch.Send(std::to_string(pid));
        ch.Send(Ended(pid) ? "ended" : "running");
        ch.Receive("the check of the ended task");
        EXPECT_EQ(128 + SIGTERM, Reap(pid));
    });
    const std::string pid = starter.Receive("the task's pid");
    Child other([&](Channel &ch) {
        ASSERT_EQ(0, Init());
        THREAD_MNG_ENTRY e{};
        EXPECT_EQ(pid, std::to_string(getThreadMngTbl(&e, getQueId(0x0123))->pid));
        for (unsigned long refused : {0ul, 0xFFFFFFFFul, 0x0124ul}) EXPECT_EQ(FALSE, _sys_TerminateProcess(refused));
        EXPECT_EQ(TRUE, _sys_TerminateProcess(0x10123)) << "the low 16 bits name the pno";
        ch.Send("sent");
        ch.Receive("the task's end");
        EXPECT_EQ(FALSE, _sys_TerminateProcess(0x0123)) << "ended: its id may be another's";
        EXPECT_EQ(pid, std::to_string(getThreadMngTbl(&e, getQueId(0x0123))->pid)) << "the entry stays";
        // An entry without a process would signal a process group.
        ASSERT_EQ(0, _sys_SetThreadInfo(0x0125, 0, 5, 1));
        EXPECT_EQ(FALSE, _sys_TerminateProcess(0x0125));
    });
    other.Receive("the signal");
    other.Send(starter.Receive("the task's end"));
    EXPECT_EQ(0, other.Wait());
    starter.Send("checked");
    EXPECT_EQ(0, starter.Wait());
}

// The calling thread runs; a first thread whose process ended and was
// not reaped has ended, and the printout carries the raw values.
TEST_F(Process, ThreadTimesOfRunningAndEndedThreadsAndTheirPrintout) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        _FILETIME created{}, ended{1, 1}, kernel{}, user{};
        EXPECT_EQ(FALSE, _sys_GetThreadTimes(0, pthread_self(), nullptr, &ended, &kernel, &user));
        const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 10000000u;
        ASSERT_EQ(TRUE, _sys_GetThreadTimes(0, pthread_self(), &created, &ended, &kernel, &user));
        EXPECT_EQ(0u, Value(ended)) << "still running";
        EXPECT_EQ(Value(kernel), Value(user)) << "both the whole running time";
        EXPECT_TRUE(Value(created) < now + 20000000u && Value(created) > now - 36000000000ull) << "on the POSIX epoch";

        setenv("KT48_TASK_EXIT", "0", 1);
        const pid_t pid = Spawn(0x0401);
        unsetenv("KT48_TASK_EXIT");
        ASSERT_GT(pid, 0);
        siginfo_t info{};
        ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) << "ended, not reaped";
        const std::string out = TempDir() + "/times." + std::to_string(getpid());
        std::fflush(stdout);
        ASSERT_NE(nullptr, std::freopen(out.c_str(), "w", stdout));
        ASSERT_EQ(TRUE, _sys_GetThreadTimes(pid, 1, &created, &ended, &kernel, &user));
        std::fflush(stdout);
        EXPECT_EQ(Value(created) + Value(user), Value(ended));
        EXPECT_EQ(0, Reap(pid));
        EXPECT_EQ(FALSE, _sys_GetThreadTimes(pid, 1, &created, &ended, &kernel, &user)) << "gone once reaped";
        EXPECT_EQ(FALSE, _sys_GetThreadTimes(getpid(), 12345, &created, &ended, &kernel, &user));

        unsigned hi = 0, lo = 0, shi = 0, slo = 0, state = 9;
        FILE *f = std::fopen(out.c_str(), "r");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(5, std::fscanf(f, "start_time [0x%8x] [0x%8x] \nsutime [0x%8x] [0x%8x] \nstate [0x%8x] \n", &hi,
                                 &lo, &shi, &slo, &state));
        std::fclose(f);
        std::remove(out.c_str());
        EXPECT_EQ(Value(created), ((uint64_t{hi} << 32) | lo) / 100);
        EXPECT_EQ(Value(user), ((uint64_t{shi} << 32) | slo) / 100);
        EXPECT_EQ(0u, state) << "terminated";
    });
    EXPECT_EQ(0, child.Wait());
}

// A thread that another process published is read through the registry.
TEST_F(Process, ThreadTimesOfAnotherProcesssPublishedThread) {
    Child owner([](Channel &ch) {
        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, _sys_SetThreadInfo(0x0501, getpid(), pthread_self(), 1));
        ch.Send(std::to_string(getpid()) + " " + std::to_string(pthread_self()));
        ch.Receive();
    });
    std::istringstream ids(owner.Receive());
    pid_t pid = 0;
    pthread_t tid = 0;
    ids >> pid >> tid;
    Child reader([&](Channel &) {
        ASSERT_EQ(0, Init());
        _FILETIME created{}, ended{1, 1}, kernel{}, user{};
        EXPECT_EQ(TRUE, _sys_GetThreadTimes(pid, tid, &created, &ended, &kernel, &user));
        EXPECT_EQ(0u, Value(ended));
        EXPECT_EQ(FALSE, _sys_GetThreadTimes(pid, tid + 1, &created, &ended, &kernel, &user)) << "not published";
    });
    EXPECT_EQ(0, reader.Wait());
    owner.Send("end");
    EXPECT_EQ(0, owner.Wait());
}

// Intervals in 100 ns units from the previous sample (high, low) to now.
TEST(CpuRanking, IntervalsEnterTheRankingByTheirSecondsAndMilliseconds) {
    // Samples (high, low) now and before, and what enters (0: nothing).
    const struct { const char *what; uint32_t nowHigh, nowLow, previousHigh, previousLow, ms; } cases[] = {
        {"the same sample", 5, 1000, 5, 1000, 0},
        {"an older sample", 5, 1000, 5, 2000, 0},
        {"a clock gone back by a high word", 4, 1000, 5, 0, 0},
        {"2^32 units or more", 6, 1000, 5, 1000, 0},
        {"two high words", 7, 0, 5, 1000, 0},
        {"1.5 s", 5, 15000000, 5, 0, 1500},
        {"across the high word", 6, 10000000, 5, 0xFFFFFFFFu - 19999999u, 3000},
        {"61 s counts its second only", 0, 610000000, 0, 0, 1000},
        {"under a millisecond", 0, 9999, 0, 0, 0},
    };
    for (const auto &c : cases) {
        USE_CPU_TIME r{};
        _FILETIME now{c.nowLow, c.nowHigh};
        GetUseCPUDiffTime(&now, c.previousHigh, c.previousLow, 9, &r);
        EXPECT_TRUE(r.entry[0].milliseconds == c.ms && r.entry[0].number == (c.ms != 0 ? 9 : 0)) << c.what;
    }
}

TEST(CpuRanking, ANewValueTakesItsPlaceAndTiesKeepTheOlderEntry) {
    const USE_CPU_TIME start{{{1, 500}, {2, 400}, {3, 300}, {4, 200}, {5, 100}}};
    const struct { uint32_t ms; uint16_t order[5]; } cases[] = {
        {100, {1, 2, 3, 4, 5}},  // equal to the fifth: stays out
        {50, {1, 2, 3, 4, 5}},
        {300, {1, 2, 3, 9, 4}},  // equal to the third: behind it
        {900, {9, 1, 2, 3, 4}},  // first, the old fifth dropped
        {150, {1, 2, 3, 4, 9}},
    };
    for (const auto &c : cases) {
        USE_CPU_TIME r = start;
        _FILETIME now{c.ms * 10000u, 0};
        GetUseCPUDiffTime(&now, 0, 0, 9, &r);
        for (int i = 0; i < USE_CPU_RANKS; ++i) EXPECT_EQ(c.order[i], r.entry[i].number) << c.ms << " at " << i;
    }
}

// A process that may not give its children user 0 still starts them, and
// says so once.
TEST_F(Process, AnUnprivilegedCallerStartsTasksWithItsOwnCredentialsAndOneRecord) {
    Child child([](Channel &) {
        ASSERT_EQ(0, Init());
        ASSERT_EQ(0, setresgid(65534, 65534, 65534));
        ASSERT_EQ(0, setresuid(65534, 65534, 65534));
        for (const unsigned short pno : {uint16_t{0x0601}, uint16_t{0x0602}}) {
            const pid_t pid = Spawn(pno);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(TRUE, _sys_TerminateProcess(pno));
            EXPECT_EQ(128 + SIGTERM, Reap(pid));
        }
    });
    EXPECT_EQ(0, child.Wait());
    const auto notes = Find(child.Log(), "WARNING the host refuses this process user 0");
    ASSERT_EQ(1u, notes.size()) << child.Stderr();
    EXPECT_EQ(4, notes[0].level);
}

}  // namespace
