// Process initialisation, the first-in-system election and the start-up clean-up.

#include "harness.h"

#include "kt48api.h"
#include "kt48host.h"

#include <thread>

using namespace kt48test;

class Init : public SessionTest {};

// Packs a log record's level, function, line and text so one EXPECT_EQ compares them all.
static auto Fields(const LogRecord &r) { return std::make_tuple(r.level, r.function, r.line, r.text); }

TEST_F(Init, ConcurrentFirstInitsElectOneProcessEvenAfterAHolderDied) {
    Child holder([](Channel &ch) {
        // Maps the KT48API_INIT region, whose mutex is the lock the first-in-system election
        // takes.
        orva::SharedMemory<unsigned int> init("KT48API_INIT");
        ASSERT_TRUE(init.mapped);
        ASSERT_EQ(0, pthread_mutex_lock(*init.mutex));
        ch.Send("holding");
        // The holder is killed while it still holds the election mutex.
        ch.Receive("the end");  // killed here, the system part not done
    });
    ASSERT_EQ("holding", holder.Receive());
    holder.Kill(SIGKILL);
    // The harness reports a child killed by a signal as 128 plus the signal number.
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    std::vector<std::unique_ptr<Child>> procs;
    for (int i = 0; i < 4; ++i)
        procs.push_back(std::make_unique<Child>([](Channel &ch) {
            // All four children wait for "go", so their inits race for the election.
            ch.Receive("go");  // all at once
            EXPECT_EQ(0, KT48API_Init(0));
        }));
    for (auto &p : procs) p->Send("go");
    std::string all;
    for (auto &p : procs) {
        EXPECT_EQ(0, p->Wait(std::chrono::seconds(10)));
        all += p->Stderr();
    }
    // Exactly one of the four recovers the mutex left by the dead holder.
    EXPECT_EQ(1u, Find(ParseLog(all), "KT48API_INIT holder died").size());
    const auto ran = Find(ParseLog(all), "Exclude_Init");
    // Only one process runs the system part, and it records success at level 1.
    ASSERT_EQ(1u, ran.size()) << "the others only initialise themselves";
    EXPECT_EQ(std::make_tuple(1, "KT48API_Init", 374, "kt48api.dll:KT48Setup/_sysCommon:LINE 374\r\n SUCCESS In Exclude_Init\r\n"),
              Fields(ran[0]));
}

// Later processes only initialise themselves, which cannot work without the
// system objects never made.
TEST_F(Init, AWordOtherThanZeroFailsTheSystemPartForGood) {
    std::string all;
    // Only the first child attempts the system part, and it fails at level 4. The 0 in the middle
    // still gets -1, because the system part is never retried.
    for (unsigned int word : {1u, 0u, 1u}) {
        Child child([=](Channel &) { EXPECT_EQ(-1, KT48API_Init(word)) << word; });
        EXPECT_EQ(0, child.Wait());
        all += child.Stderr();
    }
    const auto ran = Find(ParseLog(all), "Exclude_Init");
    ASSERT_EQ(1u, ran.size());
    EXPECT_EQ(std::make_tuple(4, "KT48API_Init", 380, "kt48api.dll:KT48Setup/_sysCommon:LINE 380\r\n ERROR In Exclude_Init\r\n"),
              Fields(ran[0]));
}

TEST_F(Init, UnreachableElectionObjectFailsWithoutInitialising) {
    // Set before the child starts and restored right after, so only the child sees an unusable
    // session name.
    setenv(KT48HOST_SESSION_VARIABLE, "not/a/word", 1);  // every system name is refused
    Child child([](Channel &) { EXPECT_EQ(KT48API_ERR_INIT_OBJECT, KT48API_Init(0)); });
    setenv(KT48HOST_SESSION_VARIABLE, session().c_str(), 1);
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(1u, Find(child.Log(), "KT48API_INIT cannot be mapped").size());
}

TEST_F(Init, AFailedProcessInitIsNotRetriedAndTheStartupForgetsWhatItFailedOn) {
    // Records a layout word other than this build's, which the next process init must find
    // different and refuse.
    HSHAREDMEMORY layout = CreateSharedMemory("KT48_LAYOUT", 8);  // as a process of another build records it
    ASSERT_NE(nullptr, layout);
    *static_cast<uint64_t *>(GetSharedMemoryPtr(layout)) = 0x1234;
    CloseSharedMemory(layout);
    Child refused([](Channel &) {
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        // Eight concurrent process inits, of which exactly one reports the failure.
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { failed += KT48API_ProcessInit(nullptr) != 0; });
        for (auto &t : threads) t.join();
        EXPECT_EQ(1, failed.load()) << "only the first call does the work";
        EXPECT_EQ(0, KT48API_SystemInit());
    });
    EXPECT_EQ(0, refused.Wait());
    const auto differs = Find(refused.Log(), "differs");
    ASSERT_EQ(1u, differs.size());
    EXPECT_EQ(4, differs[0].level);
    // Only the prefix is pinned, not the line number that follows it.
    EXPECT_EQ(0u, differs[0].text.find("kt48api.dll:Common/_sysLayout:LINE ")) << differs[0].text;
    // The start-up removes every region left from before, the layout's too.
    Child startup([](Channel &) {
        // The start-up clean-up removes every region left from before, the layout region included,
        // so the process init after it succeeds.
        EXPECT_EQ(0, Exclude_SystemInit());
        EXPECT_EQ(0, KT48API_ProcessInit(nullptr));
    });
    EXPECT_EQ(0, startup.Wait());
    const auto done = Find(startup.Log(), "Exclude_SystemInit");
    ASSERT_EQ(1u, done.size());
    // The success record must come from the start-up child itself.
    EXPECT_EQ(startup.pid(), done[0].pid);
    EXPECT_EQ(std::make_tuple(1, "Exclude_SystemInit", 52,
                              "kt48api.dll:KT48Exclude/_sysExcludeInit:LINE 52\r\n SUCCESS In Exclude_SystemInit\r\n"),
              Fields(done[0]));
}
