// Starting a task's process and ending it, against the bare spawn and
// kill it is made of: what the name conversion, the scheduling look-up,
// the log records and the table entry add. Both start this program
// again and end it once it has started (it says so on a pipe), so both
// pay the same start of the program; both reap it.
//
// The process runs a session of its own, made and removed here.

#include "bench_session.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

extern char **environ;

namespace {

using kt48bench::Fail;

const char kChildMark[] = "KT48_BENCH_PROCESS_CHILD";
std::string g_self;
int g_started = -1;  // read end of the pipe the started copies write to

// Waits for the started copy's word, then ends it.
bool EndOnceStarted(pid_t pid) {
    char c;
    return read(g_started, &c, 1) == 1 && kill(pid, SIGTERM) == 0;
}

bool Reap(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid;
}

void BM_SpawnKill_Raw(benchmark::State &state) {
    char *argv[] = {g_self.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, environ) != 0 || !EndOnceStarted(pid) ||
            !Reap(pid)) {
            Fail(state, "posix_spawn, kill or waitpid failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnKill_Raw)->UseRealTime();

void BM_SpawnKill_Lib(benchmark::State &state) {
    const std::wstring name(g_self.begin(), g_self.end());
    for (auto _ : state) {
        PROCESS_INFO_RECORD info{};
        char c;
        if (_sys_CreateProcess(name.c_str(), nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &info,
                               0x0101, 10) != TRUE ||
            read(g_started, &c, 1) != 1 || _sys_TerminateProcess(0x0101) != TRUE ||
            !Reap(static_cast<pid_t>(info.dwProcessId))) {
            Fail(state, "_sys_CreateProcess, _sys_TerminateProcess or waitpid failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnKill_Lib)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (const char *started = std::getenv(kChildMark)) {
        // The started copy: it never outlives the benchmark.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (write(std::atoi(started), "s", 1) != 1) return 1;
        for (;;) pause();
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    g_self.assign(self, static_cast<size_t>(n));
    int started[2];
    if (pipe(started) != 0) return 1;
    g_started = started[0];
    setenv(kChildMark, std::to_string(started[1]).c_str(), 1);
    return kt48bench::RunInSession(argc, argv, "benchprocess");
}
