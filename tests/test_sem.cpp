// Semaphores: the system table's names, handles and limit, which crashes
// cannot fill, the in-process table of one process, and holds that only
// their thread may end. Sharing across processes and dead holders are in
// test_mutex.cpp.

#include "harness.h"

#include "kt48api.h"

#include <kt48layout/semaphore.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace kt48test;
using Sem = SystemTest;

// Checks the system table's name limits, its refusal of handles it never gave, and how freed
// entries are reused once the table is full.
TEST_F(Sem, SystemTableTakesNamesOfUpTo32CharactersUntilItIsFull) {
    Child child([](Channel &) {
        // Creation fails with 0 until Init has run in this process.
        EXPECT_EQ(0, _sys_CreateSemaphore("Early")) << "before the initialisation";
        ASSERT_EQ(0, Init());
        // The empty name, a null pointer and a 33-character name are each refused, one past the 32
        // that fit.
        for (const char *bad : {"", static_cast<const char *>(nullptr), "sssssssssssssssssssssssssssssssss"})
            EXPECT_EQ(0, _sys_CreateSemaphore(bad)) << (bad ? bad : "null");
        const int h = _sys_CreateSemaphore("ssssssssssssssssssssssssssssssss");  // 32 characters, the longest
        ASSERT_GE(h, 1);
        EXPECT_EQ(h, _sys_CreateSemaphore("ssssssssssssssssssssssssssssssss")) << "one handle per name";
        // 0 and SYS_SEMAPHORE_ENTRIES + 1 fall outside the table, -1 is negative, and h + 1 has
        // not been created yet, so lock, unlock and delete all refuse each one.
        for (const int bad : {0, SYS_SEMAPHORE_ENTRIES + 1, -1, h + 1}) {
            EXPECT_EQ(SEM_ERROR, _sys_SemLock(bad)) << bad;
            EXPECT_EQ(SEM_ERROR, _sys_SemUnlock(bad)) << bad;
            EXPECT_EQ(SEM_ERROR, _sys_DeleteSemaphore(bad)) << bad;
        }
        std::set<int> handles{h};
        // Fewer than SYS_SEMAPHORE_ENTRIES calls succeed, because h and the table's own entries
        // already take places; the failing calls return 0 and are skipped, so the set holds every
        // handle this test took.
        for (int i = 0; i < SYS_SEMAPHORE_ENTRIES; ++i)
            if (const int more = _sys_CreateSemaphore(std::to_string(i).c_str())) handles.insert(more);
        EXPECT_EQ(0, _sys_CreateSemaphore("OneTooMany"));
        // Deleting the highest handle and creating a new name gives that same handle back, and
        // only that one place was free.
        EXPECT_EQ(0, _sys_DeleteSemaphore(*handles.rbegin()));
        EXPECT_EQ(*handles.rbegin(), _sys_CreateSemaphore("Newcomer")) << "the freed entry";
        EXPECT_EQ(0, _sys_CreateSemaphore("OneTooMany"));
        for (const int each : handles) EXPECT_EQ(0, _sys_DeleteSemaphore(each)) << each;
        // With all of this test's entries deleted, a new name takes the lowest of the handles
        // seen.
        EXPECT_EQ(*handles.begin(), _sys_CreateSemaphore("Afresh")) << "all entries free again";
        EXPECT_EQ(0, _sys_DeleteSemaphore(*handles.begin()));
    });
    EXPECT_EQ(0, child.Wait());
}

// Crashes cannot fill the table for good: a full table frees the entries
// that only killed processes held, and keeps those that a live process,
// or one that ended normally, still holds.
TEST_F(Sem, AFullTableFreesTheEntriesThatOnlyKilledProcessesHeld) {
    // Ends normally through std::exit, so its entry for "Kept" must survive the later reclaim.
    Child maker([](Channel &) {
        ASSERT_EQ(0, Init());
        EXPECT_NE(0, _sys_CreateSemaphore("Kept"));
        std::exit(0);
    });
    EXPECT_EQ(0, maker.Wait());
    Child filler([](Channel &ch) {
        ASSERT_EQ(0, Init());
        int made = 0;
        while (_sys_CreateSemaphore(("Filled" + std::to_string(made)).c_str()) != 0) ++made;
        ch.Send(std::to_string(made));
        ch.Receive();
    });
    const int filled = std::stoi(filler.Receive());
    // Opens "Filled0" as well, so that entry still has a live holder after the filler is killed.
    Child holder([](Channel &ch) {
        ASSERT_EQ(0, Init());
        EXPECT_NE(0, _sys_CreateSemaphore("Filled0"));
        ch.Send("holds");
        ch.Receive();
    });
    ASSERT_EQ("holds", holder.Receive());
    // SIGKILL gives the filler no chance to close its opens, which leaves its entries held by a
    // dead process.
    filler.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, filler.Wait());
    // This creation meets a full table, which is what triggers the reclaim.
    Child newcomer([](Channel &) {
        ASSERT_EQ(0, Init());
        EXPECT_NE(0, _sys_CreateSemaphore("New"));
    });
    EXPECT_EQ(0, newcomer.Wait());
    // Reads the shared table directly to see which names survived the reclaim.
    HSHAREDMEMORY table = OpenSharedMemory("KT48_SEMAPHORE_TABLE", 0);
    const SEMAPHORE_TABLE_ENTRY *entries = static_cast<SEMAPHORE_TABLE *>(GetSharedMemoryPtr(table))->entries;
    std::set<std::string> named;
    for (int i = 0; i < SYS_SEMAPHORE_ENTRIES; ++i)
        if (entries[i].name[0] != '\0') named.insert(entries[i].name);
    CloseSharedMemory(table);
    EXPECT_EQ((std::set<std::string>{"KT48_EVENT_MUTEX", "THREAD_MNG_TBL", "Kept", "Filled0", "New"}), named);
    // One record for each freed entry, and for each of its two mutexes, which go with it.
    std::map<std::string, int> reclaimed;
    const std::string dead = " opens of dead process " + std::to_string(filler.pid()) + " reclaimed";
    // Each level-4 record is counted under the function that wrote it.
    for (const LogRecord &r : Find(newcomer.Log(), dead)) reclaimed[r.function] += r.level == 4;
    // With filled = 10, nine entries are freed (all but "Filled0"), giving 9 create records and 18
    // mutex records.
    EXPECT_EQ((std::map<std::string, int>{{"_sys_CreateSemaphore", filled - 1}, {"_sys_DeleteMutex", 2 * filled - 2}}),
              reclaimed);
    holder.Send("end");
    EXPECT_EQ(0, holder.Wait());
}

// A hold ends by its own thread only: a semaphore freed under its holder
// could not be released, and its waiters would block in freed memory.
TEST_F(Sem, InProcessTableTakes16NamesOfUpTo31CharactersAndHoldsEndByTheirThread) {
    // Runs the in-process table through its limits, then shows that a hold can only be ended by
    // its own thread.
    Child child([](Channel &ch) {
        EXPECT_EQ(SEM_ERROR, _sys_InitSemaphoreInProcess()) << "no shared-data registry yet";
        ASSERT_EQ(0, Init());
        EXPECT_EQ(nullptr, _sys_CreateSemaphoreInProcess("Early")) << "no table yet";
        ASSERT_EQ(0, _sys_InitSemaphoreInProcess());
        CRITICAL_SECTION stray;
        _sys_InitializeCriticalSection(&stray);
        // The section was not made by the table, so deleting it is refused.
        EXPECT_EQ(SEM_ERROR, _sys_DeleteSemaphoreInProcess(&stray)) << "must not free the caller's storage";
        EXPECT_EQ(SEM_ERROR, _sys_SemLockInProcess(nullptr));
        // The in-process limit is 31 characters, so the 32-character name is refused.
        for (const char *bad : {"", static_cast<const char *>(nullptr), "pppppppppppppppppppppppppppppppp"})
            EXPECT_EQ(nullptr, _sys_CreateSemaphoreInProcess(bad)) << (bad ? bad : "null");
        HANDLE in = _sys_CreateSemaphoreInProcess("ppppppppppppppppppppppppppppppp");  // 31 characters
        EXPECT_EQ(in, _sys_CreateSemaphoreInProcess("ppppppppppppppppppppppppppppppp")) << "one per name";
        std::set<HANDLE> all{in};
        // Together with "in", these calls try to fill every entry; the count below leaves out any
        // nullptr results.
        for (int i = 1; i < SEM_IN_PROC_ENTRIES; ++i)
            all.insert(_sys_CreateSemaphoreInProcess(std::to_string(i).c_str()));
        EXPECT_EQ(size_t{SEM_IN_PROC_ENTRIES}, all.size() - all.count(nullptr));
        EXPECT_EQ(nullptr, _sys_CreateSemaphoreInProcess("Overflow"));
        // "1" already exists, so this returns its handle, and deleting it frees exactly one entry.
        EXPECT_EQ(0, _sys_DeleteSemaphoreInProcess(_sys_CreateSemaphoreInProcess("1")));
        EXPECT_NE(nullptr, _sys_CreateSemaphoreInProcess("Overflow")) << "the freed entry";
        const int sys = _sys_CreateSemaphore("Held");
        std::promise<void> held, release;
        // The second thread holds both the system and the in-process semaphore; the in-process one
        // is locked twice to show a holder can lock it again.
        std::thread other([&] {
            EXPECT_EQ(0, _sys_SemLock(sys));
            EXPECT_EQ(0, _sys_SemLockInProcess(in));
            EXPECT_EQ(0, _sys_SemLockInProcess(in)) << "its holder again";
            held.set_value();
            release.get_future().wait();
            EXPECT_EQ(0, _sys_SemUnlock(sys));
            EXPECT_EQ(0, _sys_SemUnlockInProcess(in));
            EXPECT_EQ(0, _sys_SemUnlockInProcess(in));
        });
        held.get_future().wait();
        EXPECT_EQ(SEM_ERROR, _sys_SemUnlock(sys));
        EXPECT_EQ(SEM_ERROR, _sys_DeleteSemaphore(sys));
        // The handle is a pthread mutex, and trylock reports it as held by the other thread.
        EXPECT_EQ(EBUSY, pthread_mutex_trylock(static_cast<CRITICAL_SECTION *>(in)));
        EXPECT_EQ(SEM_ERROR, _sys_SemUnlockInProcess(in));
        EXPECT_EQ(SEM_ERROR, _sys_DeleteSemaphoreInProcess(in));
        release.set_value();
        other.join();
        // Two unlocks matched the two locks, so nothing is held any more.
        EXPECT_EQ(SEM_ERROR, _sys_SemUnlockInProcess(in)) << "not held any more";
        EXPECT_EQ(0, _sys_SemLock(sys)) << "the refused delete left it working";
        EXPECT_EQ(0, _sys_SemLockInProcess(in));
        EXPECT_EQ(0, _sys_DeleteSemaphore(sys)) << "by its holder";
        EXPECT_EQ(0, _sys_DeleteSemaphoreInProcess(in)) << "by its holder";
        EXPECT_EQ(SEM_ERROR, _sys_SemLockInProcess(in)) << "a deleted handle";
        ch.Send("set up");
        ch.Receive();
        EXPECT_EQ(0, _sys_DeinitSemaphoreInProcess());
        EXPECT_EQ(nullptr, _sys_CreateSemaphoreInProcess("Late"));
    });
    char block[32];
    // The per-process block is named after the child's pid in eight hex digits, e.g. pid 255 gives
    // "SemInProc_000000ff".
    std::snprintf(block, sizeof block, "SemInProc_%08x", static_cast<unsigned>(child.pid()));
    ASSERT_EQ("set up", child.Receive());
    HSHAREDMEMORY table = OpenSharedMemory(block, 0);
    EXPECT_NE(nullptr, table) << "the table is a shared-data block of the process";
    CloseSharedMemory(table);
    child.Send("deinit");
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(nullptr, OpenSharedMemory(block, 0)) << "Deinit removes the table";
    const auto log = child.Log();
    // The failed initialisation before Init logs exactly one record.
    ASSERT_EQ(1u, Find(log, "## ERROR:_sys_InitSemaphoreInProcess --> _sys_CreateShareData ##").size());
    // That record is the only ERROR, so none of the refused unlocks or deletes wrote one.
    EXPECT_EQ(1u, Find(log, "ERROR").size()) << "a failed unlock or a held section's destruction";
}

}  // namespace
