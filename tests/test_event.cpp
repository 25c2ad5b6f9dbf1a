// Events across real processes: names and result codes, sets and the
// waits they meet, the 256 entries, and the 16 wait slots shared by every
// process, with a process that dies waiting on an event and holding it.

#include "event_table.h"

#include <signal.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace kt48test;
using Event = SystemTest;

// A wait in any mode; for a pattern wait, a is the pattern.
int WaitIn(DWORD h, int mode, LONG a, LONG b, LONG *value, DWORD timeoutMs) {
    if (mode == EVENT_WAIT_RANGE) return _sys_WaitEvent(h, 0, a, b, value, timeoutMs);
    DWORD got = 0;
    const auto pattern = static_cast<DWORD>(a);
    const int rc = mode == EVENT_WAIT_ANYSET ? _sys_WaitanysetEvent(h, pattern, &got, timeoutMs)
                                             : _sys_WaitallclrEvent(h, pattern, &got, timeoutMs);
    if (rc == EVENT_OK) *value = static_cast<LONG>(got);
    return rc;
}

TEST_F(Event, ArgumentsSetsWaitsMetAtOnceAndTheFullTable) {
    Child c([](Channel &) {
        Init();
        const std::string n31(31, 'n'), n32(32, 'n');
        EXPECT_NE(0u, _sys_CreateEvent(0, 0, n31.c_str())) << "31 characters";
        for (const char *name : {n32.c_str(), "", static_cast<const char *>(nullptr)})
            EXPECT_EQ(0u, _sys_CreateEvent(0, 0, name)) << name;
        EXPECT_EQ(0u, _sys_CreateEvent(2, 0, "Flag2"));
        const DWORD h = _sys_CreateEvent(1, 3, "Manual"), a = _sys_CreateEvent(0, 3, "Auto");
        DWORD d = 0;
        const std::pair<const char *, int> bad[] = {
            {"null value", _sys_SetorEvent(h, 1, nullptr)}, {"handle 0", _sys_SetandEvent(0, 1, &d)},
            {"handle 257", _sys_LookupEvent(257, &d)}, {"not open here", _sys_SetEvent(a + 1, EVENT_SET_ASSIGN, 0)}};
        for (const auto &[what, rc] : bad) EXPECT_EQ(EVENT_ERR_HANDLE, rc) << what;

        // op: a SetEvent operation, or 'o' and '&' for _sys_SetorEvent and _sys_SetandEvent.
        const struct { const char *what; LONG start; DWORD op; LONG operand; int rc; LONG after; } sets[] = {
            {"add past the maximum", INT32_MAX, EVENT_SET_ADD, 1, EVENT_ERR_OVERFLOW, INT32_MAX},
            {"add below the minimum", INT32_MIN, EVENT_SET_ADD, -1, EVENT_ERR_UNDERFLOW, INT32_MIN},
            {"add down to the minimum", -1, EVENT_SET_ADD, INT32_MIN + 1, EVENT_OK, INT32_MIN},
            {"and by SetEvent", 5, EVENT_SET_AND, 0, EVENT_ERR_OPERATION, 5},
            {"or", 0x10, 'o', 0x01, EVENT_OK, 0x11}, {"and", 0x0F, '&', ~0x03, EVENT_OK, 0x0C}};
        for (const auto &t : sets) {
            ASSERT_EQ(EVENT_OK, _sys_SetEvent(h, EVENT_SET_ASSIGN, t.start)) << t.what;
            DWORD previous = 0xDEADBEEF, pattern = static_cast<DWORD>(t.operand);
            EXPECT_EQ(t.rc, t.op == 'o'   ? _sys_SetorEvent(h, pattern, &previous)
                            : t.op == '&' ? _sys_SetandEvent(h, pattern, &previous)
                                          : _sys_SetEvent(h, t.op, t.operand)) << t.what;
            EXPECT_EQ(t.op == 'o' || t.op == '&' ? static_cast<DWORD>(t.start) : 0xDEADBEEF, previous) << t.what;
            EXPECT_EQ(static_cast<DWORD>(t.after), Value(h)) << t.what;
        }
        EXPECT_EQ(EVENT_OK, _sys_ResetEvent(h));
        EXPECT_EQ(3u, Value(h));

        // Timeout 0 only tests; a met wait takes an auto-reset event back to its initial value.
        constexpr int kRange = EVENT_WAIT_RANGE, kAny = EVENT_WAIT_ANYSET, kClear = EVENT_WAIT_ALLCLR;
        const struct { const char *what; int mode; LONG a, b, value; bool met; } waits[] = {
            {"range, low end", kRange, 10, 20, 10, true}, {"range, high end", kRange, 10, 20, 20, true},
            {"range, below", kRange, 10, 20, 9, false}, {"range, above", kRange, 10, 20, 21, false},
            {"range, signed", kRange, -5, 5, -1, true}, {"anyset", kAny, 0x0F, 0, 0x11, true},
            {"anyset, none", kAny, 0x0F, 0, 0x10, false}, {"allclr", kClear, 0x03, 0, 0x04, true},
            {"allclr, one set", kClear, 0x03, 0, 0x06, false}};
        for (const auto &t : waits)
            for (const DWORD e : {h, a}) {
                ASSERT_EQ(EVENT_OK, _sys_SetEvent(e, EVENT_SET_ASSIGN, t.value)) << t.what;
                LONG got = -99;
                EXPECT_EQ(t.met ? EVENT_OK : EVENT_ERR_TIMEOUT, WaitIn(e, t.mode, t.a, t.b, &got, 0)) << t.what;
                EXPECT_EQ(t.met ? t.value : -99, got) << t.what;
                EXPECT_EQ(static_cast<DWORD>(t.met && e == a ? 3 : t.value), Value(e))
                    << t.what << (e == a ? ", auto-reset" : "");
            }

        DWORD open = 3;  // the 257th create is refused with a record; a delete makes room again
        while (open < 300 && _sys_CreateEvent(0, 0, ("Ev" + std::to_string(open)).c_str()) != 0) ++open;
        EXPECT_EQ(256u, open);
        EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(a));
        EXPECT_EQ(a, _sys_CreateEvent(0, 0, "Reuse"));
    });
    EXPECT_EQ(0, c.Wait());
    const auto full = Find(c.Log(), "AllocNewEventTable Full");
    ASSERT_EQ(1u, full.size());
    EXPECT_EQ(1, full[0].level);
    EXPECT_EQ("Event_CreateNewEvent_In_System", full[0].function);
}

// Value 4 meets none of these waits, 3 meets all of them.
const struct { const char *what; int mode; LONG a, b; DWORD timeoutMs; } kCrowd[] = {
    {"anyset", EVENT_WAIT_ANYSET, 0x2, 0, INFINITE}, {"anyset, timed", EVENT_WAIT_ANYSET, 0x3, 0, 30000},
    {"allclr, timed", EVENT_WAIT_ALLCLR, 0x4, 0, 30000}, {"range", EVENT_WAIT_RANGE, 3, 3, INFINITE}};

// The 16 slots are the event's, whichever processes wait. A process is
// killed with 16 threads asleep on the event and one holding its entry's
// mutex; 16 waiters of four other processes take the slots over, a 17th
// finds none, and one set wakes all 16, in every mode. The event lives on
// while any process holds it open.
TEST_F(Event, SixteenSlotsSharedByProcessesAndTakenBackFromTheDead) {
    Child doomed([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(1, 4, "Crowd");
        EVENT_TABLE_ENTRY *e = EntryOf(h);
        std::vector<std::thread> sleepers;
        DWORD v = 0;  // no sleeper returns
        for (int t = 0; t < 16; ++t) sleepers.emplace_back([h, &v] { _sys_WaitanysetEvent(h, 0x80, &v, INFINITE); });
        WaitUntil([e] { return Slots(e) == 16; }, "16 threads asleep");
        EXPECT_EQ(0, pthread_mutex_lock(&e->mutex));
        ch.Send("asleep and held");
        for (auto &t : sleepers) t.join();  // until the kill
    });
    ASSERT_EQ("asleep and held", doomed.Receive());
    doomed.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, doomed.Wait());
    std::unique_ptr<Child> waiters[4];
    for (auto &waiter : waiters)
        waiter = std::make_unique<Child>([](Channel &) {
            Init();
            const DWORD h = _sys_CreateEvent(0, 99, "Crowd");  // exists: its flag and value stay
            OnThreads(4, [h](int t) {
                const auto &w = kCrowd[t];
                LONG v = 0;
                EXPECT_EQ(EVENT_OK, WaitIn(h, w.mode, w.a, w.b, &v, w.timeoutMs)) << w.what;
                EXPECT_EQ(3, v) << w.what;
            });
            EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h));
        });
    Child setter([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 99, "Crowd");
        EXPECT_EQ(h, _sys_CreateEvent(0, 99, "Crowd"));  // one handle, two opens
        const EVENT_TABLE_ENTRY *e = EntryOf(h);
        WaitUntil([e] { return Slots(e) == 16 && Slots(e, true, 0x80) == 0; }, "16 live sleepers");
        LONG v = 0;
        EXPECT_EQ(EVENT_ERR_FULL, _sys_WaitEvent(h, 0, 0, 0, &v, INFINITE)) << "a 17th waiter";
        EXPECT_EQ(EVENT_OK, _sys_SetEvent(h, EVENT_SET_ASSIGN, 3));
        EXPECT_EQ(0, WakeSleepers(h));
        EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h));
        ch.Receive("the waiters' end");
        EXPECT_STREQ("Crowd", e->name);
        EXPECT_EQ(3u, Value(h)) << "a manual-reset event keeps the value that woke its waiters";
    });
    size_t entries = 0, slots = 0;  // the dead holder of the entry, the dead sleepers
    for (auto &w : waiters) {
        EXPECT_EQ(0, w->Wait());
        entries += Find(w->Log(), "WARNING event entry ").size();
        slots += Find(w->Log(), "WARNING event waiter ").size();
    }
    EXPECT_EQ(1u, entries);
    EXPECT_EQ(16u, slots);
    setter.Send("go");
    EXPECT_EQ(0, setter.Wait());
}

// A set that meets only the waiter of a killed process wakes nobody: an
// auto-reset event keeps the value for the next wait, and the dead
// waiter's slot is taken back with a record.
TEST_F(Event, ASetMeetingOnlyADeadWaiterKeepsItsValue) {
    Child doomed([](Channel &ch) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Lost");
        std::thread([h] {
            DWORD v = 0;
            _sys_WaitanysetEvent(h, 1, &v, INFINITE);
        }).detach();
        WaitUntil([h] { return Slots(EntryOf(h)) == 1; }, "the waiter asleep");
        ch.Send("asleep");
        ch.Receive("the end");
    });
    ASSERT_EQ("asleep", doomed.Receive());
    doomed.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, doomed.Wait());
    Child setter([](Channel &) {
        Init();
        const DWORD h = _sys_CreateEvent(0, 0, "Lost");
        DWORD previous = 0, v = 0;
        EXPECT_EQ(EVENT_OK, _sys_SetorEvent(h, 1, &previous));
        EXPECT_EQ(1u, Value(h)) << "taken by a dead waiter";
        EXPECT_EQ(0, Slots(EntryOf(h), false)) << "the dead waiter's slot";
        EXPECT_EQ(EVENT_OK, _sys_WaitanysetEvent(h, 1, &v, 0));
        EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h));
    });
    EXPECT_EQ(0, setter.Wait());
    EXPECT_EQ(1u, Find(setter.Log(), "WARNING event waiter").size());
}

// Crashes cannot fill the table: the events of a killed process go when
// a full table needs room, or with the last live delete; those of a
// process that ended normally stay, with their value, for later ones.
TEST_F(Event, KilledOpenersAreTakenBackAndANormalEndKeepsItsEvents) {
    Child maker([](Channel &) {
        Init();
        EXPECT_EQ(EVENT_OK, _sys_SetEvent(_sys_CreateEvent(1, 0, "Kept"), EVENT_SET_ASSIGN, 42));
        std::exit(0);
    });
    EXPECT_EQ(0, maker.Wait());
    Child filler([](Channel &ch) {
        Init();
        DWORD made = 1;  // "Kept"
        while (_sys_CreateEvent(0, 0, made == 1 ? "Shared" : ("F" + std::to_string(made)).c_str()) != 0) ++made;
        ch.Send(std::to_string(made));
        ch.Receive("the end");
    });
    ASSERT_EQ("256", filler.Receive());
    filler.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, filler.Wait());
    Child user([](Channel &) {
        Init();
        const DWORD shared = _sys_CreateEvent(0, 0, "Shared"), kept = _sys_CreateEvent(0, 0, "Kept");
        EXPECT_EQ(42u, Value(kept)) << "left by a process that ended normally";
        const DWORD fresh = _sys_CreateEvent(0, 0, "New");
        EXPECT_NE(0u, fresh) << "a full table frees what only the killed process held";
        for (const DWORD h : {shared, kept, fresh}) EXPECT_EQ(EVENT_OK, _sys_DeleteEvent(h));
        EXPECT_EQ('\0', EntryOf(shared)->name[0]) << "the last live delete";
        EXPECT_STREQ("Kept", EntryOf(kept)->name) << "kept by the process that ended normally";
        EXPECT_EQ(1, EntryOf(kept)->processCount);
    });
    EXPECT_EQ(0, user.Wait());
    EXPECT_EQ(255u, Find(user.Log(), " opens of dead process " + std::to_string(filler.pid()) + " reclaimed").size());
}

}  // namespace
