// The system locks under load from several processes at once: counting
// under contention while other processes create and delete the same name
// and others over and over.

#include "harness.h"

#include "kt48api.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace {

using namespace kt48test;
using Stress = SystemTest;

constexpr long kForever = static_cast<long>(INFINITE);
constexpr int kCounters = 4, kThreads = 4, kIterations = 20000, kChurners = 4, kRounds = 250;
const char *const kNames[3] = {"Counted", "Churned", "ChurnedToo"};

struct Shared {
    long underMutex, underSemaphore;  // plain read-modify-writes under the counted name's locks
    LONG turns, expected;             // interlocked counts of those turns
    LONG inside[3][2];                // who is inside each name's mutex and semaphore
};

// Inside lock `lock` of name n. Under the counted name an increment is
// lost whenever two threads of any processes are inside together; under
// the others nobody may be inside with us.
void Inside(Shared *sh, int n, int lock, long &counter) {
    if (n == 0) {
        counter = counter + 1;
        return;
    }
    EXPECT_EQ(1, _sys_InterlockedIncrement(&sh->inside[n][lock])) << "two inside a lock of " << kNames[n];
    _sys_InterlockedDecrement(&sh->inside[n][lock]);
}

// One turn inside the mutex, then the semaphore, of name n.
void Turn(Shared *sh, int n, HANDLE m, int s) {
    ASSERT_EQ(WAIT_OBJECT_0, _sys_MutexLock(m, kForever)) << kNames[n];
    Inside(sh, n, 0, sh->underMutex);
    EXPECT_EQ(TRUE, _sys_MutexUnlock(m)) << kNames[n];
    ASSERT_EQ(0, _sys_SemLock(s)) << kNames[n];
    Inside(sh, n, 1, sh->underSemaphore);
    EXPECT_EQ(0, _sys_SemUnlock(s)) << kNames[n];
    if (n == 0) _sys_InterlockedIncrement(&sh->turns);
}

// A delete is refused while any thread of any process holds the semaphore,
// a normal outcome under churn: it is tried again.
void DeleteSemaphore(int s) {
    WaitUntil([s] { return _sys_DeleteSemaphore(s) == 0; }, "a delete of a semaphore nobody holds");
}

// Counters keep the counted name open and count under its locks, a thread
// of two of them until the churners are done, so that the churn always
// meets them at work; the churners create, take and delete all three names
// in an order of their own.
TEST_F(Stress, CountsStayExactAndNamesLeaveNothingUnderChurnByManyProcesses) {
    Child plain([](Channel &) { ASSERT_EQ(0, Init()); });
    ASSERT_EQ(0, plain.Wait());
    const auto objects = [this] {
        const std::vector<std::string> found = Leftovers();
        return std::set<std::string>(found.begin(), found.end());
    };
    const std::set<std::string> tables = objects();  // the system's own
    std::vector<std::unique_ptr<Child>> counters, churners;
    for (int i = 0; i < kCounters; ++i) {
        counters.push_back(std::make_unique<Child>([i](Channel &ch) {
            ASSERT_EQ(0, Init());
            void *block = nullptr;
            unsigned long size = 0;
            if (_sys_CreateShareData("Shared", sizeof(Shared), &block) != 0)  // made by the first
                _sys_LinkShareData("Shared", &block, &size);
            auto *sh = static_cast<Shared *>(block);
            HANDLE m = _sys_CreateMutex(nullptr, 0, kNames[0]);
            const int s = _sys_CreateSemaphore(kNames[0]);
            ASSERT_TRUE(sh != nullptr && m != nullptr && s != 0);
            std::atomic<bool> stop{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, i, t] {
                    LONG turns = 0;
                    for (; turns < kIterations || (i < 2 && t == 0 && !stop); ++turns) {
                        Turn(sh, 0, m, s);
                        if (turns == 0 && t == 0) ch.Send("ready");
                    }
                    _sys_InterlockedExchangeAdd(&sh->expected, turns);
                });
            }
            ch.Receive();  // the churners are done
            stop = true;
            for (std::thread &t : threads) t.join();
            ch.Send("stopped");
            ch.Receive();  // every process is done: the counts are final
            EXPECT_EQ(sh->expected, sh->turns);
            EXPECT_EQ(sh->expected, sh->underMutex);
            EXPECT_EQ(sh->expected, sh->underSemaphore);
            EXPECT_EQ(0, _sys_DeleteMutex(m));
            DeleteSemaphore(s);
            EXPECT_EQ(0, _sys_DeleteShareData("Shared"));
        }));
        ASSERT_EQ("ready", counters.back()->Receive());
    }
    for (int member = 0; member < kChurners; ++member) {
        churners.push_back(std::make_unique<Child>([member](Channel &ch) {
            ASSERT_EQ(0, Init());
            void *block = nullptr;
            unsigned long size = 0;
            ASSERT_EQ(0, _sys_LinkShareData("Shared", &block, &size));
            for (int round = 0; round < kRounds && !::testing::Test::HasFatalFailure(); ++round) {
                for (int k = 0; k < 3; ++k) {
                    const int n = (member + round + k) % 3;
                    HANDLE m = _sys_CreateMutex(nullptr, 0, kNames[n]);
                    const int s = _sys_CreateSemaphore(kNames[n]);
                    Turn(static_cast<Shared *>(block), n, m, s);
                    EXPECT_EQ(0, _sys_DeleteMutex(m)) << kNames[n];
                    DeleteSemaphore(s);
                }
            }
            _sys_InterlockedExchangeAdd(&static_cast<Shared *>(block)->expected, kRounds);
            ch.Send("done");
            ch.Receive();  // nobody uses the block any more
            EXPECT_EQ(0, _sys_DeleteShareData("Shared"));
        }));
    }
    for (const auto &c : churners) EXPECT_EQ("done", c->Receive());
    for (const auto &c : counters) c->Send("stop");
    for (const auto &c : counters) EXPECT_EQ("stopped", c->Receive());
    for (const auto *team : {&counters, &churners})
        for (const auto &c : *team) c->Send("end");
    for (const auto *team : {&counters, &churners})
        for (const auto &c : *team) EXPECT_EQ(0, c->Wait());
    EXPECT_EQ(tables, objects()) << "left behind, or a system table gone";
}

}  // namespace
