// Named shared memory: regions by handle, and orva::SharedMemory.

#include "harness.h"

#include "kt48api.h"
#include <kt48layout/object.h>
#include <procid.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstring>
#include <random>

using namespace kt48test;
using Object = orva::SharedObject<unsigned int>;

class SharedMemory : public SessionTest {
protected:
    bool Exists(const std::string &target) { return access(SystemName(target).c_str(), F_OK) == 0; }
    bool ObjectExists(const std::string &region) { return access(("/dev/shm" + SystemName("/" + region)).c_str(), F_OK) == 0; }
    // Maps an object laid down by hand, as another build or a creator that died leaves it.
    void *Raw(const std::string &name, size_t size) {
        const int fd = shm_open(SystemName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        void *p = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0
                      ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0) close(fd);
        return p == MAP_FAILED ? nullptr : p;
    }
};

// Makes this process's file system refuse unnamed files, as some do, so
// that objects are made under a temporary name first.
static bool RefuseUnnamedFiles() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the flags' low half
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, static_cast<unsigned>(O_TMPFILE & ~O_DIRECTORY), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Creators and deleters killed at random moments, on both ways of making
// an object: whatever they left, the start-up clean-up finds and removes.
TEST_F(SharedMemory, TheCleanUpRemovesAllThatCreatorsKilledAtAnyMomentLeft) {
    std::mt19937 chance(std::random_device{}());
    for (const bool unnamedFiles : {true, false}) {
        for (int round = 0; round < 100; ++round) {
            Child creator([&](Channel &ch) {
                ch.Send(unnamedFiles || RefuseUnnamedFiles() ? "started" : "no seccomp filter");
                for (unsigned i = 0;; ++i) {
                    const std::string name = "K" + std::to_string(round) + "." + std::to_string(i);
                    CloseSharedMemory(CreateSharedMemory(name.c_str(), 4096));
                    if (i % 2 == 1) DeleteSharedMemory(name.c_str());
                }
            });
            ASSERT_EQ("started", creator.Receive());
            // Not an order of events: a kill at a moment of chance.
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(chance() % 500);
                 std::chrono::steady_clock::now() < until;) {
            }
            creator.Kill(SIGKILL);
            EXPECT_EQ(128 + SIGKILL, creator.Wait());
        }
    }
    DeleteAllSharedMemory();
    EXPECT_EQ(std::vector<std::string>{}, Leftovers());
}

TEST_F(SharedMemory, BadArgumentsAndNamesNoObjectCanHoldAreRefused) {
    const std::string tooLong(300, 'n');
    const struct { const char *name; unsigned int size; } bad[] = {{"R", 0}, {nullptr, 8}, {"", 8}, {"a/b", 8}, {tooLong.c_str(), 8}};
    for (const auto &b : bad) EXPECT_EQ(nullptr, CreateSharedMemory(b.name, b.size)) << (b.name ? b.name : "null") << " " << b.size;
    EXPECT_FALSE(OpenSharedMemory(nullptr, 8) || OpenSharedMemory("NeverMade", 8));
}

TEST_F(SharedMemory, ProcessesCreatingOneNameAtOnceShareTheRegionOfOneWinnerUntilItIsDeleted) {
    EXPECT_EQ(-1, DeleteAllSharedMemory()) << "no listing yet";
    std::vector<std::unique_ptr<Child>> procs;
    for (int i = 0; i < 4; ++i)
        procs.push_back(std::make_unique<Child>([](Channel &ch) {
            ch.Receive("go");  // all at once
            HSHAREDMEMORY h = CreateSharedMemory("Race", 4096);
            if (h == nullptr) h = OpenSharedMemory("Race", 0);  // the size never matters
            ASSERT_NE(nullptr, h);
            EXPECT_EQ(4096u, GetSharedMemorySize(h));
            auto *counts = static_cast<int *>(GetSharedMemoryPtr(h));  // users, creators: a new region reads zeros
            __atomic_add_fetch(&counts[0], 1, __ATOMIC_SEQ_CST);
            __atomic_add_fetch(&counts[1], static_cast<int>(h->created), __ATOMIC_SEQ_CST);
            CloseSharedMemory(h);
        }));
    for (auto &p : procs) p->Send("go");
    for (auto &p : procs) EXPECT_EQ(0, p->Wait());
    HSHAREDMEMORY race = OpenSharedMemory("Race", 0);
    ASSERT_NE(nullptr, race);
    auto *counts = static_cast<int *>(GetSharedMemoryPtr(race));
    EXPECT_EQ(4, counts[0]) << "users of the one region";
    EXPECT_EQ(1, counts[1]) << "creators";
    EXPECT_TRUE(ObjectExists("Race") && Exists("/tmp/SHM/Race")) << "no close removes it";
    DeleteSharedMemory("Race");
    EXPECT_FALSE(ObjectExists("Race") || Exists("/tmp/SHM/Race"));
    counts[2] = 1;  // the mapping outlives the name
    HSHAREDMEMORY fresh = CreateSharedMemory("Race", 16), other = CreateSharedMemory("Other", 16);
    ASSERT_TRUE(fresh && other);
    EXPECT_EQ(0, static_cast<int *>(GetSharedMemoryPtr(fresh))[2]) << "a new region, not the old one";
    EXPECT_EQ(0, DeleteAllSharedMemory());
    EXPECT_FALSE(ObjectExists("Race") || ObjectExists("Other") || Exists("/tmp/SHM/"));
    for (HSHAREDMEMORY h : {race, fresh, other}) CloseSharedMemory(h);
}

// A holder killed with the mutex held, and the identity it leaves behind
// for an object whose set-up it claimed and never finished.
TEST_F(SharedMemory, OrvaObjectsOutliveProcessesThatDiedHoldingOrMakingThemAndRefuseAnotherBuildsSize) {
    Child holder([](Channel &ch) {
        orva::SharedMemory<unsigned int> obj("X");
        ASSERT_TRUE(obj.mapped);
        EXPECT_EQ("/X", obj.name);
        EXPECT_EQ(0u, *obj.data) << "a new object reads 0";
        ASSERT_EQ(0, pthread_mutex_lock(*obj.mutex));
        *obj.data = 0xC0FFEE;
        ch.Send(std::to_string(procid_self()));
        ch.Receive("the end");  // killed here
    });
    const procid_t deadId = std::stoull(holder.Receive("the holder's identity"));
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    Child next([](Channel &) {
        orva::SharedMemory<unsigned int> obj("/X");  // the same object
        ASSERT_TRUE(obj.mapped);
        ASSERT_EQ(EOWNERDEAD, pthread_mutex_lock(*obj.mutex));
        EXPECT_EQ(0xC0FFEEu, *obj.data);
        EXPECT_EQ(0, pthread_mutex_consistent(*obj.mutex));
    });
    EXPECT_EQ(0, next.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(0, shm_unlink(SystemName("/X").c_str())) << "the object outlives its users";
    auto *raw = static_cast<Object *>(Raw("/Abandoned", sizeof(Object)));
    ASSERT_NE(nullptr, raw);
    std::memset(&raw->mutex, 0xA5, sizeof raw->mutex);  // never initialised,
    raw->setup.creator = deadId;                         // by a process that died
    {
        orva::SharedMemory<unsigned int> obj("Abandoned");
        ASSERT_TRUE(obj.mapped);
        EXPECT_EQ(kSetupReady, raw->setup.state);
        EXPECT_EQ(procid_self(), raw->setup.creator);
        EXPECT_EQ(0, pthread_mutex_trylock(*obj.mutex));
    }
    munmap(raw, sizeof(Object));
    shm_unlink(SystemName("/Abandoned").c_str());
    for (size_t size : {sizeof(unsigned int) + 8, sizeof(Object) + 8}) {  // a 32-bit target's, a larger one
        void *other = Raw("/Other", size);
        ASSERT_NE(nullptr, other);
        orva::SharedMemory<unsigned int> obj("Other");
        EXPECT_FALSE(obj.mapped || obj.data || obj.mutex) << size;
        munmap(other, size);
        shm_unlink(SystemName("/Other").c_str());
    }
}
