// Example system: a start-up process A clears the system, creates the
// system objects and starts the timer server; it starts two application
// processes B and C as task processes of their own (_sys_CreateProcess,
// each with a pno), which initialise, share a region, and take turns on a named system
// mutex, counting with the interlocked calls in a shared-data block; B
// waits on a named event until C sets a bit of it. A task thread of C
// sends a message to a task thread of A, which answers it, then asks the
// timer server for a cyclic timer and prints its first expiries with
// their lateness. Two more tasks of A then talk over a pseudo-terminal
// pair as over a serial line. At the end A prints the CPU times of B and
// C, ends them by their pno (_sys_TerminateProcess), stops the server
// and removes what it made. Runs in the session "demo" unless
// KT48_SESSION names another.

#include "kt48api.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// The block both application processes count in.
struct DemoCount {
    LONG turn;   // whose turn it is: 0 for B, 1 for C
    LONG count;  // turns taken so far
};

const int kRounds = 3;

// The example's tasks: A's task thread and C's.
const unsigned short kTaskA = 0x0D01, kTaskC = 0x0D03;
// The pnos of the processes B and C.
const unsigned short kProcessB = 0x0D20, kProcessC = 0x0D30;
const uint16_t kPing = 0x0D10, kPong = 0x0D11;
const DWORD kTimerId = 1, kPeriodMs = 20;
const int kExpiries = 5;

struct TaskMessage {
    SYSMSG_HEADER header;
    char text[64];
};

// Sends a text message; the receiver's node may not be registered yet
// (see receive), so a refused send is tried again for a while.
int sendText(unsigned short from, unsigned short to, uint16_t code, const char *text) {
    TaskMessage m{};
    m.header.sender = from;
    m.header.receiver = to;
    m.header.code = code;
    std::snprintf(m.text, sizeof m.text, "%s", text);
    m.header.length = static_cast<uint16_t>(std::strlen(m.text) + 1);
    int rc = SYSMSG_ERROR;
    for (int tries = 0; tries < 500; ++tries) {
        if ((rc = _sys_SndMsg(to, static_cast<DWORD>(sizeof m.header + m.header.length), &m)) == SYSMSG_SENT) break;
        _sys_MilliSecSleep(10);
    }
    return rc;
}

// A task thread runs from its creation, and its creator registers its
// node right after: a first receive may come before that.
int receive(unsigned short pno, LONG size, void *buffer) {
    int rc = SYSMSG_ERROR;
    for (int tries = 0; tries < 500 && (rc = _sys_RcvMsg(pno, size, buffer, SYSMSG_WAIT)) == SYSMSG_ERROR; ++tries)
        _sys_MilliSecSleep(10);
    return rc;
}

uint64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// A's task: answers C's task, then takes kExpiries expiries of a cyclic
// timer. Its exit value is 0 when all went well.
void *taskOfA(void *) {
    TaskMessage m{};
    if (receive(kTaskA, sizeof m, &m) != SYSMSG_RECEIVED || m.header.code != kPing)
        return reinterpret_cast<void *>(1);
    std::printf("A's task 0x%04x: \"%s\" from task 0x%04x\n", kTaskA, m.text, m.header.sender);
    std::fflush(stdout);
    if (sendText(kTaskA, m.header.sender, kPong, "pong") != SYSMSG_SENT) return reinterpret_cast<void *>(2);
    _sys_ReqTimerStart(kTaskA, kTimerId, TIMER_CYCLIC, kPeriodMs);
    for (int i = 0; i < kExpiries; ++i) {
        struct {
            SYSMSG_HEADER header;
            TED_EXPIRY expiry;
        } e{};
        if (_sys_RcvMsg(kTaskA, sizeof e, &e, SYSMSG_WAIT) != SYSMSG_RECEIVED || e.header.code != TED_TIMER_EXPIRED)
            return reinterpret_cast<void *>(3);
        std::printf("A's task 0x%04x: timer %u expiry %u, %.3f ms late\n", kTaskA, e.expiry.timerId, e.expiry.count,
                    static_cast<double>(nowNs() - e.expiry.due) / 1e6);
        std::fflush(stdout);
    }
    const int stopped = _sys_TimerStop(kTaskA, kTimerId, TIMER_CYCLIC);
    std::printf("A's task 0x%04x: timer stopped (%d)\n", kTaskA, stopped);
    std::fflush(stdout);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(stopped == 0 ? 0 : 4));
}

// C's task: pings A's task and waits for the answer.
void *taskOfC(void *) {
    const int sent = sendText(kTaskC, kTaskA, kPing, "ping");
    TaskMessage m{};
    if (sent != SYSMSG_SENT || receive(kTaskC, sizeof m, &m) != SYSMSG_RECEIVED)
        return reinterpret_cast<void *>(1);
    std::printf("C's task 0x%04x: \"%s\" from task 0x%04x\n", kTaskC, m.text, m.header.sender);
    std::fflush(stdout);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(m.header.code == kPong ? 0 : 2));
}

// Runs body as the task pno at priority 10 and waits for its end; its
// exit value, or 30 and up when the thread cannot be made or joined.
int runTask(void *(*body)(void *), unsigned short pno) {
    pthread_t id = 0;
    if (_sys_CreateThread(nullptr, 0, body, nullptr, 0, &id, pno, 10) == 0) return 30;
    void *result = nullptr;
    if (_sys_WaitExitThread(id, 10000, &result) != THREAD_OK) return 31;
    return static_cast<int>(reinterpret_cast<uintptr_t>(result));
}

// Starts the timer server and waits until it takes requests; its pid or -1.
pid_t startTimerServer() {
    const char *path = std::getenv("KT48_TED");
    if (path == nullptr) path = KT48_TED_PATH;
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        char fd[16];
        std::snprintf(fd, sizeof fd, "%d", ready[1]);
        execl(path, path, "--ready-fd", fd, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char line[8] = {};
    const bool up = pid > 0 && read(ready[0], line, sizeof line - 1) > 0 && std::strncmp(line, "ready", 5) == 0;
    close(ready[0]);
    if (!up && pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    return up ? pid : -1;
}

// Takes kRounds turns with the other process: a turn is taken holding
// the system mutex "DEMO_TURN", and only when the block says it is ours.
int takeTurns(const char *who, LONG me) {
    void *address = nullptr;
    unsigned long size = 0;
    if (_sys_LinkShareData("DEMO_COUNT", &address, &size) != 0 || size < sizeof(DemoCount)) return 10;
    auto *block = static_cast<DemoCount *>(address);
    HANDLE turn = _sys_CreateMutex(nullptr, 0, "DEMO_TURN");
    if (turn == nullptr) return 11;
    for (int taken = 0; taken < kRounds;) {
        if (_sys_MutexLock(turn, static_cast<long>(INFINITE)) != WAIT_OBJECT_0) return 12;
        const bool mine = block->turn == me;
        if (mine) {
            const LONG count = _sys_InterlockedIncrement(&block->count);
            std::printf("%s (%d): my turn, count %d\n", who, getpid(), static_cast<int>(count));
            std::fflush(stdout);
            _sys_InterlockedExchange(&block->turn, 1 - me);
            ++taken;
        }
        _sys_MutexUnlock(turn);
        if (!mine) sched_yield();
    }
    return _sys_DeleteMutex(turn) == 0 ? 0 : 13;
}

const DWORD kReadyBit = 0x4;

// B's side of the event exchange: waits for C's bit on "DEMO_EVENT".
int waitForBit() {
    const DWORD h = _sys_CreateEvent(0, 0, "DEMO_EVENT");
    if (h == 0) return 20;
    DWORD value = 0;
    const int rc = _sys_WaitanysetEvent(h, kReadyBit, &value, 5000);
    if (rc == 0) std::printf("B (%d): woken on DEMO_EVENT (handle %u) with value 0x%x\n", getpid(), h, value);
    else std::printf("B (%d): no bit on DEMO_EVENT, result %d\n", getpid(), rc);
    std::fflush(stdout);
    _sys_DeleteEvent(h);
    return rc == 0 ? 0 : 21;
}

// C's side: opens the same name and sets the bit.
int setBit() {
    const DWORD h = _sys_CreateEvent(0, 0, "DEMO_EVENT");
    if (h == 0) return 22;
    DWORD before = 0;
    const int rc = _sys_SetorEvent(h, kReadyBit, &before);
    std::printf("C (%d): set bit 0x%x on DEMO_EVENT (handle %u), value before 0x%x\n", getpid(), kReadyBit, h,
                before);
    std::fflush(stdout);
    _sys_DeleteEvent(h);
    return rc == 0 ? 0 : 23;
}

int writer(int done) {
    if (KT48API_ProcessInit(nullptr) != 0) return 1;
    HSHAREDMEMORY h = CreateSharedMemory("DEMO_REGION", 64);
    if (h == nullptr) return 2;
    std::snprintf(static_cast<char *>(GetSharedMemoryPtr(h)), 64, "hello from process %d", getpid());
    std::printf("B (%d): created DEMO_REGION and wrote into it\n", getpid());
    std::fflush(stdout);
    CloseSharedMemory(h);
    char c = 1;
    if (write(done, &c, 1) != 1) return 3;
    const int rc = takeTurns("B", 0);
    return rc != 0 ? rc : waitForBit();
}

int reader(int ready) {
    if (KT48API_ProcessInit(nullptr) != 0) return 1;
    char c;
    if (read(ready, &c, 1) != 1) return 2;
    HSHAREDMEMORY h = OpenSharedMemory("DEMO_REGION", 0);
    if (h == nullptr) return 3;
    std::printf("C (%d): opened DEMO_REGION (%u bytes) and read \"%s\"\n", getpid(),
                GetSharedMemorySize(h), static_cast<char *>(GetSharedMemoryPtr(h)));
    std::fflush(stdout);
    CloseSharedMemory(h);
    int rc = takeTurns("C", 1);
    if (rc == 0) rc = setBit();
    return rc != 0 ? rc : runTask(taskOfC, kTaskC);
}

// ---- Two tasks on a serial line: a pseudo-terminal pair stands in for
// a serial cable between a device (the terminal's side, opened by name)
// and its host (the master side). Both ends run 115200 8N1 with a read
// timeout, so a silent line makes a read give up instead of hanging.

const unsigned short kDeviceTask = 0x1001, kHostTask = 0x1002;  // spare task numbers
const DWORD kLineTimeoutMs = 500;
int g_hostEnd = -1;
char g_deviceName[64];

bool setLine(int h) {
    SYS_COMM_STATE state{};
    state.baudRate = 115200, state.byteSize = 8, state.parity = NOPARITY, state.stopBits = 1;
    const SYS_COMM_TIMEOUTS timeouts{0, 0, kLineTimeoutMs, 0, kLineTimeoutMs};
    return _sys_SetCommState(h, &state) == 1 && _sys_SetCommTimeouts(h, &timeouts) == 1;
}

// Reads one "\r"-ended text into line; false when the line stays silent
// for the timeout.
bool readText(int h, char *line, size_t size) {
    size_t got = 0;
    DWORD n = 0;
    while (got + 1 < size && _sys_ReadFile(h, line + got, static_cast<DWORD>(size - 1 - got), &n, nullptr) == 1 && n > 0) {
        got += n;
        if (line[got - 1] == '\r') break;
    }
    line[got] = '\0';
    return got > 0 && line[got - 1] == '\r';
}

void *deviceTask(void *) {
    const int h = _sys_CreateFile(g_deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, 2, 0, nullptr);
    SYS_COMM_STATE state{};
    if (h < 0 || !setLine(h) || _sys_GetCommState(h, &state) == 0) return reinterpret_cast<void *>(1);
    std::printf("device task 0x%04x: %s at %u baud, %u data bits, parity %u, %u stop bit(s), read timeout %u ms\n",
                kDeviceTask, g_deviceName, state.baudRate, state.byteSize, state.parity, state.stopBits, kLineTimeoutMs);
    std::fflush(stdout);
    char answer[64];
    DWORD n = 0;
    int rc = _sys_WriteFile(h, "VERSION?\r", 9, &n, nullptr) == 1 && readText(h, answer, sizeof answer) ? 0 : 2;
    if (rc == 0) std::printf("device task 0x%04x: the host answered \"%.*s\"\n", kDeviceTask, static_cast<int>(std::strlen(answer) - 1), answer);
    const uint64_t start = nowNs();
    if (rc == 0 && (rc = readText(h, answer, sizeof answer) ? 3 : 0) == 0)
        std::printf("device task 0x%04x: line silent, read gave up after %.0f ms\n", kDeviceTask,
                    static_cast<double>(nowNs() - start) / 1e6);
    std::fflush(stdout);
    _sys_CloseFile(h);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(rc));
}

void *hostTask(void *) {
    char query[64];
    DWORD n = 0;
    // The device opens its end in its own time: the host waits for it a few timeouts long.
    bool asked = false;
    for (int tries = 0; tries < 10 && !(asked = readText(g_hostEnd, query, sizeof query)); ++tries) {}
    if (!asked) return reinterpret_cast<void *>(4);
    std::printf("host task 0x%04x: \"%.*s\" from the device\n", kHostTask, static_cast<int>(std::strlen(query) - 1), query);
    std::fflush(stdout);
    return reinterpret_cast<void *>(_sys_WriteFile(g_hostEnd, "KT48 DEMO 1.0\r", 14, &n, nullptr) == 1 ? 0 : 5);
}

// Runs the two tasks on a fresh pair; 0 when both did their part.
int serialLine() {
    g_hostEnd = posix_openpt(O_RDWR | O_NOCTTY);
    const char *name = g_hostEnd >= 0 && grantpt(g_hostEnd) == 0 && unlockpt(g_hostEnd) == 0 ? ptsname(g_hostEnd) : nullptr;
    if (name == nullptr || std::snprintf(g_deviceName, sizeof g_deviceName, "%s", name) >= static_cast<int>(sizeof g_deviceName) ||
        !setLine(g_hostEnd))
        return 40;
    pthread_t host = 0, device = 0;
    void *hostResult = reinterpret_cast<void *>(41), *deviceResult = reinterpret_cast<void *>(42);
    const bool hostRuns = _sys_CreateThread(nullptr, 0, hostTask, nullptr, 0, &host, kHostTask, 10) != 0;
    if (_sys_CreateThread(nullptr, 0, deviceTask, nullptr, 0, &device, kDeviceTask, 10) != 0 &&
        _sys_WaitExitThread(device, 10000, &deviceResult) != THREAD_OK)
        deviceResult = reinterpret_cast<void *>(43);
    if (hostRuns && _sys_WaitExitThread(host, 10000, &hostResult) != THREAD_OK) hostResult = reinterpret_cast<void *>(44);
    _sys_CloseFile(g_hostEnd);
    const int result = static_cast<int>(reinterpret_cast<uintptr_t>(hostResult) | reinterpret_cast<uintptr_t>(deviceResult));
    std::printf("A: serial line tasks ended with %d\n", result);
    return result;
}

int waitFor(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The environment of a task process: which of B and C it is, and the
// descriptors it inherits (the order pipe between B and C, and the
// report pipe to A). A task process gets no arguments.
const char kRoleVariable[] = "KT48DEMO_ROLE", kPipesVariable[] = "KT48DEMO_PIPES";

// B or C as a task process: does its part, reports its result to A as
// two bytes (its role and its result), then runs until A ends it.
int taskProcess(char role, const char *pipes) {
    int order[2] = {-1, -1}, report[2] = {-1, -1};
    if (pipes == nullptr || std::sscanf(pipes, "%d,%d,%d,%d", &order[0], &order[1], &report[0], &report[1]) != 4)
        return 40;
    // Only the ends of its own: a partner that dies then ends the wait.
    close(role == 'B' ? order[0] : order[1]);
    close(report[0]);
    const int rc = role == 'B' ? writer(order[1]) : reader(order[0]);
    close(role == 'B' ? order[1] : order[0]);
    const char result[2] = {role, static_cast<char>(rc)};
    if (write(report[1], result, sizeof result) != static_cast<ssize_t>(sizeof result)) return 41;
    close(report[1]);
    alarm(60);  // A ends it with SIGTERM; should A be gone, the alarm does
    for (;;) pause();
}

// Starts this program again as task process `role` under pno.
pid_t startTaskProcess(char role, unsigned short pno) {
    wchar_t program[256];
    // The host's name of this program; the task process finds its role
    // in the environment it inherits.
    if (std::mbstowcs(program, "/proc/self/exe", 256) == static_cast<size_t>(-1)) return -1;
    const char value[2] = {role, '\0'};
    setenv(kRoleVariable, value, 1);
    PROCESS_INFO_RECORD info{};
    const BOOL started =
        _sys_CreateProcess(program, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &info, pno, 10);
    unsetenv(kRoleVariable);
    if (!started) return -1;
    std::printf("A (%d): started %c as task process 0x%04X (pid %u)\n", getpid(), role, pno, info.dwProcessId);
    std::fflush(stdout);
    return static_cast<pid_t>(info.dwProcessId);
}

// Prints a task process's CPU time so far (the library also prints the
// raw values it reads) and ends it by its pno: 0 when it died of SIGTERM.
int endTaskProcess(char role, unsigned short pno, pid_t pid) {
    _FILETIME created{}, ended{}, kernel{}, user{};
    if (_sys_GetThreadTimes(pid, static_cast<pthread_t>(1), &created, &ended, &kernel, &user)) {
        SYS_TIME start{};
        _sys_FileTimeToSystemTime(&created, &start);
        const uint64_t ran = static_cast<uint64_t>(user.dwHighDateTime) << 32 | user.dwLowDateTime;
        std::printf("A: %c (pid %d) started %02u:%02u:%02u.%03u UTC, %.1f ms of CPU so far\n", role, pid,
                    start.wHour, start.wMinute, start.wSecond, start.wMilliseconds, static_cast<double>(ran) / 1e4);
    }
    const BOOL sent = _sys_TerminateProcess(pno);
    const int status = waitFor(pid);
    std::printf("A: ended task process 0x%04X (%s), status %d\n", pno, sent ? "SIGTERM sent" : "not signalled",
                status);
    std::fflush(stdout);
    return sent && status == 128 + SIGTERM ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *role = std::getenv(kRoleVariable)) return taskProcess(role[0], std::getenv(kPipesVariable));
    if (std::getenv("KT48_SESSION") == nullptr) setenv("KT48_SESSION", "demo", 1);
    _sys_ProcessArguments(argc, argv);
    std::printf("A (%d): start-up in session \"%s\"\n", getpid(), std::getenv("KT48_SESSION"));
    if (Exclude_SystemInit() != 0 || KT48API_ProcessInit(nullptr) != 0) {
        std::fprintf(stderr, "A: system start-up failed\n");
        return 1;
    }
    void *address = nullptr;
    if (_sys_CreateShareData("DEMO_COUNT", sizeof(DemoCount), &address) != 0) {
        std::fprintf(stderr, "A: cannot create DEMO_COUNT\n");
        return 1;
    }
    auto *block = static_cast<DemoCount *>(address);
    // The event lives from here to the end, so that C's set waits for B
    // in the event's value even when C is there first.
    const DWORD event = _sys_CreateEvent(0, 0, "DEMO_EVENT");
    if (event == 0) {
        std::fprintf(stderr, "A: cannot create DEMO_EVENT\n");
        return 1;
    }
    const pid_t ted = startTimerServer();
    if (ted < 0) {
        std::fprintf(stderr, "A: the timer server cannot be started\n");
        return 1;
    }
    std::printf("A (%d): timer server TED started (%d)\n", getpid(), ted);
    std::fflush(stdout);
    int order[2], report[2];
    if (pipe(order) != 0 || pipe(report) != 0) return 1;
    char pipes[64];
    std::snprintf(pipes, sizeof pipes, "%d,%d,%d,%d", order[0], order[1], report[0], report[1]);
    setenv(kPipesVariable, pipes, 1);
    const pid_t b = startTaskProcess('B', kProcessB);
    const pid_t c = startTaskProcess('C', kProcessC);
    unsetenv(kPipesVariable);
    close(order[0]);
    close(order[1]);
    close(report[1]);
    int ra = runTask(taskOfA, kTaskA), rb = b < 0 ? 50 : 51, rc = c < 0 ? 50 : 51;
    char result[2];
    // Each reports once, or its end of the pipe closes when it dies.
    while (read(report[0], result, sizeof result) == static_cast<ssize_t>(sizeof result))
        (result[0] == 'B' ? rb : rc) = static_cast<unsigned char>(result[1]);
    close(report[0]);
    const int rline = serialLine();
    if (b > 0 && endTaskProcess('B', kProcessB, b) != 0 && rb == 0) rb = 52;
    if (c > 0 && endTaskProcess('C', kProcessC, c) != 0 && rc == 0) rc = 52;
    kill(ted, SIGTERM);
    const int rted = waitFor(ted);
    std::printf("A: its task ended with %d, TED with %d\n", ra, rted);
    const LONG count = block->count;
    std::printf("A: B reported %d, C reported %d; %d turns counted\n", rb, rc, static_cast<int>(count));
    _sys_DeleteEvent(event);
    _sys_DeleteShareData("DEMO_COUNT");
    DeleteAllSharedMemory();
    return ra == 0 && rb == 0 && rc == 0 && rted == 0 && count == 2 * kRounds && rline == 0 ? 0 : 1;
}
