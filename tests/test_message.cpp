// Task messages: what the adapters hand the platform library and how they
// translate its statuses, a message between processes, the per-task
// queues under the host's limits, the log filter and the control block.

#include "harness.h"

#include "QelMsg_Client.h"
#include "kt48api.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>

using namespace kt48test;

namespace {

// The platform library as the adapters reach it: the real one, unless a
// test forces a status; then the call's arguments are kept instead.
struct PlatformCall {
    // When false, each override below forwards to the library's definition; when true, it records
    // the call here and returns status instead.
    bool forcing = false;
    int status = 0;
    // Counts forced calls, so the test can show that refused calls never reached the platform.
    int calls = 0;
    // "send", "wait" or "nowait": which override was called.
    const char *which = "";
    unsigned long sender = 0, to = 0, code = 0, size = 0;
    const void *data = nullptr;
    // Both start at 1, so a call that never happened cannot pass the check for 0.
    unsigned int a = 1, b = 1;  // as they were on entry
} g_platform;

// Finds the next definition of name after this program's, which is the library's, and casts it to
// the override's own type; the first argument only fixes that type.
template <typename F>
F Real(F, const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Rebuilds the record for one forced call, keeping status and adding one to calls. The node goes
// into to, and sender and code are cleared for the send override to fill in.
int Forced(const char *which, unsigned long node, unsigned int *a, unsigned int *b, const void *data,
           unsigned long size) {
    g_platform = {true, g_platform.status, g_platform.calls + 1, which, 0, node, 0, size, data, *a, *b};
    *a = *b = 0xEEEEu;  // read back by nobody
    return g_platform.status;
}

}  // namespace

// C linkage and default visibility, so these definitions take the place of the library's symbols
// of the same names when the adapters call them.
#define PLATFORM extern "C" __attribute__((visibility("default")))

PLATFORM int QelMsg_SendMessage_kt48(unsigned short sender, unsigned long to, unsigned short code,
                                     const void *message, unsigned long size) {
    if (!g_platform.forcing) return Real(&QelMsg_SendMessage_kt48, __func__)(sender, to, code, message, size);
    // A send has no result words, so both pointers go to one local that holds 0.
    unsigned int none = 0;
    Forced("send", to, &none, &none, message, size);
    g_platform.sender = sender;
    g_platform.code = code;
    return g_platform.status;
}

PLATFORM int QelMsg_ReceiveMessage(unsigned long node, unsigned int *a, unsigned int *b, void *buffer,
                                   unsigned long size) {
    if (!g_platform.forcing) return Real(&QelMsg_ReceiveMessage, __func__)(node, a, b, buffer, size);
    return Forced("wait", node, a, b, buffer, size);
}

PLATFORM int QelMsg_ReceiveMessageNotBlocked(unsigned long node, unsigned int *a, unsigned int *b, void *buffer,
                                             unsigned long size) {
    if (!g_platform.forcing) return Real(&QelMsg_ReceiveMessageNotBlocked, __func__)(node, a, b, buffer, size);
    return Forced("nowait", node, a, b, buffer, size);
}

namespace {

// Each row maps a platform status to what _sys_SndMsg and _sys_RcvMsg return. Platform 0 gives 0
// from a send and 1 from a receive; -9 gives -6 from a send but -1 from a receive. The unlisted
// statuses 2, -10 and INT_MIN give -1 from both.
TEST(MessageAdapters, PassTheCallersValuesInOrderAndTranslateEveryPlatformStatus) {
    const struct { int status, send, receive; } table[] = {
        {0, 0, 1},    {1, -1, 4},   {-1, -2, -2}, {-2, -1, -1}, {-3, -1, -1}, {-4, -1, -1},      {-5, -1, -1},
        {-6, -3, -3}, {-7, -3, -3}, {-8, -7, -7}, {-9, -6, -1}, {-10, -1, -1}, {2, -1, -1}, {INT_MIN, -1, -1}};
    unsigned char message[24] = {0, 0, 0, 0, 0xB2, 0xA1, 0x77, 0x66, 0xD4, 0xC3};  // sender 0xA1B2, code 0xC3D4
    unsigned char buffer[8];
    for (const auto &row : table) {
        SCOPED_TRACE("platform status " + std::to_string(row.status));
        // Aggregate initialisation resets every other field to its default, including the entry
        // words to 1.
        g_platform = {true, row.status};
        // The destination and the size pass through unchanged, and the platform gets the caller's
        // message pointer itself.
        EXPECT_EQ(row.send, _sys_SndMsg(0x1234, 0x55, message));
        EXPECT_TRUE(g_platform.sender == 0xA1B2 && g_platform.to == 0x1234 && g_platform.code == 0xC3D4 &&
                    g_platform.data == message && g_platform.size == 0x55)
            << "send(" << g_platform.sender << ", " << g_platform.to << ", " << g_platform.code << ", size "
            << g_platform.size << ")";
        for (const auto &[mode, which] : {std::pair{0u, "wait"}, {1u, "nowait"}}) {
            // A size of -1 reaches the platform as 0xFFFFFFFF. Mode 0 takes the blocking call and
            // mode 1 the non-blocking one, each with both result words holding 0 on entry.
            EXPECT_EQ(row.receive, _sys_RcvMsg(0x4321, -1, buffer, mode)) << which;
            EXPECT_TRUE(g_platform.which == std::string(which) && g_platform.to == 0x4321 && g_platform.data == buffer &&
                        g_platform.size == 0xFFFFFFFFu && g_platform.a == 0 && g_platform.b == 0)
                << g_platform.which << " for mode " << mode << ": node " << g_platform.to << ", size "
                << g_platform.size << ", words " << g_platform.a << " " << g_platform.b;
        }
    }
    const int calls = g_platform.calls;
    // Filled with 0x5A so the check below can show that a refused receive wrote nothing.
    std::memset(buffer, 0x5A, sizeof buffer);
    // Modes other than 0 and 1, and a send with no message, are refused with -2 before any
    // platform call.
    for (DWORD mode : {2u, 0xFFFFFFFFu}) EXPECT_EQ(-2, _sys_RcvMsg(1, 8, buffer, mode)) << mode;
    EXPECT_EQ(-2, _sys_SndMsg(1, 16, nullptr));
    EXPECT_EQ(calls, g_platform.calls) << "refused calls reached the platform";
    EXPECT_EQ(0x5A5A5A5A5A5A5A5Aull, *reinterpret_cast<uint64_t *>(buffer)) << "a refused receive wrote the buffer";
    EXPECT_EQ(-3, _sys_GetQueuingMsg(1, nullptr));
    // Clears forcing so later tests reach the real library.
    g_platform = {};
}

class Message : public SessionTest {
protected:
    // The depth the host allows a process: the target's to one that may
    // exceed the host's limits, else the host's.
    static long Depth(bool mayExceed) {
        // If msg_max cannot be read, it stays 0 and the host's depth comes out as 0.
        long msgMax = 0;
        std::ifstream("/proc/sys/fs/mqueue/msg_max") >> msgMax;
        return mayExceed ? 512 : std::min(512l, msgMax);
    }
    static bool MayExceedLimits() {
        std::ifstream status("/proc/self/status");
        unsigned long long caps = 0;
        // Reads one word at a time, skipping the rest of each line, until it reaches the CapEff:
        // key; without that key caps stays 0 and the result is false.
        for (std::string key; status >> key && key != "CapEff:";) status.ignore(1 << 16, '\n');
        status >> std::hex >> caps;
        return (caps & (1ull << CAP_SYS_RESOURCE)) != 0;
    }
    std::string Queue(int pno) const { return SystemName("/SYSMSG_QUEUE_DESCRIPTOR" + std::to_string(pno)); }
    // The queue's attributes; mq_maxmsg -1 when it does not exist.
    mq_attr Attributes(int pno, mode_t *mode = nullptr) const {
        // mq_maxmsg starts at -1 and st is zeroed, so a missing queue reports -1 and mode 0.
        mq_attr a{};
        a.mq_maxmsg = -1;
        struct stat st {};
        const mqd_t q = mq_open(Queue(pno).c_str(), O_RDONLY);
        if (q != static_cast<mqd_t>(-1)) {
            mq_getattr(q, &a);
            fstat(q, &st);
            mq_close(q);
        }
        if (mode != nullptr) *mode = st.st_mode & 0777;
        return a;
    }
    // Fills the queue to its depth with messages of its size; the depth.
    long Fill(int pno) const {
        // Sends without blocking until the queue refuses. EAGAIN must be the reason, so a send
        // that fails for another reason is reported. The 100000 cap stops the loop on a queue that
        // never fills.
        const mqd_t q = mq_open(Queue(pno).c_str(), O_WRONLY | O_NONBLOCK);
        std::string m(SYSMSG_QUEUE_MSGSIZE, 'm');
        long n = 0;
        while (q != static_cast<mqd_t>(-1) && n < 100000 && mq_send(q, m.data(), m.size(), 0) == 0) ++n;
        EXPECT_EQ(EAGAIN, errno) << "after " << n << " messages";
        if (q != static_cast<mqd_t>(-1)) mq_close(q);
        return n;
    }
};

TEST_F(Message, AQueueIsMadeAfreshUnderItsPnosSessionNameWithTheTargetsShapeAndRemovedOnce) {
    // A umask of 077 would clear the group and other bits, so the 0664 check below shows the
    // creator sets the mode itself.
    const mode_t umaskBefore = umask(077);
    for (int pno : {7, 0x0123}) {
        SCOPED_TRACE(Queue(pno));
        ASSERT_EQ(0, _sys_CreateMsg(pno));
        const mqd_t q = mq_open(Queue(pno).c_str(), O_WRONLY);
        // A message is left in the queue before the second create; mq_curmsgs of 0 afterwards
        // shows the queue is made afresh rather than reused.
        EXPECT_EQ(0, mq_send(q, "old", 3, 0));
        mq_close(q);
        EXPECT_EQ(0, _sys_CreateMsg(pno)) << "over a queue of the same name";
        mode_t mode = 0;
        const mq_attr a = Attributes(pno, &mode);
        EXPECT_TRUE(a.mq_maxmsg == Depth(MayExceedLimits()) && a.mq_msgsize == 528 && a.mq_curmsgs == 0 && mode == 0664)
            << a.mq_maxmsg << " messages of " << a.mq_msgsize << ", " << a.mq_curmsgs << " queued, mode " << std::oct << mode;
        EXPECT_EQ(0, _sys_DeleteMsg(pno));
        // A second delete of the same pno fails with -1.
        EXPECT_EQ(-1, _sys_DeleteMsg(pno));
        EXPECT_EQ(-1, Attributes(pno).mq_maxmsg);
    }
    umask(umaskBefore);
    EXPECT_EQ(-1, _sys_CreateMsg(INT_MIN)) << "a name cut to fit would be another pno's";
    // Without a session the name is the target's own; a pno past 16 bits
    // keeps clear of a real system's queues.
    Child plain([](Channel &) {
        // With no session variable, the queue gets the unqualified name opened below.
        unsetenv("KT48_SESSION");
        ASSERT_EQ(0, _sys_CreateMsg(9999999));
        const mqd_t q = mq_open("/SYSMSG_QUEUE_DESCRIPTOR9999999", O_RDONLY);
        EXPECT_NE(static_cast<mqd_t>(-1), q);
        mq_close(q);
        EXPECT_EQ(0, _sys_DeleteMsg(9999999));
    });
    EXPECT_EQ(0, plain.Wait());
    Child refused([](Channel &) {
        // This session value is refused, and the child's log must hold exactly one error record
        // from _sys_CreateMsg naming pno 5 and errno 22.
        setenv("KT48_SESSION", "not a word", 1);
        EXPECT_EQ(-1, _sys_CreateMsg(5));
    });
    EXPECT_EQ(0, refused.Wait());
    const auto records = Find(refused.Log(), "MsgQueue");
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(records[0].level == 4 && records[0].line == 131 && records[0].function == "_sys_CreateMsg" &&
                records[0].text == "MsgQueue Create ERROR : Pno[5], errno[22] \n")
        << records[0].level << " " << records[0].line << " " << records[0].function << " " << records[0].text;
}

// The host makes queues as deep as the target's only for a process that
// may exceed its limits; others get the host's depth, and a small byte
// limit a shallower queue, each with one record per process. A soft byte
// limit is raised as far as the hard one.
TEST_F(Message, QueuesDegradeToTheHostsLimitsWithOneRecordPerProcessAndStillWork) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    // own is this process's depth; user is the host's depth for a process without the capability.
    const long own = Depth(MayExceedLimits()), user = Depth(false);
    // depth -1: shallower than the user's
    const struct { const char *who; bool user; rlim_t soft, hard; long depth; } cases[] = {
        {"this process under a soft byte limit", false, 4096, RLIM_INFINITY, own},
        {"an ordinary user", true, RLIM_INFINITY, RLIM_INFINITY, user},
        {"an ordinary user under a small byte limit", true, 4096, 4096, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.who);
        Child child([&](Channel &) {
            rlimit rl{};
            getrlimit(RLIMIT_MSGQUEUE, &rl);
            // Limits are only ever lowered from the current ones. The first case keeps the hard
            // limit, which is what the soft 4096 may be raised to.
            rl.rlim_cur = std::min(c.soft, rl.rlim_cur);
            rl.rlim_max = std::min(c.hard, rl.rlim_max);
            ASSERT_EQ(0, setrlimit(RLIMIT_MSGQUEUE, &rl));
            // Groups and gid are dropped before the uid, because once setuid to 65534 succeeds the
            // process can no longer change them.
            ASSERT_TRUE(!c.user || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0));
            // Three queues per process, so a single warning record shows that the warning is
            // written once per process, not once per queue.
            for (int pno = 11; pno < 14; ++pno) {
                ASSERT_EQ(0, _sys_CreateMsg(pno)) << pno;
                const long made = Fill(pno);
                if (c.depth >= 0) {
                    EXPECT_EQ(c.depth, made);
                } else {
                    // Within 4096 bytes, a queue holds at least one message but fewer than the
                    // host's depth.
                    EXPECT_TRUE(made >= 1 && made < user) << made;
                    EXPECT_EQ(0, _sys_DeleteMsg(pno));  // the bytes are for one queue
                }
            }
            // Removes the queues left over in the cases that have a depth.
            for (int pno = 11; pno < 14; ++pno) _sys_DeleteMsg(pno);
        });
        EXPECT_EQ(0, child.Wait());
        // Exactly one warning when the case's depth is below 512, and none otherwise.
        EXPECT_EQ(c.depth < 512 ? 1u : 0u, Find(child.Log(), "MsgQueue Create WARNING").size()) << child.Stderr();
        for (int pno = 11; pno < 14; ++pno) EXPECT_EQ(-1, Attributes(pno).mq_maxmsg) << "left behind: " << pno;
    }
}

TEST_F(Message, AMessageReachesTheReceiverOfAnotherProcessWholeAndReceivingItGives1) {
    constexpr unsigned short kPno = 0x0123;
    // The receiver registers the node with its own pid and thread before telling the parent, so
    // the sender starts only once the pno has a holder.
    Child receiver([](Channel &ch) {
        ASSERT_EQ(0, QelMsg_RegisterNode_kt48(kPno, getpid(), pthread_self()));
        ch.Send("ready");
        unsigned char in[64] = {};
        ASSERT_EQ(1, _sys_RcvMsg(kPno, sizeof in, in, SYSMSG_WAIT));
        SYSMSG_HEADER h;
        std::memcpy(&h, in, sizeof h);
        EXPECT_TRUE(h.sender == 0x77 && h.receiver == kPno && h.code == 0xBEEF && h.length == 5 &&
                    std::memcmp(in + sizeof h, "hello", 6) == 0);
        EXPECT_EQ(-3, _sys_RcvMsg(kPno, sizeof in, in, SYSMSG_NOWAIT)) << "nothing waiting";
        EXPECT_EQ(-1, _sys_RcvMsg(kPno + 1, sizeof in, in, SYSMSG_NOWAIT)) << "a node of nobody's";
    });
    ASSERT_EQ("ready", receiver.Receive());
    Child sender([](Channel &) {
        unsigned char out[22] = {};
        // A header with sender 0x77, receiver kPno, code 0xBEEF and length 5, followed by the body
        // with its terminating zero.
        const SYSMSG_HEADER h{0, 0x77, kPno, 0xBEEF, 5, {0, 0}, 0};
        std::memcpy(out, &h, sizeof h);
        std::memcpy(out + sizeof h, "hello", 6);
        EXPECT_EQ(0, _sys_SndMsg(kPno, sizeof out, out));
        EXPECT_EQ(-1, _sys_SndMsg(kPno + 1, sizeof out, out)) << "to a pno nobody registered";
    });
    EXPECT_EQ(0, sender.Wait());
    EXPECT_EQ(0, receiver.Wait());
}

TEST(MessageLog, TheFilterFollowsItsModeAndItsListUpToTheEndMarkOrTheSixteenthEntry) {
    // A filter whose sixteenth id ends a page: reading a seventeenth faults.
    const long page = sysconf(_SC_PAGESIZE);
    auto *pages = static_cast<char *>(mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, pages);
    ASSERT_EQ(0, mprotect(pages + page, static_cast<size_t>(page), PROT_NONE));
    // The flags block is placed so that it ends where the inaccessible page begins.
    auto *full = reinterpret_cast<KT48MSG_LOG_FLAGS *>(pages + page - sizeof(KT48MSG_LOG_FLAGS));
    // Ids 100 to 115 with no end mark, so all sixteen slots are read.
    for (uint16_t i = 0; i < 16; ++i) full->ids[i] = static_cast<uint16_t>(100 + i);
    KT48MSG_LOG_FLAGS some{}, none{};
    const uint16_t list[] = {5, 7, KT48MSG_LOG_END, 9};
    // Every slot holds 9 before the list is copied in, so 9 appears only past the end mark and
    // must be ignored.
    std::fill(std::begin(some.ids), std::end(some.ids), 9);
    std::copy(std::begin(list), std::end(list), some.ids);
    none.ids[0] = KT48MSG_LOG_END;
    // By the top four bits of control: 0 logs every id; 0x1 logs only ids listed before the end
    // mark or within sixteen entries (7, 5, and the sixteenth, 115); 0x2 logs only unlisted ids;
    // 0x3 logs nothing. The 0xCFFFFFFF row logs. The 0x1000FFFF and 0x2FFFFFFF rows show the low
    // bits do not change the result, and a null flags block logs nothing.
    const struct { uint32_t control; KT48MSG_LOG_FLAGS *flags; unsigned short id; int logged; } table[] = {
        {0x00000000, &none, 1, 1},  {0xCFFFFFFF, &some, 9, 1},  {0x30000000, &some, 5, 0},  {0x3FFFFFFF, &none, 1, 0},
        {0x10000000, &none, 1, 0},  {0x10000000, &some, 7, 1},  {0x10000000, &some, 5, 1},  {0x1000FFFF, &some, 9, 0},
        {0x10000000, &some, 6, 0},  {0x10000000, full, 115, 1}, {0x10000000, full, 116, 0}, {0x20000000, &none, 1, 1},
        {0x20000000, &some, 7, 0},  {0x2FFFFFFF, &some, 9, 1},  {0x20000000, &some, 6, 1},  {0x20000000, full, 100, 0},
        {0x20000000, full, 116, 1}, {0x10000000, nullptr, 1, 0}};
    for (const auto &row : table) {
        if (row.flags != nullptr) row.flags->control = row.control;
        EXPECT_EQ(row.logged, IsLogging(row.flags, row.id)) << std::hex << row.control << " id " << std::dec << row.id;
    }
    munmap(pages, static_cast<size_t>(2 * page));
}

TEST_F(Message, MessageInitWritesTheWholeControlBlockAtPhysical0x10AndNothingAroundIt) {
    // The span covers 0x10 bytes before the control block and 16 bytes after it, so stray writes
    // on either side show.
    constexpr DWORD kSpan = 0x10 + sizeof(KT48MSG_LCB) + 16;
    unsigned char *physical = nullptr;
    ASSERT_EQ(0, _sys_AccessPhysicalMem(0, reinterpret_cast<void **>(&physical), kSpan, PHYSMEM_READWRITE));
    // Every byte is 0xAB before the child runs, so any byte Message_Init does not write keeps that
    // value.
    std::memset(physical, 0xAB, kSpan);
    Child writer([](Channel &) {
        KT48MSG_LCB *lcb = PeekMsgLog();
        // PeekMsgLog must return a non-null pointer, and the same one on a second call.
        EXPECT_NE(nullptr, lcb);
        EXPECT_EQ(lcb, PeekMsgLog());
        EXPECT_EQ(0, Message_Init());
    });
    EXPECT_EQ(0, writer.Wait());
    std::vector<unsigned char> want(kSpan, 0xAB);
    // The expected head is six 32-bit words at physical 0x10. KT48MSG_LCB_RECORDS records of 20
    // bytes follow it, starting 24 bytes into the block.
    const uint32_t head[6] = {0x4C47534D, 64, 80, 512, 0, 0};
    std::memcpy(&want[0x10], head, sizeof head);
    // Checks the expected image itself: the first head word must lay out as the four compared
    // bytes, so a host of the other byte order fails here rather than in the loop below.
    EXPECT_EQ(0, std::memcmp(&want[0x10], "MSGL", 4));
    for (size_t r = 0; r < KT48MSG_LCB_RECORDS; ++r) {
        unsigned char *record = &want[0x10 + 24 + 20 * r];
        // Each record is a 4-byte word followed by 16 bytes of 0xFF.
        std::memcpy(record, "\0\0\0\xC0", 4);
        std::memset(record + 4, 0xFF, 16);
    }
    // Compared byte by byte, so every differing offset is reported.
    for (size_t i = 0; i < kSpan; ++i)
        if (physical[i] != want[i]) ADD_FAILURE() << "physical byte 0x" << std::hex << i << " is " << +physical[i];
    _sys_FreePhysicalMem(0, physical, kSpan);
}

}  // namespace
