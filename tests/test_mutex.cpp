// Critical sections, system mutexes and semaphores shared by name across
// real processes, what their opens become when a process ends normally or
// is killed, interlocked operations, and every system-wide lock of a
// process that is killed while it holds it.

#include "harness.h"

#include "kt48api.h"

#include <kt48layout/mutex.h>
#include <kt48layout/semaphore.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace kt48test;
using Sync = SystemTest;

// Each record once, at level 4, written by its function.
void ExpectRecords(const Child &child, std::initializer_list<std::pair<std::string, std::string>> records) {
    // ASSERT_EQ inside this void helper returns from the helper only, so a wrong count stops the
    // checks of the later pairs while the calling test goes on.
    for (const auto &[text, function] : records) {
        const auto found = Find(child.Log(), text);
        ASSERT_EQ(1u, found.size()) << text;
        EXPECT_EQ(function, found[0].function) << text;
        EXPECT_EQ(4, found[0].level) << text;
    }
}

TEST_F(Sync, CriticalSectionIsRecursiveAndLogsEachFailureUnderItsFunction) {
    Child child([](Channel &) {
        CRITICAL_SECTION cs;
        _sys_InitializeCriticalSection(&cs);
        _sys_EnterCriticalSection(&cs);
        _sys_EnterCriticalSection(&cs);  // its owner again: a plain mutex would hang here
        _sys_LeaveCriticalSection(&cs);
        // The trylock runs on another thread because the owner's own thread would get the
        // recursive mutex again; EBUSY shows one of the two enters is still held.
        std::thread([&cs] { EXPECT_EQ(EBUSY, pthread_mutex_trylock(&cs)) << "entered twice, left once"; }).join();
        _sys_LeaveCriticalSection(&cs);
        _sys_LeaveCriticalSection(&cs);  // not held any more: EPERM
        // Each of the four calls with nullptr must leave exactly one Parameter ERROR record under
        // its own name, as the loop below checks.
        for (auto call : {_sys_InitializeCriticalSection, _sys_EnterCriticalSection, _sys_LeaveCriticalSection,
                          _sys_DeleteCriticalSection})
            call(nullptr);
    });
    EXPECT_EQ(0, child.Wait());
    // This record comes from the unmatched leave, the third one after only two enters.
    ExpectRecords(child, {{"ERROR ... ErrNo[1] In _sys_LeaveCriticalSection", "_sys_LeaveCriticalSection"}});
    for (std::string f : {"Initialize", "Enter", "Leave", "Delete"}) {
        f = "_sys_" + f + "CriticalSection";
        ExpectRecords(child, {{" Parameter ERROR In " + f + "\r\n", f}});
    }
    // The one error from the extra leave plus the four from the nullptr calls make five, so any
    // other failure in the child raises the count.
    EXPECT_EQ(5u, Find(child.Log(), "ERROR").size()) << "nothing else failed";
}

// A delete ends its own process's handle and holds only, also while another
// process keeps the object; the last delete removes it.
TEST_F(Sync, OneNameIsOneMutexAndOneSemaphoreInEveryProcessUntilTheLastDelete) {
    Child a([](Channel &ch) {
        // Before Init every create returns nullptr, even for a name that works later.
        EXPECT_EQ(nullptr, _sys_CreateMutex(nullptr, 0, "Shared")) << "before the initialisation";
        ASSERT_EQ(0, Init());
        // The region name is the given name plus _mtx, as with Shared_mtx below, so 251 characters
        // is the longest name this test expects to be accepted.
        EXPECT_NE(nullptr, _sys_CreateMutex(nullptr, 0, std::string(251, 'n').c_str())) << "its region name fits";
        EXPECT_EQ(nullptr, _sys_CreateMutex(nullptr, 0, std::string(252, 'n').c_str()));
        EXPECT_EQ(nullptr, _sys_CreateMutex(nullptr, 0, nullptr));
        EXPECT_EQ(WAIT_FAILED, _sys_MutexLock(nullptr, 0));
        EXPECT_EQ(FALSE, _sys_MutexUnlock(nullptr));
        EXPECT_EQ(MUTEX_ERR_HANDLE, _sys_DeleteMutex(nullptr));
        // The second argument asks for the first hold, which is granted only because the name is
        // new.
        HANDLE m = _sys_CreateMutex(nullptr, 1, "Shared");  // new: its creator holds it
        EXPECT_EQ(WAIT_OBJECT_0, _sys_MutexLock(m, 0)) << "and may take it again";
        const int s = _sys_CreateSemaphore("Shared");
        EXPECT_EQ(0, _sys_SemLock(s));
        // The semaphore id goes to the parent, which reads the table entry at index s - 1, so ids
        // count from 1.
        ch.Send(std::to_string(s));
        // A keeps both holds until the parent has seen B refused and the open counts at 2.
        ch.Receive();
        EXPECT_EQ(0, _sys_DeleteMutex(m)) << "while holding it twice";
        EXPECT_EQ(0, _sys_DeleteSemaphore(s)) << "while holding it";
        EXPECT_EQ(SEM_ERROR, _sys_SemLock(s)) << "a deleted handle";
    });
    const int s = std::stoi(a.Receive());
    Child b([s](Channel &ch) {
        ASSERT_EQ(0, Init());
        // The name already exists, so the request to hold it is ignored and B does not hold the
        // mutex.
        HANDLE m = _sys_CreateMutex(nullptr, 1, "Shared");  // made already: not taken
        EXPECT_EQ(s, _sys_CreateSemaphore("Shared"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WAIT_TIMEOUT, _sys_MutexLock(m, 50));
        // The wait must last the full 50 ms timeout; the 1 ms margin allows for clock rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
        EXPECT_EQ(FALSE, _sys_MutexUnlock(m)) << "held by A";
        EXPECT_EQ(SEM_ERROR, _sys_SemUnlock(s)) << "held by A";
        ch.Send("refused");
        // B waits until A has deleted and exited, so the next take finds A's holds gone.
        ch.Receive();
        // WAIT_OBJECT_0 and not WAIT_ABANDONED: A's delete released its holds, so the mutex was
        // never left held.
        EXPECT_EQ(WAIT_OBJECT_0, _sys_MutexLock(m, 0)) << "A's delete ended A's holds";
        EXPECT_EQ(TRUE, _sys_MutexUnlock(m));
        // B took the mutex once, so a second unlock is refused.
        EXPECT_EQ(FALSE, _sys_MutexUnlock(m));
        EXPECT_EQ(0, _sys_SemLock(s)) << "A's delete ended A's hold";
        EXPECT_EQ(0, _sys_SemUnlock(s));
        EXPECT_EQ(0, _sys_DeleteMutex(m));
        EXPECT_EQ(0, _sys_DeleteSemaphore(s));
    });
    // The mutex's count of handles in all processes, and the semaphore's entry.
    HSHAREDMEMORY region = OpenSharedMemory("Shared_mtx", 0), table = OpenSharedMemory("KT48_SEMAPHORE_TABLE", 0);
    // These references point into the shared regions that the parent has mapped, so each read
    // below sees the counts as the children have changed them by then.
    const uint32_t &mutexCount = static_cast<SYS_MUTEX_REGION *>(GetSharedMemoryPtr(region))->openCount;
    const SEMAPHORE_TABLE_ENTRY &entry = static_cast<SEMAPHORE_TABLE *>(GetSharedMemoryPtr(table))->entries[s - 1];
    ASSERT_EQ("refused", b.Receive());
    EXPECT_EQ(2u, mutexCount);
    EXPECT_EQ(2u, entry.openCount);
    a.Send("delete");
    EXPECT_EQ(0, a.Wait());
    EXPECT_EQ(1u, mutexCount) << "B still has it open";
    EXPECT_STREQ("Shared", entry.name) << "B still has it open";
    EXPECT_EQ(1u, entry.openCount);
    b.Send("go on");
    EXPECT_EQ(0, b.Wait());
    EXPECT_EQ(nullptr, OpenSharedMemory("Shared_mtx", 0)) << "the last delete removes the mutex";
    // The parent's mapping of the table stays readable, so the freed entry shows an empty name.
    EXPECT_STREQ("", entry.name) << "the last delete frees the entry";
    CloseSharedMemory(region);
    CloseSharedMemory(table);
}

// A process that ends normally leaves its opens with its objects for good,
// as a start-up process leaves the system's objects to later ones; those
// of killed processes go at the next delete, and what only killed
// processes held goes with the last live delete, each with one record.
TEST_F(Sync, OpensOfKilledProcessesGoAtTheNextDeleteAndThoseOfAnExitedOneStay) {
    Child maker([](Channel &ch) {
        ASSERT_EQ(0, Init());
        HANDLE m = _sys_CreateMutex(nullptr, 0, "Left");
        EXPECT_NE(nullptr, _sys_CreateMutex(nullptr, 0, "Left")) << "a second handle is a second open";
        // The maker ends with exit(0) while holding this, which is a normal exit and not a kill.
        EXPECT_EQ(WAIT_OBJECT_0, _sys_MutexLock(m, -1));  // left held: its next taker is told
        ch.Send(std::to_string(_sys_CreateSemaphore("Left")));
        std::exit(0);
    });
    const int left = std::stoi(maker.Receive());
    EXPECT_EQ(0, maker.Wait());
    // Each opener opens the old objects and two new ones, then blocks in Receive until it is
    // killed, so its opens are never closed.
    const auto opener = [left](Channel &ch) {
        ASSERT_EQ(0, Init());
        EXPECT_NE(nullptr, _sys_CreateMutex(nullptr, 0, "Left"));
        EXPECT_EQ(left, _sys_CreateSemaphore("Left"));
        EXPECT_NE(nullptr, _sys_CreateMutex(nullptr, 0, "Doomed"));
        ch.Send(std::to_string(_sys_CreateSemaphore("Doomed")));
        ch.Receive();
    };
    Child first(opener), second(opener);
    const int doomed = std::stoi(first.Receive());
    // Both openers must get the same id for Doomed, which shows one name maps to one table entry.
    ASSERT_EQ(std::to_string(doomed), second.Receive());
    for (Child *killed : {&first, &second}) {
        killed->Kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, killed->Wait());
    }
    Child later([left, doomed](Channel &) {
        ASSERT_EQ(0, Init());
        HANDLE m = _sys_CreateMutex(nullptr, 0, "Left");
        // Its maker exited holding it, so the first taker gets WAIT_ABANDONED and not
        // WAIT_OBJECT_0.
        EXPECT_EQ(WAIT_ABANDONED, _sys_MutexLock(m, 0)) << "the mutex its maker left held";
        EXPECT_EQ(left, _sys_CreateSemaphore("Left"));
        EXPECT_EQ(doomed, _sys_CreateSemaphore("Doomed"));
        // These deletes are the next ones after the kills, so they reclaim the killed openers'
        // opens; for Doomed nothing live is left after this, so the object is removed.
        for (HANDLE h : {m, _sys_CreateMutex(nullptr, 0, "Doomed")}) EXPECT_EQ(0, _sys_DeleteMutex(h));
        for (const int s : {left, doomed}) EXPECT_EQ(0, _sys_DeleteSemaphore(s));
    });
    EXPECT_EQ(0, later.Wait());
    HSHAREDMEMORY region = OpenSharedMemory("Left_mtx", 0), table = OpenSharedMemory("KT48_SEMAPHORE_TABLE", 0);
    ASSERT_NE(nullptr, region) << "the exited maker still holds it";
    // Only the maker's two handles remain; the openers' and later's opens are gone.
    EXPECT_EQ(2u, static_cast<SYS_MUTEX_REGION *>(GetSharedMemoryPtr(region))->openCount) << "the maker's handles";
    const SEMAPHORE_TABLE_ENTRY *entries = static_cast<SEMAPHORE_TABLE *>(GetSharedMemoryPtr(table))->entries;
    EXPECT_STREQ("Left", entries[left - 1].name);
    // The maker's one create of the semaphore is the only open left.
    EXPECT_EQ(1u, entries[left - 1].openCount);
    EXPECT_STREQ("", entries[doomed - 1].name) << "only killed processes held it";
    char lock[40], count[40];
    // The semaphore's own lock regions use its zero-based index with five digits: for doomed 3 the
    // names are KT48_SEMAPHORE_SEMAPHORE00002_mtx and KT48_SEMAPHORE_MUTEX00002_mtx.
    std::snprintf(lock, sizeof lock, "KT48_SEMAPHORE_SEMAPHORE%05d_mtx", doomed - 1);
    std::snprintf(count, sizeof count, "KT48_SEMAPHORE_MUTEX%05d_mtx", doomed - 1);
    for (const char *gone : {"Doomed_mtx", static_cast<const char *>(lock), static_cast<const char *>(count)})
        EXPECT_EQ(nullptr, OpenSharedMemory(gone, 0)) << gone;
    // Every killed pid must give exactly one reclaim record for each of the four objects, written
    // by the delete that reclaimed it.
    for (const Child *killed : {&first, &second}) {
        const std::string reclaimed = " opens of dead process " + std::to_string(killed->pid()) + " reclaimed";
        ExpectRecords(later, {{"WARNING Left_mtx" + reclaimed, "_sys_DeleteMutex"},
                              {"WARNING Doomed_mtx" + reclaimed, "_sys_DeleteMutex"},
                              {"WARNING semaphore " + std::to_string(left) + reclaimed, "_sys_DeleteSemaphore"},
                              {"WARNING semaphore " + std::to_string(doomed) + reclaimed, "_sys_DeleteSemaphore"}});
    }
    CloseSharedMemory(region);
    CloseSharedMemory(table);
}

// A process killed while it holds a mutex, a semaphore and every lock of
// the library stops nobody: each goes to its next taker, the library's own
// with one record each, after which it is consistent again.
TEST_F(Sync, LocksOfAKilledHolderGoToTheirNextTaker) {
    Child holder([](Channel &ch) {
        ASSERT_EQ(0, Init());
        // The wait is infinite (-1), so the lock only returns once the mutex is held.
        ASSERT_EQ(WAIT_OBJECT_0, _sys_MutexLock(_sys_CreateMutex(nullptr, 0, "Doomed"), -1));
        const int s = _sys_CreateSemaphore("Doomed");
        EXPECT_EQ(0, _sys_SemLock(s));
        ch.Send(std::to_string(s));
        ch.Receive();  // the waiter has opened the mutex
        char guard[32];  // the guard of the semaphore's open count
        std::snprintf(guard, sizeof guard, "KT48_SEMAPHORE_MUTEX%05d", s - 1);
        // These are the semaphore table's lock and the guard of this semaphore's open count; both
        // are taken as system mutexes by name.
        for (const char *name : {"KT48_SEMAPHORE_MUTEX", static_cast<const char *>(guard)})
            EXPECT_EQ(WAIT_OBJECT_0, _sys_MutexLock(_sys_CreateMutex(nullptr, 0, name), -1)) << name;
        // This is the lock the expected KT48_MEM_MUTEX record names, recovered later through
        // _sys_LinkShareData.
        EXPECT_EQ(WAIT_OBJECT_0, _sys_MutexLock(pMemMapList->mutex, -1));
        // These two regions hold plain pthread mutexes, so they are locked directly and not
        // through the mutex API.
        for (const char *name : {"System_Mutex", "System_Interlocked"})
            EXPECT_EQ(0, pthread_mutex_lock(&static_cast<SYSTEM_LOCK_REGION *>(
                                                 GetSharedMemoryPtr(OpenSharedMemory(name, 0)))->lock));
        // The parent builds the expected record for the count's guard from this name.
        ch.Send(guard);
        ch.Receive();
    });
    const int s = std::stoi(holder.Receive());
    Child waiter([s](Channel &ch) {
        ASSERT_EQ(0, Init());
        HANDLE m = _sys_CreateMutex(nullptr, 0, "Doomed");
        ch.Send("ready");
        EXPECT_EQ(WAIT_ABANDONED, _sys_MutexLock(m, -1));  // until the holder dies
        // The abandoned take counts as a hold, so the unlock succeeds.
        EXPECT_EQ(TRUE, _sys_MutexUnlock(m));
        EXPECT_EQ(WAIT_OBJECT_0, _sys_MutexLock(m, 0)) << "consistent again";
        LONG v = 0;
        // The increment goes through the System_Interlocked lock, so the recovery record falls to
        // this call.
        EXPECT_EQ(1, _sys_InterlockedIncrement(&v));
        void *p = nullptr;
        unsigned long size = 0;
        // Even though the name is missing and the call fails, it takes the memory-list lock, which
        // is recovered and logged here.
        EXPECT_EQ(SHAREDATA_ERROR, _sys_LinkShareData("Missing", &p, &size));
        EXPECT_EQ(s, _sys_CreateSemaphore("Doomed"));  // the table lock, the count's guard, the creation lock
        for (int round = 0; round < 2; ++round) {  // the second time consistent again
            EXPECT_EQ(0, _sys_SemLock(s)) << round;
            EXPECT_EQ(0, _sys_SemUnlock(s)) << round;
        }
    });
    // The waiter must have opened the mutex before the holder takes the system locks.
    ASSERT_EQ("ready", waiter.Receive());
    holder.Send("take the system locks");
    // This reply comes only after every lock is held, so the kill below finds the holder holding
    // all of them.
    const std::string guard = holder.Receive();
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    EXPECT_EQ(0, waiter.Wait());
    const std::string died = " holder died, lock recovered";
    ExpectRecords(waiter, {{"WARNING System_Interlocked" + died, "_sys_InterlockedIncrement"},
                           {"WARNING KT48_MEM_MUTEX" + died, "_sys_LinkShareData"},
                           {"WARNING KT48_SEMAPHORE_MUTEX" + died, "_sys_CreateSemaphore"},
                           {"WARNING " + guard + died, "_sys_CreateSemaphore"},
                           {"WARNING System_Mutex" + died, "_sys_CreateMutex"},
                           {"WARNING semaphore " + std::to_string(s) + died, "_sys_SemLock"}});
}

TEST_F(Sync, InterlockedOperationsWrapAndReturnTheirValuesOnceInitialised) {
    Child child([](Channel &) {
        LONG v = 5;
        // Before Init the call fails with a return of 0 and leaves the value unchanged.
        EXPECT_EQ(0, _sys_InterlockedIncrement(&v)) << "before the initialisation";
        EXPECT_EQ(5, v);
        ASSERT_EQ(0, Init());
        EXPECT_EQ(0, _sys_InterlockedExchange(nullptr, 3));
        // A second start-up still returns 0 but leaves a CreateSharedMemory warning, which is
        // checked below.
        EXPECT_EQ(0, Interlocked_SystemInit()) << "a second start-up keeps the lock";
        using Op = LONG (*)(LONG volatile *);
        const Op inc = [](LONG volatile *p) { return _sys_InterlockedIncrement(p); };
        const Op dec = [](LONG volatile *p) { return _sys_InterlockedDecrement(p); };
        const Op add = [](LONG volatile *p) { return _sys_InterlockedExchangeAdd(p, 2); };
        const Op swap = [](LONG volatile *p) { return _sys_InterlockedExchange(p, 99); };
        const Op cas = [](LONG volatile *p) { return _sys_InterlockedCompareExchange(p, 7, 3); };
        // Increment and decrement return the new value, while the others return the old one. For
        // example, adding 2 to INT32_MAX returns INT32_MAX and leaves INT32_MIN + 1.
        // Compare-exchange stores 7 only when the value equals 3.
        const struct { const char *name; Op op; LONG before, result, after; } cases[] = {
            {"increment past the top", inc, INT32_MAX, INT32_MIN, INT32_MIN},
            {"decrement past the bottom", dec, INT32_MIN, INT32_MAX, INT32_MAX},
            {"add past the top", add, INT32_MAX, INT32_MAX, INT32_MIN + 1},  {"exchange", swap, 15, 15, 99},
            {"compare-exchange, equal", cas, 3, 3, 7},                      {"compare-exchange, other", cas, 4, 4, 4}};
        for (const auto &c : cases) {
            LONG value = c.before;
            EXPECT_EQ(c.result, c.op(&value)) << c.name;
            EXPECT_EQ(c.after, value) << c.name;
        }
    });
    EXPECT_EQ(0, child.Wait());
    ExpectRecords(child, {{" No Init ERROR In _sys_InterlockedIncrement\r\n", "_sys_InterlockedIncrement"},
                          {" Parameter ERROR In _sys_InterlockedExchange\r\n", "_sys_InterlockedExchange"},
                          {"CreateSharedMemory WARNING In Interlocked_SystemInit", "Interlocked_SystemInit"}});
}

}  // namespace
