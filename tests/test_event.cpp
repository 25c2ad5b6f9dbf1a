// Events across real processes: handles by name, sets and waits, the
// wait slots, and processes that die holding an entry or waiting on it.

#include "harness.h"

#include "kt48api.h"

#include "event_table.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kt48test::Channel;
using kt48test::Child;
using kt48test::Find;

using Event = kt48test::SystemTest;

using kt48test::Init;

using kt48test::EntryOf;
using kt48test::SlotsInUse;

std::string Str(long v) { return std::to_string(v); }

// "result:value", the value read only after the call that writes it.
template <typename Call, typename T>
std::string Then(Call call, const T &value) {
    const int rc = call();
    return Str(rc) + ":" + Str(static_cast<long>(value));
}

TEST_F(Event, HandlesAreOneEntryPerNameInEveryProcess) {
    Child a([](Channel &ch) {
        Init();
        std::string out;
        const std::string n31(31, 'e'), n32(32, 'e');
        const DWORD longest = _sys_CreateEvent(0, 0, n31.c_str());
        out += Str(longest != 0);
        out += Str(_sys_CreateEvent(0, 0, n32.c_str()));
        out += Str(_sys_CreateEvent(0, 0, ""));
        out += Str(_sys_CreateEvent(0, 0, nullptr));
        out += Str(_sys_CreateEvent(2, 0, "Bad"));
        // One name twice in one process: one handle, two opens.
        const DWORD twice = _sys_CreateEvent(1, 5, "Twice");
        out += " " + Str(twice == _sys_CreateEvent(1, 9, "Twice"));
        out += " " + Str(_sys_DeleteEvent(twice));
        DWORD v = 0;
        out += " " + Then([&] { return _sys_LookupEvent(twice, &v); }, v);
        out += " " + Str(_sys_DeleteEvent(twice));
        out += " " + Str(_sys_LookupEvent(twice, &v));
        out += " " + Str(_sys_DeleteEvent(longest));
        ch.Send(out);
        const DWORD e = _sys_CreateEvent(1, 7, "E");
        ch.Send(Str(e));
        ch.Receive();  // B opened it
        const long count = EntryOf(e)->processCount;
        ch.Send(Str(count) + " " + Str(_sys_DeleteEvent(e)));
        return 0;
    });
    EXPECT_EQ("10000 1 0 0:5 0 -20 0", a.Receive());
    const std::string e = a.Receive();
    ASSERT_NE("0", e);
    Child b([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 99, "E");  // exists: its flag and value stay
        ch.Send(Str(h));
        ch.Receive();  // A deleted its handle
        DWORD old = 0, now = 0;
        std::string out = Str(EntryOf(h)->processCount);
        out += " " + Then([&] { return _sys_SetorEvent(h, 0x10, &old); }, old);
        out += " " + Then([&] { return _sys_LookupEvent(h, &now); }, now);
        out += " " + Str(_sys_DeleteEvent(h));
        out += " " + Str(EntryOf(h)->name[0]);
        ch.Send(out);
        return 0;
    });
    EXPECT_EQ(e, b.Receive());
    a.Send("opened");
    EXPECT_EQ("2 0", a.Receive());
    EXPECT_EQ(0, a.Wait());
    b.Send("go");
    EXPECT_EQ("1 0:7 0:23 0 0", b.Receive());
    EXPECT_EQ(0, b.Wait());
}

TEST_F(Event, FullTableRefusesThe257thNameWithARecord) {
    Child child([](Channel &ch) {
        Init();
        std::vector<DWORD> handles;
        for (int i = 0; i < 256; ++i) handles.push_back(_sys_CreateEvent(0, 0, ("Ev" + Str(i)).c_str()));
        int made = 0;
        for (DWORD h : handles) made += h != 0;
        const DWORD extra = _sys_CreateEvent(0, 0, "OneTooMany");
        _sys_DeleteEvent(handles[17]);
        const DWORD reuse = _sys_CreateEvent(0, 0, "OneTooMany");
        ch.Send(Str(made) + " " + Str(extra) + " " + Str(reuse == handles[17]));
        return 0;
    });
    EXPECT_EQ("256 0 1", child.Receive());
    EXPECT_EQ(0, child.Wait());
    auto full = Find(child.Log(), "AllocNewEventTable Full");
    ASSERT_EQ(1u, full.size());
    EXPECT_EQ(1, full[0].level);
    EXPECT_EQ("Event_CreateNewEvent_In_System", full[0].function);
}

TEST_F(Event, SetsChangeTheValueAndBadArgumentsChangeNothing) {
    Child child([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(1, 0x7FFFFFFF, "Sets");
        DWORD v = 0, old = 0;
        std::string out = Str(_sys_SetEvent(h, EVENT_SET_ADD, 1));
        out += " " + Str(_sys_SetEvent(h, EVENT_SET_ASSIGN, static_cast<LONG>(0x80000000u)));
        out += " " + Str(_sys_SetEvent(h, EVENT_SET_ADD, -1));
        _sys_LookupEvent(h, &v);
        out += " " + Str(v == 0x80000000u);
        out += " " + Str(_sys_SetEvent(h, EVENT_SET_AND, 0)) + " " + Str(_sys_SetEvent(h, 0, 0));
        _sys_SetEvent(h, EVENT_SET_ASSIGN, 0x0F);
        out += " " + Then([&] { return _sys_SetandEvent(h, ~0x03u, &old); }, old);
        _sys_LookupEvent(h, &v);
        out += ":" + Str(v);
        out += " " + Str(_sys_ResetEvent(h));
        _sys_LookupEvent(h, &v);
        out += ":" + Str(v == 0x7FFFFFFFu);
        // Null outputs and handles outside the table or not open here.
        LONG r = 0;
        out += " " + Str(_sys_SetorEvent(h, 1, nullptr)) + Str(_sys_LookupEvent(h, nullptr)) +
               Str(_sys_WaitEvent(h, 0, 0, 0, nullptr, 0)) + Str(_sys_WaitEvent(0, 0, 0, 0, &r, 0)) +
               Str(_sys_WaitEvent(257, 0, 0, 0, &r, 0)) + Str(_sys_SetEvent(h + 1, 1, 0)) +
               Str(_sys_DeleteEvent(0));
        _sys_DeleteEvent(h);
        ch.Send(out);
        return 0;
    });
    EXPECT_EQ("-21 0 -22 1 -2 -2 0:15:12 0:1 -20-20-20-20-20-20-20", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

// B waits in each mode, C sets; B reports what woke it and what the
// event holds afterwards.
TEST_F(Event, EachWaitIsWokenAcrossProcessesAndResetsAsItsEventSays) {
    for (DWORD manual : {0u, 1u}) {
        Child b([manual](Channel &ch) {
            Init();
            const DWORD h = _sys_CreateEvent(manual, 0x10, "Wake");
            ch.Send("ready");
            DWORD v = 0, after = 0;
            std::string out = Then([&] { return _sys_WaitanysetEvent(h, 0x0F, &v, INFINITE); }, v);
            _sys_LookupEvent(h, &after);
            out += ":" + Str(after);
            ch.Send(out);
            ch.Receive();
            _sys_SetEvent(h, EVENT_SET_ASSIGN, 5);
            LONG r = 0;
            out = Then([&] { return _sys_WaitEvent(h, 0, 10, 20, &r, 5000); }, r);
            ch.Send(out);
            ch.Receive();
            _sys_SetEvent(h, EVENT_SET_ASSIGN, 0x02);
            out = Str(_sys_WaitallclrEvent(h, 0x03, &v, 0));  // not clear: at once
            out += " " + Then([&] { return _sys_WaitallclrEvent(h, 0x03, &v, INFINITE); }, v);
            ch.Send(out);
            _sys_DeleteEvent(h);
            return 0;
        });
        ASSERT_EQ("ready", b.Receive());
        Child c([&b](Channel &ch) {
            Init();
            const DWORD h = _sys_CreateEvent(0, 0, "Wake");
            // Each set goes only once B sleeps on its slot.
            auto whenWaiting = [h] {
                kt48test::WaitUntil([h] { return EntryOf(h)->slots[0].waiting == 1; }, "B asleep on slot 0");
            };
            DWORD old = 0;
            whenWaiting();
            _sys_SetorEvent(h, 0x01, &old);
            ch.Send(Str(old));
            ch.Receive();
            whenWaiting();
            _sys_SetEvent(h, EVENT_SET_ADD, 7);
            ch.Receive();
            whenWaiting();
            _sys_SetandEvent(h, ~0x03u, &old);
            ch.Receive();
            _sys_DeleteEvent(h);
            (void)b;
            return 0;
        });
        EXPECT_EQ("16", c.Receive());
        EXPECT_EQ("0:17:" + std::string(manual ? "17" : "16"), b.Receive()) << "manual " << manual;
        b.Send("next");
        c.Send("next");
        EXPECT_EQ("0:12", b.Receive());
        b.Send("next");
        c.Send("next");
        EXPECT_EQ("-5 0:0", b.Receive());
        c.Send("end");
        EXPECT_EQ(0, b.Wait());
        EXPECT_EQ(0, c.Wait());
    }
}

TEST_F(Event, OneSetWakesEveryWaiterAndThe17thGetsNoSlot) {
    // Four processes with four waiting threads each fill the 16 slots.
    std::vector<std::unique_ptr<Child>> waiters;
    for (int p = 0; p < 4; ++p) {
        waiters.push_back(std::make_unique<Child>([](Channel &ch) {
            Init();
            const DWORD h = _sys_CreateEvent(1, 0, "Crowd");
            std::vector<std::thread> threads;
            std::vector<int> results(4, -9);
            std::vector<DWORD> values(4, 0);
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&, t] { results[t] = _sys_WaitanysetEvent(h, 0x1, &values[t], INFINITE); });
            ch.Send("started");
            for (auto &t : threads) t.join();
            std::string out;
            for (int t = 0; t < 4; ++t) out += Str(results[t]) + ":" + Str(values[t]) + " ";
            ch.Send(out);
            _sys_DeleteEvent(h);
            return 0;
        }));
        ASSERT_EQ("started", waiters.back()->Receive());
    }
    Child setter([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(1, 0, "Crowd");
        kt48test::WaitUntil([h] { return SlotsInUse(h) == 16; }, "16 waiters in their slots");
        DWORD v = 0;
        const int extra = _sys_WaitanysetEvent(h, 0x1, &v, INFINITE);  // no slot: at once
        _sys_SetEvent(h, EVENT_SET_ASSIGN, 3);
        ch.Send(Str(extra));
        ch.Receive();
        _sys_DeleteEvent(h);
        return 0;
    });
    EXPECT_EQ("-1", setter.Receive());
    for (auto &w : waiters) {
        EXPECT_EQ("0:3 0:3 0:3 0:3 ", w->Receive());
        EXPECT_EQ(0, w->Wait());
    }
    setter.Send("end");
    EXPECT_EQ(0, setter.Wait());
}

TEST_F(Event, TimedWaitTimesOutAndFreesItsSlot) {
    Child child([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Late");
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        DWORD v = 77;
        const int rc = _sys_WaitanysetEvent(h, 0x1, &v, 50);
        clock_gettime(CLOCK_MONOTONIC, &b);
        const long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
        ch.Send(Str(rc) + " " + Str(v) + " " + (ms >= 49 ? "waited" : "early") + " " + Str(SlotsInUse(h)));
        _sys_DeleteEvent(h);
        return 0;
    });
    EXPECT_EQ("-5 77 waited 0", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Event, KilledWaitersAndHoldersDoNotFreezeTheEvent) {
    // 16 waiters of a process that is killed leave their slots behind.
    Child doomed([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Crash");
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([h] {
                DWORD v = 0;
                _sys_WaitanysetEvent(h, 0x1, &v, INFINITE);
            });
        kt48test::WaitUntil([h] { return SlotsInUse(h) == 16; }, "16 waiters in their slots");
        ch.Send("all waiting");
        for (auto &t : threads) t.join();
        return 0;
    });
    ASSERT_EQ("all waiting", doomed.Receive());
    Child holder([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Crash");
        ch.Send(Str(pthread_mutex_lock(&EntryOf(h)->mutex)));
        ch.Receive();
        return 0;
    });
    doomed.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, doomed.Wait());
    ASSERT_EQ("0", holder.Receive());
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    Child next([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Crash");
        DWORD v = 0;
        std::string out = Str(_sys_SetEvent(h, EVENT_SET_ASSIGN, 0));
        std::thread waiter([&] { out += " " + Str(_sys_WaitanysetEvent(h, 0x4, &v, INFINITE)); });
        kt48test::WaitUntil([h] { return EntryOf(h)->slots[0].waiting == 1; }, "the waiter asleep on slot 0");
        DWORD old = 0;
        _sys_SetorEvent(h, 0x4, &old);
        waiter.join();
        out += ":" + Str(v);
        _sys_DeleteEvent(h);
        ch.Send(out);
        return 0;
    });
    EXPECT_EQ("0 0:4", next.Receive());
    EXPECT_EQ(0, next.Wait());
    EXPECT_EQ(1u, Find(next.Log(), "holder died, lock recovered").size());
}

}  // namespace
