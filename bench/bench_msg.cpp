// Round trip of a message to an echoing child process: through the
// interface's task messages (_sys_SndMsg, _sys_RcvMsg), through the
// messaging library beneath them, through a bare sequenced-packet socket
// pair, and the kernel's floor for any cross-process exchange, a futex
// ping-pong on a shared word. Each runs with both processes on separate
// CPUs (placement 0) and on one CPU (placement 1), for 64 and 528 bytes;
// every figure is also given as a ratio to the floor of its placement,
// measured in this same program ("floor" counter).

#include "QelMsg_Client.h"
#include "kt48api.h"
#include "kt48host.h"

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned long kLargest = 528;
constexpr unsigned short kParentNode = 1;
constexpr unsigned short kEchoNode = 2;

// The two CPUs of the separate placement; -1 when the process may use
// only one.
int g_cpu[2] = {-1, -1};

void FindCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int found = 0;
    for (size_t cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &set)) g_cpu[found++] = static_cast<int>(cpu);
}

bool Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Pins this process (the parent) and says where its child goes; false
// when the placement cannot be had here.
bool Place(int placement, int *childCpu) {
    if (g_cpu[0] < 0 || (placement == 0 && g_cpu[1] < 0)) return false;
    *childCpu = placement == 0 ? g_cpu[1] : g_cpu[0];
    return Pin(g_cpu[0]);
}

// Forks a child pinned to cpu that runs echo and ends with it. The child
// also dies with the benchmark process, however that ends. parentEnd is
// the parent's side of the channel, which the child must not hold.
pid_t StartChild(int (*echo)(int), int arg, int parentEnd, int cpu) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || !Pin(cpu)) _exit(0);
        if (parentEnd >= 0) close(parentEnd);
        _exit(echo(arg));
    }
    return pid;
}

int Reap(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

uint64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// ---- the floor: a futex ping-pong on a word shared with the child

void FutexWait(uint32_t *word, uint32_t value) {
    syscall(SYS_futex, word, FUTEX_WAIT, value, nullptr, nullptr, 0);
}
void FutexWake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

// The word counts turns: odd is the child's, even the parent's; ~0 ends.
struct Floor {
    uint32_t *word = nullptr;
    pid_t child = -1;

    bool Start(int cpu) {
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        word = static_cast<uint32_t *>(p);
        uint32_t *w = word;
        const pid_t parent = getpid();
        child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent || !Pin(cpu)) _exit(0);
            for (uint32_t seen = 0;;) {
                while ((seen = __atomic_load_n(w, __ATOMIC_ACQUIRE)) % 2 == 0) FutexWait(w, seen);
                if (seen == UINT32_MAX) _exit(0);
                __atomic_store_n(w, seen + 1, __ATOMIC_RELEASE);
                FutexWake(w);
            }
        }
        return child > 0;
    }
    // One round trip: hand the word to the child and wait for it back.
    void RoundTrip() {
        const uint32_t mine = __atomic_load_n(word, __ATOMIC_RELAXED) + 1;
        __atomic_store_n(word, mine, __ATOMIC_RELEASE);
        FutexWake(word);
        uint32_t seen;
        while ((seen = __atomic_load_n(word, __ATOMIC_ACQUIRE)) == mine) FutexWait(word, seen);
    }
    void Stop() {
        if (child > 0) {
            __atomic_store_n(word, UINT32_MAX, __ATOMIC_RELEASE);
            FutexWake(word);
            Reap(child);
        }
        if (word != nullptr) munmap(word, 4096);
    }
};

// The floor of a placement, in nanoseconds per round trip: the median of
// five runs of 2000, measured once per program.
double FloorNs(int placement) {
    static double floor[2] = {0, 0};
    if (floor[placement] > 0) return floor[placement];
    int cpu = -1;
    Floor f;
    if (!Place(placement, &cpu) || !f.Start(cpu)) return 0;
    double runs[5];
    for (double &run : runs) {
        const uint64_t start = NowNs();
        for (int i = 0; i < 2000; ++i) f.RoundTrip();
        run = static_cast<double>(NowNs() - start) / 2000;
    }
    f.Stop();
    std::sort(runs, runs + 5);
    return floor[placement] = runs[2];
}

// Sets the counter "floor": this benchmark's time per round trip over
// its placement's floor.
void ReportFloor(benchmark::State &state, uint64_t elapsedNs) {
    const double floor = FloorNs(static_cast<int>(state.range(0)));
    state.SetItemsProcessed(state.iterations());
    if (floor > 0 && state.iterations() > 0)
        state.counters["floor"] = static_cast<double>(elapsedNs) / static_cast<double>(state.iterations()) / floor;
}

void BM_RoundTripFutexFloor(benchmark::State &state) {
    int cpu = -1;
    Floor f;
    if (!Place(static_cast<int>(state.range(0)), &cpu) || !f.Start(cpu)) {
        state.SkipWithError("placement or fork");
        return;
    }
    const uint64_t start = NowNs();
    for (auto _ : state) f.RoundTrip();
    ReportFloor(state, NowNs() - start);
    f.Stop();
}
BENCHMARK(BM_RoundTripFutexFloor)->ArgNames({"placement"})->Arg(0)->Arg(1)->UseRealTime();

// ---- the library and the task messages

// The child's side of the library round trip; a one-byte message ends it.
int LibraryEcho(int readyFd) {
    if (QelMsg_RegisterNode_kt48(kEchoNode, static_cast<int>(getpid()), pthread_self()) != QELMSG_OK) return 1;
    char c = 1;
    if (write(readyFd, &c, 1) != 1) return 2;
    close(readyFd);
    unsigned char buf[kLargest];
    for (;;) {
        unsigned int a = 0, b = 0;
        if (QelMsg_ReceiveMessage(kEchoNode, &a, &b, buf, sizeof buf) != QELMSG_OK) return 3;
        if (a == 1) return QelMsg_UnregisterNode_kt48(kEchoNode) == QELMSG_OK ? 0 : 5;
        if (QelMsg_SendMessage_kt48(kEchoNode, kParentNode, 0, buf, a) != QELMSG_OK) return 4;
    }
}

// The child's side of the task-message round trip; the code 0xFFFF ends it.
int TaskEcho(int readyFd) {
    if (QelMsg_RegisterNode_kt48(kEchoNode, static_cast<int>(getpid()), pthread_self()) != QELMSG_OK) return 1;
    char c = 1;
    if (write(readyFd, &c, 1) != 1) return 2;
    close(readyFd);
    unsigned char buf[kLargest];
    for (;;) {
        if (_sys_RcvMsg(kEchoNode, sizeof buf, buf, SYSMSG_WAIT) != SYSMSG_RECEIVED) return 3;
        SYSMSG_HEADER h;
        std::memcpy(&h, buf, sizeof h);
        if (h.code == 0xFFFF) return QelMsg_UnregisterNode_kt48(kEchoNode) == QELMSG_OK ? 0 : 5;
        h.sender = kEchoNode;
        h.receiver = kParentNode;
        std::memcpy(buf, &h, sizeof h);
        if (_sys_SndMsg(kParentNode, static_cast<DWORD>(sizeof h + h.length), buf) != SYSMSG_SENT) return 4;
    }
}

// Registers the parent's node in a session of its own, which keeps the
// benchmark off a system running here, and starts the echo child placed
// as asked: its pid once it is ready, or 0 with the benchmark skipped.
pid_t StartEcho(benchmark::State &state, int (*echo)(int)) {
    int cpu = -1;
    if (!Place(static_cast<int>(state.range(0)), &cpu)) {
        state.SkipWithError("placement");
        return 0;
    }
    const std::string session = "bench" + std::to_string(getpid());
    setenv(KT48HOST_SESSION_VARIABLE, session.c_str(), 1);
    int ready[2];
    if (QelMsg_RegisterNode_kt48(kParentNode, static_cast<int>(getpid()), pthread_self()) != QELMSG_OK ||
        pipe(ready) != 0) {
        state.SkipWithError("cannot register the node");
        return 0;
    }
    const pid_t child = StartChild(echo, ready[1], ready[0], cpu);
    close(ready[1]);
    char c;
    const bool started = child > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!started) {
        state.SkipWithError("the echo child did not start");
        if (child > 0) kill(child, SIGKILL), Reap(child);
        return 0;
    }
    return child;
}

// Ends the echo child and removes what the session holds, also when the
// child had to be killed.
void StopEcho(pid_t child, bool stopped) {
    if (!stopped) kill(child, SIGKILL);
    Reap(child);
    QelMsg_UnregisterNode_kt48(kParentNode);
    DeleteAllSharedMemory();
    unsetenv(KT48HOST_SESSION_VARIABLE);
}

void BM_RoundTripQelMsg(benchmark::State &state) {
    const pid_t child = StartEcho(state, LibraryEcho);
    if (child == 0) return;
    const unsigned long size = static_cast<unsigned long>(state.range(1));
    unsigned char out[kLargest], in[kLargest];
    std::memset(out, 0x5A, sizeof out);
    const uint64_t start = NowNs();
    for (auto _ : state) {
        unsigned int a = 0, b = 0;
        if (QelMsg_SendMessage_kt48(kParentNode, kEchoNode, 0, out, size) != QELMSG_OK ||
            QelMsg_ReceiveMessage(kParentNode, &a, &b, in, sizeof in) != QELMSG_OK || a != size) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ReportFloor(state, NowNs() - start);
    StopEcho(child, QelMsg_SendMessage_kt48(kParentNode, kEchoNode, 0, out, 1) == QELMSG_OK);
}
BENCHMARK(BM_RoundTripQelMsg)->ArgNames({"placement", "bytes"})->ArgsProduct({{0, 1}, {64, 528}})->UseRealTime();

void BM_RoundTripTaskMessage(benchmark::State &state) {
    const pid_t child = StartEcho(state, TaskEcho);
    if (child == 0) return;
    const DWORD size = static_cast<DWORD>(state.range(1));
    unsigned char out[kLargest] = {}, in[kLargest];
    SYSMSG_HEADER h{0, kParentNode, kEchoNode, 0x1234, static_cast<uint16_t>(size - sizeof h), {0, 0}, 0};
    std::memcpy(out, &h, sizeof h);
    const uint64_t start = NowNs();
    for (auto _ : state) {
        if (_sys_SndMsg(kEchoNode, size, out) != SYSMSG_SENT ||
            _sys_RcvMsg(kParentNode, sizeof in, in, SYSMSG_WAIT) != SYSMSG_RECEIVED) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ReportFloor(state, NowNs() - start);
    h.code = 0xFFFF;
    std::memcpy(out, &h, sizeof h);
    StopEcho(child, _sys_SndMsg(kEchoNode, size, out) == SYSMSG_SENT);
}
BENCHMARK(BM_RoundTripTaskMessage)->ArgNames({"placement", "bytes"})->ArgsProduct({{0, 1}, {64, 528}})->UseRealTime();

// ---- the bare socket the library was built on before

// The child's side of the bare round trip; the parent's close ends it.
int RawEcho(int fd) {
    unsigned char buf[kLargest];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return n == 0 ? 0 : 1;
        if (send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return 2;
    }
}

void BM_RoundTripSeqpacketSocketpair(benchmark::State &state) {
    int cpu = -1, sv[2];
    if (!Place(static_cast<int>(state.range(0)), &cpu) ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("placement or socketpair");
        return;
    }
    const pid_t child = StartChild(RawEcho, sv[1], sv[0], cpu);
    close(sv[1]);
    if (child < 0) state.SkipWithError("fork");
    const size_t size = static_cast<size_t>(state.range(1));
    unsigned char out[kLargest], in[kLargest];
    std::memset(out, 0x5A, sizeof out);
    const uint64_t start = NowNs();
    for (auto _ : state) {
        if (send(sv[0], out, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size) ||
            recv(sv[0], in, sizeof in, 0) != static_cast<ssize_t>(size)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ReportFloor(state, NowNs() - start);
    close(sv[0]);
    if (child > 0) Reap(child);
}
BENCHMARK(BM_RoundTripSeqpacketSocketpair)
    ->ArgNames({"placement", "bytes"})
    ->ArgsProduct({{0, 1}, {64, 528}})
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    FindCpus();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
