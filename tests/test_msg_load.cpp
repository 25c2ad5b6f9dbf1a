// Message delivery at its limits: a sender's queue filled, wrapped and
// corrupted; many processes and threads sending to several nodes, whose
// counts of sent, received and refused messages add up; senders and
// receivers killed at random; 2000 sending processes at one node.

#include "harness.h"

#include "QelMsg_Client.h"
#include "queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

extern char **environ;

using namespace kt48test;

namespace {

using qelmsg::QueueResult;

// A queue in this process's memory, as a sender and its node share one.
struct LocalQueue {
    std::unique_ptr<uint64_t[]> words{new uint64_t[qelmsg::kQueueMapping / 8]()};
    qelmsg::QueueHeader *q = reinterpret_cast<qelmsg::QueueHeader *>(words.get());
};

TEST(Queue, KeepsOrderAcrossItsEndAndRefusesWhatItHasNoRoomFor) {
    LocalQueue local;
    std::minstd_rand random(7);
    std::deque<std::vector<uint8_t>> sent;
    std::vector<uint8_t> buffer(qelmsg::kLargestMessage);
    uint64_t full = 0, taken = 0;
    for (int round = 0; round < 20000; ++round) {
        if (random() % 2 == 0) {
            // Mostly small messages, now and then the largest.
            const uint32_t size = random() % 50 == 0 ? qelmsg::kLargestMessage : static_cast<uint32_t>(1 + random() % 600);
            std::vector<uint8_t> m(size);
            for (auto &b : m) b = static_cast<uint8_t>(random());
            const QueueResult r = qelmsg::queuePut(local.q, m.data(), size);
            ASSERT_TRUE(r == QueueResult::kOk || r == QueueResult::kFull);
            uint64_t bytes = qelmsg::recordBytes(size);
            for (const auto &s : sent) bytes += qelmsg::recordBytes(s.size());
            // Taken only with room for it; never refused when empty, nor
            // when its count is full.
            if (r == QueueResult::kOk)
                EXPECT_TRUE(sent.size() < qelmsg::kQueueMessages && bytes <= qelmsg::kQueueBytes) << round;
            else
                EXPECT_TRUE(!sent.empty()) << round;
            if (sent.size() == qelmsg::kQueueMessages) {
                EXPECT_EQ(QueueResult::kFull, r) << round;
            }
            if (r == QueueResult::kOk) sent.push_back(std::move(m));
            full += r == QueueResult::kFull;
        } else {
            uint32_t length = 0;
            // Now and then a room too small: the message is dropped, not kept.
            const uint64_t room = random() % 10 == 0 ? 1 : buffer.size();
            const QueueResult r = qelmsg::queueTake(local.q, buffer.data(), room, &length);
            if (sent.empty()) {
                ASSERT_EQ(QueueResult::kEmpty, r) << round;
                continue;
            }
            ASSERT_EQ(length, sent.front().size()) << round;
            if (length <= room) {
                ASSERT_EQ(QueueResult::kOk, r) << round;
                ASSERT_TRUE(std::equal(sent.front().begin(), sent.front().end(), buffer.begin())) << round;
            } else {
                ASSERT_EQ(QueueResult::kTooBig, r) << round;
            }
            sent.pop_front();
            ++taken;
        }
    }
    EXPECT_GT(local.q->tail, 4 * qelmsg::kQueueBytes) << "wrapped several times";
    EXPECT_TRUE(full > 0 && taken > 1000);
    // One message at a time, of every size, across the ring's end.
    for (uint32_t length = 0; qelmsg::queueTake(local.q, buffer.data(), buffer.size(), &length) != QueueResult::kEmpty;) {
    }
    for (uint32_t size = 1; size <= 4000; size += 37) {
        std::vector<uint8_t> m(size, static_cast<uint8_t>(size));
        uint32_t length = 0;
        ASSERT_EQ(QueueResult::kOk, qelmsg::queuePut(local.q, m.data(), size));
        ASSERT_EQ(QueueResult::kOk, qelmsg::queueTake(local.q, buffer.data(), buffer.size(), &length));
        ASSERT_TRUE(length == size && std::equal(m.begin(), m.end(), buffer.begin())) << size;
    }
    // The count alone fills a queue of small messages.
    LocalQueue small;
    uint64_t accepted = 0;
    while (qelmsg::queuePut(small.q, "x", 1) == QueueResult::kOk) ++accepted;
    EXPECT_EQ(qelmsg::kQueueMessages, accepted);
}

// Counts or records that the other side wrote wrong are refused; the
// sanitizer's build shows that nothing is read outside the queue.
TEST(Queue, CountsAndRecordsThatMakeNoSenseAreRefused) {
    const auto broken = [](void (*spoil)(qelmsg::QueueHeader *), bool writer) {
        LocalQueue local;
        EXPECT_EQ(QueueResult::kOk, qelmsg::queuePut(local.q, "abcdefgh", 8));
        spoil(local.q);
        uint8_t out[16];
        uint32_t length = 0;
        return writer ? qelmsg::queuePut(local.q, "x", 1) == QueueResult::kBroken
                      : qelmsg::queueTake(local.q, out, sizeof out, &length) == QueueResult::kBroken;
    };
    using Q = qelmsg::QueueHeader;
    const std::pair<void (*)(Q *), bool> cases[] = {
        {[](Q *q) { q->tail = 3 * qelmsg::kQueueBytes; }, false},                   // more than the ring
        {[](Q *q) { q->tail += 4; }, false},                                        // not a whole record
        {[](Q *q) { qelmsg::queueData(q)[0] = 0; }, false},                         // a record of 0 bytes
        {[](Q *q) { std::memset(qelmsg::queueData(q), 0xFF, 4); }, false},          // longer than any message
        {[](Q *q) { q->tail += 8; qelmsg::queueData(q)[0] = 17; }, false},          // past what was published
        {[](Q *q) { std::memcpy(qelmsg::queueData(q), "\0\0\0\0\x10\0\0\0", 8); }, false},  // a skip short of the ring's end
        {[](Q *q) { q->head = q->tail + 8; }, true},                                // the reader ahead
        {[](Q *q) { q->taken = q->published + 1; }, true},                          // more taken than sent
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_TRUE(broken(cases[i].first, cases[i].second)) << "case " << i;
}

class MsgLoad : public SessionTest {};

// A message of a stream: who sent it, its number in the stream, and a
// body that depends on both all along its length.
struct Head {
    uint32_t sender, thread, seq, end, sentToNode;
};

std::vector<uint8_t> Message(const Head &h, size_t size) {
    std::vector<uint8_t> m(std::max(size, sizeof h));
    std::memcpy(m.data(), &h, sizeof h);
    for (size_t i = sizeof h; i < m.size(); ++i) m[i] = static_cast<uint8_t>(h.sender * 31 + h.seq * 7 + i);
    return m;
}

bool Intact(const uint8_t *m, size_t size, Head *h) {
    if (size < sizeof *h) return false;
    std::memcpy(h, m, sizeof *h);
    const std::vector<uint8_t> want = Message(*h, size);
    return std::equal(want.begin(), want.end(), m);
}

// Each stream (a thread of a sending process) reaches each node in order;
// its last message says how many of its messages the node accepted, which
// is what must have arrived.
TEST_F(MsgLoad, SendersAndThreadsToSeveralNodesAccountForEveryMessage) {
    static constexpr int kNodes = 3, kSenders = 3, kThreads = 2, kPerThread = 1500;
    std::vector<std::unique_ptr<Child>> nodes;
    for (int n = 0; n < kNodes; ++n)
        nodes.push_back(std::make_unique<Child>([n](Channel &ch) {
            const unsigned short pno = static_cast<unsigned short>(301 + n);
            ASSERT_EQ(QELMSG_OK, QelMsg_RegisterNode_kt48(pno, getpid(), pthread_self()));
            ch.Send("ready");
            std::map<std::pair<uint32_t, uint32_t>, uint32_t> next, arrived;
            uint8_t buf[600];
            long total = 0;
            for (int ends = 0; ends < kSenders * kThreads;) {
                unsigned int length = 0;
                ASSERT_EQ(QELMSG_OK, QelMsg_ReceiveMessage(pno, &length, nullptr, buf, sizeof buf));
                Head h{};
                ASSERT_TRUE(Intact(buf, length, &h)) << "a message of " << length << " bytes, damaged";
                const auto stream = std::make_pair(h.sender, h.thread);
                ASSERT_GE(h.seq, next[stream]) << "out of order or twice";
                next[stream] = h.seq + 1;
                if (h.end) {
                    EXPECT_EQ(h.sentToNode, arrived[stream]) << "stream " << h.sender << "/" << h.thread;
                    ++ends;
                } else {
                    ++arrived[stream];
                    ++total;
                }
            }
            ch.Send(std::to_string(total));
        }));
    for (auto &n : nodes) ASSERT_EQ("ready", n->Receive());
    std::vector<std::unique_ptr<Child>> senders;
    for (uint32_t s = 0; s < kSenders; ++s)
        senders.push_back(std::make_unique<Child>([s](Channel &ch) {
            long sent[kThreads] = {}, refused[kThreads] = {};
            std::vector<std::thread> threads;
            for (uint32_t t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    uint32_t toNode[kNodes] = {}, seq = 0;
                    std::minstd_rand random(s * 10 + t);
                    for (int i = 0; i < kPerThread; ++i, ++seq) {
                        const int n = i % kNodes;
                        const auto m = Message({s, t, seq, 0, 0}, 20 + random() % 500);
                        const int rc = QelMsg_SendMessage_kt48(1, static_cast<unsigned long>(301 + n), 0, m.data(), m.size());
                        EXPECT_TRUE(rc == QELMSG_OK || rc == QELMSG_E_FULL) << rc;
                        (rc == QELMSG_OK ? sent : refused)[t] += 1;
                        toNode[n] += rc == QELMSG_OK;
                    }
                    for (int n = 0; n < kNodes; ++n, ++seq) {
                        const auto m = Message({s, t, seq, 1, toNode[n]}, 20);
                        while (QelMsg_SendMessage_kt48(1, static_cast<unsigned long>(301 + n), 0, m.data(), m.size()) ==
                               QELMSG_E_FULL)
                            std::this_thread::yield();
                    }
                });
            for (auto &t : threads) t.join();
            long total = 0;
            for (uint32_t t = 0; t < kThreads; ++t) {
                EXPECT_EQ(kPerThread, sent[t] + refused[t]);
                total += sent[t];
            }
            ch.Send(std::to_string(total));
        }));
    long sent = 0, received = 0;
    for (auto &s : senders) sent += std::stol("0" + s->Receive("the sender's count"));
    for (auto &n : nodes) received += std::stol("0" + n->Receive("the node's count"));
    EXPECT_EQ(sent, received);
    EXPECT_GT(received, 0);
    for (auto &s : senders) EXPECT_EQ(0, s->Wait());
    for (auto &n : nodes) EXPECT_EQ(0, n->Wait());
}

// Senders and the node's receiver are killed at random and started again.
// No message arrives damaged, twice or out of its sender's order, and no
// send blocks or fails otherwise than the node being gone or full; after
// the kills a new sender and receiver exchange as ever.
TEST_F(MsgLoad, SendersAndReceiversKilledAtRandomLeaveTheOthersWorking) {
    static constexpr unsigned short kPno = 310;
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::minstd_rand random(seed);
    const auto receiver = [] {
        return std::make_unique<Child>([](Channel &ch) {
            // The killed holder was reaped, so its name is gone.
            ASSERT_EQ(QELMSG_OK, QelMsg_RegisterNode_kt48(kPno, getpid(), pthread_self()));
            ch.Send("ready");
            std::map<uint32_t, uint32_t> next;
            uint8_t buf[600];
            for (;;) {
                unsigned int length = 0, from = 0;
                ASSERT_EQ(QELMSG_OK, QelMsg_ReceiveMessage(kPno, &length, &from, buf, sizeof buf));
                Head h{};
                ASSERT_TRUE(Intact(buf, length, &h)) << "a message of " << length << " bytes, damaged";
                ASSERT_EQ(from, h.sender) << "the sender the kernel names";
                ASSERT_GE(h.seq, next[h.sender]) << "out of order or twice, from " << h.sender;
                next[h.sender] = h.seq + 1;
            }
        });
    };
    const auto sender = [] {
        return std::make_unique<Child>([](Channel &) {
            std::minstd_rand own(static_cast<unsigned>(getpid()));
            for (uint32_t seq = 0;; ++seq) {
                const auto m = Message({static_cast<uint32_t>(getpid()), 0, seq, 0, 0}, 20 + own() % 500);
                const auto start = std::chrono::steady_clock::now();
                const int rc = QelMsg_SendMessage_kt48(1, kPno, 0, m.data(), m.size());
                ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a send blocked";
                ASSERT_TRUE(rc == QELMSG_OK || rc == QELMSG_E_FULL || rc == QELMSG_E_NONODE) << rc;
                if (rc != QELMSG_OK) std::this_thread::yield();
            }
        });
    };
    std::unique_ptr<Child> node = receiver();
    ASSERT_EQ("ready", node->Receive());
    std::unique_ptr<Child> senders[3];
    for (auto &s : senders) s = sender();
    int kills = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         std::chrono::steady_clock::now() < end; ++kills) {
        const timespec delay{0, static_cast<long>(random() % 20'000'000)};
        nanosleep(&delay, nullptr);  // a random moment of theirs, not an order of events
        const size_t victim = random() % 4;
        auto &child = victim == 3 ? node : senders[victim];
        child->Kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, child->Wait()) << "ended on its own: see its failures";
        child = victim == 3 ? receiver() : sender();
        if (victim == 3) {
            ASSERT_EQ("ready", node->Receive());
        }
    }
    for (auto &s : senders) {
        s->Kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, s->Wait());
    }
    node->Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, node->Wait());
    // Afterwards: a node and a sender as new.
    Child last([](Channel &ch) {
        ASSERT_EQ(QELMSG_OK, QelMsg_RegisterNode_kt48(kPno, getpid(), pthread_self()));
        ch.Send("ready");
        uint8_t buf[64];
        for (uint32_t seq = 0; seq < 100; ++seq) {
            unsigned int length = 0;
            Head h{};
            ASSERT_EQ(QELMSG_OK, QelMsg_ReceiveMessage(kPno, &length, nullptr, buf, sizeof buf));
            ASSERT_TRUE(Intact(buf, length, &h) && h.seq == seq);
        }
        ASSERT_EQ(QELMSG_OK, QelMsg_UnregisterNode_kt48(kPno));
    });
    ASSERT_EQ("ready", last.Receive());
    Child talker([](Channel &) {
        for (uint32_t seq = 0; seq < 100; ++seq) {
            const auto m = Message({1, 0, seq, 0, 0}, 40);
            ASSERT_EQ(QELMSG_OK, QelMsg_SendMessage_kt48(1, kPno, 0, m.data(), m.size()));
        }
    });
    EXPECT_EQ(0, talker.Wait());
    EXPECT_EQ(0, last.Wait());
    RecordProperty("kills", kills);
}

// More sending processes than a node could once hold connections for
// (KT48_MSG_SENDERS: 2000, fewer in the thread sanitizer's build), all
// alive at once: each message arrives once.
TEST_F(MsgLoad, TwoThousandSendingProcessesReachOneNode) {
    static constexpr unsigned short kPno = 320;
    static constexpr int kSenders = KT48_MSG_SENDERS;
    Child node([](Channel &ch) {
        ASSERT_EQ(QELMSG_OK, QelMsg_RegisterNode_kt48(kPno, getpid(), pthread_self()));
        ch.Send("ready");
        std::set<unsigned long> ids;
        uint8_t buf[16];
        for (int i = 0; i < kSenders; ++i) {
            unsigned int length = 0;
            ASSERT_EQ(QELMSG_OK, QelMsg_ReceiveMessage(kPno, &length, nullptr, buf, sizeof buf));
            unsigned long id = 0;
            std::memcpy(&id, buf, sizeof id);
            ASSERT_TRUE(length == 16 && id < kSenders && ids.insert(id).second) << "id " << id;
        }
        ch.Send("all");
        ch.Receive("the end");
    });
    ASSERT_EQ("ready", node.Receive());
    int hold[2], statuses[2];
    ASSERT_EQ(0, pipe2(hold, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(statuses, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
    posix_spawn_file_actions_adddup2(&actions, statuses[1], 1);
    const std::string pno = std::to_string(kPno), count = std::to_string(kSenders);
    char *argv[] = {const_cast<char *>(KT48_MSG_SENDER_PATH), const_cast<char *>(pno.c_str()),
                    const_cast<char *>(count.c_str()), nullptr};
    pid_t senders = 0;
    const int spawned = posix_spawn(&senders, KT48_MSG_SENDER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(hold[0]);
    close(statuses[1]);
    if (spawned != 0) close(hold[1]);
    ASSERT_EQ(0, spawned);
    // Each sender prints its status: all of them sent.
    std::string out;
    char chunk[4096];
    pollfd p{statuses[0], POLLIN, 0};
    while (std::count(out.begin(), out.end(), '\n') < kSenders && poll(&p, 1, 60000) == 1) {
        const ssize_t n = read(statuses[0], chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(statuses[0]);
    EXPECT_EQ(kSenders, std::count(out.begin(), out.end(), '\n'));
    EXPECT_EQ(std::string::npos, out.find_first_not_of("0\n")) << "a sender failed";
    EXPECT_EQ("all", node.Receive("every message", std::chrono::seconds(60)));
    close(hold[1]);  // the senders end
    int status = -1;
    EXPECT_EQ(senders, waitpid(senders, &status, 0));
    EXPECT_EQ(0, status);
    node.Send("end");
    EXPECT_EQ(0, node.Wait());
}

}  // namespace
