// The system locks under load from several processes at once: counting
// under contention, and names that are created and deleted over and over
// while other processes lock them or keep them open.

#include "harness.h"

#include "kt48api.h"

#include <kt48layout/semaphore.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kt48test::Channel;
using kt48test::Child;

using Team = std::vector<std::unique_ptr<Child>>;

constexpr long kForever = static_cast<long>(INFINITE);

using kt48test::Init;

// The block a team shares: made by whoever comes first, linked by the rest.
// A create is exclusive, so two first comers cannot both make one.
template <typename T>
T *Share(const char *name) {
    void *address = nullptr;
    unsigned long size = 0;
    if (_sys_CreateShareData(name, sizeof(T), &address) == 0) return static_cast<T *>(address);
    if (_sys_LinkShareData(name, &address, &size) != 0 || size < sizeof(T)) return nullptr;
    return static_cast<T *>(address);
}

// A delete is refused while any thread of any process holds the
// semaphore; under churn that is a normal outcome, so it is retried.
int DeleteSemaphore(int handle, long *refusals) {
    for (long tries = 0; tries < 1000000; ++tries) {
        if (_sys_DeleteSemaphore(handle) == 0) return 0;
        ++*refusals;
        sched_yield();
    }
    return SEM_ERROR;
}

// Two threads inside one lock at once show up as a count above 1.
bool EnterAlone(LONG *inside) {
    const LONG n = _sys_InterlockedIncrement(inside);
    _sys_InterlockedDecrement(inside);
    return n == 1;
}

Team StartTeam(int size, const std::function<int(int, Channel &)> &body) {
    Team team;
    for (int i = 0; i < size; ++i)
        team.push_back(std::make_unique<Child>([&body, i](Channel &ch) { return body(i, ch); }));
    return team;
}

// Sets every member off at once, once all of them are ready to run;
// false when one is not, and then none is set off.
bool Release(const Team &team) {
    bool ready = true;
    for (const auto &c : team)
        if (c->Receive() != "ready") ready = false;
    if (ready)
        for (const auto &c : team) c->Send("go");
    return ready;
}

// A table entry of a system semaphore, read in place from the table.
SEMAPHORE_TABLE_ENTRY TableEntry(const char *name) {
    SEMAPHORE_TABLE_ENTRY found{};
    HSHAREDMEMORY h = OpenSharedMemory("KT48_SEMAPHORE_TABLE", 0);
    if (h == nullptr) return found;
    const auto *e = static_cast<const SEMAPHORE_TABLE_ENTRY *>(GetSharedMemoryPtr(h));
    for (unsigned i = 0; i < SYS_SEMAPHORE_ENTRIES; ++i)
        if (std::strncmp(e[i].name, name, sizeof e[i].name) == 0) found = e[i];
    CloseSharedMemory(h);
    return found;
}

uint32_t MutexOpenCount(const std::string &region) {
    HSHAREDMEMORY h = OpenSharedMemory(region.c_str(), 0);
    if (h == nullptr) return 0;
    const uint32_t n = *static_cast<uint32_t *>(GetSharedMemoryPtr(h));
    CloseSharedMemory(h);
    return n;
}

class Stress : public kt48test::SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        if (HasFatalFailure()) return;
        // What an ordinary process leaves is the system's own tables; a
        // test's objects must all be gone again by its end.
        Child plain([](Channel &) { return Init(); });
        ASSERT_EQ(0, plain.Wait());
        tables_ = Listing();
    }

    std::set<std::string> Listing() const {
        std::set<std::string> names;
        if (DIR *d = opendir(SystemName("/tmp/SHM/").c_str())) {
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    void ExpectOnlySystemTables() const {
        const std::set<std::string> now = Listing();
        for (const std::string &n : now) EXPECT_TRUE(tables_.count(n) != 0) << "left behind: " << n;
        for (const std::string &n : tables_) EXPECT_TRUE(now.count(n) != 0) << "system table gone: " << n;
    }

    void ExpectMutexGone(const std::string &name) const {
        const std::string region = name + "_mtx";
        HSHAREDMEMORY h = OpenSharedMemory(region.c_str(), 0);
        EXPECT_EQ(nullptr, h) << region;
        if (h != nullptr) CloseSharedMemory(h);
        EXPECT_NE(0, access((SystemName("/tmp/SHM/") + region).c_str(), F_OK)) << region;
    }

private:
    std::set<std::string> tables_;
};

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kIterations = 20000;

struct Counters {
    long underMutex;
    long underSemaphore;
    LONG interlocked;
};

// Plain read-modify-writes: an increment is lost whenever two threads of
// any processes are inside one lock together.
int CountingMember(Channel &ch) {
    if (Init() != 0) return 10;
    Counters *c = Share<Counters>("StressCounters");
    HANDLE mutex = _sys_CreateMutex(nullptr, 0, "StressCount");
    const int sem = _sys_CreateSemaphore("StressCount");
    if (c == nullptr || mutex == nullptr || sem == 0) return 11;
    std::atomic<long> failures{0};
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            go.wait();
            long failed = 0;
            for (int k = 0; k < kIterations; ++k) {
                const bool inMutex = _sys_MutexLock(mutex, kForever) == WAIT_OBJECT_0;
                if (inMutex) {
                    const long a = c->underMutex;
                    c->underMutex = a + 1;
                }
                if (!inMutex || !_sys_MutexUnlock(mutex)) ++failed;
                const bool inSemaphore = _sys_SemLock(sem) == 0;
                if (inSemaphore) {
                    const long b = c->underSemaphore;
                    c->underSemaphore = b + 1;
                }
                if (!inSemaphore || _sys_SemUnlock(sem) != 0) ++failed;
                _sys_InterlockedIncrement(&c->interlocked);
            }
            failures += failed;
        });
    }
    ch.Send("ready");
    ch.Receive();
    start.set_value();
    for (std::thread &t : threads) t.join();
    ch.Send("done " + std::to_string(failures.load()));
    ch.Receive();  // every member is done: the counts are final
    // Read before the block goes; each delete is a statement of its own.
    std::string out = std::to_string(c->underMutex) + " " + std::to_string(c->underSemaphore) + " " +
                      std::to_string(c->interlocked);
    out += " " + std::to_string(_sys_DeleteMutex(mutex));
    out += " " + std::to_string(_sys_DeleteSemaphore(sem));
    out += " " + std::to_string(_sys_DeleteShareData("StressCounters"));
    ch.Send(out);
    return 0;
}

TEST_F(Stress, CountsUnderEveryLockStayExactAcrossProcessesAndThreads) {
    Team team = StartTeam(kProcesses, [](int, Channel &ch) { return CountingMember(ch); });
    ASSERT_TRUE(Release(team));
    for (const auto &c : team) EXPECT_EQ("done 0", c->Receive());
    for (const auto &c : team) c->Send("end");
    const std::string total = std::to_string(kProcesses * kThreads * kIterations);
    for (const auto &c : team) EXPECT_EQ(total + " " + total + " " + total + " 0 0 0", c->Receive());
    for (const auto &c : team) EXPECT_EQ(0, c->Wait());
    ExpectMutexGone("StressCount");
    ExpectOnlySystemTables();
}

// Who is inside the locks of each of a team's names.
struct Occupancy {
    LONG insideMutex[2];
    LONG insideSemaphore[2];
};

// Failed creates, failed locks or unlocks, overlaps inside a mutex and
// inside a semaphore, and failed deletes of one process.
struct Tally {
    long creates = 0, locks = 0, mutexOverlaps = 0, semOverlaps = 0, deletes = 0, refusals = 0;
    std::string str() const {
        return std::to_string(creates) + " " + std::to_string(locks) + " " + std::to_string(mutexOverlaps) + " " +
               std::to_string(semOverlaps) + " " + std::to_string(deletes);
    }
};

const char kTally[] = "creates, locks, overlaps in the mutex, in the semaphore, deletes";

// One turn inside each kind of lock, checking that nobody else is inside.
void TurnInMutex(HANDLE m, LONG *inside, Tally *t) {
    if (_sys_MutexLock(m, kForever) != WAIT_OBJECT_0) {
        ++t->locks;
        return;
    }
    if (!EnterAlone(inside)) ++t->mutexOverlaps;
    if (!_sys_MutexUnlock(m)) ++t->locks;
}

void TurnInSemaphore(int s, LONG *inside, Tally *t) {
    if (_sys_SemLock(s) != 0) {
        ++t->locks;
        return;
    }
    if (!EnterAlone(inside)) ++t->semOverlaps;
    if (_sys_SemUnlock(s) != 0) ++t->locks;
}

// One round on a name: create, take, release and delete its mutex, then
// its semaphore.
void ChurnRound(const char *name, LONG *insideMutex, LONG *insideSemaphore, Tally *t) {
    if (HANDLE m = _sys_CreateMutex(nullptr, 0, name)) {
        TurnInMutex(m, insideMutex, t);
        if (_sys_DeleteMutex(m) != 0) ++t->deletes;
    } else {
        ++t->creates;
    }
    if (const int s = _sys_CreateSemaphore(name)) {
        TurnInSemaphore(s, insideSemaphore, t);
        if (DeleteSemaphore(s, &t->refusals) != 0) ++t->deletes;
    } else {
        ++t->creates;
    }
}

// Rounds over two names, in an order that differs between members so
// that creates of one name meet deletes of the other. Two names matter:
// with one, every table slot a create can pick is the same slot.
int ChurnMember(Channel &ch, int member, const char *const (&names)[2], const char *block, int rounds) {
    if (Init() != 0) return 10;
    Occupancy *o = Share<Occupancy>(block);
    if (o == nullptr) return 11;
    ch.Send("ready");
    ch.Receive();
    Tally t;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int n = (member + r + k) % 2;
            ChurnRound(names[n], &o->insideMutex[n], &o->insideSemaphore[n], &t);
        }
    }
    ch.Send(t.str());
    ch.Receive();  // nobody uses the block any more
    return _sys_DeleteShareData(block) == 0 ? 0 : 12;
}

// A new process opening the name afresh is the only one to count.
void ExpectSemaphoreFreshAgain(const char *name) {
    Child fresh([name](Channel &ch) {
        if (Init() != 0) return 10;
        const int s = _sys_CreateSemaphore(name);
        ch.Send(std::to_string(s != 0));
        ch.Receive();
        return _sys_DeleteSemaphore(s) == 0 ? 0 : 11;
    });
    ASSERT_EQ("1", fresh.Receive());
    const SEMAPHORE_TABLE_ENTRY e = TableEntry(name);
    EXPECT_STREQ(name, e.name);
    EXPECT_EQ(1u, e.openCount);
    fresh.Send("delete");
    EXPECT_EQ(0, fresh.Wait());
    EXPECT_STREQ("", TableEntry(name).name) << "the last delete frees the entry";
}

TEST_F(Stress, NamesCreatedAndDeletedByManyProcessesAtOnceLeaveNothing) {
    static const char *const names[2] = {"Churn", "ChurnToo"};
    Team team = StartTeam(4, [](int i, Channel &ch) { return ChurnMember(ch, i, names, "ChurnOccupancy", 250); });
    ASSERT_TRUE(Release(team));
    for (const auto &c : team) EXPECT_EQ("0 0 0 0 0", c->Receive()) << kTally;
    for (const auto &c : team) c->Send("end");
    for (const auto &c : team) EXPECT_EQ(0, c->Wait());
    for (const char *n : names) {
        ExpectMutexGone(n);
        EXPECT_STREQ("", TableEntry(n).name) << n;
    }
    ExpectOnlySystemTables();
    for (const char *n : names) ExpectSemaphoreFreshAgain(n);
    ExpectOnlySystemTables();
}

// Keeps a mutex and a semaphore of the name open and locks them in turn
// until told to stop; the first cycle is done before it reports ready,
// so the churn always meets a holder at work.
int HoldingMember(Channel &ch, const char *name, const char *block) {
    if (Init() != 0) return 10;
    Occupancy *o = Share<Occupancy>(block);
    HANDLE m = _sys_CreateMutex(nullptr, 0, name);
    const int s = _sys_CreateSemaphore(name);
    if (o == nullptr || m == nullptr || s == 0) return 11;
    std::atomic<bool> stop{false};
    Tally t;
    std::promise<void> firstCycle;
    std::thread worker([&] {
        for (long cycle = 0; cycle == 0 || !stop.load(); ++cycle) {
            TurnInMutex(m, &o->insideMutex[0], &t);
            TurnInSemaphore(s, &o->insideSemaphore[0], &t);
            if (cycle == 0) firstCycle.set_value();
        }
    });
    firstCycle.get_future().wait();
    ch.Send("ready");
    ch.Receive();  // stop
    stop = true;
    worker.join();
    ch.Send(t.str());
    ch.Receive();  // every user of the block is done
    const int mutexDeleted = _sys_DeleteMutex(m);
    const int semDeleted = DeleteSemaphore(s, &t.refusals);
    ch.Send(std::to_string(mutexDeleted) + " " + std::to_string(semDeleted) + " " +
            std::to_string(_sys_DeleteShareData(block)));
    return 0;
}

TEST_F(Stress, ObjectsKeptOpenSurviveChurnOfTheirNameAndNeverFailTheirHolders) {
    Team holders = StartTeam(2, [](int, Channel &ch) { return HoldingMember(ch, "Held", "HeldOccupancy"); });
    for (const auto &h : holders) ASSERT_EQ("ready", h->Receive());
    static const char *const names[2] = {"Held", "HeldToo"};
    Team churners = StartTeam(2, [](int i, Channel &ch) { return ChurnMember(ch, i, names, "HeldOccupancy", 250); });
    ASSERT_TRUE(Release(churners));
    for (const auto &c : churners) EXPECT_EQ("0 0 0 0 0", c->Receive()) << kTally;
    for (const auto &c : churners) c->Send("end");
    for (const auto &c : churners) EXPECT_EQ(0, c->Wait());

    // Only the holders have them open now, and both still work for them.
    EXPECT_EQ(2u, MutexOpenCount("Held_mtx"));
    const SEMAPHORE_TABLE_ENTRY e = TableEntry("Held");
    EXPECT_STREQ("Held", e.name);
    EXPECT_EQ(2u, e.openCount);

    for (const auto &h : holders) h->Send("stop");
    for (const auto &h : holders) EXPECT_EQ("0 0 0 0 0", h->Receive()) << kTally;
    for (const auto &h : holders) h->Send("end");
    for (const auto &h : holders) EXPECT_EQ("0 0 0", h->Receive());
    for (const auto &h : holders) EXPECT_EQ(0, h->Wait());
    for (const char *n : names) {
        ExpectMutexGone(n);
        EXPECT_STREQ("", TableEntry(n).name) << n;
    }
    ExpectOnlySystemTables();
}

// Runs semaphore calls on one name as the parent asks, one at a time, so
// that the order of several processes' opens and deletes is fixed.
int SemaphoreUser(Channel &ch, const char *name) {
    if (Init() != 0) return 10;
    int s = 0;
    for (std::string call = ch.Receive(); call == "create" || call == "delete"; call = ch.Receive()) {
        if (call == "create") s = _sys_CreateSemaphore(name);
        ch.Send(std::to_string(call == "create" ? s : _sys_DeleteSemaphore(s)));
    }
    return 0;
}

std::string Call(Child &user, const char *call) {
    user.Send(call);
    return user.Receive();
}

// The churn above in slow motion: every open by a process counts, a
// delete takes back only that process's open, and a process's delete
// releases what it holds even when others keep the semaphore.
TEST_F(Stress, SemaphoreCountsEachOpenAcrossDeletesAndReopens) {
    Child a([](Channel &ch) { return SemaphoreUser(ch, "Pair"); });
    Child b([](Channel &ch) { return SemaphoreUser(ch, "Pair"); });
    Child c([](Channel &ch) { return SemaphoreUser(ch, "Other"); });
    Child d([](Channel &ch) { return SemaphoreUser(ch, "Pair"); });
    // The handle is the entry's: the same for every opener of the name.
    const std::string pair = Call(a, "create");
    ASSERT_NE("0", pair);
    ASSERT_EQ(pair, Call(b, "create"));
    EXPECT_EQ("0", Call(a, "delete"));
    EXPECT_EQ(1u, TableEntry("Pair").openCount);
    EXPECT_EQ(pair, Call(a, "create"));
    EXPECT_EQ(2u, TableEntry("Pair").openCount) << "an open after a delete counts again";
    EXPECT_EQ("0", Call(b, "delete"));
    EXPECT_STREQ("Pair", TableEntry("Pair").name) << "a still has it open";
    // Were the slot freed under a's feet, the next name created would take
    // it, and the next open of a's name would get a slot, and a lock, of
    // its own: two holders of one name at once.
    EXPECT_NE(pair, Call(c, "create"));
    EXPECT_EQ(pair, Call(d, "create")) << "one name, one lock";
    EXPECT_EQ("0", Call(a, "delete"));
    EXPECT_EQ("0", Call(c, "delete"));
    EXPECT_EQ("0", Call(d, "delete"));
    for (Child *u : {&a, &b, &c, &d}) {
        u->Send("quit");
        EXPECT_EQ(0, u->Wait());
    }
    ExpectOnlySystemTables();

    // The first of two to delete ends before the second deletes.
    Child e([](Channel &ch) { return SemaphoreUser(ch, "Pair"); });
    Child f([](Channel &ch) { return SemaphoreUser(ch, "Pair"); });
    const std::string again = Call(e, "create");
    ASSERT_NE("0", again);
    ASSERT_EQ(again, Call(f, "create"));
    EXPECT_EQ("0", Call(e, "delete"));
    e.Send("quit");
    EXPECT_EQ(0, e.Wait());
    EXPECT_EQ("0", Call(f, "delete"));
    f.Send("quit");
    EXPECT_EQ(0, f.Wait());
    EXPECT_STREQ("", TableEntry("Pair").name);
    ExpectOnlySystemTables();
}

}  // namespace
