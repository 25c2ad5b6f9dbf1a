// Lateness of a 10 ms cyclic timer of the timer server, delivered as a task
// message: from its due time to the moment _sys_RcvMsg returns it, median
// and 99th percentile, with the server idle and with 10,000 other timers
// running (expiring every 1 to 10 s, to a task that drains them). Against
// it, the floor of the host: a thread that sleeps to the same due times
// itself. The program runs the server in a session of its own.

#include "QelMsg_Client.h"
#include "kt48api.h"
#include "kt48host.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned short kPno = 0x0A01;
constexpr unsigned short kOtherPno = 0x0A02;
constexpr uint32_t kPeriodMs = 10;
constexpr int kExpiries = 1000;

struct Expiry {
    SYSMSG_HEADER header;
    TED_EXPIRY body;
};

uint64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void Report(benchmark::State &state, std::vector<double> &lateUs) {
    if (lateUs.empty()) return;
    std::sort(lateUs.begin(), lateUs.end());
    state.counters["median_us"] = lateUs[lateUs.size() / 2];
    state.counters["p99_us"] = lateUs[lateUs.size() * 99 / 100];
    state.counters["max_us"] = lateUs.back();
}

// The floor: a thread of its own sleeping to each due time.
void BM_LatenessOfAnAbsoluteSleep(benchmark::State &state) {
    std::vector<double> lateUs;
    uint64_t due = Now();
    for (auto _ : state) {
        due += kPeriodMs * 1000000u;
        const timespec at{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        lateUs.push_back(static_cast<double>(Now() - due) / 1000.0);
    }
    Report(state, lateUs);
}
BENCHMARK(BM_LatenessOfAnAbsoluteSleep)->Iterations(kExpiries)->UseRealTime()->Unit(benchmark::kMillisecond);

// state.range(0): the other timers running meanwhile.
void BM_LatenessOfATedExpiry(benchmark::State &state) {
    const auto others = static_cast<uint32_t>(state.range(0));
    std::thread drain;
    if (others > 0) {
        if (QelMsg_RegisterNode_kt48(kOtherPno, static_cast<int>(getpid()), pthread_self()) != QELMSG_OK)
            return state.SkipWithError("cannot register the other timers' node");
        drain = std::thread([] {
            Expiry x;
            while (_sys_RcvMsg(kOtherPno, sizeof x, &x, SYSMSG_WAIT) == SYSMSG_RECEIVED) {
            }
        });
        for (uint32_t id = 0; id < others; ++id) _sys_ReqTimerStart(kOtherPno, id, TIMER_CYCLIC, 1000 + id % 9000);
    }
    if (_sys_ReqTimerStart(kPno, 1, TIMER_CYCLIC, kPeriodMs) != 0) state.SkipWithError("cannot start the timer");
    std::vector<double> lateUs;
    for (auto _ : state) {
        Expiry x{};
        if (_sys_RcvMsg(kPno, sizeof x, &x, SYSMSG_WAIT) != SYSMSG_RECEIVED || x.body.timerId != 1) {
            state.SkipWithError("no expiry");
            break;
        }
        lateUs.push_back(static_cast<double>(Now() - x.body.due) / 1000.0);
    }
    _sys_TimerStop(kPno, 1, TIMER_ANY);
    for (uint32_t id = 0; id < others; ++id) _sys_TimerStop(kOtherPno, id, TIMER_ANY);
    if (others > 0) {
        QelMsg_UnregisterNode_kt48(kOtherPno);  // releases the drain
        drain.join();
    }
    // What the timer sent before its stop, so that the next run starts afresh.
    for (Expiry x; _sys_RcvMsg(kPno, sizeof x, &x, SYSMSG_NOWAIT) == SYSMSG_RECEIVED;) {
    }
    Report(state, lateUs);
}
BENCHMARK(BM_LatenessOfATedExpiry)->Arg(0)->Arg(10000)->Iterations(kExpiries)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    const std::string session = "bench_ted" + std::to_string(getpid());
    setenv(KT48HOST_SESSION_VARIABLE, session.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t parent = getpid();
    const pid_t ted = fork();
    if (ted == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        close(ready[0]);
        const std::string fd = std::to_string(ready[1]);
        execl(KT48_TED_PATH, "kt48-ted", "--ready-fd", fd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char line[6] = {};
    const bool started = ted > 0 && read(ready[0], line, sizeof line) == sizeof line;
    close(ready[0]);
    int result = 1;
    if (!started) {
        std::fprintf(stderr, "the timer server did not start\n");
    } else if (QelMsg_RegisterNode_kt48(kPno, static_cast<int>(getpid()), pthread_self()) != QELMSG_OK) {
        std::fprintf(stderr, "cannot register the timer's node\n");
    } else {
        benchmark::RunSpecifiedBenchmarks();
        QelMsg_UnregisterNode_kt48(kPno);
        result = 0;
    }
    if (ted > 0) {
        kill(ted, SIGTERM);
        int status = 0;
        while (waitpid(ted, &status, 0) < 0 && errno == EINTR) {
        }
    }
    benchmark::Shutdown();
    return result;
}
