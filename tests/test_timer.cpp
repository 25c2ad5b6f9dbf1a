// Sleeps, the checksum, timer requests as a server receives them over the
// host's synchronous messages, and the timer server kt48-ted: expiries
// delivered to tasks of two processes, restarts and stops, bad clients,
// full and vanished tasks, and its end.

#include "harness.h"

#include "QelMsg_Client.h"
#include "kt48api.h"
#include "kt48host.h"
#include "qnx_msg.h"
#include "timers.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

using namespace kt48test;

namespace {

// Nanoseconds per millisecond, the scale of Now and of the due times in expiries.
constexpr uint64_t kMs = 1000000;

uint64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A timer request laid out byte by byte, as the server reads it.
std::string Request(uint16_t code, uint16_t pno, uint32_t id, uint8_t kind, uint32_t time) {
    // 72 bytes in all: a 16-byte head whose field at offset 10 holds 56, the size of the rest.
    std::string b(72, '\0');
    const auto put = [&b](size_t at, uint64_t v, size_t n) {
        // Writes n bytes of v, least significant first, so every field is little-endian.
        for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(4, pno, 2), put(6, pno, 2), put(8, code, 2), put(10, 56, 2);
    // Offset 30 holds 1 only when the code is a start; callers pass kind 0 and time 0 for stops.
    put(16, time, 4), put(28, pno, 2), put(30, code == TED_TIMER_START, 2), put(64, id, 4);
    b[68] = static_cast<char>(kind), b[69] = 1;
    return b;
}

std::string Hex(const void *p, size_t n) {
    std::string s;
    char two[3];
    // Two lowercase hex digits per byte, so whole requests compare as text.
    for (size_t i = 0; i < n; ++i) std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char *>(p)[i]), s += two;
    return s;
}

// The system call a thread is blocked in.
long SyscallOf(pid_t pid, pid_t tid) { return SyscallIn(pid, tid); }

struct Expiry {
    SYSMSG_HEADER header;
    TED_EXPIRY body;
};

Expiry NextExpiry(unsigned short pno, DWORD mode = SYSMSG_WAIT) {
    Expiry x{};
    // Any result other than 1 returns a zeroed expiry. The no-wait loops below take its header
    // code 0 as an empty queue.
    if (_sys_RcvMsg(pno, sizeof x, &x, mode) != 1) return Expiry{};
    // Each expiry must come from sender 0, be addressed to the node asked for, and carry a body of
    // exactly the expiry's size.
    EXPECT_TRUE(x.header.sender == 0 && x.header.receiver == pno && x.header.code == TED_TIMER_EXPIRED &&
                x.header.length == sizeof x.body)
        << Hex(&x.header, sizeof x.header);
    return x;
}

class Timer : public SessionTest {
protected:
    // The timer server, started as a user starts it, once it takes
    // requests; as an ordinary user when this process may become one.
    std::unique_ptr<Child> StartTed(bool ordinaryUser = false) {
        // The fork-and-drop path runs only when a root process asks for an ordinary user.
        // Otherwise the server binary runs under this process's own user, with ready descriptor 4.
        auto ted = !ordinaryUser || geteuid() != 0
                       ? std::make_unique<Child>(std::vector<std::string>{KT48_TED_PATH, "--ready-fd", "4"})
                       : std::make_unique<Child>([](Channel &ch) {
                             // Groups first, then the group, then the user, so that each earlier
                             // call still has the right to run.
                             ASSERT_TRUE(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
                             // Clearing close-on-exec keeps the channel's write end open across
                             // execl. Its number is passed so the server can report "ready" on it.
                             fcntl(ch.out(), F_SETFD, 0);
                             execl(KT48_TED_PATH, "kt48-ted", "--ready-fd", std::to_string(ch.out()).c_str(), nullptr);
                         });
        // The server is returned only after it reports ready, so the caller's first requests find
        // the name served.
        EXPECT_EQ("ready", ted->Receive("the timer server to be ready"));
        return ted;
    }
};

// A stand-in server records each request it receives, with the client's
// pid and the lengths, and replies the parent's word; the client calls
// in a process of its own, first with nobody serving the name.
TEST_F(Timer, RequestsReachTheServerByteByByteAndItsReplyWordDecidesTheStop) {
    const auto server = [](Channel &ch) {
        name_attach_t *a = name_attach(nullptr, "TED", 0);
        ASSERT_NE(nullptr, a);
        ch.Send("ready");
        for (;;) {
            unsigned char buf[128];
            _msg_info info{};
            const int rcvid = MsgReceive(a->chid, buf, sizeof buf, &info);
            ASSERT_GT(rcvid, 0);
            // Each report holds the sender's pid, the bytes sent, the room for the reply and the
            // request in hex; the loop below checks these against 72 and 4.
            ch.Send(std::to_string(info.pid) + " " + std::to_string(info.srcmsglen) + " " +
                    std::to_string(info.dstmsglen) + " " + Hex(buf, info.msglen));
            const std::string word = ch.Receive("the reply word");
            // Returning leaves the client blocked on a server that exits; the client must report
            // that as -1.
            if (word == "end") return;  // ends with the request unanswered
            // "gone" replies 1 to a client already killed, so MsgReply must fail. Any other word
            // is sent as the 32-bit reply.
            const uint32_t w = static_cast<uint32_t>(std::stoul(word == "gone" ? "1" : word));
            EXPECT_EQ(word == "gone" ? -1 : 0, MsgReply(rcvid, 0, &w, sizeof w)) << word;
            EXPECT_EQ(-1, MsgReply(rcvid, 0, &w, sizeof w)) << "answered twice";
        }
    };
    const uint16_t P = 0x1234, S = TED_TIMER_START, T = TED_TIMER_STOP;
    // Each row gives a name, the call, its result, the exact request the server must see (empty
    // when nothing may be sent) and the reply word. Kind 3 and time 0 are refused locally with -2.
    // A stop of kind 5 is sent with kind 0. A stop answered 0 yields -1, but one answered 256
    // yields 0, so the whole word counts, not its low byte. A start yields 0 whether answered 1 or
    // 0.
    const struct { const char *what; std::function<int()> call; int result; std::string request; const char *reply; } calls[] = {
        {"start of kind 3", [] { return _sys_ReqTimerStart(0x1234, 0xAABBCCDD, 3, 10); }, -2, "", ""},
        {"start of time 0", [] { return _sys_ReqTimerStart(0x1234, 1, 1, 0); }, -2, "", ""},
        {"one-shot start", [] { return _sys_ReqTimerStart(0x1234, 0x01020304, 1, 0x11223344); }, 0, Request(S, P, 0x01020304, 1, 0x11223344), "1"},
        {"cyclic start answered 0", [] { return _sys_ReqTimerStart(0x1234, 5, 2, 100); }, 0, Request(S, P, 5, 2, 100), "0"},
        {"stop of kind 3", [] { return _sys_TimerStop(0x1234, 0x01020304, 3); }, -2, "", ""},
        {"stop of kind 5", [] { return _sys_TimerStop(0x1234, 0x01020304, 5); }, 0, Request(T, P, 0x01020304, 0, 0), "1"},
        {"stop answered 0", [] { return _sys_TimerStop(0xFFFF, 7, 1); }, -1, Request(T, 0xFFFF, 7, 0, 0), "0"},
        {"stop answered 256", [] { return _sys_TimerStop(0x1234, 7, 2); }, 0, Request(T, P, 7, 0, 0), "256"},
        {"stop whose server ends", [] { return _sys_TimerStop(0x1234, 9, 1); }, -1, Request(T, P, 9, 0, 0), "end"},
        {"start to the next server", [] { return _sys_ReqTimerStart(0x1234, 10, 2, 5); }, 0, Request(S, P, 10, 2, 5), "1"},
        {"stop after a client died", [] { return _sys_TimerStop(0x1234, 10, 2); }, 0, Request(T, P, 10, 0, 0), "1"},
        {"start after the server was replaced", [] { return _sys_ReqTimerStart(0x1234, 11, 1, 1); }, 0, Request(S, P, 11, 1, 1), "0"}};
    Child client([&](Channel &ch) {
        // With no server, the stop fails while the start still reports 0.
        EXPECT_EQ(-1, _sys_TimerStop(1, 1, 1)) << "nobody serves TED";
        EXPECT_EQ(0, _sys_ReqTimerStart(1, 1, 1, 1)) << "nobody serves TED";
        ch.Send("alone");
        for (const auto &c : calls) {
            // Each call waits for the parent's go, so the parent can swap servers between calls.
            ch.Receive("go");
            ch.Send(std::to_string(c.call()));
        }
    });
    ASSERT_EQ("alone", client.Receive());
    auto ted = std::make_unique<Child>(server);
    ASSERT_EQ("ready", ted->Receive());
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        // The client keeps its connection from earlier calls, yet the new server under the same
        // name must still receive the request.
        if (c.what == std::string("start after the server was replaced")) {  // while the client's connection idles
            ted->Kill(SIGKILL);
            ted->Wait();
            ted = std::make_unique<Child>(server);
            ASSERT_EQ("ready", ted->Receive());
        }
        client.Send("go");
        if (!c.request.empty()) {
            // The request must come from the client's pid, with 72 bytes sent and 4 bytes of room
            // for the reply.
            EXPECT_EQ(std::to_string(client.pid()) + " 72 4 " + Hex(c.request.data(), 72), ted->Receive("a request"));
            ted->Send(c.reply);
        }
        EXPECT_EQ(std::to_string(c.result), client.Receive("the call's result"));
        if (std::string(c.reply) == "end") {
            EXPECT_EQ(0, ted->Wait());
            ted = std::make_unique<Child>(server);
            ASSERT_EQ("ready", ted->Receive());
        } else if (std::string(c.what) == "start to the next server") {
            // A client killed while it waits for the reply costs the server nothing.
            Child victim([](Channel &) { _sys_TimerStop(0x4444, 1, 1); });
            EXPECT_EQ(std::to_string(victim.pid()) + " 72 4 " + Hex(Request(T, 0x4444, 1, 0, 0).data(), 72), ted->Receive());
            // Killing the victim only once it blocks in recvmsg makes it die waiting for the
            // reply, after its request has been sent.
            WaitUntil([&] { return SyscallOf(victim.pid(), victim.pid()) == SYS_recvmsg; }, "the victim to wait");
            victim.Kill(SIGKILL);
            victim.Wait();
            ted->Send("gone");
        }
    }
    EXPECT_EQ(0, client.Wait());
    ted->Kill(SIGKILL);
}

TEST_F(Timer, TedDeliversOneShotAndDriftFreeCyclicExpiriesToTasksOfTwoProcessesAndStopsAndRestartsThem) {
    auto ted = StartTed(true);
    // A receives its one-shot and cyclic timers, stops and restarts them;
    // B runs a timer of the same id as A's at the same time.
    const auto task = [](unsigned short pno, bool a) {
        return [pno, a](Channel &) {
            // Every expiry this task reads arrives by node number, so the node is bound to this
            // process and thread first.
            ASSERT_EQ(0, QelMsg_RegisterNode_kt48(pno, getpid(), pthread_self()));
            const uint64_t t0 = Now();
            // Only A starts the 20 ms one-shot. Its id 1 is the same id B uses for its cyclic
            // timer.
            ASSERT_TRUE(!a || _sys_ReqTimerStart(pno, 1, TIMER_ONESHOT, 20) == 0);
            ASSERT_EQ(0, _sys_ReqTimerStart(pno, a ? 2 : 1, TIMER_CYCLIC, 10));
            int oneShots = 0;
            uint32_t count = 0;
            uint64_t first = 0;
            // n counts only cyclic expiries. A's one-shot, which may arrive between any of them,
            // is counted separately.
            for (int n = 0; n < 5;) {
                const Expiry x = NextExpiry(pno);
                if (a && x.body.timerId == 1) {
                    ++oneShots;
                    EXPECT_TRUE(x.body.count == 1 && x.body.due >= t0 + 20 * kMs);
                    continue;
                }
                ASSERT_EQ(a ? 2u : 1u, x.body.timerId);
                ASSERT_GT(x.body.count, count);
                // The first expiry read may already carry a count above 1 if periods passed
                // unread. Backing off count-1 periods recovers the due time of count 1: count 3
                // due at D gives D minus 20 ms.
                if (count == 0) first = x.body.due - (x.body.count - 1) * 10 * kMs;
                count = x.body.count;
                // Every due time must lie on the grid of whole 10 ms periods from that start,
                // however late the task reads.
                EXPECT_EQ(first + (count - 1) * 10 * kMs, x.body.due) << "a period drifted at expiry " << count;
                // A due time in the future would mean an expiry was sent early.
                EXPECT_LE(x.body.due, Now());
                ++n;
            }
            EXPECT_EQ(a ? 1 : 0, oneShots);
            EXPECT_EQ(0, _sys_TimerStop(pno, a ? 2 : 1, TIMER_CYCLIC));
            EXPECT_EQ(-1, _sys_TimerStop(pno, a ? 2 : 1, TIMER_ANY)) << "stopped already";
            EXPECT_EQ(-1, _sys_TimerStop(pno, 77, TIMER_ONESHOT)) << "never started";
            if (!a) return;
            EXPECT_EQ(-1, _sys_TimerStop(pno, 1, TIMER_ONESHOT)) << "a one-shot timer ends when it expires";
            // Drains expiries queued before the stop; none of them may belong to the ended
            // one-shot.
            for (Expiry x; (x = NextExpiry(pno, SYSMSG_NOWAIT)).header.code != 0;) EXPECT_EQ(2u, x.body.timerId);
            // Id 3 starts as cyclic with a 100-second period and is then restarted as a 15 ms
            // one-shot.
            ASSERT_EQ(0, _sys_ReqTimerStart(pno, 3, TIMER_CYCLIC, 100000));
            const uint64_t restart = Now();
            ASSERT_EQ(0, _sys_ReqTimerStart(pno, 3, TIMER_ONESHOT, 15));
            ASSERT_EQ(0, _sys_ReqTimerStart(pno, 4, TIMER_ONESHOT, 40));
            const Expiry three = NextExpiry(pno), four = NextExpiry(pno);
            // Expiring within 100 ms shows the restart replaced the 100-second timer.
            EXPECT_TRUE(three.body.timerId == 3 && three.body.count == 1 && three.body.due >= restart + 15 * kMs &&
                        three.body.due < restart + 100 * kMs);
            EXPECT_EQ(4u, four.body.timerId) << "after a restart as one-shot, one expiry; none after a stop";
        };
    };
    Child a(task(0x101, true)), b(task(0x102, false));
    EXPECT_EQ(0, a.Wait());
    EXPECT_EQ(0, b.Wait());
    // SIGTERM is the orderly end, after which the server must exit 0.
    ted->Kill(SIGTERM);
    EXPECT_EQ(0, ted->Wait());
}

// Malformed requests are answered 0 and counted, a client that speaks no
// protocol is dropped, a client killed while it waits has its timer end
// at its first due time, unsent, a task that reads nothing loses what
// its queue cannot hold, many clients are served at once; SIGTERM ends it
// all, with the counts.
TEST_F(Timer, TedSurvivesBadAndDyingClientsDropsWhatTasksCannotTakeAndEndsCleanlyOnSigterm) {
    auto ted = StartTed();
    Child garbage([](Channel &) {
        const int coid = name_open("TED", 0);
        ASSERT_GE(coid, 0);
        const std::string start = Request(TED_TIMER_START, 0x201, 1, 1, 100000), stop = Request(TED_TIMER_STOP, 0x201, 1, 0, 0);
        const auto with = [](std::string b, size_t at, char v) { return b[at] = v, b; };
        // Eleven malformed variants: too short, one byte too long, empty, code 4 at offset 8,
        // length 55 at 10, the pno at 28 and 29 zeroed, byte 69 set to 2, the start flag at 30
        // cleared, kind 3 at 68, time 0 across 16 to 19, and a stop that carries the start flag.
        const std::string bad[] = {start.substr(0, 10), start + "x", "", with(start, 8, 4), with(start, 10, 55), with(with(start, 16 + 12, 0), 16 + 13, 0),
                                   with(start, 16 + 53, 2), with(start, 16 + 14, 0), with(start, 16 + 52, 3), with(start, 16, 0).replace(17, 3, 3, '\0'),
                                   with(stop, 16 + 14, 1)};
        for (const std::string &b : bad) {
            uint32_t reply = 7;
            // MsgSend returns 0 and the reply overwrites the 7 with 0, so a refusal reaches the
            // client as a reply, not as a broken connection.
            EXPECT_EQ(0, MsgSend(coid, b.data(), b.size(), &reply, sizeof reply)) << Hex(b.data(), b.size());
            EXPECT_EQ(0u, reply) << Hex(b.data(), b.size());
        }
        sockaddr_un addr{AF_UNIX, {}};
        // The address is abstract: sun_path begins with a zero byte, and the length covers only
        // the family, that byte and the name, with no terminator.
        ASSERT_EQ(0, KT48Host_SystemName("QnxName.TED", addr.sun_path + 1, sizeof addr.sun_path - 1));
        const int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        ASSERT_EQ(0, connect(raw, reinterpret_cast<sockaddr *>(&addr),
                             static_cast<socklen_t>(sizeof addr.sun_family + 1 + std::strlen(addr.sun_path + 1))));
        // Two bytes form no request at all; recv returning 0 below means the server closed the
        // connection.
        EXPECT_EQ(2, send(raw, "xy", 2, 0));
        char none;
        EXPECT_EQ(0, recv(raw, &none, 1, 0)) << "dropped";
        close(raw);
        uint32_t reply = 0;
        // On the same connection, after all the malformed requests, a valid start and stop are
        // still answered 1.
        for (const std::string *r : {&start, &stop}) {
            EXPECT_EQ(0, MsgSend(coid, r->data(), r->size(), &reply, sizeof reply));
            EXPECT_EQ(1u, reply);
        }
    });
    EXPECT_EQ(0, garbage.Wait());
    // While the server is stopped, the victim's request stays unread until SIGCONT.
    ted->Kill(SIGSTOP);
    WaitUntil([&] {
        siginfo_t info{};
        // WNOWAIT only checks the stopped state without consuming it.
        return waitid(P_PID, static_cast<id_t>(ted->pid()), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == ted->pid();
    }, "the timer server to stop");
    Child victim([](Channel &) { _sys_ReqTimerStart(0x202, 1, TIMER_CYCLIC, 5); });  // a node nobody registers
    WaitUntil([&] { return SyscallOf(victim.pid(), victim.pid()) == SYS_recvmsg; }, "the client to wait for its reply");
    victim.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, victim.Wait());
    // Resumed, the server reads the dead client's start. Node 0x202 is never registered, so its
    // expiry can only be counted as task gone.
    ted->Kill(SIGCONT);
    // 2000 expiries at once overfill the task's queue; the sentinel of its
    // other node is due after all of them.
    Child full([](Channel &) {
        ASSERT_EQ(0, QelMsg_RegisterNode_kt48(0x203, getpid(), pthread_self()));
        ASSERT_EQ(0, QelMsg_RegisterNode_kt48(0x204, getpid(), pthread_self()));
        // 2000 one-shots of 1 ms all fall due well before the 20 ms sentinel on the other node.
        for (uint32_t id = 1; id <= 2000; ++id) ASSERT_EQ(0, _sys_ReqTimerStart(0x203, id, TIMER_ONESHOT, 1));
        ASSERT_EQ(0, _sys_ReqTimerStart(0x204, 1, TIMER_ONESHOT, 20));
        // Blocking on 0x204 alone gives the 2000 earlier expiries time to arrive first; the 0x203
        // queue is then drained without waiting.
        EXPECT_EQ(1u, NextExpiry(0x204).body.timerId);
        int received = 0;
        while (NextExpiry(0x203, SYSMSG_NOWAIT).header.code != 0) ++received;
        // More than 10 shows delivery worked; fewer than 2000 shows the full queue dropped some.
        EXPECT_TRUE(received > 10 && received < 2000) << received;
    });
    std::vector<std::unique_ptr<Child>> clients;
    for (int c = 0; c < 6; ++c)
        clients.push_back(std::make_unique<Child>([c](Channel &) {
            // Six clients, each on its own node, start, stop and stop again 100 timers at the same
            // time, so the server must serve them side by side.
            for (DWORD id = 0; id < 100; ++id) {
                ASSERT_EQ(0, _sys_ReqTimerStart(static_cast<unsigned short>(0x300 + c), id, TIMER_CYCLIC, 60000));
                ASSERT_EQ(0, _sys_TimerStop(static_cast<unsigned short>(0x300 + c), id, TIMER_ANY)) << id;
                ASSERT_EQ(-1, _sys_TimerStop(static_cast<unsigned short>(0x300 + c), id, TIMER_ANY)) << id;
            }
        }));
    for (auto &c : clients) EXPECT_EQ(0, c->Wait());
    EXPECT_EQ(0, full.Wait());
    ted->Kill(SIGTERM);
    EXPECT_EQ(0, ted->Wait());
    // refused and running start at 9, so any field sscanf leaves unset fails the check below,
    // besides failing the count of 6.
    unsigned long long delivered = 0, gone = 0, dropped = 0, malformed = 0, refused = 9;
    unsigned running = 9;
    const std::string err = ted->Stderr();
    // 33 is the length of this prefix; the counts follow it.
    const size_t at = err.find("kt48-ted: stopped by Terminated: ");
    ASSERT_NE(std::string::npos, at) << err;
    EXPECT_EQ(6, std::sscanf(err.c_str() + at + 33,
                             "%llu expiries delivered, %llu dropped (task gone), %llu dropped (queue full), %llu requests "
                             "malformed, %llu starts refused (table full), %u timers were running",
                             &delivered, &gone, &dropped, &malformed, &refused, &running))
        << err;
    // The 11 malformed match the bad list; no start found the table full, and no timer was left
    // running at the end.
    EXPECT_TRUE(delivered > 10 && gone > 0 && dropped > 0 && malformed == 11 && refused == 0 && running == 0) << err;
    // Each malformed request also logs one refusal line.
    EXPECT_EQ(11u, Find(ted->Log(), "TED: refused a request").size());
    Child after([](Channel &) {
        EXPECT_EQ(-1, name_open("TED", 0));
        EXPECT_EQ(ENOENT, errno);
    });
    EXPECT_EQ(0, after.Wait());
}

// The server's table against a plain model: random starts, restarts, stops
// and expiries in a table small enough to fill and to crowd its hash.
TEST(TimerTable, KeepsEveryTimerFindableAndTheFirstDueFirstThroughAnySequence) {
    struct Model { int64_t due, period; uint32_t count; };
    std::map<uint64_t, Model> model;
    ted::TimerTable t;
    // 64 entries, while 3 pnos times 40 ids make 120 keys, so starts do meet a full table.
    ASSERT_TRUE(ted::TableInit(t, 64));
    // A fixed seed replays the same sequence on every run.
    std::mt19937_64 random(48);
    const auto below = [&random](uint64_t n) { return static_cast<int64_t>(random() % n); };
    int64_t now = 0;
    // The loop stops at the first failure, so one error is not reported again over the rest of the
    // 100000 steps.
    for (int step = 0; step < 100000 && !HasFailure(); ++step) {
        const uint64_t key = ted::Key(static_cast<uint16_t>(below(3)), static_cast<uint32_t>(below(40)));
        if (const int64_t op = below(3); op == 0) {
            // Due 1 to 100 ahead; the period is 0 (a one-shot) half the time, otherwise 1 to 50.
            const int64_t due = now + 1 + below(100), period = below(2) * (1 + below(50));
            // A restart of a key already present needs no new slot; a new key needs a free one.
            const bool room = model.count(key) != 0 || model.size() < 64;
            ASSERT_EQ(room, ted::TableStart(t, key, due, period, 0));
            if (room) model[key] = Model{due, period, 0};
        } else if (op == 1) {
            ASSERT_EQ(model.erase(key) == 1, ted::TableStop(t, key));
        } else if (const ted::Timer *first = ted::TableFirst(t); first == nullptr) {
            ASSERT_TRUE(model.empty());
        } else {
            // Ties in due time are allowed: only the earliest due value is compared, and the
            // returned key is then checked against its own model entry.
            const auto earliest = std::min_element(model.begin(), model.end(),
                                                   [](const auto &a, const auto &b) { return a.second.due < b.second.due; });
            ASSERT_EQ(1u, model.count(first->key));
            Model &m = model[first->key];
            ASSERT_TRUE(first->due == earliest->second.due && first->due == m.due && first->period == m.period &&
                        first->count == m.count) << "step " << step;
            const uint64_t expired = first->key;
            // now lands on the due time or up to 119 past it, so several periods can pass at once.
            now = first->due + below(120);
            ted::TableAdvance(t, now);
            if (m.period == 0) {
                model.erase(expired);
                continue;
            }
            m.due += m.period;
            // Periods already due by now are skipped whole, and the count grows only by those.
            // Example: due 10, period 3, now 20 gives due 13, still not after 20, so skipped =
            // (20-13)/3+1 = 3, due ends at 22 and count grows by 3.
            const int64_t skipped = m.due <= now ? (now - m.due) / m.period + 1 : 0;
            m.due += skipped * m.period;
            m.count += static_cast<uint32_t>(skipped);
        }
    }
    // Every key the model still holds must be stoppable, after which the table is empty.
    for (const auto &entry : model) EXPECT_TRUE(ted::TableStop(t, entry.first));
    EXPECT_EQ(nullptr, ted::TableFirst(t));
    ted::TableFree(t);
}

TEST(Sleep, UnlimitedSleepsNeverReturnAndFiniteOnesLastTheirTimeThroughSignals) {
    Child sleeper([](Channel &) {
        // Static, so the handler, a lambda with no captures, can reach it.
        static std::atomic<int> signals{0};
        signal(SIGUSR1, [](int) { ++signals; });
        std::atomic<int> returned{0};
        // Sleep(0) and all-ones millisecond and second counts each mean sleeping forever.
        const std::function<int()> forever[] = {[] { return _sys_Sleep(0); }, [] { return _sys_MilliSecSleep(0xFFFFFFFF); },
                                                [] { return _sys_SecSleep(0xFFFFFFFF); }};
        for (const auto &f : forever) {
            std::atomic<pid_t> tid{0};
            // Detached, since these threads never return; the thread stores its tid before it
            // starts to sleep.
            std::thread([&] { tid = static_cast<pid_t>(syscall(SYS_gettid)), f(), ++returned; }).detach();
            const auto asleep = [&] {
                // Until the thread has stored its id, it does not count as asleep.
                const long call = tid ? SyscallOf(getpid(), tid) : -1;
                return call == SYS_clock_nanosleep || call == SYS_nanosleep;
            };
            ASSERT_TRUE(WaitUntil(asleep, "the sleeper to sleep"));
            const int before = signals;
            // tgkill sends the signal to the sleeping thread itself, not to whichever thread the
            // process would pick.
            syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
            // After the handler runs, the thread must go back into the sleep call rather than
            // return.
            WaitUntil([&] { return signals > before && asleep(); }, "the sleeper to sleep again after a signal");
        }
        EXPECT_EQ(0, returned.load());
        const struct { const char *what; std::function<int()> call; uint64_t atLeast; } finite[] = {
            {"yield", [] { return _sys_MilliSecSleep(0) + _sys_SecSleep(0) + _sys_Sleep(1); }, 0},
            {"5 ticks", [] { return _sys_Sleep(5); }, 50 * kMs},
            {"ticks * 10 modulo 2^32", [] { return _sys_Sleep(0x1999999A); }, 4 * kMs},
            {"one second", [] { return _sys_SecSleep(1); }, 1000 * kMs},
            {"through a signal", [] {
                 std::thread([] {
                     // Signals the process once the main thread sleeps; the full 200 ms must still
                     // pass.
                     WaitUntil([] { return SyscallOf(getpid(), getpid()) == SYS_clock_nanosleep; }, "the sleep");
                     kill(getpid(), SIGUSR1);
                 }).detach();
                 return _sys_MilliSecSleep(200);
             }, 200 * kMs}};
        for (const auto &f : finite) {
            const uint64_t t0 = Now();
            EXPECT_EQ(0, f.call()) << f.what;
            EXPECT_GE(Now() - t0, f.atLeast) << f.what;
        }
    });
    EXPECT_EQ(0, sleeper.Wait());
}

TEST(Sum, AddsWholeElementsOfTheUnitAsUnsignedLittleEndianValuesModulo2To32) {
    const unsigned char data[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 5};
    // "abc" by 1 is 97+98+99 = 294. Three bytes hold no whole 4-byte unit, so 0, and units of 3
    // also give 0. data+1 by 2 adds FFFF twice for 0x1FFFE and leaves the odd byte out. data+1 by
    // 4 adds FFFFFFFF and 2, wrapping to 1, and a ninth byte changes nothing. data by 2 reads 00
    // FF as 0xFF00.
    const struct { const void *p; DWORD size, unit, sum; } table[] = {
        {"abc", 3, 1, 294},          {"abc", 3, 4, 0},       {"abc", 3, 3, 0},         {nullptr, 3, 1, 0},
        {"abc", 0, 1, 0},            {data + 1, 5, 2, 0x1FFFE}, {data + 1, 8, 4, 1},  {data + 1, 9, 4, 1},
        {data, 10, 1, 4 * 255 + 7}, {data, 5, 2, 0xFF00 + 0xFFFF}};
    for (const auto &row : table) EXPECT_EQ(row.sum, _sys_Sum(row.p, row.size, row.unit)) << row.size << " by " << row.unit;
    // Setting _instance to a nonzero value lets the check show that Misc_Init resets it to 0.
    _instance = 7;
    EXPECT_TRUE(Misc_Init() == 0 && _instance == 0 && Misc_Term() == 0 && _sys_TimerApiInit() == 0 && _sys_TimerInitGpsStat() == 0);
}

}  // namespace
