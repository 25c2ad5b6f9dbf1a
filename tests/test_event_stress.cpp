// Events under load and at their edges: units added by several processes
// and taken by the waits of several others, none lost and none counted
// twice; a delete that frees an event under a sleeping waiter; a waiter
// that keeps sleeping through returns of its condition that are no wake.

#include "harness.h"

#include "kt48api.h"

#include "event_table.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kt48test::Channel;
using kt48test::Child;

using EventStress = kt48test::SystemTest;

using kt48test::Init;

using kt48test::EntryOf;
using kt48test::SlotsInUse;

// The slot a waiter sleeps on, once one does; -1 when the waiter
// returned without sleeping.
int WaitingSlot(DWORD handle, const std::atomic<int> &returned) {
    int slot = -1;
    kt48test::WaitUntil([&] {
        const EVENT_TABLE_ENTRY *e = EntryOf(handle);
        for (uint32_t i = 0; i < kEventSlots && slot < 0; ++i)
            if (__atomic_load_n(&e->slots[i].waiting, __ATOMIC_ACQUIRE) == 1) slot = static_cast<int>(i);
        return slot >= 0 || returned.load() != 0;
    }, "the waiter asleep on a slot or returned");
    return slot;
}

// After a call that must have woken the waiter of a slot: 1 if it still
// sleeps, and then it is woken here, so that a missed wake fails the test
// instead of leaving the waiter asleep for ever.
int StillAsleep(DWORD handle, int slot) {
    if (slot < 0) return 0;
    EVENT_TABLE_ENTRY *e = EntryOf(handle);
    EVENT_WAIT_SLOT &s = e->slots[slot];
    const int locked = pthread_mutex_lock(&e->mutex);
    int asleep = 0;
    if (s.waiting == 1) {
        asleep = 1;
        s.waiting = 0;
        s.released = 1;
        pthread_cond_signal(&s.condition);
    }
    if (locked == 0) pthread_mutex_unlock(&e->mutex);
    return asleep;
}

std::string Str(long long v) { return std::to_string(v); }

// Taker k waits for a value in its own range, so that one add never
// satisfies two waiters at once: a set hands its value to every waiter it
// satisfies, and with overlapping ranges one unit would be taken twice.
// The ranges cover every positive value.
constexpr int kTakers = 4;  // 2 processes x 2 threads
constexpr LONG kLow[kTakers] = {1, 2, 4, 8};
constexpr LONG kHigh[kTakers] = {1, 3, 7, INT32_MAX};

// What the processes of the pool share besides the event: anonymous
// shared memory made before the fork, gone with the last process.
struct PoolControl {
    std::atomic<int> stop;
    std::atomic<int> exited[kTakers];
};

// Units are added by setters and taken by waits; at the end every unit
// added is either in a taker's sum or still in the event.
TEST_F(EventStress, UnitsAddedByManyProcessesAreTakenExactlyOnce) {
    constexpr int kSetterProcesses = 2, kSetterThreads = 2, kAdds = 2000;
    void *map = mmap(nullptr, sizeof(PoolControl), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    auto *control = new (map) PoolControl();
    control->stop.store(0);
    for (auto &x : control->exited) x.store(0);

    // Each taker thread sums what its waits return until it is told to
    // stop; a timed-out wait (the deadline is only a safety net) just
    // waits again.
    std::vector<std::unique_ptr<Child>> takers;
    for (int p = 0; p < kTakers / 2; ++p) {
        takers.push_back(std::make_unique<Child>([control, p](Channel &ch) {
            Init();
            const DWORD h = _sys_CreateEvent(0, 0, "Pool");
            if (h == 0) return 1;
            long long sums[2] = {0, 0}, outside[2] = {0, 0}, errors[2] = {0, 0}, timeouts[2] = {0, 0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([&, t] {
                    const int k = 2 * p + t;
                    for (;;) {
                        LONG v = 0;
                        const int rc = _sys_WaitEvent(h, 0, kLow[k], kHigh[k], &v, 5000);
                        if (rc == EVENT_OK) {
                            sums[t] += v;
                            if (v < kLow[k] || v > kHigh[k]) ++outside[t];
                        } else if (rc == EVENT_ERR_TIMEOUT) {
                            ++timeouts[t];
                        } else {
                            ++errors[t];
                        }
                        if (control->stop.load() != 0) break;
                    }
                    control->exited[k].store(1);
                });
            ch.Send("ready");
            for (auto &t : threads) t.join();
            ch.Send(Str(sums[0] + sums[1]) + " " + Str(outside[0] + outside[1]) + " " + Str(errors[0] + errors[1]) +
                    " " + Str(timeouts[0] + timeouts[1]));
            _sys_DeleteEvent(h);
            return 0;
        }));
        ASSERT_EQ("ready", takers.back()->Receive());
    }

    // Stops the takers once the setters are done: first every unit is
    // taken (the value stays 0, as nobody adds any more), then taker k is
    // woken with 2^k units. What earlier takers left behind is less than
    // 2^k, so the value lies in taker k's range and in no other's; a
    // taker that stopped without taking its units leaves them in the
    // event, where the count finds them.
    Child controller([control](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Pool");
        if (h == 0) return 1;
        ch.Send("ready");
        ch.Receive();  // the setters are done
        DWORD v = 1;
        kt48test::WaitUntil([&] { return _sys_LookupEvent(h, &v) == EVENT_OK && v == 0; }, "every unit taken");
        control->stop.store(1);
        long long added = 0, failed = 0;
        for (int k = 0; k < kTakers; ++k) {
            const LONG units = 1 << k;
            if (_sys_SetEvent(h, EVENT_SET_ADD, units) == EVENT_OK)
                added += units;
            else
                ++failed;
            kt48test::WaitUntil([&] { return control->exited[k].load() != 0; }, "taker " + Str(k) + " to stop");
        }
        const int rc = _sys_LookupEvent(h, &v);
        ch.Send(Str(added) + " " + Str(failed) + " " + Str(rc) + " " + Str(static_cast<long long>(v)));
        _sys_DeleteEvent(h);
        return 0;
    });
    ASSERT_EQ("ready", controller.Receive());

    std::vector<std::unique_ptr<Child>> setters;
    for (int p = 0; p < kSetterProcesses; ++p) {
        setters.push_back(std::make_unique<Child>([](Channel &ch) {
            Init();
            const DWORD h = _sys_CreateEvent(0, 0, "Pool");
            if (h == 0) return 1;
            ch.Send("ready");
            ch.Receive();
            std::atomic<long> failed{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kSetterThreads; ++t)
                threads.emplace_back([&] {
                    for (int i = 0; i < kAdds; ++i)
                        if (_sys_SetEvent(h, EVENT_SET_ADD, 1) != EVENT_OK) ++failed;
                });
            for (auto &t : threads) t.join();
            ch.Send(Str(failed.load()));
            _sys_DeleteEvent(h);
            return 0;
        }));
        ASSERT_EQ("ready", setters.back()->Receive());
    }
    for (auto &s : setters) s->Send("go");
    for (auto &s : setters) {
        EXPECT_EQ("0", s->Receive());
        EXPECT_EQ(0, s->Wait());
    }

    controller.Send("done");
    std::istringstream stop(controller.Receive());
    long long stopUnits = -1, stopFailures = -1, lookup = -1, left = -1;
    stop >> stopUnits >> stopFailures >> lookup >> left;
    EXPECT_EQ(15, stopUnits);
    EXPECT_EQ(0, stopFailures);
    EXPECT_EQ(0, lookup);
    EXPECT_EQ(0, controller.Wait());

    long long taken = 0;
    for (auto &t : takers) {
        std::istringstream line(t->Receive());
        long long sum = -1, outside = -1, errors = -1, timeouts = -1;
        line >> sum >> outside >> errors >> timeouts;
        EXPECT_EQ(0, outside) << "a wait returned a value outside its range";
        EXPECT_EQ(0, errors);
        taken += sum;
        EXPECT_EQ(0, t->Wait());
        RecordProperty("timeouts", static_cast<int>(timeouts));
    }
    const long long added = static_cast<long long>(kSetterProcesses) * kSetterThreads * kAdds + stopUnits;
    EXPECT_EQ(added, taken + left) << "taken " << taken << ", left in the event " << left;
    munmap(map, sizeof(PoolControl));
}

// The last delete of an event frees its entry even while a thread of the
// deleting process sleeps on it: the sleeper is woken with -20, and the
// entry serves the next event as a new one.
TEST_F(EventStress, LastDeleteWakesTheSleeperAndFreesTheEntry) {
    Child a([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Gone");
        const DWORD twice = _sys_CreateEvent(0, 0, "Gone");
        std::string out = Str(h != 0 && h == twice);
        std::atomic<int> returned{0};
        int rc = -9;
        LONG v = -7;
        std::thread waiter([&] {
            rc = _sys_WaitEvent(h, 0, 1, 1, &v, INFINITE);
            returned.store(1);
        });
        const int slot = WaitingSlot(h, returned);
        // Not the last: the sleeper sleeps on.
        out += " " + Str(slot >= 0) + Str(_sys_DeleteEvent(h));
        out += " " + Str(slot >= 0 ? EntryOf(h)->slots[slot].waiting : -1) + Str(returned.load()) +
               Str(EntryOf(h)->processCount);
        out += " " + Str(_sys_DeleteEvent(h));
        out += Str(StillAsleep(h, slot));
        waiter.join();
        out += " " + Str(rc) + ":" + Str(v);
        out += " " + Str(EntryOf(h)->name[0]) + Str(SlotsInUse(h));
        DWORD value = 0;
        out += " " + Str(_sys_LookupEvent(h, &value));
        // The freed entry is the first free one again.
        const DWORD again = _sys_CreateEvent(0, 5, "Again");
        out += " " + Str(again == h);
        std::atomic<int> returned2{0};
        int rc2 = -9;
        LONG v2 = 0;
        std::thread next([&] {
            rc2 = _sys_WaitEvent(again, 0, 6, 6, &v2, INFINITE);
            returned2.store(1);
        });
        const int slot2 = WaitingSlot(again, returned2);
        out += " " + Str(slot2 >= 0) + Str(_sys_SetEvent(again, EVENT_SET_ADD, 1));
        out += Str(StillAsleep(again, slot2));
        next.join();
        out += " " + Str(rc2) + ":" + Str(v2);
        const int looked = _sys_LookupEvent(again, &value);
        out += " " + Str(looked) + ":" + Str(value) + " " + Str(SlotsInUse(again));
        out += " " + Str(_sys_DeleteEvent(again));
        ch.Send(out);
        return 0;
    });
    EXPECT_EQ("1 10 101 00 -20:-7 00 -20 1 100 0:6 0:5 0 0", a.Receive());
    EXPECT_EQ(0, a.Wait());
}

// Returns of the slot's condition that no setter caused, and sets whose
// value does not meet the range, leave the waiter asleep; the first value
// that meets it wakes the waiter with that value.
TEST_F(EventStress, WaiterSleepsThroughReturnsThatAreNoWake) {
    Child child([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 7, "Restless");
        std::string out;
        const DWORD timeouts[] = {2000, INFINITE};
        const LONG meets[] = {100, 200};  // the two ends of the range
        for (int round = 0; round < 2; ++round) {
            long failures = _sys_SetEvent(h, EVENT_SET_ASSIGN, 7) != EVENT_OK;
            std::atomic<int> returned{0};
            int rc = -9;
            LONG v = 0;
            std::thread waiter([&] {
                rc = _sys_WaitEvent(h, 0, 100, 200, &v, timeouts[round]);
                returned.store(1);
            });
            const int slot = WaitingSlot(h, returned);
            EVENT_TABLE_ENTRY *e = EntryOf(h);
            for (int i = 0; slot >= 0 && i < 1000; ++i) {
                // A return of the condition wait without a wake.
                const int locked = pthread_mutex_lock(&e->mutex);
                if (locked != 0) ++failures;
                pthread_cond_broadcast(&e->slots[slot].condition);
                if (locked == 0) pthread_mutex_unlock(&e->mutex);
                // Values just below and just above the range, and further out.
                const LONG miss = i % 4 == 0 ? 99 : i % 4 == 1 ? 201 : i % 4 == 2 ? i % 100 : 201 + i;
                if (_sys_SetEvent(h, EVENT_SET_ASSIGN, miss) != EVENT_OK) ++failures;
            }
            out += Str(failures) + " " + Str(slot >= 0) + Str(slot >= 0 ? e->slots[slot].waiting : -1) +
                   Str(slot >= 0 ? e->slots[slot].inUse : -1) + Str(returned.load());
            const int set = _sys_SetEvent(h, EVENT_SET_ASSIGN, meets[round]);
            const int asleep = StillAsleep(h, slot);
            waiter.join();
            DWORD after = 0;
            const int looked = _sys_LookupEvent(h, &after);
            out += " " + Str(set) + Str(asleep) + " " + Str(rc) + ":" + Str(v) + " " + Str(looked) + ":" + Str(after) + " " +
                   Str(SlotsInUse(h)) + "|";
        }
        _sys_DeleteEvent(h);
        ch.Send(out);
        return 0;
    });
    // Auto-reset: after the wake the event holds its initial value again.
    EXPECT_EQ("0 1110 00 0:100 0:7 0|0 1110 00 0:200 0:7 0|", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

}  // namespace
