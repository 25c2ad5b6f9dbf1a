// The host messaging library: delivery between processes, its statuses and
// limits, node ownership and lifetime, sessions, and load.
//
// A sender keeps its connections for the life of its process, and the test
// process must not carry one from a test into the next.

#include "harness.h"

#include "QelMsg_Client.h"
#include "QelStd.h"
#include "kt48host.h"
#include "qnx_ext.h"

#include <sys/syscall.h>

#include <algorithm>
#include <fstream>
#include <thread>

using namespace kt48test;
using Bytes = std::vector<unsigned char>;

class Msg : public SessionTest {};
static constexpr unsigned short kNode = 100;
static constexpr size_t kMax = QELMSG_MAX_MESSAGE, kRoom = kMax + 16;

// Every message differs from its neighbours all along its length, so a
// merged, split, truncated or reordered message cannot pass for another.
// Its sequence number and sender lead, as the pattern repeats every 256.
static Bytes Pattern(int who, int seq, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(static_cast<size_t>(who * 37 + seq * 101) + i * 7 + (i >> 8));
    const int head[2] = {seq, who};
    std::copy_n(reinterpret_cast<const unsigned char *>(head), std::min(size, sizeof head), b.begin());
    return b;
}

static int Register() { return QelMsg_RegisterNode_kt48(kNode, getpid(), pthread_self()); }
static int Send(const Bytes &m) { return QelMsg_SendMessage_kt48(1, kNode, 0, m.data(), m.size()); }
static int Receive(bool blocking, Bytes &buf, size_t room, unsigned int *length = nullptr, unsigned int *from = nullptr) {
    return (blocking ? QelMsg_ReceiveMessage : QelMsg_ReceiveMessageNotBlocked)(kNode, length, from, buf.data(), room);
}

// Receives Pattern(who, seq, size) sent by `from` into `room` bytes: whole
// when it fits, else dropped with its length named.
static void ExpectMessage(int who, int seq, size_t size, pid_t from, bool blocking = false, size_t room = kRoom) {
    SCOPED_TRACE("message " + std::to_string(who) + "/" + std::to_string(seq));
    const Bytes want = Pattern(who, seq, size);
    Bytes buf(room + 1, 0xEE);
    unsigned int length = 0, sender = 0;
    ASSERT_EQ(size > room ? QELMSG_E_TOOBIG : QELMSG_OK, Receive(blocking, buf, room, &length, &sender));
    EXPECT_TRUE(length == size && sender == static_cast<unsigned int>(from)) << length << " bytes from " << sender;
    EXPECT_TRUE(size > room || (std::equal(want.begin(), want.end(), buf.begin()) && buf[size] == 0xEE)) << "bytes differ";
}

static void ExpectEmpty() {
    Bytes buf(64);
    EXPECT_EQ(QELMSG_E_EMPTY, Receive(false, buf, buf.size()));
}

// Messages queue until the receiver looks; a room of 16 drops a longer
// message and takes one that fills it. The last one stays while the
// receiver tries bad arguments, so that no refusal is for want of it.
TEST_F(Msg, AnotherProcessReceivesEachMessageWholeOrDropsItRefusesBadArgumentsAndIsReleasedByUnregister) {
    const std::vector<std::pair<size_t, size_t>> messages = {{1, kRoom},     {64, kRoom}, {4096, kRoom}, {kMax - 1, kRoom},
                                                             {kMax, kRoom}, {17, 16},    {16, 16},      {1000, 16},
                                                             {1, 16},       {7, kRoom}};
    Child receiver([&](Channel &ch) {
        ASSERT_EQ(QELMSG_OK, Register());
        ch.Send("ready");
        const pid_t from = std::stoi(ch.Receive("the sender"));
        for (size_t i = 0; i + 1 < messages.size(); ++i)
            ExpectMessage(1, static_cast<int>(i), messages[i].first, from, i % 2 == 1, messages[i].second);
        unsigned char buf[8];
        const struct { const char *name; unsigned long node; unsigned char *data; unsigned long size; } bad[] = {
            {"null", kNode, nullptr, 8}, {"size 0", kNode, buf, 0}, {"pno 0", 0, buf, 8}, {"pno past 65535", 65536ul + kNode, buf, 8}};
        for (const auto &b : bad) {
            EXPECT_EQ(QELMSG_E_PARAM, QelMsg_SendMessage_kt48(1, b.node, 0, b.data, b.size)) << b.name;
            EXPECT_EQ(QELMSG_E_PARAM, QelMsg_ReceiveMessage(b.node, nullptr, nullptr, b.data, b.size)) << b.name;
            EXPECT_EQ(QELMSG_E_PARAM, QelMsg_ReceiveMessageNotBlocked(b.node, nullptr, nullptr, b.data, b.size)) << b.name;
        }
        EXPECT_EQ(QELMSG_E_PARAM, QelMsg_SendMessage_kt48(1, kNode, 0, Bytes(kMax + 1).data(), kMax + 1)) << "too long";
        EXPECT_EQ(QELMSG_E_PARAM, QelMsg_RegisterNode_kt48(0, getpid(), pthread_self()));
        EXPECT_EQ(QELMSG_E_PARAM, QelMsg_RegisterNode_kt48(kNode + 1, getppid(), pthread_self())) << "another's pid";
        EXPECT_EQ(QELMSG_E_NOTOWNER, QelMsg_ReceiveMessageNotBlocked(kNode + 1, nullptr, nullptr, buf, 8));
        ExpectMessage(1, static_cast<int>(messages.size() - 1), messages.back().first, from);
        ExpectEmpty();
        int status = -100;
        pid_t tid = 0;
        std::thread waiter([&] {
            __atomic_store_n(&tid, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
            Bytes room(64);
            status = Receive(true, room, room.size());
        });
        // Only the kernel tells a receiver that has taken its node and
        // sleeps on it from one about to look its node up.
        WaitUntil([&] {
            const pid_t t = __atomic_load_n(&tid, __ATOMIC_SEQ_CST);
            return t != 0 && SyscallIn(getpid(), t) == SYS_futex;
        }, "the receiver to wait");
        // Unregistering waits for the receiver it releases: one that stays
        // blocked holds this child, which the parent's bounded wait reports.
        EXPECT_EQ(QELMSG_OK, QelMsg_UnregisterNode_kt48(kNode));
        waiter.join();
        EXPECT_EQ(QELMSG_RCV_CLOSED, status);
        EXPECT_EQ(QELMSG_E_NONODE, Send(Pattern(3, 1, 4)));
    });
    ASSERT_EQ("ready", receiver.Receive());
    Child sender([&](Channel &) {
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(QELMSG_OK, Send(Pattern(1, static_cast<int>(i), messages[i].first))) << messages[i].first;
    });
    EXPECT_EQ(0, sender.Wait());
    receiver.Send(std::to_string(sender.pid()));
    EXPECT_EQ(0, receiver.Wait(std::chrono::seconds(10)));
}

// The test process sends here: it ends with a send that drops its last
// connection, so that none is carried into the next test.
TEST_F(Msg, APnoBelongsToOneLiveProcessOfItsSessionAndSendersFollowItsNextHolder) {
    Child holder([](Channel &ch) {
        ASSERT_EQ(QELMSG_OK, Register());
        ch.Send("ready");
        ch.Receive("the end");
    });
    ASSERT_EQ("ready", holder.Receive());
    EXPECT_EQ(QELMSG_OK, Send(Pattern(2, 0, 8)));
    EXPECT_EQ(QELMSG_E_REGISTERED, Register());
    Child stranger([&](Channel &) {  // the pno is free in another session
        setenv(KT48HOST_SESSION_VARIABLE, (session() + "b").c_str(), 1);
        EXPECT_EQ(QELMSG_E_NONODE, Send(Pattern(2, 9, 8)));
        EXPECT_EQ(QELMSG_OK, Register());
        EXPECT_EQ(QELMSG_OK, QelMsg_UnregisterNode_kt48(kNode));
        EXPECT_EQ(0, rmdir_system(QELSTD_REGION_LISTING)) << "the node's block listed, and gone with it";
        setenv(KT48HOST_SESSION_VARIABLE, "not a word", 1);  // no node can be named: whatever errno held before
        for (const int stale : {EAGAIN, ECONNREFUSED, 0}) {
            errno = stale;
            EXPECT_EQ(QELMSG_E_TRANSPORT, QelMsg_SendMessage_kt48(1, kNode + 1, 0, "x", 1)) << stale;
            EXPECT_EQ(EINVAL, errno) << stale;
            errno = stale;
            EXPECT_EQ(QELMSG_E_TRANSPORT, QelMsg_RegisterNode_kt48(kNode + 1, getpid(), pthread_self())) << stale;
            EXPECT_EQ(EINVAL, errno) << stale;
        }
    });
    EXPECT_EQ(0, stranger.Wait());
    holder.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, holder.Wait());
    EXPECT_EQ(QELMSG_E_NONODE, Send(Pattern(2, 1, 8))) << "on the connection that outlived the node";
    EXPECT_EQ(QELMSG_E_NONODE, Send(Pattern(2, 2, 8))) << "with none";
    ASSERT_EQ(QELMSG_OK, Register()) << "freed by the holder's death";
    EXPECT_EQ(QELMSG_OK, Send(Pattern(2, 3, 8)));
    ExpectMessage(2, 3, 8, getpid());
    // The holder changes under a connection that has not failed yet: the
    // very next send reaches the new node.
    EXPECT_EQ(QELMSG_OK, QelMsg_UnregisterNode_kt48(kNode));
    ASSERT_EQ(QELMSG_OK, Register());
    EXPECT_EQ(QELMSG_OK, Send(Pattern(2, 4, 8)));
    ExpectMessage(2, 4, 8, getpid());
    ExpectEmpty();
    EXPECT_EQ(QELMSG_OK, QelMsg_UnregisterNode_kt48(kNode));
    EXPECT_EQ(QELMSG_E_NONODE, QelMsg_UnregisterNode_kt48(kNode));
    EXPECT_EQ(QELMSG_E_NONODE, Send(Pattern(2, 5, 8))) << "withdrawn by a live process";
}

// Each sender fills its queue before the receiver reads, then sends the
// rest while it does: none of the refused messages may arrive, and no
// accepted one be lost, duplicated or overtaken.
TEST_F(Msg, AFullQueueRefusesSendsUntilDrainedAndManySendersArriveExactlyOnceInOrder) {
    static constexpr int kSenders = 4, kMessages = 1100;
    Child receiver([](Channel &ch) {
        ASSERT_EQ(QELMSG_OK, Register());
        ch.Send("ready");
        ch.Receive("go");
        std::vector<int> next(kSenders, 0);
        Bytes buf(128);
        for (int k = 0; k < kSenders * kMessages && !::testing::Test::HasFailure(); ++k) {
            unsigned int length = 0;
            ASSERT_EQ(QELMSG_OK, Receive(true, buf, buf.size(), &length));
            const size_t who = buf[4];
            ASSERT_TRUE(length == 64 && who < next.size()) << length << " bytes from " << who;
            const Bytes want = Pattern(static_cast<int>(who), next[who]++, 64);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "sender " << who << " message " << next[who] - 1;
        }
        ExpectEmpty();
    });
    ASSERT_EQ("ready", receiver.Receive());
    std::vector<std::unique_ptr<Child>> senders;
    for (int who = 0; who < kSenders; ++who)
        senders.push_back(std::make_unique<Child>([who](Channel &ch) {
            int seq = 0, status = QELMSG_OK;
            while (seq < kMessages && (status = Send(Pattern(who, seq, 64))) == QELMSG_OK) ++seq;
            EXPECT_EQ(QELMSG_E_FULL, status) << "after " << seq << " sends";
            EXPECT_EQ(QELMSG_E_FULL, Send(Pattern(who, seq, 64))) << "a full queue stays full while nobody reads";
            EXPECT_GT(seq, 10) << "a node holds more than a POSIX queue would";
            ch.Send("full");
            ch.Receive("go");
            for (long refused = 0; seq < kMessages && refused < 10000000; std::this_thread::yield()) {  // full: try again
                status = Send(Pattern(who, seq, 64));
                ASSERT_TRUE(status == QELMSG_OK || status == QELMSG_E_FULL) << status << " for message " << seq;
                if (status == QELMSG_OK) ++seq; else ++refused;
            }
            EXPECT_EQ(kMessages, seq);
        }));
    for (auto &s : senders) ASSERT_EQ("full", s->Receive());
    receiver.Send("go");
    for (auto &s : senders) s->Send("go");
    for (auto &s : senders) EXPECT_EQ(0, s->Wait());
    EXPECT_EQ(0, receiver.Wait());
}
