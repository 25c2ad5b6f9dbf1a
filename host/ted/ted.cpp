// kt48-ted: the timer server of a system, served under the name "TED".
//
// Tasks ask for timers with _sys_ReqTimerStart and stop them with
// _sys_TimerStop, as synchronous requests; each expiry reaches the timer's
// task as a task message. One thread receives the requests, one keeps the
// timers: it waits on the monotonic clock for the first due time of a heap
// of running timers, so that an expiry costs the same among ten timers
// as among ten thousand. A message that finds its task gone or its queue
// full is dropped and counted: the server never waits for a task. A timer
// ends with the process that started it: a task killed with its timers
// running must not leave them firing for good into whichever process
// registers its pno next.

#include "NS_Logger.h"
#include "QelMsg_Client.h"
#include "kt48host.h"
#include "procid.h"
#include "qnx_msg.h"
#include "requests.h"
#include "timers.h"

#include <kt48layout/message.h>

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t kDefaultCapacity = 65536;
constexpr uint32_t kMaxCapacity = 1u << 24;
constexpr int kBatch = 256;  // expiries sent before requests get the lock again

struct Counters {
    unsigned long long delivered, gone, full, malformed, refused;
};

struct Server {
    pthread_mutex_t lock;  // the table, the counters and stopping
    pthread_cond_t changed;  // on the monotonic clock: the first due time may be earlier, or stop
    ted::TimerTable table;
    Counters counters;
    bool stopping;
    int chid;
};

Server g_server;

int64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec at(int64_t ns) { return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

// Caller holds the lock.
void deliver(const ted::Timer &t) {
    struct {
        SYSMSG_HEADER header;
        TED_EXPIRY expiry;
    } m{};
    const auto pno = static_cast<uint16_t>(t.key >> 32);
    m.header.receiver = pno;
    m.header.code = TED_TIMER_EXPIRED;
    m.header.length = sizeof m.expiry;
    m.expiry = TED_EXPIRY{static_cast<uint32_t>(t.key), t.count, static_cast<uint64_t>(t.due)};
    const int status = QelMsg_SendMessage_kt48(0, pno, TED_TIMER_EXPIRED, &m, sizeof m);
    if (status == QELMSG_OK) ++g_server.counters.delivered;
    else if (status == QELMSG_E_FULL) ++g_server.counters.full;
    else ++g_server.counters.gone;
}

void *keepTimers(void *) {
    // The host may wake a sleeper up to its timer slack late (50 us by
    // default); a timer thread asks for its due time exactly.
    prctl(PR_SET_TIMERSLACK, 1ul);
    Server &s = g_server;
    pthread_mutex_lock(&s.lock);
    while (!s.stopping) {
        ted::Timer *first = ted::TableFirst(s.table);
        int64_t current = now();
        if (first == nullptr) {
            pthread_cond_wait(&s.changed, &s.lock);
        } else if (first->due > current) {
            const timespec deadline = at(first->due);
            pthread_cond_timedwait(&s.changed, &s.lock, &deadline);
        } else {
            for (int n = 0; n < kBatch && first != nullptr && first->due <= current; ++n) {
                if (procid_alive(first->owner)) {
                    ++first->count;
                    deliver(*first);
                    ted::TableAdvance(s.table, current);
                } else {
                    ++s.counters.gone;
                    ted::TableStop(s.table, first->key);
                }
                first = ted::TableFirst(s.table);
            }
            // Let a request in between batches.
            pthread_mutex_unlock(&s.lock);
            pthread_mutex_lock(&s.lock);
        }
    }
    pthread_mutex_unlock(&s.lock);
    return nullptr;
}

// The reply word to one request: 1 when it started or stopped a timer, 0
// otherwise. Whatever the bytes, nothing but the table changes.
uint32_t handle(const ted::Request &r, const _msg_info &info) {
    if (r.problem != nullptr) {
        pthread_mutex_lock(&g_server.lock);
        ++g_server.counters.malformed;
        pthread_mutex_unlock(&g_server.lock);
        QelLog(4, __LINE__, "kt48-ted", "TED: refused a request from pid %d: %s (%zu bytes, code 0x%04x)\n",
               static_cast<int>(info.pid), r.problem, info.srcmsglen, static_cast<unsigned>(r.code));
        return 0;
    }
    // The requester waits for the reply, so its identity is read while it
    // lives; one that has ended already gets 0, and its timer ends at its
    // first due time.
    const procid_t owner = r.start ? procid_of(info.pid) : 0;
    pthread_mutex_lock(&g_server.lock);
    const uint32_t done = ted::Apply(g_server.table, r, now(), owner);
    if (r.start && done == 0) ++g_server.counters.refused;
    // The timer thread waits for the first due time; a timer that is
    // first now may be due before it.
    if (r.start && done != 0 && ted::TableFirst(g_server.table)->key == r.key) pthread_cond_signal(&g_server.changed);
    pthread_mutex_unlock(&g_server.lock);
    if (r.start && done == 0)
        QelLog(4, __LINE__, "kt48-ted", "TED: all %u timers run: pno %u timer %u refused\n", g_server.table.capacity,
               static_cast<unsigned>(r.key >> 32), static_cast<unsigned>(r.key & 0xFFFFFFFFu));
    return done;
}

// The running timers in due order of the heap's array, as many as one
// reply holds. Returns the reply's size.
size_t listTimers(unsigned char *reply, size_t room) {
    TED_LIST_REPLY head{};
    const size_t fits = (room - sizeof head) / sizeof(TED_LIST_RECORD);
    pthread_mutex_lock(&g_server.lock);
    const ted::TimerTable &t = g_server.table;
    head.total = t.running;
    for (uint32_t i = 0; i < t.running && head.listed < fits; ++i) {
        const ted::Timer &timer = t.timers[t.heap[i]];
        TED_LIST_RECORD r{};
        r.pno = static_cast<uint16_t>(timer.key >> 32);
        r.kind = timer.period != 0 ? TIMER_CYCLIC : TIMER_ONESHOT;
        r.timerId = static_cast<uint32_t>(timer.key);
        r.period = timer.period;
        r.due = timer.due;
        r.count = timer.count;
        std::memcpy(reply + sizeof head + head.listed * sizeof r, &r, sizeof r);
        ++head.listed;
    }
    pthread_mutex_unlock(&g_server.lock);
    std::memcpy(reply, &head, sizeof head);
    return sizeof head + head.listed * sizeof(TED_LIST_RECORD);
}

void *serveRequests(void *) {
    static unsigned char listing[QNX_MSG_MAX];
    for (;;) {
        unsigned char bytes[sizeof(TED_REQUEST)];
        _msg_info info{};
        const int rcvid = MsgReceive(g_server.chid, bytes, sizeof bytes, &info);
        if (rcvid < 0) {
            if (errno == EINTR) continue;
            return nullptr;  // detached: the server stops
        }
        const ted::Request r = ted::Decode(bytes, info.srcmsglen);
        if (r.listing) {
            MsgReply(rcvid, 0, listing, listTimers(listing, sizeof listing));
            continue;
        }
        const uint32_t reply = handle(r, info);
        MsgReply(rcvid, 0, &reply, sizeof reply);  // a client that ended meanwhile costs nothing
    }
}

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: kt48-ted [--capacity N] [--ready-fd FD]\n"
                 "Serves the timers of the system named by KT48_SESSION under the name \"TED\",\n"
                 "until SIGTERM or SIGINT.\n"
                 "  --capacity N   timers that may run at once (default %u)\n"
                 "  --ready-fd FD  write \"ready\" and a newline to FD once requests are taken, then close it\n",
                 kDefaultCapacity);
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long capacity = kDefaultCapacity;
    long readyFd = -1;
    const option options[] = {{"capacity", required_argument, nullptr, 'c'},
                              {"ready-fd", required_argument, nullptr, 'r'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        char *end = nullptr;
        if (c == 'c') capacity = std::strtoul(optarg, &end, 10);
        else if (c == 'r') readyFd = std::strtol(optarg, &end, 10);
        if (c == 'h') {
            usage(stdout);
            return 0;
        }
        if (c == '?' || (end != nullptr && (*end != '\0' || end == optarg)) || capacity == 0 ||
            capacity > kMaxCapacity || readyFd < -1 || readyFd > 1 << 20) {
            usage(stderr);
            return 2;
        }
    }
    if (optind != argc) {
        usage(stderr);
        return 2;
    }
    int valid = 1;
    const char *session = KT48Host_Session(&valid);
    const char *shown = session != nullptr ? session : "(none)";

    // Signals go to the thread that waits for them; a client that ends
    // must not end the server through SIGPIPE.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // One connection per task the timers reach, as many as the host allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    Server &s = g_server;
    pthread_mutex_init(&s.lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s.changed, &attr);
    if (!ted::TableInit(s.table, static_cast<uint32_t>(capacity))) {
        std::fprintf(stderr, "kt48-ted: no memory for %lu timers\n", capacity);
        return 1;
    }
    name_attach_t *attach = name_attach(nullptr, TIMER_SERVER_NAME, 0);
    if (attach == nullptr) {
        const int err = errno;
        if (!valid) std::fprintf(stderr, "kt48-ted: the session word \"%s\" is refused\n", shown);
        else if (err == EEXIST) std::fprintf(stderr, "kt48-ted: TED is served already in session %s\n", shown);
        else std::fprintf(stderr, "kt48-ted: cannot serve TED in session %s: %s\n", shown, std::strerror(err));
        return 1;
    }
    s.chid = attach->chid;
    pthread_t timers, requests;
    if (pthread_create(&timers, nullptr, keepTimers, nullptr) != 0 ||
        pthread_create(&requests, nullptr, serveRequests, nullptr) != 0) {
        std::fprintf(stderr, "kt48-ted: cannot start its threads\n");
        return 1;
    }
    std::fprintf(stderr, "kt48-ted: serving TED in session %s, pid %d, up to %lu timers\n", shown,
                 static_cast<int>(getpid()), capacity);
    if (readyFd >= 0) {
        const ssize_t w = write(static_cast<int>(readyFd), "ready\n", 6);
        (void)w;
        close(static_cast<int>(readyFd));
    }

    int signo = 0;
    while (sigwait(&stop, &signo) != 0) {
    }
    // Detaching ends the receiving thread and fails the clients still
    // waiting for a reply; the name and every socket go with it.
    name_detach(attach, 0);
    pthread_join(requests, nullptr);
    pthread_mutex_lock(&s.lock);
    s.stopping = true;
    pthread_cond_signal(&s.changed);
    pthread_mutex_unlock(&s.lock);
    pthread_join(timers, nullptr);
    const Counters &c = s.counters;
    std::fprintf(stderr,
                 "kt48-ted: stopped by %s: %llu expiries delivered, %llu dropped (task gone), %llu dropped "
                 "(queue full), %llu requests malformed, %llu starts refused (table full), %u timers were running\n",
                 strsignal(signo), c.delivered, c.gone, c.full, c.malformed, c.refused, s.table.running);
    ted::TableFree(s.table);
    return 0;
}
