// Example system: a start-up process clears the system and creates the
// system objects, then two application processes initialise, share a
// region, and take turns on a named system mutex, counting with the
// interlocked calls in a shared-data block; then B waits on a named event
// until C sets a bit of it. Runs in the session "demo"
// unless KT48_SESSION names another, and removes what it made at the end.

#include "kt48api.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The block both application processes count in.
struct DemoCount {
    LONG turn;   // whose turn it is: 0 for B, 1 for C
    LONG count;  // turns taken so far
};

const int kRounds = 3;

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
    const int rc = takeTurns("C", 1);
    return rc != 0 ? rc : setBit();
}

int waitFor(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int main(int argc, char **argv) {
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
    std::fflush(stdout);
    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    pid_t b = fork();
    if (b == 0) _exit(writer(pipefd[1]));
    pid_t c = fork();
    if (c == 0) _exit(reader(pipefd[0]));
    close(pipefd[0]);
    close(pipefd[1]);
    int rb = waitFor(b), rc = waitFor(c);
    const LONG count = block->count;
    std::printf("A: B ended with %d, C ended with %d; %d turns counted\n", rb, rc, static_cast<int>(count));
    _sys_DeleteEvent(event);
    _sys_DeleteShareData("DEMO_COUNT");
    DeleteAllSharedMemory();
    return rb == 0 && rc == 0 && count == 2 * kRounds ? 0 : 1;
}
