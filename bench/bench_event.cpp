// Events against the bare calls they are made of, in one run: a wake
// passed back and forth between two processes, against the same over a
// mutex and conditions and against the kernel's floor (a futex word per
// direction), each with the two processes on one CPU (argument 0) and on
// two (argument 1); and a set that finds no waiter.
//
// Compare medians of interleaved repetitions, e.g.
//   kt48_bench_event --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true
//
// The process runs a session of its own, made and removed here, so that
// the figures never touch a system running on the machine and nothing is
// left behind in /dev/shm.

#include "bench_session.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

const char kPingName[] = "BenchEvPing";
const char kPongName[] = "BenchEvPong";
const char kSetName[] = "BenchEvSet";

constexpr DWORD kPing = 0x1;
constexpr DWORD kStop = 0x2;  // in the ping event: the child leaves
constexpr DWORD kTimeoutMs = 5000;

// The objects every benchmark of the run shares, made once in main.
DWORD g_ping = 0;  // auto-reset, parent to child
DWORD g_pong = 0;  // auto-reset, child to parent
DWORD g_set = 0;   // manual-reset, never waited on

using kt48bench::Fail;

// ---------------------------------------------------------------------
// The bare round trip: one robust mutex prepared as the library prepares
// an entry's, and one condition per direction, process-shared on the
// monotonic clock as the library's wait slots are.

struct RawPage {
    pthread_mutex_t mutex;
    pthread_cond_t toChild;
    pthread_cond_t toParent;
    int ping;
    int pong;
    int stop;
};

bool PrepareCondition(pthread_cond_t *c) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(c, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

RawPage *MakeRawPage() {
    void *p = mmap(nullptr, sizeof(RawPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    RawPage *page = new (p) RawPage();
    if (InitMutexObject(&page->mutex) != 0 || !PrepareCondition(&page->toChild) ||
        !PrepareCondition(&page->toParent)) {
        munmap(p, sizeof(RawPage));
        return nullptr;
    }
    return page;
}

void RemoveRawPage(RawPage *page) {
    pthread_cond_destroy(&page->toParent);
    pthread_cond_destroy(&page->toChild);
    pthread_mutex_destroy(&page->mutex);
    munmap(page, sizeof(RawPage));
}

// Waits, holding the mutex, until *flag or *other is set; a deadline is
// read for every wait, as the library reads one for every timed wait.
bool RawWait(pthread_cond_t *c, pthread_mutex_t *m, volatile int *flag, volatile int *other) {
    timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return false;
    deadline.tv_sec += kTimeoutMs / 1000;
    while (*flag == 0 && (other == nullptr || *other == 0))
        if (pthread_cond_timedwait(c, m, &deadline) != 0) return false;
    return true;
}

RawPage *g_raw = nullptr;  // the page of the benchmark that runs

// Tells the parent on fd whether the child is ready to answer.
bool Ready(int fd, bool ok) {
    char r = ok ? 1 : 0;
    return write(fd, &r, 1) == 1 && ok;
}

// The child's loop of each kind: answers every ping with a pong until
// told to stop, and gives back how many it answered; a negative count is
// a failure.
int64_t RawChild(int readyFd) {
    RawPage *p = g_raw;
    if (!Ready(readyFd, true)) return -1;
    int64_t answered = 0;
    for (;;) {
        if (pthread_mutex_lock(&p->mutex) != 0) return -1;
        if (!RawWait(&p->toChild, &p->mutex, &p->ping, &p->stop)) {
            pthread_mutex_unlock(&p->mutex);
            return -2;
        }
        if (p->ping == 0) {  // stop, and no ping left
            pthread_mutex_unlock(&p->mutex);
            return answered;
        }
        p->ping = 0;
        p->pong = 1;
        pthread_cond_signal(&p->toParent);
        if (pthread_mutex_unlock(&p->mutex) != 0) return -3;
        ++answered;
    }
}

int64_t LibChild(int readyFd) {
    // A second process opens the events by their names, as any user
    // would, rather than borrowing the parent's handles.
    if (!Ready(readyFd, KT48API_ProcessInit(nullptr) == 0)) return -1;
    DWORD ping = _sys_CreateEvent(0, 0, kPingName);
    DWORD pong = _sys_CreateEvent(0, 0, kPongName);
    int64_t answered = -2;
    if (Ready(readyFd, ping == g_ping && pong == g_pong)) {
        for (answered = 0;;) {
            DWORD v = 0;
            if (_sys_WaitanysetEvent(ping, kPing | kStop, &v, kTimeoutMs) != EVENT_OK) {
                answered = -3;
                break;
            }
            if ((v & kStop) != 0) break;
            DWORD previous = 0;
            if (v != kPing || _sys_SetorEvent(pong, kPing, &previous) != EVENT_OK || previous != 0) {
                answered = -4;
                break;
            }
            ++answered;
        }
    }
    if (ping != 0) _sys_DeleteEvent(ping);
    if (pong != 0) _sys_DeleteEvent(pong);
    return answered;
}

struct Child {
    pid_t pid = -1;
    int done = -1;  // the child's readiness, then its count
};

// Pins the calling process to one CPU.
bool Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Forks a child that dies with the benchmark process, however that ends,
// runs on CPU childCpu, and waits until it is ready.
bool StartChild(int64_t (*body)(int), int readies, int childCpu, Child &c) {
    int done[2];
    if (pipe(done) != 0) return false;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || !Pin(childCpu)) _exit(0);
        close(done[0]);
        int64_t answered = body(done[1]);
        _exit(write(done[1], &answered, sizeof answered) == static_cast<ssize_t>(sizeof answered) ? 0 : 4);
    }
    close(done[1]);
    c.pid = pid;
    c.done = done[0];
    if (pid < 0) return false;
    for (int i = 0; i < readies; ++i) {
        char r = 0;
        if (read(c.done, &r, 1) != 1 || r != 1) return false;
    }
    return true;
}

// The child's count, or a negative number when it failed or never told.
int64_t StopChild(Child &c) {
    int64_t answered = -10;
    if (c.done >= 0 && read(c.done, &answered, sizeof answered) != static_cast<ssize_t>(sizeof answered))
        answered = -11;
    if (c.done >= 0) close(c.done);
    c.done = -1;
    if (c.pid <= 0) return -12;
    int st = 0;
    while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? answered : -13;
}

// One round trip per iteration, the parent on CPU 0 and the child on CPU
// state.range(0); the child must have answered exactly as many pings as
// the parent saw pongs.
template <typename RoundTrip, typename Stop>
void RunPingPong(benchmark::State &state, int64_t (*body)(int), int readies, RoundTrip roundTrip, Stop stop) {
    cpu_set_t before;
    if (sched_getaffinity(0, sizeof before, &before) != 0 || !CPU_ISSET(0u, &before) ||
        !CPU_ISSET(static_cast<size_t>(state.range(0)), &before) || !Pin(0)) {
        Fail(state, "the CPUs asked for are not available");
        stop();
        return;
    }
    struct Restore {
        cpu_set_t *mask;
        ~Restore() { sched_setaffinity(0, sizeof *mask, mask); }
    } restore{&before};
    Child c;
    if (!StartChild(body, readies, static_cast<int>(state.range(0)), c)) {
        Fail(state, "the child did not start");
        stop();
        StopChild(c);
        return;
    }
    for (auto _ : state) {
        if (!roundTrip()) {
            Fail(state, "a round trip failed or timed out");
            break;
        }
    }
    const bool stopped = stop();
    const int64_t answered = StopChild(c);
    if (!state.error_occurred()) {
        if (!stopped || answered < 0)
            Fail(state, "the child failed");
        else if (answered != static_cast<int64_t>(state.iterations()))
            Fail(state, "the child's count differs from the round trips");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PingPong_Raw(benchmark::State &state) {
    g_raw = MakeRawPage();
    if (g_raw == nullptr) {
        Fail(state, "the raw page cannot be made");
        return;
    }
    RawPage *p = g_raw;
    RunPingPong(
        state, RawChild, 1,
        [p] {
            if (pthread_mutex_lock(&p->mutex) != 0) return false;
            p->ping = 1;
            pthread_cond_signal(&p->toChild);
            bool ok = RawWait(&p->toParent, &p->mutex, &p->pong, nullptr);
            p->pong = 0;
            return pthread_mutex_unlock(&p->mutex) == 0 && ok;
        },
        [p] {
            if (pthread_mutex_lock(&p->mutex) != 0) return false;
            p->stop = 1;
            pthread_cond_signal(&p->toChild);
            return pthread_mutex_unlock(&p->mutex) == 0;
        });
    RemoveRawPage(g_raw);
    g_raw = nullptr;
}
BENCHMARK(BM_PingPong_Raw)->Arg(0)->Arg(1)->UseRealTime();

void BM_PingPong_Lib(benchmark::State &state) {
    DWORD ping = g_ping, pong = g_pong;
    // A call the framework made before may have left a bit behind.
    if (_sys_ResetEvent(ping) != EVENT_OK || _sys_ResetEvent(pong) != EVENT_OK) {
        Fail(state, "the events cannot be reset");
        return;
    }
    RunPingPong(
        state, LibChild, 2,
        [ping, pong] {
            DWORD previous = 0, v = 0;
            return _sys_SetorEvent(ping, kPing, &previous) == EVENT_OK && previous == 0 &&
                   _sys_WaitanysetEvent(pong, kPing, &v, kTimeoutMs) == EVENT_OK && v == kPing;
        },
        [ping] {
            DWORD previous = 0;
            return _sys_SetorEvent(ping, kStop, &previous) == EVENT_OK;
        });
}
BENCHMARK(BM_PingPong_Lib)->Arg(0)->Arg(1)->UseRealTime();

// ---------------------------------------------------------------------
// The kernel's floor: a word per direction in shared memory, set and
// woken, slept on while unset.

struct FutexPage {
    uint32_t toChild;  // 0 nothing, 1 a ping, 2 stop
    uint32_t toParent; // 1 a pong
};

FutexPage *g_futex = nullptr;

long Futex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Sleeps until *word is not 0 and takes its value; 0 after the timeout.
uint32_t FutexTake(uint32_t *word) {
    const timespec timeout{kTimeoutMs / 1000, 0};
    for (;;) {
        if (uint32_t v = __atomic_exchange_n(word, 0u, __ATOMIC_ACQ_REL)) return v;
        if (Futex(word, FUTEX_WAIT, 0, &timeout) != 0 && errno == ETIMEDOUT) return 0;
    }
}

void FutexGive(uint32_t *word, uint32_t v) {
    __atomic_store_n(word, v, __ATOMIC_RELEASE);
    Futex(word, FUTEX_WAKE, 1, nullptr);
}

int64_t FutexChild(int readyFd) {
    FutexPage *p = g_futex;
    if (!Ready(readyFd, true)) return -1;
    for (int64_t answered = 0;; ++answered) {
        const uint32_t v = FutexTake(&p->toChild);
        if (v == 2) return answered;
        if (v != 1) return -2;
        FutexGive(&p->toParent, 1);
    }
}

void BM_PingPong_Futex(benchmark::State &state) {
    void *map = mmap(nullptr, sizeof(FutexPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        Fail(state, "the futex page cannot be made");
        return;
    }
    FutexPage *p = g_futex = new (map) FutexPage{0, 0};
    RunPingPong(
        state, FutexChild, 1,
        [p] {
            FutexGive(&p->toChild, 1);
            return FutexTake(&p->toParent) == 1;
        },
        [p] {
            FutexGive(&p->toChild, 2);
            return true;
        });
    munmap(map, sizeof(FutexPage));
    g_futex = nullptr;
}
BENCHMARK(BM_PingPong_Futex)->Arg(0)->Arg(1)->UseRealTime();

// ---------------------------------------------------------------------
// A set that finds no waiter is the entry lock round an OR; the bare
// counterpart is the same on a mutex prepared the same way.

pthread_mutex_t *g_rawMutex = nullptr;

void BM_SetNoWaiter_Raw(benchmark::State &state) {
    pthread_mutex_t *m = g_rawMutex;
    volatile DWORD value = 0;
    for (auto _ : state) {
        if (pthread_mutex_lock(m) != 0) {
            Fail(state, "lock failed");
            break;
        }
        DWORD previous = value;
        value = previous | kPing;
        if (pthread_mutex_unlock(m) != 0) {
            Fail(state, "unlock failed");
            break;
        }
        benchmark::DoNotOptimize(previous);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetNoWaiter_Raw);

void BM_SetNoWaiter_Lib(benchmark::State &state) {
    DWORD h = g_set;
    for (auto _ : state) {
        DWORD previous = ~0u;
        if (_sys_SetorEvent(h, kPing, &previous) != EVENT_OK || (previous & ~kPing) != 0) {
            Fail(state, "the set failed or gave a wrong value");
            break;
        }
    }
    DWORD now = 0;
    if (!state.error_occurred() && (_sys_LookupEvent(h, &now) != EVENT_OK || now != kPing))
        Fail(state, "the event does not hold the bit set");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetNoWaiter_Lib);

// ---------------------------------------------------------------------

bool MakeObjects() {
    g_ping = _sys_CreateEvent(0, 0, kPingName);
    g_pong = _sys_CreateEvent(0, 0, kPongName);
    g_set = _sys_CreateEvent(1, 0, kSetName);
    if (g_ping == 0 || g_pong == 0 || g_set == 0) return false;
    void *p = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    g_rawMutex = static_cast<pthread_mutex_t *>(p);
    return InitMutexObject(g_rawMutex) == 0;
}

void RemoveObjects() {
    if (g_rawMutex != nullptr) {
        pthread_mutex_destroy(g_rawMutex);
        munmap(g_rawMutex, sizeof(pthread_mutex_t));
        g_rawMutex = nullptr;
    }
    for (DWORD *h : {&g_ping, &g_pong, &g_set}) {
        if (*h != 0) _sys_DeleteEvent(*h);
        *h = 0;
    }
}

}  // namespace

int main(int argc, char **argv) { return kt48bench::RunInSession(argc, argv, "benchevent", MakeObjects, RemoveObjects); }
