// Events under load and at their edges: units added by several processes
// and taken by the waits of several others, none lost and none counted
// twice; and what ends one thread's sleep on an event, and what must not.

#include "event_table.h"

#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <new>

namespace {

using namespace kt48test;
using EventStress = SystemTest;

// Two setter processes of two threads add 2000 units each, one by one;
// the four threads of two taker processes take them with waits for values
// in ranges of their own, so that one add never meets two waits, until all
// are taken: a unit lost leaves the takers waiting, one counted twice
// shows in the sum. The takers' count lives in anonymous memory mapped
// before the fork.
TEST_F(EventStress, UnitsAddedByManyProcessesAreTakenExactlyOnce) {
    constexpr int kAdds = 2000, kUnits = 2 * 2 * kAdds;
    void *map = mmap(nullptr, sizeof(std::atomic<long long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    auto *const taken = new (map) std::atomic<long long>(0);
    std::unique_ptr<Child> pool[4];  // two takers, then two setters
    for (int p = 0; p < 4; ++p) {
        pool[p] = std::make_unique<Child>([=](Channel &ch) {
            Init();
            const DWORD h = _sys_CreateEvent(0, 0, "Pool");
            ch.Send("ready");
            ch.Receive("go");
            OnThreads(2, [&](int t) {
                static constexpr LONG kLow[] = {1, 2, 4, 8}, kHigh[] = {1, 3, 7, INT32_MAX};
                const int k = 2 * p + t;
                for (int i = 0; p >= 2 && i < kAdds; ++i) EXPECT_EQ(EVENT_OK, _sys_SetEvent(h, EVENT_SET_ADD, 1));
                for (LONG v = 0; p < 2 && *taken < kUnits;) {
                    const int rc = _sys_WaitEvent(h, 0, kLow[k], kHigh[k], &v, 100);  // the deadline looks at the count
                    EXPECT_TRUE(rc == EVENT_OK ? v >= kLow[k] && v <= kHigh[k] : rc == EVENT_ERR_TIMEOUT) << rc << " " << v;
                    if (rc == EVENT_OK) *taken += v;
                }
            });
            EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h));
        });
        ASSERT_EQ("ready", pool[p]->Receive());
    }
    for (auto &c : pool) c->Send("go");
    for (auto &c : pool) EXPECT_EQ(0, c->Wait());
    EXPECT_EQ(kUnits, taken->load());
    munmap(map, sizeof(std::atomic<long long>));
}

// One thread sleeps at a time on an auto-reset event. Returns of its
// condition that no set caused and values outside its range leave it
// asleep, on the timed and the untimed path, until a value meets it; a
// deadline ends it with -5; a set as its deadline passes still wakes it
// with the set's value; and the last delete wakes it with -20.
TEST_F(EventStress, WhatEndsASleepAndWhatDoesNot) {
    Child c([](Channel &) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 7, "Restless");
        EXPECT_EQ(h, _sys_CreateEvent(0, 7, "Restless"));
        EVENT_TABLE_ENTRY *e = EntryOf(h);
        for (const DWORD timeoutMs : {30000u, INFINITE}) {
            const LONG meets = timeoutMs == INFINITE ? 200 : 100;  // the two ends of the range
            std::thread waiter([=] {
                LONG v = 0;
                EXPECT_EQ(EVENT_OK, _sys_WaitEvent(h, 0, 100, 200, &v, timeoutMs));
                EXPECT_EQ(meets, v);
            });
            WaitUntil([e] { return Slots(e) == 1; }, "the waiter asleep");
            for (int i = 0; i < 1000; ++i) {
                // A return of the waiter's sleep that is no wake.
                EXPECT_EQ(0, pthread_mutex_lock(&e->mutex));
                for (auto &s : e->slots) ++s.wake;
                pthread_mutex_unlock(&e->mutex);
                for (auto &s : e->slots) wakeword_wake(&s.wake);
                // Values just below and just above the range, and further out.
                const LONG miss = i % 4 == 0 ? 99 : i % 4 == 1 ? 201 : i % 4 == 2 ? i % 100 : 201 + i;
                EXPECT_EQ(EVENT_OK, _sys_SetEvent(h, EVENT_SET_ASSIGN, miss));
            }
            EXPECT_EQ(1, Slots(e));
            EXPECT_EQ(EVENT_OK, _sys_SetEvent(h, EVENT_SET_ASSIGN, meets));
            EXPECT_EQ(0, WakeSleepers(h));
            waiter.join();
            EXPECT_EQ(7u, Value(h));
            EXPECT_EQ(0, Slots(e, false));
        }

        const auto start = std::chrono::steady_clock::now();
        DWORD v = 77;
        EXPECT_EQ(EVENT_ERR_TIMEOUT, _sys_WaitanysetEvent(h, 0x10, &v, 50));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_EQ(77u, v);
        EXPECT_EQ(0, Slots(e, false));

        // This thread holds the entry until the sleeper, past its deadline,
        // blocks on it (the kernel shows the sleeper's futex call on the
        // entry's mutex); then it sets. A sleeper that timed out before the
        // entry was taken waits again.
        std::atomic<int> set{0};
        std::atomic<pid_t> tid{0};
        std::thread late([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            int rc;
            while ((rc = _sys_WaitanysetEvent(h, 0x10, &v, 20)) == EVENT_ERR_TIMEOUT && set == 0) {
            }
            EXPECT_EQ(EVENT_OK, rc);
            EXPECT_EQ(0x17u, v);
        });
        WaitUntil([e] { return Slots(e) == 1; }, "the waiter asleep");
        WaitUntil([e] { return pthread_mutex_trylock(&e->mutex) == 0; }, "the entry free");
        WaitUntil([&] { return BlockedOn(tid, &e->mutex); }, "the sleeper past its deadline, blocked on the entry");
        DWORD previous = 0;
        EXPECT_EQ(EVENT_OK, _sys_SetorEvent(h, 0x10, &previous));
        set = 1;
        pthread_mutex_unlock(&e->mutex);
        late.join();

        std::thread last([h] {
            LONG value = -7;
            EXPECT_EQ(EVENT_ERR_HANDLE, _sys_WaitEvent(h, 0, 1, 1, &value, INFINITE));
            EXPECT_EQ(-7, value);
        });
        WaitUntil([e] { return Slots(e) == 1; }, "the waiter asleep");
        EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h));  // not the last
        EXPECT_EQ(1, Slots(e));
        EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h));
        EXPECT_EQ(0, WakeSleepers(h));
        last.join();
        EXPECT_EQ('\0', e->name[0]);
        EXPECT_EQ(0, Slots(e, false));
    });
    EXPECT_EQ(0, c.Wait());
}

}  // namespace
