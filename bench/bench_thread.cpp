// Making a task thread and joining it, against the bare pthread calls in
// one run: what the table, the registries, the name and the priority add
// to a thread's creation and end. The thread does nothing, so that the
// figures are the making and the joining alone.
//
// The process runs a session of its own, made and removed here.

#include "bench_session.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

namespace {

using kt48bench::Fail;

void *Nothing(void *arg) { return arg; }

// The bare floor: a thread with the host's defaults.
void BM_CreateJoin_Raw(benchmark::State &state) {
    for (auto _ : state) {
        pthread_t t;
        void *exit = nullptr;
        if (pthread_create(&t, nullptr, Nothing, nullptr) != 0 || pthread_join(t, &exit) != 0) {
            Fail(state, "pthread_create or pthread_join failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateJoin_Raw)->UseRealTime();

// The same thread as a task's, by hand: round-robin at priority 1 where
// the host allows it, named, then set to its priority.
void BM_CreateJoin_RawTask(benchmark::State &state) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param one{};
    one.sched_priority = 1;
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    pthread_attr_setschedparam(&attr, &one);
    pthread_t probe;
    const bool realtime = pthread_create(&probe, &attr, Nothing, nullptr) == 0 && pthread_join(probe, nullptr) == 0;
    for (auto _ : state) {
        pthread_t t;
        void *exit = nullptr;
        if (pthread_create(&t, realtime ? &attr : nullptr, Nothing, nullptr) != 0) {
            Fail(state, "pthread_create failed");
            break;
        }
        ::pthread_setname_np(t, "0101_AUD_MAIN");
        sched_param p{};
        p.sched_priority = 10;
        if (realtime) pthread_setschedparam(t, SCHED_RR, &p);
        pthread_join(t, &exit);
    }
    pthread_attr_destroy(&attr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateJoin_RawTask)->UseRealTime();

void BM_CreateJoin_Lib(benchmark::State &state) {
    for (auto _ : state) {
        pthread_t t = 0;
        void *exit = nullptr;
        if (_sys_CreateThread(nullptr, 0, Nothing, nullptr, 0, &t, 0x0101, 10) == 0 ||
            _sys_WaitExitThread(t, INFINITE, &exit) != THREAD_OK) {
            Fail(state, "_sys_CreateThread or _sys_WaitExitThread failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateJoin_Lib)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kt48bench::RunInSession(argc, argv, "benchthread");
}
