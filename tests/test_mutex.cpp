// Critical sections, system mutexes and interlocked operations, across
// real processes, including owners that are killed while they hold a lock.

#include "harness.h"

#include "kt48api.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

using kt48test::Channel;
using kt48test::Child;
using kt48test::Find;

using Sync = kt48test::SystemTest;

using kt48test::Init;

// A process takes the library's lock that lies alone in the region
// `lockRegion`, and is killed while it holds it.
void KillWhileHolding(const char *lockRegion) {
    Child holder([lockRegion](Channel &ch) {
        Init();
        HSHAREDMEMORY h = OpenSharedMemory(lockRegion, 0);
        auto *lock = static_cast<pthread_mutex_t *>(GetSharedMemoryPtr(h));
        ch.Send(lock != nullptr ? std::to_string(pthread_mutex_lock(lock)) : "no lock");
        ch.Receive();
        return 0;
    });
    ASSERT_EQ("0", holder.Receive());
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
}

uint32_t OpenCount(HANDLE h) { return *static_cast<uint32_t *>(GetSharedMemoryPtr(static_cast<HSHAREDMEMORY>(h))); }

TEST_F(Sync, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
    Child child([](Channel &ch) {
        CRITICAL_SECTION cs;
        _sys_InitializeCriticalSection(&cs);
        _sys_EnterCriticalSection(&cs);
        _sys_EnterCriticalSection(&cs);  // the owner enters again
        _sys_LeaveCriticalSection(&cs);
        bool otherGotIn = false;
        std::thread([&] { otherGotIn = pthread_mutex_trylock(&cs) == 0; }).join();
        _sys_LeaveCriticalSection(&cs);
        bool freeAfterBothLeaves = false;
        std::thread([&] {
            freeAfterBothLeaves = pthread_mutex_trylock(&cs) == 0;
            if (freeAfterBothLeaves) pthread_mutex_unlock(&cs);
        }).join();
        _sys_DeleteCriticalSection(&cs);
        ch.Send(std::to_string(otherGotIn) + " " + std::to_string(freeAfterBothLeaves));
        return 0;
    });
    EXPECT_EQ("0 1", child.Receive());
    EXPECT_EQ(0, child.Wait());
    EXPECT_TRUE(Find(child.Log(), "ERROR").empty());
}

TEST_F(Sync, CriticalSectionFailuresAreLoggedWithTheFunctionsName) {
    Child child([](Channel &) {
        _sys_InitializeCriticalSection(nullptr);
        _sys_EnterCriticalSection(nullptr);
        _sys_LeaveCriticalSection(nullptr);
        _sys_DeleteCriticalSection(nullptr);
        CRITICAL_SECTION cs;
        _sys_InitializeCriticalSection(&cs);
        _sys_LeaveCriticalSection(&cs);  // not held: EPERM
        _sys_DeleteCriticalSection(&cs);
        return 0;
    });
    EXPECT_EQ(0, child.Wait());
    auto log = child.Log();
    for (const char *fn : {"_sys_InitializeCriticalSection", "_sys_EnterCriticalSection",
                           "_sys_LeaveCriticalSection", "_sys_DeleteCriticalSection"}) {
        auto r = Find(log, std::string(" Parameter ERROR In ") + fn + "\r\n");
        ASSERT_EQ(1u, r.size()) << fn;
        EXPECT_EQ(4, r[0].level);
        EXPECT_EQ(fn, r[0].function);
        EXPECT_EQ(0u, r[0].text.find("kt48api.dll:KT48Exclude/_sysCSection:LINE "));
    }
    auto perm = Find(log, "ERROR ... ErrNo[" + std::to_string(EPERM) + "] In _sys_LeaveCriticalSection");
    EXPECT_EQ(1u, perm.size());
}

TEST_F(Sync, InitMutexObjectMakesARobustSharedRecursiveMutex) {
    EXPECT_EQ(static_cast<uint32_t>(EINVAL), InitMutexObject(nullptr));
    pthread_mutex_t m;
    ASSERT_EQ(0u, InitMutexObject(&m));
    ASSERT_EQ(0, pthread_mutex_lock(&m));
    EXPECT_EQ(0, pthread_mutex_lock(&m));  // recursive
    EXPECT_EQ(0, pthread_mutex_unlock(&m));
    EXPECT_EQ(0, pthread_mutex_unlock(&m));
    EXPECT_EQ(EPERM, pthread_mutex_unlock(&m));
    pthread_mutex_destroy(&m);
}

TEST_F(Sync, CreateBeforeInitOrWithBadNameGivesNoHandle) {
    Child child([](Channel &ch) {
        HANDLE early = _sys_CreateMutex(nullptr, 0, "M");  // no creation lock yet
        Init();
        std::string longest(251, 'n'), tooLong(252, 'n');
        HANDLE ok = _sys_CreateMutex(nullptr, 0, longest.c_str());
        HANDLE refused = _sys_CreateMutex(nullptr, 0, tooLong.c_str());
        ch.Send(std::to_string(early == nullptr) + std::to_string(_sys_CreateMutex(nullptr, 0, nullptr) == nullptr) +
                std::to_string(ok != nullptr) + std::to_string(refused == nullptr) +
                std::to_string(_sys_MutexLock(nullptr, 0)) + " " + std::to_string(_sys_MutexUnlock(nullptr)) +
                " " + std::to_string(_sys_DeleteMutex(nullptr)) + " " + std::to_string(_sys_DeleteMutex(ok)));
        return 0;
    });
    EXPECT_EQ("1111-1 0 1 0", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Sync, TwoProcessesShareOneMutexByNameUntilTheLastDelete) {
    Child a([](Channel &ch) {
        Init();
        HANDLE h = _sys_CreateMutex(nullptr, 0, "Shared");
        ch.Send(h != nullptr ? "created" : "failed");
        ch.Receive();                                     // B has opened it
        ch.Send(std::to_string(OpenCount(h)));
        ch.Send(std::to_string(_sys_MutexLock(h, 0)));    // B holds it: at once
        ch.Receive();                                     // B let go
        ch.Send(std::to_string(_sys_DeleteMutex(h)));
        return 0;
    });
    ASSERT_EQ("created", a.Receive());
    Child b([](Channel &ch) {
        Init();
        HANDLE h = _sys_CreateMutex(nullptr, 1, "Shared");  // exists: not taken
        std::string out = std::to_string(OpenCount(h));
        out += " " + std::to_string(_sys_MutexLock(h, 0));
        out += " " + std::to_string(_sys_MutexLock(h, 0));  // relocks: 0 twice
        ch.Send(out);
        ch.Receive();
        out = std::to_string(_sys_MutexUnlock(h));
        out += std::to_string(_sys_MutexUnlock(h));
        out += std::to_string(_sys_MutexUnlock(h));         // twice held, third refused
        ch.Send(out);
        ch.Receive();                                       // A deleted its handle
        ch.Send(std::to_string(OpenCount(h)) + " " + std::to_string(_sys_MutexLock(h, 1000)));
        _sys_MutexUnlock(h);
        ch.Send(std::to_string(_sys_DeleteMutex(h)));
        return 0;
    });
    EXPECT_EQ("2 0 0", b.Receive());
    a.Send("opened");
    EXPECT_EQ("2", a.Receive());
    EXPECT_EQ(std::to_string(WAIT_TIMEOUT), a.Receive());
    b.Send("unlock");
    EXPECT_EQ("110", b.Receive());
    a.Send("go");
    EXPECT_EQ("0", a.Receive());
    EXPECT_EQ(0, a.Wait());
    HSHAREDMEMORY stillThere = OpenSharedMemory("Shared_mtx", 0);
    EXPECT_NE(nullptr, stillThere) << "B still holds a handle";
    if (stillThere != nullptr) CloseSharedMemory(stillThere);
    b.Send("go");
    EXPECT_EQ("1 0", b.Receive());
    EXPECT_EQ("0", b.Receive());
    EXPECT_EQ(0, b.Wait());
    EXPECT_EQ(nullptr, OpenSharedMemory("Shared_mtx", 0));
    EXPECT_NE(0, access((SystemName("/tmp/SHM/") + "Shared_mtx").c_str(), F_OK));
}

TEST_F(Sync, UnlockByAThreadThatDoesNotHoldItIsRefused) {
    Child child([](Channel &ch) {
        Init();
        HANDLE h = _sys_CreateMutex(nullptr, 1, "Owned");  // new: the creator holds it
        int other = -2, otherLock = -2;
        std::thread([&] {
            other = _sys_MutexUnlock(h);
            otherLock = _sys_MutexLock(h, 0);
        }).join();
        ch.Send(std::to_string(other) + " " + std::to_string(otherLock) + " " + std::to_string(_sys_MutexUnlock(h)));
        _sys_DeleteMutex(h);
        return 0;
    });
    EXPECT_EQ("0 258 1", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Sync, MutexWhoseOwnerWasKilledIsAbandonedToTheNextLocker) {
    Child holder([](Channel &ch) {
        Init();
        HANDLE h = _sys_CreateMutex(nullptr, 0, "Doomed");
        ch.Send(std::to_string(_sys_MutexLock(h, -1)));
        ch.Receive();
        return 0;
    });
    ASSERT_EQ("0", holder.Receive());
    Child waiter([](Channel &ch) {
        Init();
        HANDLE h = _sys_CreateMutex(nullptr, 0, "Doomed");
        ch.Send("ready");
        int first = _sys_MutexLock(h, -1);  // blocks until the holder dies
        _sys_MutexUnlock(h);
        int again = _sys_MutexLock(h, 0);   // consistent again: a plain lock
        _sys_MutexUnlock(h);
        ch.Send(std::to_string(first) + " " + std::to_string(again));
        _sys_DeleteMutex(h);
        return 0;
    });
    ASSERT_EQ("ready", waiter.Receive());
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    EXPECT_EQ("128 0", waiter.Receive());
    EXPECT_EQ(0, waiter.Wait());
}

TEST_F(Sync, CreationLockHeldByAKilledProcessIsRecoveredWithARecord) {
    KillWhileHolding("System_Mutex");
    Child next([](Channel &ch) {
        Init();
        HANDLE h = _sys_CreateMutex(nullptr, 0, "After");
        HANDLE h2 = _sys_CreateMutex(nullptr, 0, "After2");
        ch.Send(std::to_string(h != nullptr && h2 != nullptr));
        _sys_DeleteMutex(h);
        _sys_DeleteMutex(h2);
        return 0;
    });
    EXPECT_EQ("1", next.Receive());
    EXPECT_EQ(0, next.Wait());
    auto rec = Find(next.Log(), "System_Mutex holder died, lock recovered");
    ASSERT_EQ(1u, rec.size()) << "one recovery, then a consistent lock";
    EXPECT_EQ(4, rec[0].level);
    EXPECT_EQ("_sys_CreateMutex", rec[0].function);
}

TEST_F(Sync, TimedLockWaitsAboutItsTimeoutAndInfiniteWaitsForTheRelease) {
    Child child([](Channel &ch) {
        Init();
        HANDLE h = _sys_CreateMutex(nullptr, 1, "Timed");
        int timed = -2, infinite = -2;
        std::thread t([&] {
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            timed = _sys_MutexLock(h, 50);
            clock_gettime(CLOCK_MONOTONIC, &b);
            long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
            ch.Send(std::to_string(timed) + (ms >= 49 ? " waited" : " early"));
            infinite = _sys_MutexLock(h, static_cast<long>(INFINITE));
            _sys_MutexUnlock(h);
        });
        ch.Receive();  // the parent saw the timeout
        _sys_MutexUnlock(h);
        t.join();
        ch.Send(std::to_string(infinite));
        _sys_DeleteMutex(h);
        return 0;
    });
    EXPECT_EQ("258 waited", child.Receive());
    child.Send("release");
    EXPECT_EQ("0", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Sync, InterlockedOperationsWrapAndReturnTheirValues) {
    Child child([](Channel &ch) {
        Init();
        // Each call is sequenced before the variable is read.
        LONG v = 0x7FFFFFFF;
        std::string out = std::to_string(_sys_InterlockedIncrement(&v) == static_cast<LONG>(0x80000000u));
        const auto then = [&](LONG result) { out += " " + std::to_string(result) + " " + std::to_string(v); };
        v = 0;
        then(_sys_InterlockedDecrement(&v));
        v = 10;
        then(_sys_InterlockedExchangeAdd(&v, 5));
        then(_sys_InterlockedExchange(&v, 99));
        v = 3;
        then(_sys_InterlockedCompareExchange(&v, 7, 3));
        v = 4;
        then(_sys_InterlockedCompareExchange(&v, 7, 3));
        ch.Send(out);
        return 0;
    });
    EXPECT_EQ("1 -1 -1 10 15 15 99 3 7 4 4", child.Receive());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Sync, InterlockedWithoutInitOrVariableLogsAndChangesNothing) {
    Child child([](Channel &ch) {
        LONG v = 5;
        LONG noInit = _sys_InterlockedIncrement(&v);
        Init();
        LONG noVar = _sys_InterlockedExchange(nullptr, 3);
        ch.Send(std::to_string(noInit) + " " + std::to_string(v) + " " + std::to_string(noVar));
        return 0;
    });
    EXPECT_EQ("0 5 0", child.Receive());
    EXPECT_EQ(0, child.Wait());
    auto log = child.Log();
    auto noInit = Find(log, " No Init ERROR In _sys_InterlockedIncrement\r\n");
    ASSERT_EQ(1u, noInit.size());
    EXPECT_EQ("_sys_InterlockedIncrement", noInit[0].function);
    EXPECT_EQ(0u, noInit[0].text.find("kt48api.dll:KT48Exclude/_sysInterlocked:LINE "));
    EXPECT_EQ(1u, Find(log, " Parameter ERROR In _sys_InterlockedExchange\r\n").size());
}

TEST_F(Sync, SecondInterlockedSystemInitWarnsAndKeepsTheLock) {
    Child child([](Channel &ch) {
        int rc = Interlocked_SystemInit();  // the start-up made it already
        LONG v = 1;
        ch.Send(std::to_string(rc) + " " + std::to_string(_sys_InterlockedIncrement(&v)) + " " +
                std::to_string(Mutex_SystemInit()));
        return 0;
    });
    EXPECT_EQ("0 2 0", child.Receive());
    EXPECT_EQ(0, child.Wait());
    auto warn = Find(child.Log(), "CreateSharedMemory WARNING In Interlocked_SystemInit");
    ASSERT_EQ(1u, warn.size());
    EXPECT_EQ("Interlocked_SystemInit", warn[0].function);
    EXPECT_EQ(4, warn[0].level);
}

TEST_F(Sync, InterlockedLockHeldByAKilledProcessIsRecovered) {
    KillWhileHolding("System_Interlocked");
    Child next([](Channel &ch) {
        Init();
        LONG v = 0;
        _sys_InterlockedIncrement(&v);
        ch.Send(std::to_string(_sys_InterlockedIncrement(&v)));
        return 0;
    });
    EXPECT_EQ("2", next.Receive());
    EXPECT_EQ(0, next.Wait());
    EXPECT_EQ(1u, Find(next.Log(), "System_Interlocked holder died, lock recovered").size());
}

}  // namespace
