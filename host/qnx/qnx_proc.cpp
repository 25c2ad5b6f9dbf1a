// Processes on the host: the target's spawn with scheduling and
// credentials, and the thread status its process file system gives.

#include "qnx_ext.h"
#include "threads.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define QNX_API extern "C" __attribute__((visibility("default")))

namespace {

// The target's 0..255 as the host holds them (as SchedSet does): a
// real-time policy keeps them within its range, the others have none.
sched_param hostParam(int policy, const sched_param &asked) {
    sched_param p{};
    if (policy == SCHED_RR || policy == SCHED_FIFO) {
        const int low = sched_get_priority_min(policy), high = sched_get_priority_max(policy);
        p.sched_priority = asked.sched_priority < low ? low : asked.sched_priority > high ? high : asked.sched_priority;
    }
    return p;
}

int spawn(pid_t *pid, const char *path, const int *policy, const sched_param *param, char *const argv[],
          char *const envp[]) {
    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0) return rc;
    if (policy != nullptr) {
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
        if (rc == 0) rc = posix_spawnattr_setschedpolicy(&attr, *policy);
        if (rc == 0) rc = posix_spawnattr_setschedparam(&attr, param);
    }
    if (rc == 0) rc = posix_spawn(pid, path, nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    return rc;
}

uint8_t stateOf(char letter) {
    if (host_proc_ended(letter)) return QNX_THREAD_DEAD;
    switch (letter) {
        case 'R':
            return QNX_THREAD_RUNNING;
        case 'T':
        case 't':
            return QNX_THREAD_STOPPED;
        default:
            return QNX_THREAD_BLOCKED;
    }
}

uint64_t nanoseconds(const timespec &t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

QNX_API int qnx_spawn_task(pid_t *pid, const char *path, int policy, const struct sched_param *param,
                           char *const argv[], char *const envp[], int *degraded) {
    if (pid == nullptr || path == nullptr || param == nullptr || argv == nullptr || degraded == nullptr) return EINVAL;
    *degraded = geteuid() != 0 || getegid() != 0;  // a child inherits the caller's user and group
    const sched_param hostPriority = hostParam(policy, *param);
    int rc = spawn(pid, path, &policy, &hostPriority, argv, envp);
    if (rc == EPERM) {
        // The scheduling is refused to the caller: the child starts with
        // what it would inherit.
        *degraded = 1;
        rc = spawn(pid, path, nullptr, nullptr, argv, envp);
    }
    return rc;
}

QNX_API int qnx_thread_status_get(pid_t pid, pthread_t tid, struct qnx_thread_status *status) {
    if (status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int process = pid == 0 ? static_cast<int>(getpid()) : static_cast<int>(pid);
    ProcStat st;
    const int ktid = process > 0 ? host_kernel_thread_id(process, tid) : 0;
    if (ktid <= 0 || !host_proc_stat(process, ktid, &st)) {
        errno = ESRCH;
        return -1;
    }
    const long hz = sysconf(_SC_CLK_TCK);
    const uint64_t tick = 1000000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100);
    timespec calendar, boot;
    clock_gettime(CLOCK_REALTIME, &calendar);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    status->start_time = nanoseconds(calendar) - nanoseconds(boot) + st.field[22] * tick;
    status->sutime = (st.field[14] + st.field[15]) * tick;
    status->state = stateOf(st.state);
    return 0;
}
