// The library's locks against the bare pthread calls they are made of, in
// one run: what a system mutex, a semaphore and an interlocked operation
// add to a lock, what a second process contending for the lock does to
// both, and what making and removing a named object costs.
//
// The process runs a session of its own, made and removed here, so that
// the figures never touch a system running on the machine and nothing is
// left behind in /dev/shm.

#include "bench_session.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

const char kMutexName[] = "BenchSync";
const char kSemaphoreName[] = "BenchSyncSem";
const char kRawRegionName[] = "BenchSyncRaw";

// The objects every benchmark of the run shares, made once in main.
HANDLE g_mutex = nullptr;
int g_semaphore = 0;
HSHAREDMEMORY g_rawRegion = nullptr;
// A mutex prepared as the library prepares its own, in a region of the
// same kind as a system mutex's: the bare lock the library is built on.
pthread_mutex_t *g_rawMutex = nullptr;

using kt48bench::Fail;

// ---------------------------------------------------------------------
// Uncontended lock and unlock. One loop serves every pair, so that the
// figures differ only by the calls.

uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The floor of an uncontended lock and unlock: taking a futex word with
// one compare-and-swap and giving it back with one store, without the
// kernel. Nanoseconds per pair, the median of five runs, once per program.
double FloorNs() {
    static double floor = 0;
    if (floor > 0) return floor;
    static uint32_t word = 0;
    double runs[5];
    for (double &run : runs) {
        const uint64_t start = NowNs();
        for (int i = 0; i < 2000000; ++i) {
            uint32_t free = 0;
            while (!__atomic_compare_exchange_n(&word, &free, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) free = 0;
            __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
        }
        run = static_cast<double>(NowNs() - start) / 2000000;
    }
    std::sort(runs, runs + 5);
    return floor = runs[2];
}

// Sets the counter "floor": the time per iteration over that floor.
void ReportFloor(benchmark::State &state, uint64_t elapsedNs) {
    state.SetItemsProcessed(state.iterations());
    if (state.iterations() > 0)
        state.counters["floor"] = static_cast<double>(elapsedNs) / static_cast<double>(state.iterations()) / FloorNs();
}

template <typename Lock, typename Unlock>
void LockUnlockLoop(benchmark::State &state, Lock lock, Unlock unlock) {
    const uint64_t start = NowNs();
    for (auto _ : state) {
        if (!lock() || !unlock()) {
            Fail(state, "lock or unlock failed");
            break;
        }
    }
    ReportFloor(state, NowNs() - start);
}

void BM_MutexLock_Raw(benchmark::State &state) {
    pthread_mutex_t *m = g_rawMutex;
    LockUnlockLoop(
        state, [m] { return pthread_mutex_lock(m) == 0; }, [m] { return pthread_mutex_unlock(m) == 0; });
}
BENCHMARK(BM_MutexLock_Raw);

void BM_MutexLock_Lib(benchmark::State &state) {
    HANDLE h = g_mutex;
    LockUnlockLoop(
        state, [h] { return _sys_MutexLock(h, INFINITE) == WAIT_OBJECT_0; },
        [h] { return _sys_MutexUnlock(h) != FALSE; });
}
BENCHMARK(BM_MutexLock_Lib);

// A semaphore is a system mutex found through the semaphore's handle;
// its bare counterpart is the raw pair above.
void BM_SemLock_Lib(benchmark::State &state) {
    int s = g_semaphore;
    LockUnlockLoop(
        state, [s] { return _sys_SemLock(s) == 0; }, [s] { return _sys_SemUnlock(s) == 0; });
}
BENCHMARK(BM_SemLock_Lib);

// ---------------------------------------------------------------------
// The same with a deadline, which costs a clock read on every lock.

void BM_MutexTimedLock_Raw(benchmark::State &state) {
    pthread_mutex_t *m = g_rawMutex;
    for (auto _ : state) {
        timespec deadline;
        if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
            Fail(state, "clock_gettime failed");
            break;
        }
        deadline.tv_sec += 1;  // 1000 ms
        if (pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline) != 0 || pthread_mutex_unlock(m) != 0) {
            Fail(state, "lock or unlock failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexTimedLock_Raw);

void BM_MutexTimedLock_Lib(benchmark::State &state) {
    HANDLE h = g_mutex;
    for (auto _ : state) {
        if (_sys_MutexLock(h, 1000) != WAIT_OBJECT_0 || !_sys_MutexUnlock(h)) {
            Fail(state, "lock or unlock failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexTimedLock_Lib);

// ---------------------------------------------------------------------
// An interlocked increment is a lock round a plain increment.

void BM_InterlockedIncrement_Raw(benchmark::State &state) {
    pthread_mutex_t *m = g_rawMutex;
    LONG volatile v = 0;
    const uint64_t start = NowNs();
    for (auto _ : state) {
        if (pthread_mutex_lock(m) != 0) {
            Fail(state, "lock failed");
            break;
        }
        v = v + 1;
        if (pthread_mutex_unlock(m) != 0) {
            Fail(state, "unlock failed");
            break;
        }
    }
    benchmark::DoNotOptimize(v);
    ReportFloor(state, NowNs() - start);
}
BENCHMARK(BM_InterlockedIncrement_Raw);

void BM_InterlockedIncrement_Lib(benchmark::State &state) {
    LONG volatile v = 0;
    LONG expected = 0;
    const uint64_t start = NowNs();
    for (auto _ : state) {
        LONG now = _sys_InterlockedIncrement(&v);
        if (now != ++expected) {
            Fail(state, "increment gave a wrong value");
            break;
        }
    }
    ReportFloor(state, NowNs() - start);
}
BENCHMARK(BM_InterlockedIncrement_Lib);

// ---------------------------------------------------------------------
// Two processes on one lock. Each benchmark iteration is one batch: the
// child and the benchmark thread each take the lock kLoops times to
// increment one shared counter. The counter must come out exact, or the
// lock did not exclude.

constexpr uint32_t kLoops = 20000;

// One page shared with the child; the counters sit on lines of their own
// so that neither shares a line with the bare mutex.
struct ContendedPage {
    pthread_mutex_t rawMutex;
    alignas(64) volatile int64_t rawCounter;
    alignas(64) volatile int64_t libCounter;
};

ContendedPage *g_page = nullptr;

// The child's side: waits for a batch size on goFd, runs the batch,
// answers on doneFd; the end of goFd ends it.
template <typename Batch>
int ServeBatches(int goFd, int doneFd, Batch batch) {
    for (;;) {
        uint32_t loops = 0;
        ssize_t n = read(goFd, &loops, sizeof loops);
        if (n == 0) return 0;
        if (n != static_cast<ssize_t>(sizeof loops)) return 1;
        char ok = batch(loops) ? 1 : 0;
        if (write(doneFd, &ok, 1) != 1) return 2;
    }
}

int RawContender(int goFd, int doneFd) {
    pthread_mutex_t *m = &g_page->rawMutex;
    volatile int64_t *counter = &g_page->rawCounter;
    char ready = 1;
    if (write(doneFd, &ready, 1) != 1) return 3;
    return ServeBatches(goFd, doneFd, [m, counter](uint32_t loops) {
        for (uint32_t i = 0; i < loops; ++i) {
            if (pthread_mutex_lock(m) != 0) return false;
            *counter = *counter + 1;
            if (pthread_mutex_unlock(m) != 0) return false;
        }
        return true;
    });
}

int LibContender(int goFd, int doneFd) {
    // A second process opens the mutex by its name, as any user would,
    // rather than borrowing the parent's handle.
    HANDLE h = _sys_CreateMutex(nullptr, 0, kMutexName);
    char ready = h != nullptr ? 1 : 0;
    if (write(doneFd, &ready, 1) != 1 || h == nullptr) return 3;
    volatile int64_t *counter = &g_page->libCounter;
    int rc = ServeBatches(goFd, doneFd, [h, counter](uint32_t loops) {
        for (uint32_t i = 0; i < loops; ++i) {
            if (_sys_MutexLock(h, INFINITE) != WAIT_OBJECT_0) return false;
            *counter = *counter + 1;
            if (!_sys_MutexUnlock(h)) return false;
        }
        return true;
    });
    _sys_DeleteMutex(h);
    return rc;
}

struct Contender {
    pid_t pid = -1;
    int go = -1;    // parent writes batch sizes
    int done = -1;  // parent reads readiness, then one answer per batch
};

// Forks a contender that dies with the benchmark process, however that
// ends, and waits until it is ready to take the lock.
bool StartContender(int (*body)(int, int), Contender &c) {
    int go[2], done[2];
    if (pipe(go) != 0) return false;
    if (pipe(done) != 0) {
        close(go[0]);
        close(go[1]);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        // The child must not hold the parent's end of go, or the parent's
        // close could never tell it to stop.
        close(go[1]);
        close(done[0]);
        _exit(body(go[0], done[1]));
    }
    close(go[0]);
    close(done[1]);
    c.pid = pid;
    c.go = go[1];
    c.done = done[0];
    if (pid < 0) return false;
    char ready = 0;
    return read(c.done, &ready, 1) == 1 && ready == 1;
}

// 0 when the contender ended well.
int StopContender(Contender &c) {
    if (c.go >= 0) close(c.go);
    if (c.done >= 0) close(c.done);
    c.go = c.done = -1;
    if (c.pid <= 0) return -1;
    int st = 0;
    while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

template <typename Lock, typename Unlock>
void RunContended(benchmark::State &state, int (*body)(int, int), volatile int64_t *counter, Lock lock,
                  Unlock unlock) {
    // The framework calls a benchmark more than once to size its runs:
    // each call counts afresh.
    *counter = 0;
    Contender c;
    if (!StartContender(body, c)) {
        Fail(state, "the contending child did not start");
        StopContender(c);
        return;
    }
    for (auto _ : state) {
        uint32_t loops = kLoops;
        if (write(c.go, &loops, sizeof loops) != static_cast<ssize_t>(sizeof loops)) {
            Fail(state, "cannot start the child's batch");
            break;
        }
        bool ok = true;
        for (uint32_t i = 0; i < kLoops && ok; ++i) {
            ok = lock();
            if (ok) {
                *counter = *counter + 1;
                ok = unlock();
            }
        }
        char childOk = 0;
        if (read(c.done, &childOk, 1) != 1 || childOk != 1 || !ok) {
            Fail(state, "a batch failed");
            break;
        }
    }
    const int64_t expected = static_cast<int64_t>(state.iterations()) * 2 * kLoops;
    if (StopContender(c) != 0 && !state.error_occurred()) Fail(state, "the contending child failed");
    if (!state.error_occurred() && *counter != expected) Fail(state, "the counter lost increments");
    state.SetItemsProcessed(expected);
}

void BM_ContendedTwoProcesses_Raw(benchmark::State &state) {
    pthread_mutex_t *m = &g_page->rawMutex;
    RunContended(
        state, RawContender, &g_page->rawCounter, [m] { return pthread_mutex_lock(m) == 0; },
        [m] { return pthread_mutex_unlock(m) == 0; });
}
BENCHMARK(BM_ContendedTwoProcesses_Raw)->UseRealTime();

void BM_ContendedTwoProcesses_Lib(benchmark::State &state) {
    HANDLE h = g_mutex;
    RunContended(
        state, LibContender, &g_page->libCounter, [h] { return _sys_MutexLock(h, INFINITE) == WAIT_OBJECT_0; },
        [h] { return _sys_MutexUnlock(h) != FALSE; });
}
BENCHMARK(BM_ContendedTwoProcesses_Lib)->UseRealTime();

// ---------------------------------------------------------------------
// Making and removing a named object. Every name is new, so no iteration
// finds what an earlier one left.

unsigned long g_serial = 0;

void BM_CreateDeleteMutex_Lib(benchmark::State &state) {
    char name[32];
    for (auto _ : state) {
        std::snprintf(name, sizeof name, "BenchMtx%lu", ++g_serial);
        HANDLE h = _sys_CreateMutex(nullptr, 0, name);
        if (h == nullptr || _sys_DeleteMutex(h) != 0) {
            Fail(state, "create or delete failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateDeleteMutex_Lib);

void BM_CreateDeleteShareData_Lib(benchmark::State &state) {
    char name[32];
    for (auto _ : state) {
        std::snprintf(name, sizeof name, "BenchShd%lu", ++g_serial);
        void *address = nullptr;
        if (_sys_CreateShareData(name, 4096, &address) != 0 || address == nullptr ||
            _sys_DeleteShareData(name) != 0) {
            Fail(state, "create or delete failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateDeleteShareData_Lib);

// ---------------------------------------------------------------------

bool MakeObjects() {
    g_mutex = _sys_CreateMutex(nullptr, 0, kMutexName);
    if (g_mutex == nullptr) return false;
    g_semaphore = _sys_CreateSemaphore(kSemaphoreName);
    if (g_semaphore == 0) return false;
    g_rawRegion = CreateSharedMemory(kRawRegionName, sizeof(pthread_mutex_t));
    g_rawMutex = static_cast<pthread_mutex_t *>(GetSharedMemoryPtr(g_rawRegion));
    if (g_rawMutex == nullptr || InitMutexObject(g_rawMutex) != 0) return false;
    void *page = mmap(nullptr, sizeof(ContendedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    g_page = new (page) ContendedPage();
    return InitMutexObject(&g_page->rawMutex) == 0;
}

void RemoveObjects() {
    if (g_page != nullptr) {
        pthread_mutex_destroy(&g_page->rawMutex);
        munmap(g_page, sizeof(ContendedPage));
        g_page = nullptr;
    }
    if (g_rawRegion != nullptr) {
        if (g_rawMutex != nullptr) pthread_mutex_destroy(g_rawMutex);
        CloseSharedMemory(g_rawRegion);
        DeleteSharedMemory(kRawRegionName);
        g_rawRegion = nullptr;
        g_rawMutex = nullptr;
    }
    if (g_semaphore != 0) _sys_DeleteSemaphore(g_semaphore);
    g_semaphore = 0;
    if (g_mutex != nullptr) _sys_DeleteMutex(g_mutex);
    g_mutex = nullptr;
}

}  // namespace

int main(int argc, char **argv) { return kt48bench::RunInSession(argc, argv, "benchsync", MakeObjects, RemoveObjects); }
