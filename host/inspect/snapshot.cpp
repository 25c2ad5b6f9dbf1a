// Reading a session's tables from outside. Regions are mapped read-only,
// so the tool can neither take their locks nor block a process that
// does; each record is copied out and checked (stamp, bounds, names)
// before anything of it is kept, and a region smaller than its record is
// refused before it is mapped, so a damaged table gives an error, not a
// fault.

#include "snapshot.h"

#include "QelStd.h"
#include "QelMsg/queue.h"
#include "kt48host.h"
#include "procid.h"
#include "qnx_ext.h"
#include "qnx_msg.h"

#include <kt48layout/signature.h>

#include "kt48api/event.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace inspect {
namespace {

constexpr char kMutexSuffix[] = "_mtx";
constexpr char kSemaphoreLock[] = "KT48_SEMAPHORE_SEMAPHORE";
constexpr char kSemaphoreGuard[] = "KT48_SEMAPHORE_MUTEX";
constexpr char kNodePrefix[] = "QelMsgNode.";
constexpr char kQueuePrefix[] = "SYSMSG_QUEUE_DESCRIPTOR";
constexpr int kTimerWaitMs = 2000;
// A region deleted between its listing and its reading: not an error.
const char *const kGone = "is gone";

// The system's own regions, by the family they are shown with.
struct Known {
    const char *name;
    const char *family;
};
constexpr Known kKnown[] = {{"KT48_LAYOUT", "system"},        {"KT48_EVENT_TABLE", "event"},
                            {"KT48_SEMAPHORE_TABLE", "semaphore"}, {"TTBL", "thread"},
                            {"KT48_HOST_THREADS", "thread"},  {"System_Mutex", "system"},
                            {"System_Interlocked", "system"}};

// True when s begins with prefix; a string shorter than the prefix compares unequal, so it never
// matches.
bool startsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }
// The suffix must be strictly shorter than s, so a name that is only the suffix (for example
// "_mtx" alone) is not taken as ending with it, and readMutex's strip of the suffix never leaves
// an empty name.
bool endsWith(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Exact names in kKnown win over every pattern. The semaphore prefixes are tested before the mutex
// suffix, so a per-semaphore lock such as "KT48_SEMAPHORE_SEMAPHORE00007_mtx" is family
// "semaphore", not "mutex". ReadSession therefore never reads it as a standalone mutex;
// readSemaphores reads it through its table entry instead.
std::string familyOf(const std::string &name) {
    for (const Known &k : kKnown)
        if (name == k.name) return k.family;
    if (startsWith(name, kSemaphoreLock) || startsWith(name, kSemaphoreGuard)) return "semaphore";
    if (endsWith(name, kMutexSuffix)) return "mutex";
    if (startsWith(name, kNodePrefix)) return "node";
    return "shared-data";
}

// The region's bytes, copied into `out` (size bytes). Its object must
// hold at least that many; "" on success, else what went wrong.
std::string copyRegion(const std::string &region, void *out, size_t size, uint64_t *actual = nullptr) {
    // Only the first `size` bytes are mapped, even when the object is larger; *actual still
    // reports the object's full size. The length check before mmap keeps a short object from
    // faulting when it is read past its end.
    const std::string object = "/" + region;
    const int fd = shm_open_system(object.c_str(), O_RDONLY, 0);
    if (fd < 0) return errno == ENOENT ? kGone : "cannot be opened: " + std::string(std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return "cannot be examined";
    }
    if (actual != nullptr) *actual = static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_size) < size) {
        close(fd);
        return "is " + std::to_string(st.st_size) + " bytes, shorter than its " + std::to_string(size) +
               "-byte table: damaged";
    }
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // A mapping outlives its descriptor, so fd is closed before the copy.
    close(fd);
    if (p == MAP_FAILED) return "cannot be mapped: " + std::string(std::strerror(errno));
    // Later checks then work on this private copy, which writers of the live table cannot change
    // halfway through.
    std::memcpy(out, p, size);
    munmap(p, size);
    return "";
}

// A name field is shown only when it ends inside its field.
bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Ids of zero or below are never alive, and procid_of is not asked about them.
bool pidLives(int pid) { return pid > 0 && procid_of(pid) != 0; }

Process processOf(uint64_t identity) { return Process{procid_pid(identity), procid_alive(identity) != 0}; }

// The process of kernel thread tid, from the Tgid line of its status; 0
// when the thread is gone.
int processOfThread(int tid) {
    // Only the first 2047 bytes of the status text are searched; a Tgid line beyond them yields 0.
    char path[48], text[2048];
    std::snprintf(path, sizeof path, "/proc/%d/status", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // The leading newline makes "Tgid:" match only at a line start. Adding 6 skips "\nTgid:", and
    // atoi skips the whitespace after it: "\nTgid:\t1234" gives 1234.
    const char *line = std::strstr(text, "\nTgid:");
    return line != nullptr ? std::atoi(line + 6) : 0;
}

// Works on a copy of the lock word, so it reads the holder without taking the lock. When died is
// set, pid stays 0, the header's "cannot be known any more".
Holder holderOf(const pthread_mutex_t &copy) {
    Holder h;
    int died = 0;
    h.thread = qnx_mutex_holder(&copy, &died);
    if (h.thread == 0) return h;
    // processOfThread maps the holder's kernel thread id to its process id, because the lock word
    // names a thread, not a process.
    h.pid = died ? 0 : processOfThread(h.thread);
    h.alive = h.pid != 0 && pidLives(h.pid);
    return h;
}

// Slots with no process or a zero count are empty and are skipped. A process appears once per
// slot, so duplicates are possible here and are merged later by ProcessesOf.
void addOpeners(const OPENERS &o, std::vector<Process> &out) {
    for (const OPENER_RECORD &r : o.records)
        if (r.process != 0 && r.count != 0) out.push_back(processOf(r.process));
}

// T() value-initializes the object before copyRegion overwrites it. Tables go on the heap, not the
// stack, and an allocation failure yields nullptr, which each reader turns into "no memory".
template <typename T>
std::unique_ptr<T> fresh() {
    return std::unique_ptr<T>(new (std::nothrow) T());
}

// Only kSetupReady counts; any other state means the table's creator has not finished, and the
// reader adds a note instead of rows.
bool ready(const SETUP_STAMP &s) { return s.state == kSetupReady; }

// With holder non-null it fills only *holder and adds no row; readSemaphores uses this for each
// semaphore's lock. With nullptr it adds a Mutex row whose name is the region without "_mtx":
// "Foo_mtx" becomes "Foo".
std::string readMutex(const std::string &region, Snapshot &s, Holder *holder) {
    auto m = fresh<SYS_MUTEX_REGION>();
    if (!m) return "no memory";
    std::string problem = copyRegion(region, m.get(), sizeof *m);
    if (!problem.empty()) return problem;
    if (!ready(m->setup)) {
        s.notes.push_back("mutex region " + region + " is not prepared yet");
        return "";
    }
    if (holder != nullptr) {
        *holder = holderOf(m->object);
        return "";
    }
    Mutex row;
    row.region = region;
    row.name = region.substr(0, region.size() - std::strlen(kMutexSuffix));
    row.opens = m->openCount;
    addOpeners(m->openers, row.openers);
    row.holder = holderOf(m->object);
    s.mutexes.push_back(row);
    return "";
}

// Unlike the other readers, a lock that is not ready is dropped silently, with no note, and its
// problem, if any, is returned as is.
std::string readSystemLock(const std::string &region, Snapshot &s) {
    SYSTEM_LOCK_REGION r;
    std::string problem = copyRegion(region, &r, sizeof r);
    if (!problem.empty() || !ready(r.setup)) return problem;
    Mutex row;
    row.name = row.region = region;
    row.holder = holderOf(r.lock);
    s.mutexes.push_back(row);
    return "";
}

std::string readSemaphores(Snapshot &s) {
    auto t = fresh<SEMAPHORE_TABLE>();
    if (!t) return "no memory";
    std::string problem = copyRegion("KT48_SEMAPHORE_TABLE", t.get(), sizeof *t);
    if (!problem.empty()) return problem;
    if (!ready(t->setup)) {
        s.notes.push_back("semaphore table not prepared yet");
        return "";
    }
    // Every entry of the fixed-size table is walked. An empty name marks a free entry; a name that
    // fills its field without a terminating zero is never copied into a string.
    for (uint32_t i = 0; i < kSemaphoreEntries; ++i) {
        const SEMAPHORE_TABLE_ENTRY &e = t->entries[i];
        if (e.name[0] == '\0') continue;
        if (!terminated(e.name, sizeof e.name)) {
            s.notes.push_back("semaphore entry " + std::to_string(i) + " has no name ending: skipped");
            continue;
        }
        Semaphore row;
        row.index = i;
        row.name = e.name;
        row.opens = e.openCount;
        addOpeners(t->openers[i], row.openers);
        char lock[64];
        // The lock's region name is built from the entry's index, zero-padded to five digits:
        // entry 7 gives "KT48_SEMAPHORE_SEMAPHORE00007_mtx". This fits the 64-byte buffer.
        std::snprintf(lock, sizeof lock, "%s%05u%s", kSemaphoreLock, i, kMutexSuffix);
        problem = readMutex(lock, s, &row.holder);
        // A lock that cannot be read only adds a note; the semaphore row is still kept, with an
        // empty holder.
        if (!problem.empty()) s.notes.push_back("semaphore " + row.name + ": its lock " + problem);
        s.semaphores.push_back(row);
    }
    return "";
}

// nullptr for any other mode, so readEvents skips that slot with a note instead of showing a mode
// it cannot name.
const char *waitKind(uint16_t mode) {
    switch (mode) {
        case EVENT_WAIT_RANGE: return "range";
        case EVENT_WAIT_ALLCLR: return "all-clear";
        case EVENT_WAIT_ANYSET: return "any-set";
        default: return nullptr;
    }
}

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250 ns give 5,000,000,250.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string readEvents(Snapshot &s) {
    auto t = fresh<EVENT_TABLE>();
    if (!t) return "no memory";
    std::string problem = copyRegion("KT48_EVENT_TABLE", t.get(), sizeof *t);
    if (!problem.empty()) return problem;
    if (!ready(t->setup)) {
        s.notes.push_back("event table not prepared yet");
        return "";
    }
    const uint64_t now = static_cast<uint64_t>(monotonicNs());  // the clock of the waiters' deadlines
    for (uint32_t i = 0; i < kEventEntries; ++i) {
        const EVENT_TABLE_ENTRY &e = t->entries[i];
        if (e.name[0] == '\0') continue;
        // A negative process count marks the entry as damaged, just as a missing name ending does.
        if (!terminated(e.name, sizeof e.name) || e.processCount < 0) {
            s.notes.push_back("event entry " + std::to_string(i) + " is damaged: skipped");
            continue;
        }
        Event row;
        row.index = i;
        row.name = e.name;
        row.value = e.value;
        row.manualReset = e.manualReset == 1;
        row.processes = e.processCount;
        for (uint32_t k = 0; k < kEventSlots; ++k) {
            const EVENT_WAIT_SLOT &w = e.slots[k];
            // Only the exact value 1 marks a slot in use; every other value is taken as free.
            if (w.inUse != 1) continue;
            const char *kind = waitKind(w.mode);
            if (kind == nullptr) {
                s.notes.push_back("event " + row.name + " slot " + std::to_string(k) + " has mode " +
                                  std::to_string(w.mode) + ": skipped");
                continue;
            }
            Waiter wr;
            wr.slot = k;
            wr.process = processOf(w.owner);
            wr.thread = qnx_mutex_holder(&w.holder, nullptr);
            wr.kind = kind;
            wr.pattern = w.pattern;
            wr.low = w.low;
            wr.high = w.high;
            wr.waiting = w.waiting == 1;
            // A deadline of 0 leaves leftMs at -1. A deadline 1,500,000,000 ns after now gives
            // 1500 ms. A deadline already passed gives 0 rather than a negative value, because the
            // unsigned subtraction is done only when the deadline is later.
            if (w.deadline != 0) wr.leftMs = w.deadline > now ? static_cast<int64_t>((w.deadline - now) / 1000000) : 0;
            row.waiters.push_back(wr);
        }
        s.events.push_back(row);
    }
    return "";
}

// Walks thread_name_tbl up to its entry with pno 0. A pno not listed gets "" as its task name.
const char *taskName(uint16_t pno) {
    for (const THREAD_NAME_ENTRY *r = thread_name_tbl; r->pno != 0; ++r)
        if (r->pno == pno) return r->name;
    return "";
}

std::string readThreads(Snapshot &s) {
    auto t = fresh<THREAD_MNG_TABLE>();
    if (!t) return "no memory";
    std::string problem = copyRegion("TTBL", t.get(), sizeof *t);
    if (!problem.empty()) return problem;
    if (!ready(t->setup)) {
        s.notes.push_back("thread table not prepared yet");
        return "";
    }
    // A pending journal entry is only noted; the entries are still read as they stand, so one of
    // them may be mid-change.
    if (t->journal.pending != 0) s.notes.push_back("thread table: an update is in flight");
    for (uint32_t i = 0; i < kThreadEntries; ++i) {
        const THREAD_MNG_ENTRY &e = t->entries[i];
        // An entry with pno 0 is free and is skipped.
        if (e.pno == 0) continue;
        Thread row;
        row.index = i;
        row.pno = e.pno;
        row.task = taskName(e.pno);
        // An entry written for another process carries no identity: its
        // id is all there is to go by.
        row.process = t->owners[i] != 0 ? processOf(t->owners[i]) : Process{e.pid, pidLives(e.pid)};
        row.thread = static_cast<uint64_t>(e.tid);
        row.priority = e.priority;
        s.threads.push_back(row);
    }
    return "";
}

std::string readNode(const std::string &region, Snapshot &s) {
    qelmsg::NodeBlock b;
    std::string problem = copyRegion(region, &b, sizeof b);
    if (!problem.empty()) return problem;
    char *end = nullptr;
    // The digits after "QelMsgNode." must be the whole rest of the name and must lie between 1 and
    // 65535. For example, "QelMsgNode.12x" leaves end at 'x' and is skipped, as is "QelMsgNode.0".
    const unsigned long pno = std::strtoul(region.c_str() + std::strlen(kNodePrefix), &end, 10);
    if (b.version != qelmsg::kNodeVersion || b.owner == 0 || *end != '\0' || pno == 0 || pno > 0xFFFF) {
        s.notes.push_back("node block " + region + " is not complete or not of this build: skipped");
        return "";
    }
    Node row;
    row.pno = static_cast<uint16_t>(pno);
    row.process = processOf(b.owner);
    // Saturates at 0, so a copy taken while taken had already passed sent never shows a huge
    // unsigned depth.
    row.depth = b.sent >= b.taken ? b.sent - b.taken : 0;
    row.queues = b.queues;
    row.closed = b.closed != 0;
    s.nodes.push_back(row);
    return "";
}

// The session's POSIX message queues, whose names carry the word as its
// objects' do.
void readQueues(Snapshot &s) {
    char prefix[NAME_MAX + 2];
    const std::string target = std::string("/") + kQueuePrefix;
    // The session's own name for the queue word is fetched so that only this session's queues are
    // matched. The leading '/' is then dropped, because /dev/mqueue lists names without it.
    if (KT48Host_SystemName(target.c_str(), prefix, sizeof prefix) != 0) return;
    DIR *d = opendir("/dev/mqueue");
    if (d == nullptr) return;
    const size_t length = std::strlen(prefix + 1);
    while (const dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix + 1, length) != 0) continue;
        const std::string name = std::string("/") + e->d_name;
        // Opened read-only and non-blocking; only mq_getattr is called on it, so no message is
        // taken off the queue.
        const mqd_t q = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
        if (q == static_cast<mqd_t>(-1)) continue;
        struct mq_attr attr {};
        if (mq_getattr(q, &attr) == 0)
            s.queues.push_back(Queue{std::string(kQueuePrefix) + (e->d_name + length), attr.mq_curmsgs,
                                     attr.mq_maxmsg});
        mq_close(q);
    }
    closedir(d);
}

// The listing request, sent from a thread of its own so that a server
// that takes it in and never answers costs a bounded wait.
struct TimerCall {
    // A connection from name_open, used by the request thread.
    int coid;
    // Stays -1 until MsgSend returns; it is read only after the thread has been joined.
    long status;
    // Holds a TED_LIST_REPLY head followed by TED_LIST_RECORD entries; the head's listed count
    // says how many.
    unsigned char reply[QNX_MSG_MAX];
};

// Runs on its own thread, and blocks until the server replies or the connection fails.
void *askTimers(void *arg) {
    auto *call = static_cast<TimerCall *>(arg);
    SYSMSG_HEADER h{};
    h.code = TED_TIMER_LIST;
    call->status = MsgSend(call->coid, &h, sizeof h, call->reply, sizeof call->reply);
    return nullptr;
}

void readTimers(Snapshot &s) {
    s.timerServer = "not running";
    const int coid = name_open(TIMER_SERVER_NAME, 0);
    if (coid < 0) return;
    // Left to a call that never returns, the record must outlive this look.
    auto *call = new (std::nothrow) TimerCall();
    if (call == nullptr) return;
    call->coid = coid;
    call->status = -1;
    pthread_t t;
    if (pthread_create(&t, nullptr, askTimers, call) != 0) {
        delete call;
        name_close(coid);
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kTimerWaitMs / 1000;
    // On timeout the thread is detached and keeps call and coid, so neither is freed nor closed
    // here; the existing comment gives the reason.
    if (pthread_timedjoin_monotonic(t, nullptr, &deadline) != 0) {
        pthread_detach(t);
        s.timerServer = "not answering";
        return;
    }
    name_close(coid);
    // Reached only after a join, so the thread no longer touches call and the record can be
    // released.
    std::unique_ptr<TimerCall> done(call);
    TED_LIST_REPLY head{};
    std::memcpy(&head, call->reply, sizeof head);
    const size_t room = (sizeof call->reply - sizeof head) / sizeof(TED_LIST_RECORD);
    // listed ≤ room keeps every record read inside reply: were room 10 and listed 12, the reply
    // would be refused. listed ≤ total rejects a head that claims more records than there are
    // timers.
    if (call->status != 0 || head.listed > room || head.listed > head.total) {
        s.timerServer = "not answering";
        return;
    }
    s.timerServer = "running";
    s.timersRunning = head.total;
    const int64_t now = monotonicNs();
    for (uint32_t i = 0; i < head.listed; ++i) {
        TED_LIST_RECORD r;
        std::memcpy(&r, call->reply + sizeof head + i * sizeof r, sizeof r);
        // period and due are divided by 1,000,000 to give milliseconds. A due time earlier than
        // now gives a negative nextMs, the header's "late".
        s.timers.push_back(Timer{r.pno, r.timerId, r.kind == TIMER_CYCLIC ? "cyclic" : "one-shot",
                                 r.period / 1000000, (r.due - now) / 1000000, r.count});
    }
    // Ordered by pno, then by timer id, whatever order the server listed them in.
    std::sort(s.timers.begin(), s.timers.end(),
              [](const Timer &a, const Timer &b) { return a.pno != b.pno ? a.pno < b.pno : a.id < b.id; });
}

// EACCES counts as present: the object exists but cannot be opened, and *size then keeps its old
// value. Every other failure, ENOENT among them, reads as absent.
bool objectPresent(const std::string &region, uint64_t *size) {
    const std::string object = "/" + region;
    const int fd = shm_open_system(object.c_str(), O_RDONLY, 0);
    if (fd < 0) return errno == EACCES;
    struct stat st;
    if (fstat(fd, &st) == 0) *size = static_cast<uint64_t>(st.st_size);
    close(fd);
    return true;
}

std::vector<std::string> listedRegions() {
    std::vector<std::string> names;
    // Every entry except "." and ".." is a region name. The result is sorted, so ReadSession
    // visits regions in name order.
    DIR *d = opendir_system(QELSTD_REGION_LISTING);
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string hex(uint64_t v) {
    char text[20];
    // Sixteen digits plus the terminating zero fit the 20-byte buffer.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

std::vector<std::string> SessionObjects() {
    std::vector<std::string> found;
    char probe[NAME_MAX + 2];
    // Asks for the session's name of KT48API_INIT; the leading character of the result is dropped
    // before use.
    if (KT48Host_SystemName("/KT48API_INIT", probe, sizeof probe) != 0) return found;
    const std::string init = probe + 1;
    // The prefix is what comes before "KT48API_INIT". For example, a result of "/abc.KT48API_INIT"
    // gives "abc.", and a bare "/KT48API_INIT" gives "", the system without a session.
    const std::string prefix = init.substr(0, init.size() - std::strlen("KT48API_INIT"));
    DIR *d = opendir("/dev/shm");
    if (d == nullptr) return found;
    // Without a session, objects carry no mark: they are the listed
    // regions and the system's fixed objects, not every plain name there.
    std::vector<std::string> own;
    // An empty prefix would match every name in /dev/shm, so objects are matched against the
    // listed regions and the fixed objects instead.
    if (prefix.empty()) {
        own = listedRegions();
        // &NAME[1] drops the leading character of each fixed name, just as probe + 1 does above.
        for (const char *fixed : {"KT48API_INIT", &KT48HOST_PHYSICAL_SPACE[1], &KT48HOST_CALENDAR_CLOCK[1]})
            own.push_back(fixed);
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        const bool mine = prefix.empty() ? std::find(own.begin(), own.end(), name) != own.end() ||
                                               startsWith(name, ".kt48new.")
                                         : startsWith(name, prefix.c_str());
        if (mine) found.push_back(name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> FindSessions() {
    std::vector<std::string> words;
    // The same word rule as the refusal in ReadSession: nonempty, at most KT48HOST_SESSION_MAX
    // characters, letters, digits, '_' and '-' only.
    auto valid = [](const std::string &w) {
        return !w.empty() && w.size() <= KT48HOST_SESSION_MAX &&
               w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                   std::string::npos;
    };
    // A word found by several marks or places appears once.
    auto add = [&](const std::string &w) {
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    };
    if (DIR *d = opendir("/tmp")) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            // "SHM" stands for the system without a session, and "SHM.word" stands for session
            // word.
            if (name == "SHM") add("");
            else if (startsWith(name, "SHM.") && valid(name.substr(4))) add(name.substr(4));
        }
        closedir(d);
    }
    if (DIR *d = opendir("/dev/shm")) {
        static const char *const kMarks[] = {"KT48API_INIT", "KT48_LAYOUT"};
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            for (const char *mark : kMarks) {
                if (name == mark) add("");
                else if (endsWith(name, mark) && name[name.size() - std::strlen(mark) - 1] == '.') {
                    const std::string word = name.substr(0, name.size() - std::strlen(mark) - 1);
                    if (valid(word)) add(word);
                }
            }
        }
        closedir(d);
    }
    std::sort(words.begin(), words.end());
    return words;
}

std::vector<Process> ProcessesOf(const Snapshot &s) {
    std::vector<Process> all;
    // Each pid is kept once. Its alive flag is ORed across sightings, so pid 42 seen dead as an
    // opener and alive as a thread owner shows alive. Pids of 0 or below, such as free locks'
    // holders, are dropped.
    auto add = [&](const Process &p) {
        if (p.pid <= 0) return;
        for (Process &q : all)
            if (q.pid == p.pid) {
                q.alive = q.alive || p.alive;
                return;
            }
        all.push_back(p);
    };
    auto addHolder = [&](const Holder &h) { add(Process{h.pid, h.alive}); };
    for (const Mutex &m : s.mutexes) {
        for (const Process &p : m.openers) add(p);
        addHolder(m.holder);
    }
    for (const Semaphore &m : s.semaphores) {
        for (const Process &p : m.openers) add(p);
        addHolder(m.holder);
    }
    for (const Event &e : s.events)
        for (const Waiter &w : e.waiters) add(w.process);
    for (const Thread &t : s.threads) add(t.process);
    for (const Node &n : s.nodes) add(n.process);
    std::sort(all.begin(), all.end(), [](const Process &a, const Process &b) { return a.pid < b.pid; });
    return all;
}

bool ReadSession(unsigned families, Snapshot &out, std::string &error) {
    // out is reset first; on a false return it may still hold what was read before the failure.
    out = Snapshot();
    int valid = 1;
    const char *word = KT48Host_Session(&valid);
    out.session = word != nullptr ? word : "";
    if (!valid) {
        error = "the session word \"" + out.session + "\" is refused (1 to 24 of [A-Za-z0-9_-])";
        return false;
    }
    const std::vector<std::string> listed = listedRegions();
    // A session counts as present when it has listed regions or any objects in /dev/shm.
    if (listed.empty() && SessionObjects().empty()) {
        error = "no such session";
        return false;
    }
    uint64_t recorded = 0;
    // The signature is checked only when KT48_LAYOUT is listed. Its first 8 bytes must equal this
    // build's signature before any table is read, since every table size below comes from this
    // build's layout.
    if (std::find(listed.begin(), listed.end(), "KT48_LAYOUT") != listed.end()) {
        const std::string problem = copyRegion("KT48_LAYOUT", &recorded, sizeof recorded);
        if (!problem.empty()) {
            error = "region KT48_LAYOUT " + problem;
            return false;
        }
        if (recorded != layout::kSharedLayoutSignature) {
            error = "KT48_LAYOUT records the tables laid out as " + hex(recorded) + ", this build reads " +
                    hex(layout::kSharedLayoutSignature) + ": refused";
            return false;
        }
        out.layout = hex(recorded);
    }
    // Each listed region gets a Region row whatever families holds; families only decides which
    // tables are read.
    for (const std::string &name : listed) {
        Region r;
        r.name = name;
        r.family = familyOf(name);
        r.present = objectPresent(name, &r.size);
        out.regions.push_back(r);
        if (!r.present) continue;
        std::string problem;
        // At most one reader runs per region. System_Mutex and System_Interlocked are family
        // "system", not "mutex", so the first branch never takes them.
        if (r.family == "mutex" && (families & kMutexes) != 0) problem = readMutex(name, out, nullptr);
        else if ((name == "System_Mutex" || name == "System_Interlocked") && (families & kMutexes) != 0)
            problem = readSystemLock(name, out);
        else if (r.family == "node" && (families & kNodes) != 0)
            problem = readNode(name, out);
        else if (name == "KT48_SEMAPHORE_TABLE" && (families & kSemaphores) != 0)
            problem = readSemaphores(out);
        else if (name == "KT48_EVENT_TABLE" && (families & kEvents) != 0)
            problem = readEvents(out);
        else if (name == "TTBL" && (families & kThreads) != 0)
            problem = readThreads(out);
        // A region deleted mid-read is only noted. Any other problem fails the whole read, so a
        // damaged table gives an error rather than rows built from it.
        if (problem == kGone) {
            out.notes.push_back("region " + name + " went away while read");
        } else if (!problem.empty()) {
            error = "region " + name + " " + problem;
            return false;
        }
    }
    // Queues and timers do not come from listed regions, so they are read after the loop, and only
    // when their families are asked for.
    if ((families & kQueues) != 0) readQueues(out);
    if ((families & kTimers) != 0) readTimers(out);
    return true;
}

}  // namespace inspect
