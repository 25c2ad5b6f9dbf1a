// The target's messaging calls on the host: POSIX message queues under the
// instance's names, made as large as the host allows, and synchronous
// message passing over AF_UNIX SOCK_SEQPACKET sockets in the abstract name
// space, named after the instance. A channel is a listening socket; a
// connection is one socket, which carries a request (a 4-byte header with
// the client's room for the reply, then the message) and then its reply
// (an 8-byte status, then the message). The kernel keeps the boundaries of
// both, and a process that ends closes its side, so that a server's end
// fails its clients' sends and a client's end fails only its reply.

#include "kt48host.h"
#include "qnx_msg.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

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

// ---------------------------------------------------------------------------
// Synchronous message passing

constexpr int kMaxConnections = 64;  // name_open connections of a process
constexpr int kMaxChannels = 4;      // name_attach channels of a process
constexpr int kMaxClients = 4096;    // connections to one channel
constexpr uint32_t kListenTag = kMaxClients;
constexpr uint32_t kWakeTag = kMaxClients + 1;
// A receive id: the request's serial, the channel and the client's slot.
constexpr int kSlotBits = 12, kChannelBits = 2;
constexpr uint32_t kSerialMask = (1u << (31 - kSlotBits - kChannelBits)) - 1;
static_assert(kMaxClients <= 1 << kSlotBits && kMaxChannels <= 1 << kChannelBits, "receive ids hold slot and channel");

struct Connection {
    pthread_mutex_t lock;  // one request at a time
    int used;              // 1 while open
    int fd;                // -1: connect again at the next send
    sockaddr_un address;
    socklen_t length;
};

struct Client {
    int fd;           // -1: free
    pid_t pid;
    uint32_t serial;  // of the request awaiting its reply; 0: none
    uint32_t room;    // the client's room for that reply
};

struct Channel {
    pthread_mutex_t rxLock;  // the one receiving thread
    pthread_mutex_t lock;    // the clients, shared by the receiver and the replies
    int used;                // 1 while attached
    int generation;          // makes the ids of a channel used again differ
    int listenFd, epollFd, wakeFd;
    uint32_t serial;         // the last request's, under lock
    name_attach_t attach;
    Client clients[kMaxClients];
};

struct Passing {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // opening, closing, attaching, detaching
    Connection connections[kMaxConnections];
    Channel channels[kMaxChannels];
};

Passing g_pass;

// The first unused entry of one of the process's tables (under its lock),
// or -1 with EMFILE when all are in use.
template <typename Entry, size_t N>
int firstFree(const Entry (&table)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (!table[i].used) return static_cast<int>(i);
    errno = EMFILE;
    return -1;
}
pthread_once_t g_passOnce = PTHREAD_ONCE_INIT;

// A channel's locks are made once, never again while a thread may be
// waiting for them: a receiver that raced a detach finds the channel
// closed after it takes the lock.
void initChannelLocks(Channel &ch) {
    pthread_mutex_init(&ch.rxLock, nullptr);
    pthread_mutex_init(&ch.lock, nullptr);
}

// Closes what a channel holds and marks it unused. The caller holds its
// locks, or is alone with it.
void closeChannel(Channel &ch) {
    for (Client &c : ch.clients) {
        if (c.fd >= 0) close(c.fd);
        c = Client{-1, 0, 0, 0};
    }
    for (int fd : {ch.listenFd, ch.epollFd, ch.wakeFd})
        if (fd >= 0) close(fd);
    ch.listenFd = ch.epollFd = ch.wakeFd = -1;
    __atomic_store_n(&ch.used, 0, __ATOMIC_RELEASE);
}

// A forked child serves no channel of its parent's, and its connections
// must not share a socket with the parent's: it connects anew when it
// sends. No lock a parent's thread held is held in the child.
void passingAfterFork() {
    pthread_mutex_init(&g_pass.lock, nullptr);
    for (Connection &c : g_pass.connections) {
        pthread_mutex_init(&c.lock, nullptr);
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }
    for (Channel &ch : g_pass.channels) {
        initChannelLocks(ch);
        closeChannel(ch);
    }
}

void passingInit() {
    for (Connection &c : g_pass.connections) {
        pthread_mutex_init(&c.lock, nullptr);
        c.used = 0;
        c.fd = -1;
    }
    // Nothing is open yet: the zeroed clients name descriptor 0, which is
    // the process's own, and must not be closed.
    for (Channel &ch : g_pass.channels) {
        initChannelLocks(ch);
        for (Client &c : ch.clients) c = Client{-1, 0, 0, 0};
        ch.listenFd = ch.epollFd = ch.wakeFd = -1;
        ch.used = 0;
        ch.generation = 0;
    }
    pthread_atfork(nullptr, nullptr, passingAfterFork);
}

// The abstract address of a served name in this instance.
bool serviceAddress(const char *name, sockaddr_un *addr, socklen_t *len) {
    pthread_once(&g_passOnce, passingInit);
    const size_t n = name != nullptr ? strnlen(name, QNX_NAME_MAX + 1) : 0;
    char target[QNX_NAME_MAX + 16];
    if (n == 0 || n > QNX_NAME_MAX || std::memchr(name, '/', n) != nullptr) {
        errno = EINVAL;
        return false;
    }
    std::snprintf(target, sizeof target, "QnxName.%s", name);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (!systemName(target, addr->sun_path + 1, sizeof addr->sun_path - 1)) return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(addr->sun_path + 1));
    return true;
}

int connectTo(const Connection &c) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&c.address), c.length) != 0) {
        const int err = errno;
        close(fd);
        errno = err == ECONNREFUSED || err == ENOENT ? ENOENT : err;
        return -1;
    }
    return fd;
}

void dropConnection(Connection &c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

// A thread cancelled while it waits for a reply leaves the connection
// without the reply, which must not be taken for the next request's.
void cancelledInSend(void *arg) {
    Connection *c = static_cast<Connection *>(arg);
    dropConnection(*c);
    pthread_mutex_unlock(&c->lock);
}

bool peerGone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED; }

// One request and its reply; the caller holds c.lock.
long exchange(Connection &c, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes) {
    uint32_t room = rbytes > QNX_MSG_MAX ? QNX_MSG_MAX : static_cast<uint32_t>(rbytes);
    iovec out[2] = {{&room, sizeof room}, {const_cast<void *>(smsg), sbytes}};
    msghdr request{};
    request.msg_iov = out;
    request.msg_iovlen = 2;
    // A server that ended before it saw the request leaves it to the
    // name's next server, if there is one.
    for (int attempt = 0;; ++attempt) {
        if (c.fd < 0 && (c.fd = connectTo(c)) < 0) {
            errno = ESRCH;
            return -1;
        }
        if (sendmsg(c.fd, &request, MSG_NOSIGNAL) >= 0) break;
        const int err = errno;
        if (!peerGone(err)) {
            errno = err;
            return -1;
        }
        dropConnection(c);
        if (attempt == 1) {
            errno = ESRCH;
            return -1;
        }
    }
    int64_t status = 0;
    iovec in[2] = {{&status, sizeof status}, {rmsg, rmsg != nullptr ? rbytes : 0}};
    msghdr reply{};
    reply.msg_iov = in;
    reply.msg_iovlen = 2;
    ssize_t got;
    while ((got = recvmsg(c.fd, &reply, 0)) < 0 && errno == EINTR) {
    }
    if (got < static_cast<ssize_t>(sizeof status)) {
        dropConnection(c);  // the server ended, or did not speak this protocol
        errno = ESRCH;
        return -1;
    }
    return static_cast<long>(status);
}

Channel *channelOf(int chid) {
    if (chid <= 0) return nullptr;
    Channel &ch = g_pass.channels[chid & (kMaxChannels - 1)];
    if (!__atomic_load_n(&ch.used, __ATOMIC_ACQUIRE) || ch.attach.chid != chid) return nullptr;
    return &ch;
}

// Takes the channel's waiting connections; the caller holds rxLock.
void acceptClients(Channel &ch) {
    for (;;) {
        const int fd = accept4(ch.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        pthread_mutex_lock(&ch.lock);
        int slot = 0;
        while (slot < kMaxClients && ch.clients[slot].fd >= 0) ++slot;
        ucred cred{};
        socklen_t len = sizeof cred;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(slot);
        if (slot == kMaxClients || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            epoll_ctl(ch.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);  // no room: the client's send fails
        } else {
            ch.clients[slot] = Client{fd, cred.pid, 0, 0};
        }
        pthread_mutex_unlock(&ch.lock);
    }
}

void dropClient(Channel &ch, uint32_t slot) {
    pthread_mutex_lock(&ch.lock);
    close(ch.clients[slot].fd);  // leaves the epoll set with it
    ch.clients[slot] = Client{-1, 0, 0, 0};
    pthread_mutex_unlock(&ch.lock);
}

// The next request of the channel, or -1; the caller holds rxLock.
int receive(Channel &ch, int chid, void *msg, size_t bytes, _msg_info *info) {
    for (;;) {
        if (!__atomic_load_n(&ch.used, __ATOMIC_ACQUIRE) || ch.attach.chid != chid) {
            errno = EBADF;
            return -1;
        }
        epoll_event evs[16];
        const int n = epoll_wait(ch.epollFd, evs, 16, -1);
        if (n < 0) return -1;
        for (int i = 0; i < n; ++i) {
            const uint32_t tag = evs[i].data.u32;
            if (tag == kWakeTag) {
                errno = EBADF;
                return -1;
            }
            if (tag == kListenTag) {
                acceptClients(ch);
                continue;
            }
            uint32_t room = 0;
            iovec in[2] = {{&room, sizeof room}, {msg, msg != nullptr ? bytes : 0}};
            msghdr request{};
            request.msg_iov = in;
            request.msg_iovlen = 2;
            const ssize_t got = recvmsg(ch.clients[tag].fd, &request, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got < static_cast<ssize_t>(sizeof room)) {
                dropClient(ch, tag);  // ended, or not speaking this protocol
                continue;
            }
            pthread_mutex_lock(&ch.lock);
            uint32_t serial = ch.serial = (ch.serial + 1) & kSerialMask;
            if (serial == 0) serial = ch.serial = 1;
            ch.clients[tag].serial = serial;
            ch.clients[tag].room = room;
            const pid_t pid = ch.clients[tag].pid;
            pthread_mutex_unlock(&ch.lock);
            const size_t length = static_cast<size_t>(got) - sizeof room;
            if (info != nullptr) {
                *info = _msg_info{pid, chid, static_cast<int>(tag), length < bytes ? length : bytes, length, room};
            }
            return static_cast<int>((serial << (kSlotBits + kChannelBits)) |
                                    static_cast<uint32_t>(chid & (kMaxChannels - 1)) << kSlotBits | tag);
        }
    }
}

}  // namespace

QNX_API name_attach_t *name_attach(dispatch_t *dpp, const char *name, unsigned) {
    sockaddr_un addr;
    socklen_t len;
    if (!serviceAddress(name, &addr, &len)) return nullptr;
    if (dpp != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    pthread_mutex_lock(&g_pass.lock);
    const int index = firstFree(g_pass.channels);
    if (index < 0) {
        pthread_mutex_unlock(&g_pass.lock);
        return nullptr;
    }
    Channel &ch = g_pass.channels[index];
    ch.listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ch.epollFd = epoll_create1(EPOLL_CLOEXEC);
    ch.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int err = 0;
    if (ch.listenFd < 0 || ch.epollFd < 0 || ch.wakeFd < 0) {
        err = errno;
    } else if (bind(ch.listenFd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        err = errno == EADDRINUSE ? EEXIST : errno;
    } else if (listen(ch.listenFd, 1024) != 0) {
        err = errno;
    } else {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = kListenTag;
        epoll_ctl(ch.epollFd, EPOLL_CTL_ADD, ch.listenFd, &ev);
        ev.data.u32 = kWakeTag;
        epoll_ctl(ch.epollFd, EPOLL_CTL_ADD, ch.wakeFd, &ev);
    }
    if (err != 0) {
        closeChannel(ch);
        pthread_mutex_unlock(&g_pass.lock);
        errno = err;
        return nullptr;
    }
    ch.generation = (ch.generation + 1) & 0xFFFFFF;
    ch.attach = name_attach_t{nullptr, (ch.generation + 1) * kMaxChannels + index, 0, {0, 0}};
    __atomic_store_n(&ch.used, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_pass.lock);
    return &ch.attach;
}

QNX_API int name_detach(name_attach_t *attach, unsigned) {
    pthread_once(&g_passOnce, passingInit);
    pthread_mutex_lock(&g_pass.lock);
    Channel *ch = attach != nullptr ? channelOf(attach->chid) : nullptr;
    if (ch == nullptr || attach != &ch->attach) {
        pthread_mutex_unlock(&g_pass.lock);
        errno = EINVAL;
        return -1;
    }
    __atomic_store_n(&ch->used, 0, __ATOMIC_RELEASE);
    const uint64_t one = 1;
    ssize_t w = write(ch->wakeFd, &one, sizeof one);
    (void)w;
    // The receiver that the wake releases leaves before the channel closes.
    pthread_mutex_lock(&ch->rxLock);
    pthread_mutex_lock(&ch->lock);
    closeChannel(*ch);
    pthread_mutex_unlock(&ch->lock);
    pthread_mutex_unlock(&ch->rxLock);
    pthread_mutex_unlock(&g_pass.lock);
    return 0;
}

QNX_API int MsgReceive(int chid, void *msg, size_t bytes, struct _msg_info *info) {
    pthread_once(&g_passOnce, passingInit);
    Channel *ch = channelOf(chid);
    if (ch == nullptr) {
        errno = EBADF;
        return -1;
    }
    pthread_mutex_lock(&ch->rxLock);
    if (channelOf(chid) != ch) {  // detached while this receiver waited for the lock
        pthread_mutex_unlock(&ch->rxLock);
        errno = EBADF;
        return -1;
    }
    const int rcvid = receive(*ch, chid, msg, bytes, info);
    const int err = errno;
    pthread_mutex_unlock(&ch->rxLock);
    errno = err;
    return rcvid;
}

QNX_API int MsgReply(int rcvid, long status, const void *msg, size_t bytes) {
    pthread_once(&g_passOnce, passingInit);
    if (bytes > QNX_MSG_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    const uint32_t id = static_cast<uint32_t>(rcvid);
    const uint32_t slot = id & (kMaxClients - 1), serial = id >> (kSlotBits + kChannelBits);
    Channel &ch = g_pass.channels[(id >> kSlotBits) & (kMaxChannels - 1)];
    int result = -1;
    int err = ESRCH;
    pthread_mutex_lock(&ch.lock);
    Client &c = ch.clients[slot];
    if (rcvid > 0 && __atomic_load_n(&ch.used, __ATOMIC_ACQUIRE) && c.fd >= 0 && serial != 0 && c.serial == serial) {
        c.serial = 0;
        int64_t word = status;
        iovec out[2] = {{&word, sizeof word}, {const_cast<void *>(msg), msg != nullptr ? (bytes < c.room ? bytes : c.room) : 0}};
        msghdr reply{};
        reply.msg_iov = out;
        reply.msg_iovlen = 2;
        // The client waits with nothing else queued: the reply never blocks.
        if (sendmsg(c.fd, &reply, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) result = 0;
    }
    pthread_mutex_unlock(&ch.lock);
    if (result != 0) errno = err;
    return result;
}

QNX_API int name_open(const char *name, int) {
    Connection fresh{};
    if (!serviceAddress(name, &fresh.address, &fresh.length)) return -1;
    pthread_mutex_lock(&g_pass.lock);
    const int coid = firstFree(g_pass.connections);
    if (coid < 0) {
        pthread_mutex_unlock(&g_pass.lock);
        return -1;
    }
    Connection &c = g_pass.connections[coid];
    c.address = fresh.address;
    c.length = fresh.length;
    c.fd = connectTo(c);
    if (c.fd >= 0) __atomic_store_n(&c.used, 1, __ATOMIC_RELEASE);
    const int err = errno;
    pthread_mutex_unlock(&g_pass.lock);
    errno = err;
    return c.fd >= 0 ? coid : -1;
}

QNX_API int name_close(int coid) {
    pthread_once(&g_passOnce, passingInit);
    if (coid < 0 || coid >= kMaxConnections) {
        errno = EBADF;
        return -1;
    }
    Connection &c = g_pass.connections[coid];
    pthread_mutex_lock(&g_pass.lock);
    pthread_mutex_lock(&c.lock);  // after the request in flight
    const int was = c.used;
    __atomic_store_n(&c.used, 0, __ATOMIC_RELEASE);
    dropConnection(c);
    pthread_mutex_unlock(&c.lock);
    pthread_mutex_unlock(&g_pass.lock);
    if (!was) errno = EBADF;
    return was ? 0 : -1;
}

QNX_API long MsgSend(int coid, const void *smsg, size_t sbytes, void *rmsg, size_t rbytes) {
    pthread_once(&g_passOnce, passingInit);
    if (coid < 0 || coid >= kMaxConnections || !__atomic_load_n(&g_pass.connections[coid].used, __ATOMIC_ACQUIRE)) {
        errno = EBADF;
        return -1;
    }
    if (sbytes > QNX_MSG_MAX || (smsg == nullptr && sbytes != 0)) {
        errno = sbytes > QNX_MSG_MAX ? EMSGSIZE : EFAULT;
        return -1;
    }
    Connection &c = g_pass.connections[coid];
    long result = -1;
    int err = EBADF;
    pthread_mutex_lock(&c.lock);
    pthread_cleanup_push(cancelledInSend, &c);
    if (__atomic_load_n(&c.used, __ATOMIC_ACQUIRE)) {
        result = exchange(c, smsg, sbytes, rmsg, rbytes);
        err = errno;
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&c.lock);
    if (result == -1) errno = err;
    return result;
}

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
