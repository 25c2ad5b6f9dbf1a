// What every lock benchmark program shares: a session of its own around
// the run, so that the figures never touch a system running on the
// machine and nothing is left behind in /dev/shm.
#ifndef KT48_BENCH_SESSION_H
#define KT48_BENCH_SESSION_H

#include "kt48api.h"
#include "kt48host.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kt48bench {

inline bool Fail(benchmark::State &state, const char *what) {
    state.SkipWithError(what);
    return false;
}

// The program's main: starts the session "<word><pid>" and its system,
// makes the benchmark's objects (if any), runs the benchmarks, removes it all.
inline int RunInSession(int argc, char **argv, const char *word, bool (*makeObjects)() = nullptr,
                        void (*removeObjects)() = nullptr) {
    // First of all, so that no name of the real system is ever reached.
    const std::string session = word + std::to_string(getpid());
    setenv(KT48HOST_SESSION_VARIABLE, session.c_str(), 1);

    // Arguments are settled before anything is made, so that a bad one
    // or a request for help leaves nothing to clean up.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    int result = 0;
    if (Exclude_SystemInit() != 0 || KT48API_ProcessInit(nullptr) != 0) {
        std::fprintf(stderr, "the session's system cannot be started\n");
        result = 1;
    } else if (makeObjects != nullptr && !makeObjects()) {
        std::fprintf(stderr, "the benchmark's objects cannot be made\n");
        result = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    if (removeObjects != nullptr) removeObjects();

    // Whatever the library made for the session goes with its listing,
    // then what outlives the start-up clean-up by design.
    DeleteAllSharedMemory();
    KT48Host_RemoveLastingObjects();
    benchmark::Shutdown();
    return result;
}

}  // namespace kt48bench

#endif
