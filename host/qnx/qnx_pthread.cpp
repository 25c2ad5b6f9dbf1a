// QNX thread extensions on the host's clock-based pthread calls.

#include "qnx_ext.h"

#include <cerrno>

// Built with the thread sanitizer (the compilers name it differently).
#if defined(__SANITIZE_THREAD__)
#define QNX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QNX_TSAN 1
#endif
#endif
#ifdef QNX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#define QNX_API extern "C" __attribute__((visibility("default")))

QNX_API int pthread_mutexattr_setrecursive(pthread_mutexattr_t *attr, int recursive) {
    if (attr == nullptr) return EINVAL;
    switch (recursive) {
        case PTHREAD_RECURSIVE_ENABLE:
            return pthread_mutexattr_settype(attr, PTHREAD_MUTEX_RECURSIVE);
        case PTHREAD_RECURSIVE_DISABLE:
            return pthread_mutexattr_settype(attr, PTHREAD_MUTEX_DEFAULT);
        default:
            return EINVAL;
    }
}

QNX_API int pthread_mutexattr_getrecursive(const pthread_mutexattr_t *attr, int *recursive) {
    if (attr == nullptr || recursive == nullptr) return EINVAL;
    int type = 0;
    int rc = pthread_mutexattr_gettype(attr, &type);
    if (rc != 0) return rc;
    *recursive = type == PTHREAD_MUTEX_RECURSIVE ? PTHREAD_RECURSIVE_ENABLE : PTHREAD_RECURSIVE_DISABLE;
    return 0;
}

QNX_API int pthread_mutex_timedlock_monotonic(pthread_mutex_t *mutex, const struct timespec *abstime) {
    if (mutex == nullptr || abstime == nullptr) return EINVAL;
#ifdef QNX_TSAN
    // The thread sanitizer does not intercept pthread_mutex_clocklock: it
    // is told of the lock here, as for its own timed lock, or the unlock
    // that follows would look like one of a mutex nobody holds, and what
    // the lock orders would look unordered.
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, abstime);
    const bool held = rc == 0 || rc == EOWNERDEAD;
    const unsigned outcome = held ? 0u : __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | outcome, 0);
    return rc;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, abstime);
#endif
}

QNX_API int pthread_timedjoin_monotonic(pthread_t thread, void **value, const struct timespec *abstime) {
    if (abstime == nullptr) return EINVAL;
#ifdef QNX_TSAN
    // The thread sanitizer does not intercept pthread_clockjoin_np: a join
    // it does not see leaves the thread unjoined to it, and the next thread
    // given the same id a "dup thread". Its own timed join, which it does
    // see, takes a deadline on the calendar clock.
    timespec monotonic, calendar;
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_REALTIME, &calendar);
    long long left = (abstime->tv_sec - monotonic.tv_sec) * 1000000000LL + (abstime->tv_nsec - monotonic.tv_nsec);
    if (left < 0) left = 0;
    left += calendar.tv_nsec;
    calendar.tv_sec += static_cast<time_t>(left / 1000000000LL);
    calendar.tv_nsec = static_cast<long>(left % 1000000000LL);
    return pthread_timedjoin_np(thread, value, &calendar);
#else
    return pthread_clockjoin_np(thread, value, CLOCK_MONOTONIC, abstime);
#endif
}

// Threads of any process: the registry of published threads, scheduling
// by (pid, tid), forced ends and thread names.
//
// The registry is a region of the system instance, listed like every
// region so that the start-up clean-up removes it with the rest. Each slot
// records one thread: its process's identity, its pthread_t, its kernel
// thread id and that kernel thread's start time. Nothing in it is ever
// locked: a slot is written by whoever holds its claim word (taken from 0,
// or from a writer that died), under a generation that is odd while the
// write is under way, so that readers retry or skip it rather than read a
// half-written slot. A slot is only believed when the kernel still has a
// thread of that id in that process, started at that time: a thread that
// ended, a process that died or an id the kernel gave out again never
// passes for the thread named, and such slots are taken back when the
// registry is full.

#include "QelStd.h"
#include "kt48host.h"
#include "procid.h"
#include "threads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#undef pthread_setname_np  // the C library's call, which the stand-in wraps

namespace {

// A slot's 64-bit words, of a type that says they are 8-aligned: on 32-bit
// x86 an atomic access to a uint64_t that may be 4-aligned is a call of a
// library that need not be free of locks.
typedef uint64_t SlotWord __attribute__((aligned(8)));

struct ThreadSlot {
    SlotWord claim;   // the writing process's identity while a write is under way, else 0
    SlotWord state;   // generation (high half; odd while written) and the recorded priority (low half)
    SlotWord owner;   // identity of the thread's process
    SlotWord thread;  // its pthread_t there
    int32_t ktid;     // its kernel thread id; 0 in a free slot
    uint32_t kstart;  // the kernel thread's start time (clock ticks since boot)
};

constexpr uint32_t kSlots = 1024;
constexpr off_t kRegistrySize = static_cast<off_t>(sizeof(ThreadSlot) * kSlots);
constexpr char kRegion[] = "KT48_HOST_THREADS";

// The recorded priority: what SchedSet was given, beside the host policy
// and priority it left in place.
constexpr uint32_t kRecorded = 0x80000000u;
uint32_t recordOf(int target, int policy, int hostPriority) {
    return kRecorded | (static_cast<uint32_t>(target & 0xFF) << 16) | (static_cast<uint32_t>(policy & 0xFF) << 8) |
           static_cast<uint32_t>(hostPriority & 0xFF);
}

uint32_t generationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
uint64_t stateOf(uint32_t generation, uint32_t record) { return (static_cast<uint64_t>(generation) << 32) | record; }

template <typename T>
T load(const T &v, int order = __ATOMIC_RELAXED) {
    return __atomic_load_n(&v, order);
}
template <typename T>
void store(T &v, T value, int order = __ATOMIC_RELAXED) {
    __atomic_store_n(&v, value, order);
}
uint64_t load(const SlotWord &v, int order = __ATOMIC_RELAXED) { return __atomic_load_n(&v, order); }
void store(SlotWord &v, uint64_t value, int order = __ATOMIC_RELAXED) { __atomic_store_n(&v, value, order); }

int kernelIdOfSelf() { return static_cast<int>(syscall(SYS_gettid)); }

// The kernel id of a thread of this process, from its CPU-time clock,
// whose id the kernel composes from it: ~tid << 3 with the per-thread
// scheduling clock in the low bits. 0 once the thread has ended.
int kernelIdOf(pthread_t thread) {
    if (pthread_equal(thread, pthread_self())) return kernelIdOfSelf();
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0 || (clock & 7) != 6) return 0;
    return static_cast<int>(~(clock >> 3));
}

// Start time of kernel thread ktid of process pid, 0 unless it is a live
// thread of that process.
uint32_t taskStart(int pid, int ktid) {
    ProcStat st;
    if (pid <= 0 || ktid <= 0 || !host_proc_stat(pid, ktid, &st) || host_proc_ended(st.state)) return 0;
    return static_cast<uint32_t>(st.field[22]);
}

// The registry's entry in the region listing, as every region has one.
bool addListingEntry() {
    char dir[PATH_MAX], path[PATH_MAX + sizeof kRegion];
    if (KT48Host_SystemName(QELSTD_REGION_LISTING, dir, sizeof dir) != 0) return false;
    std::snprintf(path, sizeof path, "%s%s", dir, kRegion);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != ENOENT || (mkdir(dir, 0777) != 0 && errno != EEXIST)) return false;
    }
    return false;
}

pthread_mutex_t g_mapLock = PTHREAD_MUTEX_INITIALIZER;
ThreadSlot *g_slots = nullptr;
dev_t g_device = 0;
ino_t g_inode = 0;

// This process's mapping of the registry, made (and the registry created)
// at first use. With `current`, the registry now under the name is
// mapped if it is not the one mapped before (a start-up clean-up of the
// system removed that one). A mapping already handed out stays: another
// thread may still read it. Null when there is no registry.
ThreadSlot *registry(bool current) {
    ThreadSlot *slots = load(g_slots, __ATOMIC_ACQUIRE);
    if (slots != nullptr && !current) return slots;
    pthread_mutex_lock(&g_mapLock);
    char object[sizeof kRegion + 1];
    std::snprintf(object, sizeof object, "/%s", kRegion);
    int fd = shm_open_system(object, O_RDWR, 0);
    if (fd < 0 && errno == ENOENT && addListingEntry()) {
        // The entry is written before the region appears and again after,
        // so that a clean-up in between cannot leave it unlisted.
        fd = shm_create_system(object, kRegistrySize, 0666);
        if (fd >= 0)
            addListingEntry();
        else if (errno == EEXIST)
            fd = shm_open_system(object, O_RDWR, 0);
    }
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size == kRegistrySize &&
        (g_slots == nullptr || st.st_dev != g_device || st.st_ino != g_inode)) {
        void *p = mmap(nullptr, static_cast<size_t>(kRegistrySize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            g_device = st.st_dev;
            g_inode = st.st_ino;
            store(g_slots, static_cast<ThreadSlot *>(p), __ATOMIC_RELEASE);
        }
    }
    if (fd >= 0) close(fd);
    slots = g_slots;
    pthread_mutex_unlock(&g_mapLock);
    return slots;
}

// One slot as read at one generation.
struct SlotView {
    uint64_t owner;
    uint64_t thread;
    int32_t ktid;
    uint32_t kstart;
    uint64_t state;
};

// False for a free slot or one being written. The slot's words are read
// and written in one order for all (sequentially consistent), so that
// fields read between two equal even generations were all written
// before the first of them.
bool readSlot(const ThreadSlot &s, SlotView *v) {
    const uint64_t before = load(s.state, __ATOMIC_SEQ_CST);
    if (generationOf(before) & 1u) return false;
    v->owner = load(s.owner, __ATOMIC_SEQ_CST);
    v->thread = load(s.thread, __ATOMIC_SEQ_CST);
    v->ktid = load(s.ktid, __ATOMIC_SEQ_CST);
    v->kstart = load(s.kstart, __ATOMIC_SEQ_CST);
    v->state = load(s.state, __ATOMIC_SEQ_CST);
    return generationOf(v->state) == generationOf(before) && v->ktid != 0;
}

// A first look that passes over the slots of other threads without
// reading them whole.
bool mayHold(const ThreadSlot &s, uint64_t owner, uint64_t thread) {
    return load(s.thread) == thread && load(s.owner) == owner;
}

bool threadLives(const SlotView &v) { return taskStart(procid_pid(v.owner), v.ktid) == v.kstart; }

// Takes the slot's claim, from nobody or from a writer that died. Another
// thread of this process, or a live process, writing it keeps it.
bool claimSlot(ThreadSlot &s, uint64_t self) {
    uint64_t held = load(s.claim, __ATOMIC_ACQUIRE);
    if (held != 0 && (held == self || procid_alive(held))) return false;
    return __atomic_compare_exchange_n(&s.claim, &held, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void releaseSlot(ThreadSlot &s) { store(s.claim, uint64_t{0}, __ATOMIC_RELEASE); }

// Rewrites a claimed slot (ktid 0 frees it).
void writeSlot(ThreadSlot &s, uint64_t owner, uint64_t thread, int32_t ktid, uint32_t kstart, uint32_t record) {
    const uint32_t g = generationOf(load(s.state));
    const uint32_t odd = (g & 1u) != 0 ? g + 2 : g + 1;
    store(s.state, stateOf(odd, 0), __ATOMIC_SEQ_CST);
    store(s.owner, owner, __ATOMIC_SEQ_CST);
    store(s.thread, thread, __ATOMIC_SEQ_CST);
    store(s.ktid, ktid, __ATOMIC_SEQ_CST);
    store(s.kstart, kstart, __ATOMIC_SEQ_CST);
    store(s.state, stateOf(odd + 1, record), __ATOMIC_SEQ_CST);
}

// A claimed slot for the thread: its own slot, a free one, or one taken
// back from a thread that ended or a writer that died (all of those are
// freed on the way, so that the next ones find free slots at once). -1
// when every slot holds a live thread.
int takeSlot(ThreadSlot *slots, uint64_t self, uint64_t owner, uint64_t thread) {
    SlotView v;
    for (uint32_t i = 0; i < kSlots; ++i)
        if (mayHold(slots[i], owner, thread) && readSlot(slots[i], &v) && v.owner == owner && v.thread == thread &&
            claimSlot(slots[i], self))
            return int(i);
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (load(slots[i].ktid) != 0 || !claimSlot(slots[i], self)) continue;
        if (load(slots[i].ktid) == 0) return int(i);
        releaseSlot(slots[i]);
    }
    int found = -1;
    for (uint32_t i = 0; i < kSlots; ++i) {
        ThreadSlot &s = slots[i];
        const bool written = readSlot(s, &v);
        if (written && threadLives(v)) continue;
        // An odd generation whose writer lives is claimed by it still.
        if (!claimSlot(s, self)) continue;
        SlotView again;
        if (written && (!readSlot(s, &again) || again.state != v.state)) {
            releaseSlot(s);
            continue;
        }
        if (found >= 0) {
            writeSlot(s, 0, 0, 0, 0, 0);
            releaseSlot(s);
        } else {
            found = int(i);
        }
    }
    return found;
}

// Slot of thread `thread` of the process `owner`, or -1. With `check`,
// only one whose thread lives, *ended telling that the registry names it
// but its thread ended; without, the caller checks after its call.
int lookup(ThreadSlot *slots, uint64_t owner, uint64_t thread, bool check, SlotView *out, bool *ended) {
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (!mayHold(slots[i], owner, thread) || !readSlot(slots[i], out) || out->owner != owner ||
            out->thread != thread)
            continue;
        if (!check || threadLives(*out)) return int(i);
        *ended = true;
    }
    return -1;
}

// One thread as SchedGet, SchedSet and pthread_abort reach it.
struct Target {
    int pid;
    uint64_t thread;
    int ktid;
    uint32_t kstart;
    ThreadSlot *slot;  // its registry slot, if it has one
    SlotView view;
};

bool findThread(int pid, uint64_t thread, bool check, Target *t, bool *ended) {
    *ended = false;
    // A process that died, or whose id went to another, has no thread here.
    const uint64_t owner = pid == static_cast<int>(getpid()) ? procid_self() : procid_of(pid);
    if (owner == 0) return false;
    ThreadSlot *slots = registry(false);
    int i = slots != nullptr ? lookup(slots, owner, thread, check, &t->view, ended) : -1;
    if (i < 0 && !*ended) {
        // Maybe published in a registry made after this process mapped its own.
        ThreadSlot *current = registry(true);
        if (current != nullptr && current != slots)
            i = lookup(slots = current, owner, thread, check, &t->view, ended);
    }
    if (i < 0) return false;
    t->slot = &slots[i];
    t->ktid = t->view.ktid;
    t->kstart = t->view.kstart;
    return true;
}

// With `check`, the thread found is known to live; without, the caller
// looks after its call (stillThere), which is all a reader needs.
bool resolve(pid_t pid, pthread_t tid, bool check, Target *t) {
    const int self = static_cast<int>(getpid());
    if (pid == 0) pid = self;
    if (pid < 0) return false;
    if (tid == 0) {
        if (pid != self) return false;
        tid = pthread_self();
    }
    *t = Target{static_cast<int>(pid), static_cast<uint64_t>(tid), 0, 0, nullptr, {}};
    bool ended;
    if (findThread(t->pid, t->thread, check, t, &ended)) return true;
    // Threads that need no registry: a process's first thread, whose
    // kernel id is the process id, and the caller.
    if (tid == 1)
        t->ktid = t->pid;
    else if (t->pid == self && pthread_equal(tid, pthread_self()))
        t->ktid = kernelIdOfSelf();
    else
        return false;
    t->kstart = taskStart(t->pid, t->ktid);
    return t->kstart != 0;
}

// True while t's kernel id still names t's thread: checked again after
// each call on the id, which could have gone to another thread meanwhile.
bool stillThere(const Target &t) { return taskStart(t.pid, t.ktid) == t.kstart; }

int hostPolicy(int ktid) { return sched_getscheduler(ktid) & ~SCHED_RESET_ON_FORK; }

// Records on t's slot (made for it when it has none) the priority asked
// for beside the scheduling the host holds now. A slot rewritten since t
// was found belongs to another thread and is left alone.
void recordPriority(Target &t, int target) {
    sched_param now{};
    const int policy = hostPolicy(t.ktid);
    if (policy < 0 || sched_getparam(t.ktid, &now) != 0) return;
    const uint32_t record = recordOf(target, policy, now.sched_priority);
    if (t.slot != nullptr) {
        uint64_t state = load(t.slot->state);
        while (generationOf(state) == generationOf(t.view.state) &&
               !__atomic_compare_exchange_n(&t.slot->state, &state, stateOf(generationOf(state), record), false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        }
        return;
    }
    ThreadSlot *slots = registry(true);
    const uint64_t self = procid_self(), owner = procid_of(t.pid);
    const int i = slots != nullptr && owner != 0 ? takeSlot(slots, self, owner, t.thread) : -1;
    if (i < 0) return;  // nowhere to hold it: SchedGet reports the host's value
    writeSlot(slots[i], owner, t.thread, t.ktid, t.kstart, record);
    releaseSlot(slots[i]);
}

// No cancellation point of the registry's file reads may end a caller
// holding a claim.
struct NoCancel {
    int old = 0;
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~NoCancel() { pthread_setcancelstate(old, nullptr); }
};

}  // namespace

int host_kernel_thread_id(pid_t pid, pthread_t tid) {
    if (tid == 1 && pid > 0) return static_cast<int>(pid);  // also once the process ended, unreaped
    NoCancel noCancel;
    Target t;
    return resolve(pid, tid, true, &t) ? t.ktid : 0;
}

QNX_API int pthread_publish_system(pthread_t thread) {
    NoCancel noCancel;
    const int ktid = kernelIdOf(thread);
    const int pid = static_cast<int>(getpid());
    const uint32_t kstart = taskStart(pid, ktid);
    if (kstart == 0) return ESRCH;
    ThreadSlot *slots = registry(false);
    const uint64_t self = procid_self();
    const int i = slots != nullptr ? takeSlot(slots, self, self, static_cast<uint64_t>(thread)) : -1;
    if (i < 0) return ENOSPC;
    writeSlot(slots[i], self, static_cast<uint64_t>(thread), ktid, kstart, 0);
    releaseSlot(slots[i]);
    return 0;
}

QNX_API int SchedGet(pid_t pid, pthread_t tid, struct sched_param *param) {
    NoCancel noCancel;
    Target t;
    if (param == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!resolve(pid, tid, false, &t)) {
        errno = ESRCH;
        return -1;
    }
    sched_param now{};
    const int policy = hostPolicy(t.ktid);
    if (policy < 0 || sched_getparam(t.ktid, &now) != 0) return -1;
    if (!stillThere(t)) {
        errno = ESRCH;
        return -1;
    }
    if (t.slot != nullptr) {
        const uint64_t state = load(t.slot->state, __ATOMIC_ACQUIRE);
        const uint32_t record = static_cast<uint32_t>(state);
        if (generationOf(state) == generationOf(t.view.state) && (record & kRecorded) != 0 &&
            ((record >> 8) & 0xFF) == static_cast<uint32_t>(policy) &&
            (record & 0xFF) == static_cast<uint32_t>(now.sched_priority))
            now.sched_priority = static_cast<int>((record >> 16) & 0xFF);
    }
    *param = now;
    return policy;
}

QNX_API int SchedSet(pid_t pid, pthread_t tid, int policy, const struct sched_param *param) {
    NoCancel noCancel;
    Target t;
    if (param == nullptr || param->sched_priority < 0 || param->sched_priority > 255) {
        errno = EINVAL;
        return -1;
    }
    if (!resolve(pid, tid, true, &t)) {
        errno = ESRCH;
        return -1;
    }
    const bool realtime = policy == SCHED_RR || policy == SCHED_FIFO;
    sched_param wanted{};
    if (realtime) {
        const int low = sched_get_priority_min(policy), high = sched_get_priority_max(policy);
        const int asked = param->sched_priority;
        wanted.sched_priority = asked < low ? low : asked > high ? high : asked;
    }
    int rc = sched_setscheduler(t.ktid, policy, &wanted);
    if (rc != 0 && errno == EPERM && realtime) {
        // Refused to the thread's process: the highest real-time priority
        // it may have, or else the scheduling it has, which the caller
        // must at least be allowed to set.
        struct rlimit limit;
        if (prlimit(t.pid, RLIMIT_RTPRIO, nullptr, &limit) == 0 && limit.rlim_cur > 0) {
            if (static_cast<rlim_t>(wanted.sched_priority) > limit.rlim_cur)
                wanted.sched_priority = static_cast<int>(limit.rlim_cur);
            rc = sched_setscheduler(t.ktid, policy, &wanted);
        }
        sched_param kept{};
        const int keptPolicy = hostPolicy(t.ktid);
        if (rc != 0 && keptPolicy >= 0 && sched_getparam(t.ktid, &kept) == 0)
            rc = sched_setscheduler(t.ktid, keptPolicy, &kept);
    }
    if (rc != 0) return -1;
    if (!stillThere(t)) {
        errno = ESRCH;
        return -1;
    }
    recordPriority(t, param->sched_priority);
    return 0;
}

QNX_API int pthread_abort(pthread_t thread) {
    if (pthread_equal(thread, pthread_self())) pthread_exit(PTHREAD_CANCELED);
    Target t;
    bool ended = false;
    {
        NoCancel noCancel;
        if (!findThread(static_cast<int>(getpid()), static_cast<uint64_t>(thread), true, &t, &ended) && ended)
            return ESRCH;
    }
    return pthread_cancel(thread);
}

QNX_API int qnx_pthread_setname_np(pthread_t thread, const char *name) {
    if (name == nullptr) return EINVAL;
    const size_t length = strnlen(name, 100);
    if (length > 99) return E2BIG;
    char kept[16] = {};
    std::memcpy(kept, name, length < 15 ? length : 15);
    const int rc = pthread_setname_np(thread, kept);
    // A thread that has ended has left /proc, where the host names it;
    // the target keeps it, name and all, until it is joined.
    return rc == ENOENT ? 0 : rc;
}
