// The target's messaging calls on the host: POSIX message queues under the
// instance's names, made as large as the host allows.

#include "kt48host.h"
#include "qnx_msg.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#define QNX_API extern "C" __attribute__((visibility("default")))

namespace {

bool systemName(const char *name, char *out, size_t size) {
    if (name == nullptr || KT48Host_SystemName(name, out, size) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// POSIX message queues
//
// An ordinary Linux user may queue at most fs.mqueue.msg_max messages (10
// by default) in a queue, and every user, root included, at most
// RLIMIT_MSGQUEUE bytes (800 KiB by default) in all of its queues: two
// queues of the target's size. A queue is made as the target makes it
// where the host lets it, else as large as it lets it.

long readLimit(const char *path) {
    long value = -1;
    if (FILE *f = std::fopen(path, "re")) {
        if (std::fscanf(f, "%ld", &value) != 1) value = -1;
        std::fclose(f);
    }
    return value;
}

// What the kernel charges a queue against RLIMIT_MSGQUEUE: its messages and,
// per message, a header and a node of its priority tree (under 128 bytes).
rlim_t queueBytes(const mq_attr &a) {
    return static_cast<rlim_t>(a.mq_maxmsg) * (static_cast<rlim_t>(a.mq_msgsize) + 128u);
}

// Makes room for one more queue of `need` bytes: the soft limit up to the
// hard one, else both beyond it where the process may raise them. False
// when nothing changed.
bool raiseByteLimit(rlim_t need) {
    rlimit rl{};
    if (getrlimit(RLIMIT_MSGQUEUE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit full{rl.rlim_max, rl.rlim_max};
        return setrlimit(RLIMIT_MSGQUEUE, &full) == 0;
    }
    rlimit beyond{rl.rlim_cur + need, rl.rlim_cur + need};
    return setrlimit(RLIMIT_MSGQUEUE, &beyond) == 0;
}

// The queue's shape within the host's per-queue limits; false when it
// fits them already (an EINVAL then has another cause).
bool fitQueueLimits(mq_attr *a) {
    const long maxMsg = readLimit("/proc/sys/fs/mqueue/msg_max");
    const long maxSize = readLimit("/proc/sys/fs/mqueue/msgsize_max");
    bool changed = false;
    if (maxMsg > 0 && a->mq_maxmsg > maxMsg) {
        a->mq_maxmsg = maxMsg;
        changed = true;
    }
    if (maxSize > 0 && a->mq_msgsize > maxSize) {
        a->mq_msgsize = maxSize;
        changed = true;
    }
    return changed;
}

// Creates or opens the queue; a queue it creates gets `mode` whatever the
// umask, which only the creator may know.
mqd_t openQueue(const char *object, int oflag, mode_t mode, mq_attr *attr) {
    if ((oflag & O_CREAT) == 0 || (oflag & O_EXCL) != 0) {
        mqd_t q = mq_open(object, oflag, mode, attr);
        if (q != static_cast<mqd_t>(-1) && (oflag & O_CREAT) != 0) fchmod(q, mode);
        return q;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        mqd_t q = mq_open(object, oflag | O_EXCL, mode, attr);
        if (q != static_cast<mqd_t>(-1)) {
            fchmod(q, mode);
            return q;
        }
        if (errno != EEXIST) return q;
        q = mq_open(object, oflag & ~O_CREAT);
        if (q != static_cast<mqd_t>(-1) || errno != ENOENT) return q;  // else removed meanwhile: again
    }
    errno = EEXIST;
    return static_cast<mqd_t>(-1);
}

}  // namespace

QNX_API mqd_t mq_open_system(const char *name, int oflag, mode_t mode, struct mq_attr *attr) {
    char object[NAME_MAX + 2];
    if (!systemName(name, object, sizeof object)) return static_cast<mqd_t>(-1);
    if ((oflag & O_CREAT) == 0 || attr == nullptr) return openQueue(object, oflag, mode, attr);
    // Each failure below changes the queue or the limit before the next
    // attempt; a depth cut by a quarter each time reaches 1 within the bound.
    int raises = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        mqd_t q = openQueue(object, oflag, mode, attr);
        if (q != static_cast<mqd_t>(-1)) return q;
        if (errno == EINVAL && fitQueueLimits(attr)) continue;
        if (errno != EMFILE) return q;
        // EMFILE: the user's queued bytes, or the process's descriptors,
        // which no byte limit cures: a few raises at most.
        if (raises < 4 && raiseByteLimit(queueBytes(*attr))) {
            ++raises;
            continue;
        }
        if (attr->mq_maxmsg <= 1) break;
        attr->mq_maxmsg -= attr->mq_maxmsg / 4 > 0 ? attr->mq_maxmsg / 4 : 1;
    }
    errno = EMFILE;
    return static_cast<mqd_t>(-1);
}

QNX_API int mq_unlink_system(const char *name) {
    char object[NAME_MAX + 2];
    if (!systemName(name, object, sizeof object)) return -1;
    return mq_unlink(object);
}
