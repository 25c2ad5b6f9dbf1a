// What a path conversion costs over a loop that replaces backslashes.

#include "kt48api/path.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

const char kPath[] = "\\Storage\\USB\\Media\\Music\\Album\\track01.mp3";

void BM_ChangePathName(benchmark::State &state) {
    char destination[255];
    for (auto _ : state) {
        int rc = KT48ProcMng_ChangePathName(destination, sizeof destination, kPath);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(destination);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChangePathName);

void BM_HandLoop(benchmark::State &state) {
    char destination[255];
    for (auto _ : state) {
        const char *source = kPath;
        // Hiding the source from the optimizer keeps the compiler from folding the copy of a
        // constant string into a precomputed result.
        benchmark::DoNotOptimize(source);
        size_t i = 0;
        // The loop checks no length, so kPath, with its terminator, must fit in the 255 bytes of
        // destination.
        for (; source[i] != '\0'; ++i) destination[i] = source[i] == '\\' ? '/' : source[i];
        destination[i] = '\0';
        // Marking destination as used keeps the writes from being discarded, so each iteration
        // pays for the full copy.
        benchmark::DoNotOptimize(destination);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandLoop);

}  // namespace
