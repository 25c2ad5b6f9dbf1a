// System semaphores shared by name across real processes, including
// holders that are killed, and the in-process semaphores of one process.

#include "harness.h"

#include "kt48api.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kt48test::Channel;
using kt48test::Child;
using kt48test::Find;

using Sem = kt48test::SystemTest;

using kt48test::Init;

// Results gathered one call per statement, sent as one line.
struct Line {
    std::string text;
    void operator()(long v) { text += (text.empty() ? "" : " ") + std::to_string(v); }
};

// One entry of "KT48_SEMAPHORE_TABLE" as every process reads it.
struct TableEntry {
    char name[36];
    uint32_t openCount;
};
static_assert(sizeof(TableEntry) == 40, "the table's entry layout");

// A copy of the entry behind a handle; an empty name when there is no table.
TableEntry EntryOf(int handle) {
    TableEntry e{};
    HSHAREDMEMORY t = OpenSharedMemory("KT48_SEMAPHORE_TABLE", 0);
    if (t != nullptr && handle >= 1 && handle <= SYS_SEMAPHORE_ENTRIES &&
        GetSharedMemorySize(t) >= SYS_SEMAPHORE_ENTRIES * sizeof(TableEntry))
        std::memcpy(&e, static_cast<const TableEntry *>(GetSharedMemoryPtr(t)) + (handle - 1), sizeof e);
    CloseSharedMemory(t);
    e.name[sizeof e.name - 1] = '\0';
    return e;
}

int FreeEntries() {
    int n = 0;
    for (int h = 1; h <= SYS_SEMAPHORE_ENTRIES; ++h)
        if (EntryOf(h).name[0] == '\0') ++n;
    return n;
}

bool RegionExists(const std::string &name) {
    HSHAREDMEMORY h = OpenSharedMemory(name.c_str(), 0);
    CloseSharedMemory(h);
    return h != nullptr;
}

// A mutex of the entry behind a handle: "SEMAPHORE", the lock users take,
// or "MUTEX", the guard of its open count.
std::string EntryMutex(const char *kind, int handle) {
    char name[40];
    std::snprintf(name, sizeof name, "KT48_SEMAPHORE_%s%05u", kind, static_cast<unsigned>(handle - 1));
    return name;
}
bool EntryMutexesExist(int handle) {
    return RegionExists(EntryMutex("SEMAPHORE", handle) + "_mtx") ||
           RegionExists(EntryMutex("MUTEX", handle) + "_mtx");
}

// Flags every forked child shares with the parent, to prove an order of
// events across processes without timing.
struct Flags {
    std::atomic<int> released{0};
    std::atomic<int> otherGotIn{0};
};
struct SharedFlags {
    void *map = mmap(nullptr, sizeof(Flags), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    Flags *flags = map != MAP_FAILED ? new (map) Flags() : (std::abort(), nullptr);
    ~SharedFlags() { munmap(map, sizeof(Flags)); }
    Flags *operator->() const { return flags; }
};

TEST_F(Sem, CreateTakesNamesOfOneTo32CharactersOnceTheProcessIsInitialised) {
    Child child([](Channel &ch) {
        Line out;
        out(_sys_CreateSemaphore("Early"));  // no table yet
        Init();
        const std::string longest(32, 's'), tooLong(33, 's');
        const int h = _sys_CreateSemaphore(longest.c_str());
        out(_sys_CreateSemaphore(tooLong.c_str()));  // must not pass for the 32-character one
        out(_sys_CreateSemaphore(""));
        out(_sys_CreateSemaphore(nullptr));
        const int prefix = _sys_CreateSemaphore("s");
        const int again = _sys_CreateSemaphore(longest.c_str());
        out(h >= 1 && h <= SYS_SEMAPHORE_ENTRIES);
        out(prefix >= 1 && prefix != h);
        out(again == h);
        ch.Send(out.text);
        ch.Send(std::to_string(h));
        ch.Receive();  // the parent read the table
        Line del;
        del(_sys_DeleteSemaphore(prefix));
        del(_sys_DeleteSemaphore(h));
        del(_sys_DeleteSemaphore(h));  // gone with its one delete
        ch.Send(del.text);
        return 0;
    });
    EXPECT_EQ("0 0 0 0 1 1 1", child.Receive());
    const int h = std::atoi(child.Receive().c_str());
    const TableEntry e = EntryOf(h);
    EXPECT_EQ(std::string(32, 's'), e.name);
    EXPECT_EQ(1u, e.openCount) << "one process, one open";
    EXPECT_TRUE(RegionExists(EntryMutex("SEMAPHORE", h) + "_mtx"));
    EXPECT_TRUE(RegionExists(EntryMutex("MUTEX", h) + "_mtx"));
    child.Send("delete");
    EXPECT_EQ("0 0 -127", child.Receive());
    EXPECT_EQ(0, child.Wait());
    EXPECT_STREQ("", EntryOf(h).name);
    EXPECT_FALSE(EntryMutexesExist(h));
}

TEST_F(Sem, BadHandlesUnheldUnlocksAndDeletesOfAHeldSemaphoreAreRefused) {
    Child child([](Channel &ch) {
        Line out;
        out(_sys_SemLock(1));  // before the initialisation
        out(_sys_SemUnlock(1));
        out(_sys_DeleteSemaphore(1));
        Init();
        const int h = _sys_CreateSemaphore("Real");
        for (int bad : {0, SYS_SEMAPHORE_ENTRIES + 1, -1, h + 1}) {
            out(_sys_SemLock(bad));
            out(_sys_SemUnlock(bad));
            out(_sys_DeleteSemaphore(bad));
        }
        out(_sys_SemUnlock(h));  // nobody holds it
        std::promise<void> held, release;
        int otherUnlock = -2;
        std::thread other([&] {
            _sys_SemLock(h);
            held.set_value();
            release.get_future().wait();
            otherUnlock = _sys_SemUnlock(h);
        });
        held.get_future().wait();
        out(_sys_SemUnlock(h));  // held by the other thread
        out(_sys_DeleteSemaphore(h));
        release.set_value();
        other.join();
        out(otherUnlock);
        out(_sys_SemLock(h));  // the refused delete left it working
        out(_sys_SemUnlock(h));
        out(_sys_DeleteSemaphore(h));
        out(_sys_SemLock(h));  // a deleted handle
        out(_sys_SemUnlock(h));
        out(_sys_DeleteSemaphore(h));
        ch.Send(out.text);
        return 0;
    });
    EXPECT_EQ("-127 -127 -127 -127 -127 -127 -127 -127 -127 -127 -127 -127 -127 -127 -127 "
              "-127 -127 -127 0 0 0 0 -127 -127 -127",
              child.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Sem, OneNameIsOneSemaphoreAcrossProcessesUntilTheLastDelete) {
    SharedFlags flags;
    Child a([&flags](Channel &ch) {
        Init();
        const int h = _sys_CreateSemaphore("Shared");
        const int lock = _sys_SemLock(h);
        ch.Send(std::to_string(h));
        ch.Send(std::to_string(lock));
        ch.Receive();
        const int otherIn = flags->otherGotIn.load();  // must still be waiting
        flags->released = 1;
        const int unlock = _sys_SemUnlock(h);
        ch.Send(std::to_string(otherIn) + " " + std::to_string(unlock));
        ch.Receive();  // B deleted its open
        Line out;
        out(_sys_SemLock(h));
        out(_sys_SemUnlock(h));
        out(_sys_DeleteSemaphore(h));
        ch.Send(out.text);
        return 0;
    });
    const int h = std::atoi(a.Receive().c_str());
    ASSERT_EQ("0", a.Receive());
    Child b([&flags](Channel &ch) {
        Init();
        const int h = _sys_CreateSemaphore("Shared");
        HANDLE m = _sys_CreateMutex(nullptr, 0, EntryMutex("SEMAPHORE", h).c_str());
        const int probe = _sys_MutexLock(m, 0);  // A holds the system-wide lock
        _sys_DeleteMutex(m);
        ch.Send(std::to_string(h) + " " + std::to_string(probe));
        const int lock = _sys_SemLock(h);  // waits for A
        const int released = flags->released.load();
        flags->otherGotIn = 1;
        ch.Send(std::to_string(lock) + " " + std::to_string(released));
        ch.Receive();
        Line out;
        out(_sys_SemUnlock(h));
        out(_sys_DeleteSemaphore(h));
        ch.Send(out.text);
        return 0;
    });
    EXPECT_EQ(std::to_string(h) + " " + std::to_string(WAIT_TIMEOUT), b.Receive());
    EXPECT_EQ(2u, EntryOf(h).openCount);
    a.Send("unlock");
    EXPECT_EQ("0 0", a.Receive());
    EXPECT_EQ("0 1", b.Receive()) << "B got in only after A released";
    b.Send("done");
    EXPECT_EQ("0 0", b.Receive());
    EXPECT_EQ(0, b.Wait());
    EXPECT_STREQ("Shared", EntryOf(h).name);
    EXPECT_EQ(1u, EntryOf(h).openCount);
    a.Send("last");
    EXPECT_EQ("0 0 0", a.Receive());
    EXPECT_EQ(0, a.Wait());
    EXPECT_STREQ("", EntryOf(h).name);
    Child c([](Channel &ch) {
        Init();
        const int h = _sys_CreateSemaphore("Other");
        ch.Send(std::to_string(h));
        _sys_DeleteSemaphore(h);
        return 0;
    });
    EXPECT_EQ(std::to_string(h), c.Receive()) << "the freed entry is the first free one";
    EXPECT_EQ(0, c.Wait());
    for (Child *p : {&a, &b, &c}) EXPECT_TRUE(Find(p->Log(), "ERROR").empty());
}

// A delete in a process that is not the last one to have the semaphore
// open must end that process's handle like any other delete: a handle
// kept working holds the entry's mutexes open for ever and, deleted
// again, frees whatever semaphore has taken the entry since.
TEST_F(Sem, DeleteInOneOfTwoProcessesEndsThatProcesssHandle) {
    Child a([](Channel &ch) {
        Init();
        const int h = _sys_CreateSemaphore("Pair");
        ch.Send(std::to_string(h));
        ch.Receive();  // B has it open
        Line out;
        out(_sys_DeleteSemaphore(h));
        const int lock = _sys_SemLock(h);
        if (lock == 0) _sys_SemUnlock(h);
        out(lock);
        ch.Send(out.text);
        ch.Receive();  // C has made another semaphore in the freed entry
        ch.Send(std::to_string(_sys_DeleteSemaphore(h)));
        ch.Receive();
        return 0;
    });
    const int h = std::atoi(a.Receive().c_str());
    Child b([](Channel &ch) {
        Init();
        ch.Send(std::to_string(_sys_CreateSemaphore("Pair")));
        ch.Receive();
        ch.Send(std::to_string(_sys_DeleteSemaphore(_sys_CreateSemaphore("Pair"))));
        return 0;
    });
    ASSERT_EQ(std::to_string(h), b.Receive());
    a.Send("delete");
    EXPECT_EQ("0 -127", a.Receive()) << "A's handle still locks after A deleted it";
    b.Send("delete");
    EXPECT_EQ("0", b.Receive());
    EXPECT_EQ(0, b.Wait());
    EXPECT_STREQ("", EntryOf(h).name);
    EXPECT_FALSE(EntryMutexesExist(h)) << "kept by A's deleted handle";
    Child c([](Channel &ch) {
        Init();
        const int h = _sys_CreateSemaphore("Next");
        ch.Send(std::to_string(h));
        ch.Receive();
        ch.Send(std::to_string(_sys_DeleteSemaphore(h)));
        return 0;
    });
    ASSERT_EQ(std::to_string(h), c.Receive());
    a.Send("again");
    EXPECT_EQ("-127", a.Receive());
    EXPECT_STREQ("Next", EntryOf(h).name) << "A's stale delete freed C's semaphore";
    EXPECT_EQ(1u, EntryOf(h).openCount);
    c.Send("delete");
    EXPECT_EQ("0", c.Receive());
    EXPECT_EQ(0, c.Wait());
    a.Send("end");
    EXPECT_EQ(0, a.Wait());
}

TEST_F(Sem, FullTableRefusesACreateUntilAnEntryIsFreed) {
    Child child([](Channel &ch) {
        Init();
        const int free = FreeEntries();
        std::vector<int> handles;
        for (int i = 0; i < free; ++i) handles.push_back(_sys_CreateSemaphore(("Full" + std::to_string(i)).c_str()));
        const std::set<int> distinct(handles.begin(), handles.end());
        bool valid = distinct.size() == handles.size();
        for (int h : handles) valid = valid && h >= 1 && h <= SYS_SEMAPHORE_ENTRIES;
        Line out;
        out(free > 0);
        out(valid);
        out(_sys_CreateSemaphore("OneTooMany"));
        const int freed = handles[handles.size() / 2];
        out(_sys_DeleteSemaphore(freed));
        const int newcomer = _sys_CreateSemaphore("Newcomer");
        out(newcomer == freed);
        out(_sys_CreateSemaphore("OneTooMany"));
        handles[handles.size() / 2] = newcomer;
        int failed = 0;
        for (int h : handles)
            if (_sys_DeleteSemaphore(h) != 0) ++failed;
        out(failed);
        int regionsLeft = 0;
        for (int h : handles) regionsLeft += EntryMutexesExist(h);
        out(regionsLeft);
        out(FreeEntries() == free);
        ch.Send(out.text);
        return 0;
    });
    EXPECT_EQ("1 1 0 0 1 0 0 0 1", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

// A holder killed while it holds a semaphore, the table lock and the
// guard of the semaphore's count stops nobody: each lock goes to its next
// taker with a record.
TEST_F(Sem, LocksHeldByAKilledProcessGoToTheNextTakerWithARecord) {
    const auto open = [](Channel &ch) {
        Init();
        const int h = _sys_CreateSemaphore("Doomed");
        ch.Send(std::to_string(h));
        return h;
    };
    Child holder([&](Channel &ch) {
        const int h = open(ch);
        ch.Send(std::to_string(_sys_SemLock(h)));
        ch.Receive();  // the waiter has the semaphore open
        HANDLE table = _sys_CreateMutex(nullptr, 0, "KT48_SEMAPHORE_MUTEX");
        HANDLE count = _sys_CreateMutex(nullptr, 0, EntryMutex("MUTEX", h).c_str());
        Line out;
        out(_sys_MutexLock(table, -1));
        out(_sys_MutexLock(count, -1));
        ch.Send(out.text);
        ch.Receive();
        return 0;
    });
    const std::string h = holder.Receive();
    ASSERT_EQ("0", holder.Receive());
    Child waiter([&](Channel &ch) {
        const int h = open(ch);
        Line out;
        out(_sys_SemLock(h));  // waits until the holder dies
        out(_sys_SemUnlock(h));
        ch.Send(out.text);
        ch.Receive();
        ch.Send(std::to_string(_sys_DeleteSemaphore(h)));
        return 0;
    });
    ASSERT_EQ(h, waiter.Receive());
    holder.Send("lock the table");
    ASSERT_EQ("0 0", holder.Receive());
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    EXPECT_EQ("0 0", waiter.Receive());
    Child next([&](Channel &ch) {
        const int h = open(ch);  // takes the table lock and the count's guard
        Line out;
        out(_sys_SemLock(h));
        out(_sys_SemUnlock(h));
        out(_sys_DeleteSemaphore(h));
        out(_sys_DeleteSemaphore(_sys_CreateSemaphore("Fresh")));
        ch.Send(out.text);
        return 0;
    });
    EXPECT_EQ(h, next.Receive());
    EXPECT_EQ("0 0 0 0", next.Receive());
    EXPECT_EQ(0, next.Wait());
    waiter.Send("delete");
    EXPECT_EQ("0", waiter.Receive());
    EXPECT_EQ(0, waiter.Wait());
    auto rec = Find(waiter.Log(), " WARNING semaphore " + h + " holder died, lock recovered\r\n");
    ASSERT_EQ(1u, rec.size());
    EXPECT_EQ(4, rec[0].level);
    EXPECT_EQ("_sys_SemLock", rec[0].function);
    auto log = next.Log();
    EXPECT_TRUE(Find(log, "WARNING semaphore").empty()) << "the semaphore was consistent again";
    const std::string count = EntryMutex("MUTEX", std::atoi(h.c_str()));
    for (const std::string &lock : {std::string("KT48_SEMAPHORE_MUTEX"), count}) {
        auto r = Find(log, " WARNING " + lock + " holder died, lock recovered\r\n");
        ASSERT_EQ(1u, r.size()) << lock << ": one recovery, then a consistent lock";
        EXPECT_EQ(4, r[0].level);
        EXPECT_EQ("_sys_CreateSemaphore", r[0].function);
    }
}

TEST_F(Sem, InProcessCallsNeedTheTableAndDeinitRemovesIt) {
    Child child([](Channel &ch) {
        Line out;
        out(_sys_InitSemaphoreInProcess());  // no shared-data registry yet
        Init();
        out(_sys_CreateSemaphoreInProcess("Early") == nullptr);
        CRITICAL_SECTION stray;
        _sys_InitializeCriticalSection(&stray);
        out(_sys_SemLockInProcess(nullptr));
        out(_sys_SemLockInProcess(&stray));
        out(_sys_SemUnlockInProcess(&stray));
        out(_sys_DeleteSemaphoreInProcess(&stray));  // must not free the caller's storage
        _sys_DeleteCriticalSection(&stray);
        out(_sys_InitSemaphoreInProcess());
        HANDLE h = _sys_CreateSemaphoreInProcess("Kept");
        out(_sys_InitSemaphoreInProcess());  // again: the table stays
        out(_sys_SemLockInProcess(h));
        out(_sys_SemUnlockInProcess(h));
        ch.Send(out.text);
        ch.Receive();
        Line after;
        after(_sys_DeinitSemaphoreInProcess());
        after(_sys_CreateSemaphoreInProcess("Late") == nullptr);
        after(_sys_SemLockInProcess(h));
        after(_sys_SemUnlockInProcess(h));
        after(_sys_DeleteSemaphoreInProcess(h));
        ch.Send(after.text);
        ch.Receive();
        Line again;
        again(_sys_InitSemaphoreInProcess());
        HANDLE h2 = _sys_CreateSemaphoreInProcess("Again");
        again(h2 != nullptr);
        again(_sys_SemLockInProcess(h2));
        again(_sys_SemUnlockInProcess(h2));
        again(_sys_DeinitSemaphoreInProcess());
        ch.Send(again.text);
        return 0;
    });
    char block[32];
    std::snprintf(block, sizeof block, "SemInProc_%08x", static_cast<unsigned>(child.pid()));
    const std::string listed = SystemName("/tmp/SHM/") + block;
    EXPECT_EQ("-127 1 -127 -127 -127 -127 0 0 0 0", child.Receive());
    EXPECT_TRUE(RegionExists(block));
    child.Send("deinit");
    EXPECT_EQ("0 1 -127 -127 -127", child.Receive());
    EXPECT_FALSE(RegionExists(block));
    EXPECT_NE(0, access(listed.c_str(), F_OK));
    child.Send("again");
    EXPECT_EQ("0 1 0 0 0", child.Receive());
    EXPECT_EQ(0, child.Wait());
    EXPECT_FALSE(RegionExists(block));
    auto log = child.Log();
    auto rec = Find(log, "## ERROR:_sys_InitSemaphoreInProcess --> _sys_CreateShareData ##");
    ASSERT_EQ(1u, rec.size());
    EXPECT_EQ(4, rec[0].level);
    EXPECT_EQ("_sys_InitSemaphoreInProcess", rec[0].function);
    EXPECT_EQ(1u, Find(log, "ERROR").size()) << "nothing else failed";
}

TEST_F(Sem, InProcessTableTakes16NamesOfUpTo31Characters) {
    Child child([](Channel &ch) {
        Init();
        _sys_InitSemaphoreInProcess();
        const std::string n31(31, 'p'), n32(32, 'p');
        Line out;
        HANDLE longest = _sys_CreateSemaphoreInProcess(n31.c_str());
        out(longest != nullptr);
        out(_sys_CreateSemaphoreInProcess(n32.c_str()) == nullptr);
        out(_sys_CreateSemaphoreInProcess("") == nullptr);
        out(_sys_CreateSemaphoreInProcess(nullptr) == nullptr);
        out(_sys_CreateSemaphoreInProcess(n31.c_str()) == longest);  // one semaphore per name
        HANDLE shorter = _sys_CreateSemaphoreInProcess(n31.substr(1).c_str());
        out(shorter != nullptr && shorter != longest);
        std::set<HANDLE> all = {longest, shorter};
        for (int i = 2; i < SEM_IN_PROC_ENTRIES; ++i)
            all.insert(_sys_CreateSemaphoreInProcess(("Fill" + std::to_string(i)).c_str()));
        out(all.size() == SEM_IN_PROC_ENTRIES && all.count(nullptr) == 0);
        out(_sys_CreateSemaphoreInProcess("Overflow") == nullptr);
        out(_sys_DeleteSemaphoreInProcess(shorter));
        out(_sys_SemLockInProcess(shorter));  // before anything can take its place
        out(_sys_DeleteSemaphoreInProcess(shorter));
        HANDLE reused = _sys_CreateSemaphoreInProcess("Overflow");
        out(reused != nullptr);
        out(_sys_SemLockInProcess(reused));
        out(_sys_SemUnlockInProcess(reused));
        out(_sys_CreateSemaphoreInProcess(n31.c_str()) == longest);
        out(_sys_DeinitSemaphoreInProcess());
        ch.Send(out.text);
        return 0;
    });
    EXPECT_EQ("1 1 1 1 1 1 1 1 0 -127 -127 1 0 0 1 0", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Sem, InProcessSemaphoreExcludesOtherThreadsAndLetsItsOwnerRelock) {
    Child child([](Channel &ch) {
        Init();
        _sys_InitSemaphoreInProcess();
        HANDLE h = _sys_CreateSemaphoreInProcess("Turn");
        auto *cs = static_cast<CRITICAL_SECTION *>(h);
        const auto otherCanTake = [cs] {
            bool took = false;
            std::thread([&] {
                took = pthread_mutex_trylock(cs) == 0;
                if (took) pthread_mutex_unlock(cs);
            }).join();
            return took;
        };
        Line out;
        out(_sys_SemLockInProcess(h));
        out(_sys_SemLockInProcess(h));  // the owner again
        out(otherCanTake());
        out(_sys_SemUnlockInProcess(h));
        out(otherCanTake());  // held once still
        std::atomic<bool> released{false};
        int otherLock = -2;
        bool sawRelease = false;
        std::thread other([&] {
            otherLock = _sys_SemLockInProcess(h);
            sawRelease = released.load();
            _sys_SemUnlockInProcess(h);
        });
        released = true;
        out(_sys_SemUnlockInProcess(h));
        other.join();
        out(otherLock);
        out(sawRelease);
        out(otherCanTake());
        _sys_DeinitSemaphoreInProcess();
        ch.Send(out.text);
        return 0;
    });
    EXPECT_EQ("0 0 0 0 0 0 0 1 1", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

// Only the holder may end its hold. An unlock that released nothing must
// say so, as a system semaphore's does; and the semaphore lives in the
// holder's hands: freed under it, the holder cannot release it and any
// waiter blocks in freed memory.
TEST_F(Sem, InProcessSemaphoreHeldByOneThreadIsNeitherReleasedNorDeletedByAnother) {
    Child child([](Channel &ch) {
        Init();
        _sys_InitSemaphoreInProcess();
        HANDLE h = _sys_CreateSemaphoreInProcess("Mine");
        Line out;
        out(_sys_SemLockInProcess(h));
        int otherUnlock = -2, otherDelete = -2;
        std::thread([&] {
            otherUnlock = _sys_SemUnlockInProcess(h);
            otherDelete = _sys_DeleteSemaphoreInProcess(h);
        }).join();
        out(otherUnlock);
        out(otherDelete);
        out(_sys_SemUnlockInProcess(h));
        out(_sys_SemUnlockInProcess(h));  // not held any more
        out(_sys_DeleteSemaphoreInProcess(h));
        _sys_DeinitSemaphoreInProcess();
        ch.Send(out.text);
        return 0;
    });
    EXPECT_EQ("0 -127 -127 0 -127 0", child.Receive());
    EXPECT_EQ(0, child.Wait());
    EXPECT_TRUE(Find(child.Log(), "ERROR").empty()) << "a failed unlock or a held section's destruction";
}

}  // namespace
