// Process identities on the host: the process id and the start time that
// /proc/<pid>/stat reports, so that a reused id is not taken for the
// process that had it before.

#include "procid.h"
#include "threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PROCID_API extern "C" __attribute__((visibility("default")))

namespace {

struct ProcessState {
    bool found;    // the process exists and was not yet reaped
    bool ended;    // it ended (a zombie) or is being torn down
    uint32_t start;
};

// State and start time of process pid.
ProcessState readState(int pid) {
    ProcessState st{false, false, 0};
    ProcStat stat;
    if (!host_proc_stat(pid, 0, &stat)) {
        // A /proc that hides other users' processes: the id exists as far
        // as the kernel tells, though its start time cannot be read.
        if (errno == ENOENT && (kill(pid, 0) == 0 || errno == EPERM)) st.found = true;
        return st;
    }
    st.found = true;
    st.ended = host_proc_ended(stat.state);
    st.start = static_cast<uint32_t>(stat.field[22]);
    return st;
}

procid_t identityOf(int pid, uint32_t start) {
    return (static_cast<uint64_t>(start) << 32) | static_cast<uint32_t>(pid);
}

// This process's identity, 0 until first asked and again in a forked
// child, whose id and start time are its own.
procid_t g_self = 0;
pthread_once_t g_atfork = PTHREAD_ONCE_INIT;

void forgetSelf() { __atomic_store_n(&g_self, 0, __ATOMIC_RELAXED); }
void registerAtfork() { pthread_atfork(nullptr, nullptr, forgetSelf); }

}  // namespace

// The command name (field 2) may hold blanks and parentheses: the fields
// after it start at the last ')'.
bool host_proc_stat(int pid, int ktid, ProcStat *out) {
    char path[64], buffer[1024];
    if (ktid > 0)
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, ktid);
    else
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    const int readError = n < 0 ? errno : EIO;
    close(fd);
    errno = readError;  // only a failed open tells ENOENT
    if (n <= 0) return false;
    buffer[n] = '\0';
    const char *p = std::strrchr(buffer, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
    out->state = p[2];
    p += 2;
    for (int field = 4; field <= 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        out->field[field] = std::strtoull(++p, nullptr, 10);
    }
    return true;
}

PROCID_API procid_t procid_self(void) {
    procid_t id = __atomic_load_n(&g_self, __ATOMIC_RELAXED);
    if (__builtin_expect(id != 0, 1)) return id;
    pthread_once(&g_atfork, registerAtfork);
    const int pid = static_cast<int>(getpid());
    id = identityOf(pid, readState(pid).start);
    __atomic_store_n(&g_self, id, __ATOMIC_RELAXED);
    return id;
}

PROCID_API procid_t procid_of(int pid) {
    if (pid <= 0) return 0;
    const ProcessState st = readState(pid);
    return st.found && !st.ended ? identityOf(pid, st.start) : 0;
}

PROCID_API int procid_alive(procid_t id) {
    const int pid = procid_pid(id);
    if (pid <= 0) return 0;
    const ProcessState st = readState(pid);
    if (!st.found || st.ended) return 0;
    // Unknown start (hidden /proc): the id is all there is to go by.
    if (st.start == 0) return 1;
    return st.start == static_cast<uint32_t>(id >> 32) ? 1 : 0;
}
