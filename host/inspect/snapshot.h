// kt48-inspect: what one look at a session's shared tables found. Every
// record here is a copy, checked before it was kept: the tool never
// follows a pointer or trusts a count of the live tables.
#ifndef KT48_INSPECT_SNAPSHOT_H
#define KT48_INSPECT_SNAPSHOT_H

#include <cstdint>
#include <string>
#include <vector>

namespace inspect {

// A process named by a table: by identity where the table keeps one,
// else by its id alone.
struct Process {
    int pid = 0;
    bool alive = false;
};

// Who holds a lock, from the lock's word: thread 0 when it is free.
struct Holder {
    int thread = 0;  // kernel thread id
    int pid = 0;     // its process, 0 when it cannot be known any more
    bool alive = false;
};

struct Region {
    std::string name;
    uint64_t size = 0;
    std::string family;  // "mutex", "semaphore", "event", "thread", "node", "shared-data", "system"
    bool present = false;  // a listing entry whose object is gone reads false
};

struct Mutex {
    std::string name;
    std::string region;  // the handle every process reaches it by
    uint32_t opens = 0;
    std::vector<Process> openers;
    Holder holder;
};

struct Semaphore {
    uint32_t index = 0;
    std::string name;
    uint32_t opens = 0;
    std::vector<Process> openers;
    Holder holder;
};

struct Waiter {
    uint32_t slot = 0;
    Process process;
    int thread = 0;
    std::string kind;  // "range", "all-clear", "any-set"
    uint32_t pattern = 0;
    int32_t low = 0, high = 0;
    bool waiting = false;  // false: woken, not yet gone
    int64_t leftMs = -1;   // time left of a timed wait (0 once past); -1 without a deadline
};

struct Event {
    uint32_t index = 0;
    std::string name;
    int32_t value = 0;
    bool manualReset = false;
    int32_t processes = 0;
    std::vector<Waiter> waiters;
};

struct Thread {
    uint32_t index = 0;
    uint16_t pno = 0;
    std::string task;
    Process process;
    uint64_t thread = 0;  // pthread_t in its process; 1 for its first thread
    uint32_t priority = 0;
};

struct Node {
    uint16_t pno = 0;
    Process process;
    uint64_t depth = 0;  // messages sent and not yet taken
    uint32_t queues = 0;
    bool closed = false;
};

// A task's POSIX message queue.
struct Queue {
    std::string name;
    long messages = 0;
    long capacity = 0;
};

struct Timer {
    uint16_t pno = 0;
    uint32_t id = 0;
    std::string kind;       // "one-shot", "cyclic"
    int64_t periodMs = 0;
    int64_t nextMs = 0;     // until the next expiry; negative when late
    uint32_t count = 0;
};

struct Snapshot {
    std::string session;  // "" for the system without a session
    std::string layout;   // the recorded layout signature, hex; "" when none is recorded
    std::vector<Region> regions;
    std::vector<Mutex> mutexes;
    std::vector<Semaphore> semaphores;
    std::vector<Event> events;
    std::vector<Thread> threads;
    std::vector<Node> nodes;
    std::vector<Queue> queues;
    std::string timerServer;  // "running", "not running", "not answering"
    uint32_t timersRunning = 0;
    std::vector<Timer> timers;
    std::vector<std::string> notes;  // tables not prepared or entries skipped
};

// Families a show may be limited to.
enum Family : unsigned {
    kRegions = 1u << 0,
    kMutexes = 1u << 1,
    kSemaphores = 1u << 2,
    kEvents = 1u << 3,
    kSharedData = 1u << 4,
    kThreads = 1u << 5,
    kQueues = 1u << 6,
    kNodes = 1u << 7,
    kTimers = 1u << 8,
    kAllFamilies = (1u << 9) - 1,
};

// Reads the session KT48_SESSION names now. False with `error` set when
// the session cannot be shown: no such session, a layout other than this
// build's, or a damaged table.
bool ReadSession(unsigned families, Snapshot &out, std::string &error);

// The processes the session's tables name, each once.
std::vector<Process> ProcessesOf(const Snapshot &s);

// Objects of the current session present in /dev/shm.
std::vector<std::string> SessionObjects();

// The sessions present on the machine: "" stands for the system without a session.
std::vector<std::string> FindSessions();

}  // namespace inspect

#endif
