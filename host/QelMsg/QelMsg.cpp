// Platform messaging library on the host.
//
// A node is a pno registered by one process. It owns a listening AF_UNIX
// socket in the abstract name space, which makes the pno its own while
// it lives (the name vanishes with the process), and a block in shared
// memory, the region "QelMsgNode.<pno>", which its senders map: a wake
// word for its receiver and the ready bits of its queues.
//
// Each sending process writes to a node through a queue of its own, a
// sealed memory file that it hands to the node once, over a connection
// to the node's socket that it closes at once. A message is then a copy
// into the queue and, when the receiver sleeps, one wake-up: the cost of
// the kernel's own wake-up and little more. One writer and one reader per
// queue keep each sender's messages in order and need no lock between
// processes, so a sender or a receiver killed at any point blocks no one;
// a sender's queue full is its own, as a connection's would be.
//
// A sender learns that a node's process died from a descriptor of that
// process (pidfd), looked at when no sleeping receiver of the node took
// its wake-up, and that the node was withdrawn from the block.

#include "QelMsg_Client.h"

#include "NS_Logger.h"
#include "QelStd.h"
#include "kt48host.h"
#include "procid.h"
#include "queue.h"
#include "wakeword.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define QELMSG_API extern "C" __attribute__((visibility("default")))

namespace {

using qelmsg::NodeBlock;
using qelmsg::QueueHeader;
using qelmsg::QueueResult;

constexpr int kMaxNodes = 64;  // nodes registered by one process
constexpr int kPnoCount = 65536;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// ---- the node side: this process's nodes and the queues of their senders

struct Queue {
    QueueHeader *header;
    int sender;         // process id the kernel gave for the connection
    uint64_t identity;  // its identity, 0 once known to have ended
    uint32_t bit;
    bool active;        // in the node's list of queues that may hold messages
    Queue *sameBit;     // the next queue given the same ready bit
};

struct Node {
    pthread_mutex_t rxLock;  // one receiving thread at a time
    bool registered;
    unsigned short pno;
    unsigned long tid;
    int listenFd;
    NodeBlock *block;
    // Every queue taken in, the ones that may hold messages in turn
    // (a ring of pointers), and the queues of each ready bit.
    Queue **queues;
    size_t queueCount, queueRoom, sweepAt;
    Queue **active;
    size_t activeFirst, activeCount, activeRoom;
    Queue *byBit[qelmsg::kReadyBits];
    uint32_t nextBit;
    // Connections accepted before their queue arrived on them.
    int *pending;
    size_t pendingCount, pendingRoom;
};

struct Registry {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // registration and unregistration
    Node nodes[kMaxNodes];
    short byPno[kPnoCount];  // index + 1 of this process's node of a pno, 0 for none
};

// ---- the sending side: this process's queue to each node it sends to

struct Destination {
    pthread_mutex_t writeLock;  // the queue's one writer is this process: its threads take turns
    NodeBlock *block;
    QueueHeader *queue;
    int pidfd;  // the node's process
};

struct Destinations {
    // Senders hold it shared while they use a destination; dropping one
    // takes it exclusively, so nothing is unmapped under a sender.
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    pthread_mutex_t connectLock = PTHREAD_MUTEX_INITIALIZER;
    Destination *of[kPnoCount];
};

Registry g_reg;
Destinations g_dest;
int g_sendLog = 0;  // transmission log of sends
int g_recvLog = 0;  // message-channel log of receives
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void blockName(unsigned short pno, char *out, size_t size) {
    std::snprintf(out, size, "QelMsgNode.%u", static_cast<unsigned>(pno));
}

bool nodeAddress(unsigned short pno, sockaddr_un *addr, socklen_t *len) {
    char target[32];
    std::snprintf(target, sizeof target, "QelMsg.%u", static_cast<unsigned>(pno));
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Abstract name: a leading NUL, then the name without terminator.
    if (KT48Host_SystemName(target, addr->sun_path + 1, sizeof addr->sun_path - 1) != 0) return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(addr->sun_path + 1));
    return true;
}

// Grows an array of pointers or descriptors; false when memory is short.
template <typename T>
bool makeRoom(T **items, size_t count, size_t *room) {
    if (count < *room) return true;
    const size_t bigger = *room == 0 ? 16 : *room * 2;
    T *grown = static_cast<T *>(std::realloc(*items, bigger * sizeof(T)));
    if (grown == nullptr) return false;
    *items = grown;
    *room = bigger;
    return true;
}

// The active queues form a ring buffer with room for every queue, so
// that a queue, which is in it at most once, always finds a place.
void activate(Node *n, Queue *q) {
    if (q->active) return;
    q->active = true;
    n->active[(n->activeFirst + n->activeCount++) % n->activeRoom] = q;
}

Queue *firstActive(Node *n) { return n->active[n->activeFirst]; }

void popActive(Node *n, bool again) {
    Queue *q = firstActive(n);
    n->activeFirst = (n->activeFirst + 1) % n->activeRoom;
    --n->activeCount;
    q->active = false;
    if (again) activate(n, q);  // to the back: each sender in turn
}

// Room for one queue more in the tables; false when memory is short.
bool roomForQueue(Node *n) {
    if (!makeRoom(&n->queues, n->queueCount, &n->queueRoom)) return false;
    if (n->activeRoom >= n->queueRoom) return true;
    Queue **ring = static_cast<Queue **>(std::malloc(n->queueRoom * sizeof(Queue *)));
    if (ring == nullptr) return false;
    for (size_t i = 0; i < n->activeCount; ++i) ring[i] = n->active[(n->activeFirst + i) % n->activeRoom];
    std::free(n->active);
    n->active = ring;
    n->activeFirst = 0;
    n->activeRoom = n->queueRoom;
    return true;
}

void unmapQueue(Queue *q) {
    munmap(q->header, qelmsg::kQueueMapping);
    delete q;
}

// Removes queue i, which is not active, from the node's tables.
void dropQueue(Node *n, size_t i) {
    Queue *q = n->queues[i];
    for (Queue **link = &n->byBit[q->bit]; *link != nullptr; link = &(*link)->sameBit) {
        if (*link == q) {
            *link = q->sameBit;
            break;
        }
    }
    n->queues[i] = n->queues[--n->queueCount];
    __atomic_store_n(&n->block->queues, static_cast<uint32_t>(n->queueCount), __ATOMIC_RELAXED);
    unmapQueue(q);
}

// The queues of senders that ended: emptied in turn, then removed. Run
// when the node has taken in twice as many queues as at the last sweep,
// so that it costs little per queue.
void sweepQueues(Node *n) {
    for (size_t i = n->queueCount; i-- > 0;) {
        Queue *q = n->queues[i];
        if (q->active) continue;
        if (q->identity != 0 && !procid_alive(q->identity)) q->identity = 0;
        if (q->identity != 0) continue;
        if (queueWaiting(q->header))
            activate(n, q);
        else
            dropQueue(n, i);
    }
    n->sweepAt = n->queueCount * 2 > 64 ? n->queueCount * 2 : 64;
}

// A message of one byte that carries one descriptor: how a sender hands
// its queue to a node.
struct FdMessage {
    char byte = 'Q';
    iovec iov{&byte, 1};
    msghdr msg{};
    union {
        cmsghdr align;
        char space[CMSG_SPACE(sizeof(int))];
    } control{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

// Takes in the queue sent on connection fd; false while it has not
// arrived yet.
bool takeInQueue(Node *n, int fd) {
    FdMessage m;
    msghdr &msg = m.msg;
    const ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    int memory = -1;
    cmsghdr *c = got == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(&memory, CMSG_DATA(c), sizeof memory);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred.pid = 0;
    close(fd);
    if (memory < 0) return true;  // a connection without a queue is dropped
    // Only a queue whose size its sender can no longer change is mapped:
    // a file that shrank under the mapping would fault the receiver.
    struct stat st {};
    void *p = MAP_FAILED;
    Queue *q = nullptr;
    if (fstat(memory, &st) == 0 && st.st_size == static_cast<off_t>(qelmsg::kQueueMapping) &&
        (static_cast<unsigned>(fcntl(memory, F_GET_SEALS)) & kSeals) == kSeals && roomForQueue(n) &&
        (q = new (std::nothrow) Queue{}) != nullptr)
        p = mmap(nullptr, qelmsg::kQueueMapping, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    close(memory);
    if (p == MAP_FAILED) {
        delete q;
        return true;
    }
    q->header = static_cast<QueueHeader *>(p);
    q->sender = cred.pid;
    q->identity = cred.pid > 0 ? procid_of(cred.pid) : 0;
    n->nextBit = n->nextBit % (qelmsg::kReadyBits - 1) + 1;
    q->bit = n->nextBit;
    q->sameBit = n->byBit[q->bit];
    n->byBit[q->bit] = q;
    n->queues[n->queueCount++] = q;
    __atomic_store_n(&n->block->queues, static_cast<uint32_t>(n->queueCount), __ATOMIC_RELAXED);
    // The bit is stored before the queue is looked at, and its writer
    // reads it after publishing: a message published before the writer
    // saw the bit is seen here.
    __atomic_store_n(&q->header->bit, q->bit, __ATOMIC_SEQ_CST);
    activate(n, q);
    return true;
}

// Takes in the queues of new senders.
void acceptQueues(Node *n) {
    size_t kept = 0;
    for (size_t i = 0; i < n->pendingCount; ++i)
        if (!takeInQueue(n, n->pending[i])) n->pending[kept++] = n->pending[i];
    n->pendingCount = kept;
    for (;;) {
        const int fd = accept4(n->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (takeInQueue(n, fd)) continue;
        if (makeRoom(&n->pending, n->pendingCount, &n->pendingRoom))
            n->pending[n->pendingCount++] = fd;
        else
            close(fd);
    }
    if (n->queueCount >= n->sweepAt) sweepQueues(n);
}

// Collects the ready bits that senders set since the last look.
void collectReady(Node *n) {
    if (__atomic_load_n(&n->block->summary, __ATOMIC_SEQ_CST) == 0) return;
    uint64_t words = __atomic_exchange_n(&n->block->summary, 0, __ATOMIC_SEQ_CST);
    for (; words != 0; words &= words - 1) {
        const unsigned w = static_cast<unsigned>(__builtin_ctzll(words));
        uint64_t bits = __atomic_exchange_n(&n->block->ready[w], 0, __ATOMIC_SEQ_CST);
        for (; bits != 0; bits &= bits - 1) {
            const unsigned bit = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
            if (bit == 0) acceptQueues(n);
            for (Queue *q = n->byBit[bit]; q != nullptr; q = q->sameBit) activate(n, q);
        }
    }
}

// One message for the node, from its senders in turn; QELMSG_E_EMPTY
// when none waits.
int takeOne(Node *n, unsigned int *a, unsigned int *b, void *buffer, unsigned long size) {
    collectReady(n);
    while (n->activeCount > 0) {
        Queue *q = firstActive(n);
        uint32_t length = 0;
        const QueueResult r = qelmsg::queueTake(q->header, buffer, size, &length);
        if (r == QueueResult::kEmpty) {
            popActive(n, false);
            continue;
        }
        if (r == QueueResult::kBroken) {
            popActive(n, false);
            QelLog(4, __LINE__, "QelMsg_ReceiveMessage", "QelMsg node %u: the queue of pid %d is corrupt, dropped\n",
                   static_cast<unsigned>(n->pno), q->sender);
            for (size_t i = 0; i < n->queueCount; ++i)
                if (n->queues[i] == q) dropQueue(n, i);
            continue;
        }
        popActive(n, queueWaiting(q->header));
        __atomic_store_n(&n->block->taken, n->block->taken + 1, __ATOMIC_RELAXED);
        if (a) *a = length;
        if (b) *b = static_cast<unsigned int>(q->sender);
        return r == QueueResult::kOk ? QELMSG_OK : QELMSG_E_TOOBIG;
    }
    return QELMSG_E_EMPTY;
}

void clearNode(Node &n) {
    n.registered = false;
    n.pno = 0;
    n.tid = 0;
    n.listenFd = -1;
    n.block = nullptr;
    n.queueCount = n.activeFirst = n.activeCount = n.pendingCount = 0;
    n.sweepAt = 64;
    n.nextBit = 0;
    std::memset(n.byBit, 0, sizeof n.byBit);
}

// Lets go of everything the node holds in this process; what it shares
// (its block's name) is the caller's.
void releaseNode(Node &n) {
    for (size_t i = 0; i < n.queueCount; ++i) unmapQueue(n.queues[i]);
    for (size_t i = 0; i < n.pendingCount; ++i) close(n.pending[i]);
    if (n.listenFd >= 0) close(n.listenFd);
    if (n.block != nullptr) munmap(n.block, sizeof(NodeBlock));
    clearNode(n);
}

void dropDestination(Destination *d) {
    munmap(d->queue, qelmsg::kQueueMapping);
    munmap(d->block, sizeof(NodeBlock));
    close(d->pidfd);
    pthread_mutex_destroy(&d->writeLock);
    delete d;
}

// A forked child is neither the receiver of its parent's nodes nor the
// writer of its parent's queues, and owns no lock that a parent's thread
// held: it starts with empty tables.
void afterForkChild() {
    pthread_mutex_init(&g_reg.lock, nullptr);
    for (Node &n : g_reg.nodes) {
        pthread_mutex_init(&n.rxLock, nullptr);
        releaseNode(n);
    }
    std::memset(g_reg.byPno, 0, sizeof g_reg.byPno);
    pthread_rwlock_init(&g_dest.lock, nullptr);
    pthread_mutex_init(&g_dest.connectLock, nullptr);
    for (Destination *&d : g_dest.of) {
        if (d != nullptr) dropDestination(d);
        d = nullptr;
    }
}

void initOnce() {
    for (Node &n : g_reg.nodes) {
        pthread_mutex_init(&n.rxLock, nullptr);
        clearNode(n);
    }
    pthread_atfork(nullptr, nullptr, afterForkChild);
}

void ensureInit() { pthread_once(&g_once, initOnce); }

int parseSwitch(const char *text) {
    if (text == nullptr) return 0;
    return std::strcmp(text, "on") == 0 || std::strcmp(text, "1") == 0 || std::strcmp(text, "all") == 0;
}

Node *ownNode(unsigned long node) {
    if (node == 0 || node >= static_cast<unsigned long>(kPnoCount)) return nullptr;
    short idx = __atomic_load_n(&g_reg.byPno[node], __ATOMIC_ACQUIRE);
    if (idx <= 0) return nullptr;
    Node *n = &g_reg.nodes[idx - 1];
    return __atomic_load_n(&n->registered, __ATOMIC_ACQUIRE) ? n : nullptr;
}

// Maps a node's block by its name; nullptr when there is none.
NodeBlock *mapBlock(unsigned short pno, bool create) {
    char name[32];
    blockName(pno, name, sizeof name);
    unsigned int handle = 0, size = 0;
    if (QelStd_SharedMemoryCreate(&handle, &size, name, sizeof(NodeBlock), create ? 1 : 0) != 0) return nullptr;
    void *p = nullptr;
    const bool mapped = size == sizeof(NodeBlock) &&
                        QelStd_SharedMemoryLink(&p, handle, size, QELSTD_ACCESS_READWRITE) == 0;
    QelStd_SharedMemoryDelete(&handle, name, QELSTD_RELEASE_HANDLE);
    return mapped ? static_cast<NodeBlock *>(p) : nullptr;
}

void removeBlock(unsigned short pno) {
    char name[32];
    blockName(pno, name, sizeof name);
    unsigned int handle = 0;
    QelStd_SharedMemoryDelete(&handle, name, QELSTD_REMOVE_REGION);
}

// A new queue, sealed so that its size stays as mapped; its descriptor
// and mapping, or -1.
int makeQueue(QueueHeader **mapping) {
    const int fd = memfd_create("QelMsgQueue", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    void *p = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(qelmsg::kQueueMapping)) == 0 && fcntl(fd, F_ADD_SEALS, kSeals) == 0)
        p = mmap(nullptr, qelmsg::kQueueMapping, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return -1;
    }
    *mapping = static_cast<QueueHeader *>(p);
    return fd;
}

// Hands the queue to the node over a connection of its own, closed at
// once: the node takes it in when it next looks.
int handOver(unsigned short pno, int memory) {
    sockaddr_un addr;
    socklen_t len;
    if (!nodeAddress(pno, &addr, &len)) {
        errno = EINVAL;  // the session's word is refused: no node can be named
        return QELMSG_E_TRANSPORT;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return QELMSG_E_TRANSPORT;
    int status = QELMSG_OK;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        // A backlog full of senders not yet taken in: try again.
        status = errno == EAGAIN ? QELMSG_E_FULL
                 : errno == ECONNREFUSED || errno == ENOENT ? QELMSG_E_NONODE
                                                             : QELMSG_E_TRANSPORT;
    } else {
        FdMessage m;
        msghdr &msg = m.msg;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memory, sizeof memory);
        if (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
            // Too many descriptors on their way to receivers that have not
            // taken them yet: try again.
            status = errno == EAGAIN || errno == ETOOMANYREFS ? QELMSG_E_FULL
                     : errno == ECONNRESET || errno == EPIPE  ? QELMSG_E_NONODE
                                                              : QELMSG_E_TRANSPORT;
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return status;
}

// Opens this process's queue to node pno; caller holds connectLock. The
// destination, or nullptr with *status saying why.
Destination *openDestination(unsigned short pno, int *status) {
    sockaddr_un addr;
    socklen_t len;
    if (!nodeAddress(pno, &addr, &len)) {
        errno = EINVAL;
        *status = QELMSG_E_TRANSPORT;
        return nullptr;
    }
    *status = QELMSG_E_NONODE;
    NodeBlock *block = mapBlock(pno, false);
    if (block == nullptr) return nullptr;
    const uint64_t owner = __atomic_load_n(&block->owner, __ATOMIC_ACQUIRE);
    // The owner's descriptor is taken before its identity is checked, so
    // that it is the owner's and no later process's with its id.
    const int pidfd = owner != 0 ? static_cast<int>(syscall(SYS_pidfd_open, procid_pid(owner), 0u)) : -1;
    if (pidfd < 0 || !procid_alive(owner) || __atomic_load_n(&block->version, __ATOMIC_RELAXED) != qelmsg::kNodeVersion ||
        __atomic_load_n(&block->closed, __ATOMIC_ACQUIRE) != 0) {
        if (pidfd >= 0) close(pidfd);
        munmap(block, sizeof(NodeBlock));
        return nullptr;
    }
    QueueHeader *queue = nullptr;
    const int memory = makeQueue(&queue);
    Destination *d = memory >= 0 ? new (std::nothrow) Destination{} : nullptr;
    *status = d == nullptr ? QELMSG_E_TRANSPORT : handOver(pno, memory);
    if (memory >= 0) close(memory);
    if (*status != QELMSG_OK) {
        const int saved = errno;
        if (queue != nullptr) munmap(queue, qelmsg::kQueueMapping);
        delete d;
        close(pidfd);
        munmap(block, sizeof(NodeBlock));
        errno = saved;
        return nullptr;
    }
    pthread_mutex_init(&d->writeLock, nullptr);
    d->block = block;
    d->queue = queue;
    d->pidfd = pidfd;
    return d;
}

// True once the node's process has ended.
bool ownerEnded(const Destination *d) {
    pollfd p{d->pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Drops the destination of node `to` if it is still d.
void forgetDestination(unsigned long to, Destination *d) {
    pthread_rwlock_wrlock(&g_dest.lock);
    if (g_dest.of[to] == d) {
        g_dest.of[to] = nullptr;
        dropDestination(d);
    }
    pthread_rwlock_unlock(&g_dest.lock);
}

// The destination of node `to`, held shared; nullptr (nothing held) with
// *status saying why when it cannot be opened.
Destination *useDestination(unsigned long to, int *status) {
    pthread_rwlock_rdlock(&g_dest.lock);
    if (Destination *d = g_dest.of[to]) return d;
    pthread_rwlock_unlock(&g_dest.lock);
    pthread_mutex_lock(&g_dest.connectLock);
    pthread_rwlock_rdlock(&g_dest.lock);
    Destination *d = g_dest.of[to];
    pthread_rwlock_unlock(&g_dest.lock);
    if (d == nullptr) {
        d = openDestination(static_cast<unsigned short>(to), status);
        if (d != nullptr) {
            pthread_rwlock_wrlock(&g_dest.lock);
            g_dest.of[to] = d;
            pthread_rwlock_unlock(&g_dest.lock);
        }
    }
    const int saved = errno;
    pthread_mutex_unlock(&g_dest.connectLock);
    errno = saved;
    if (d == nullptr) return nullptr;
    pthread_rwlock_rdlock(&g_dest.lock);
    if ((d = g_dest.of[to]) == nullptr) {  // dropped by another thread meanwhile
        pthread_rwlock_unlock(&g_dest.lock);
        *status = QELMSG_E_NONODE;
    }
    return d;
}

// One attempt at a send through the current destination. *stale when the
// node it reached is gone: withdrawn, or its process ended.
int sendOnce(unsigned long to, const void *message, unsigned long size, bool *stale, Destination **used) {
    *stale = false;
    int status = QELMSG_E_TRANSPORT;
    Destination *d = useDestination(to, &status);
    if (d == nullptr) return status;
    *used = d;
    if (__atomic_load_n(&d->block->closed, __ATOMIC_ACQUIRE) != 0) {
        pthread_rwlock_unlock(&g_dest.lock);
        *stale = true;
        return QELMSG_E_NONODE;
    }
    int cancel;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    pthread_mutex_lock(&d->writeLock);
    const QueueResult r = qelmsg::queuePut(d->queue, message, static_cast<uint32_t>(size));
    pthread_mutex_unlock(&d->writeLock);
    bool woken = false;
    if (r == QueueResult::kOk) {
        NodeBlock *node = d->block;
        __atomic_fetch_add(&node->sent, 1u, __ATOMIC_RELAXED);
        qelmsg::queueMarkReady(node, d->queue);
        if (__atomic_load_n(&node->sleepers, __ATOMIC_SEQ_CST) != 0) {
            __atomic_fetch_add(&node->wake, 1u, __ATOMIC_SEQ_CST);
            woken = wakeword_wake(&node->wake) > 0;
        }
    }
    // A woken receiver lives; otherwise the node's process is looked at,
    // so that a node that died is reported as gone, not as taking.
    if (!woken && ownerEnded(d)) *stale = true;
    pthread_rwlock_unlock(&g_dest.lock);
    pthread_setcancelstate(cancel, nullptr);
    if (*stale) return QELMSG_E_NONODE;
    switch (r) {
        case QueueResult::kOk: return QELMSG_OK;
        case QueueResult::kFull: return QELMSG_E_FULL;
        default:
            errno = EIO;  // the node's side of the queue makes no sense
            return QELMSG_E_TRANSPORT;
    }
}

int receive(unsigned long node, unsigned int *a, unsigned int *b, void *buffer, unsigned long size,
            bool blocking) {
    if (buffer == nullptr || size == 0 || node == 0 || node >= static_cast<unsigned long>(kPnoCount))
        return QELMSG_E_PARAM;
    ensureInit();
    Node *n = ownNode(node);
    if (n == nullptr) return QELMSG_E_NOTOWNER;
    if (blocking) {
        pthread_mutex_lock(&n->rxLock);
    } else if (pthread_mutex_trylock(&n->rxLock) != 0) {
        return QELMSG_E_EMPTY;  // another thread is receiving for this node
    }
    int status;
    for (;;) {
        // The node may have been withdrawn (and its slot reused) before we got the lock.
        if (!__atomic_load_n(&n->registered, __ATOMIC_ACQUIRE) || n->pno != node) {
            status = QELMSG_RCV_CLOSED;
            break;
        }
        status = takeOne(n, a, b, buffer, size);
        if (status != QELMSG_E_EMPTY || !blocking) break;
        // Asleep only after a last look that follows the count: a sender
        // that marked its queue after that look sees the count and wakes.
        NodeBlock *block = n->block;
        __atomic_fetch_add(&block->sleepers, 1u, __ATOMIC_SEQ_CST);
        const uint32_t seen = __atomic_load_n(&block->wake, __ATOMIC_SEQ_CST);
        status = takeOne(n, a, b, buffer, size);
        // Without a deadline: a sender killed between readying its
        // message and waking the receiver leaves that message for the
        // next wake, which any other message brings; nobody else waits
        // for it.
        int slept = 0;
        if (status == QELMSG_E_EMPTY && __atomic_load_n(&block->closed, __ATOMIC_ACQUIRE) == 0)
            slept = wakeword_sleep(&block->wake, seen, nullptr);
        __atomic_fetch_sub(&block->sleepers, 1u, __ATOMIC_SEQ_CST);
        if (status != QELMSG_E_EMPTY) break;
        if (slept == EINTR) {
            status = QELMSG_E_INTR;
            break;
        }
    }
    pthread_mutex_unlock(&n->rxLock);
    if (g_recvLog && status == QELMSG_OK)
        QelLog(1, __LINE__, "QelMsg_ReceiveMessage", "QelMsg receive node %lu size %u from pid %u\n",
               node, a ? *a : 0u, b ? *b : 0u);
    return status;
}

}  // namespace

QELMSG_API int QelMsg_System_Init(void) {
    ensureInit();
    return 0;
}

QELMSG_API int QelMsg_Process_Init(void) {
    ensureInit();
    return 0;
}

QELMSG_API int QelMsg_RegisterNode_kt48(unsigned short pno, int pid, unsigned long tid) {
    if (pno == 0 || pid != static_cast<int>(getpid())) return QELMSG_E_PARAM;
    ensureInit();
    pthread_mutex_lock(&g_reg.lock);
    short idx = g_reg.byPno[pno];
    if (idx > 0) {
        g_reg.nodes[idx - 1].tid = tid;  // the process names another thread for its node
        pthread_mutex_unlock(&g_reg.lock);
        return QELMSG_OK;
    }
    Node *n = nullptr;
    int slot = -1;
    for (int i = 0; i < kMaxNodes && n == nullptr; ++i) {
        if (!g_reg.nodes[i].registered && g_reg.nodes[i].listenFd < 0) {
            n = &g_reg.nodes[i];
            slot = i;
        }
    }
    sockaddr_un addr;
    socklen_t len;
    if (n == nullptr || !nodeAddress(pno, &addr, &len)) {
        // No slot left, or the session's word is refused: as for a send,
        // nothing failed that set errno.
        pthread_mutex_unlock(&g_reg.lock);
        errno = n == nullptr ? ENOSPC : EINVAL;
        return QELMSG_E_TRANSPORT;
    }
    int status = QELMSG_OK;
    // The name makes the pno this process's while it lives; only then is
    // its block made, replacing one that an ended holder left.
    n->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (n->listenFd < 0) {
        status = QELMSG_E_TRANSPORT;
    } else if (bind(n->listenFd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        status = errno == EADDRINUSE ? QELMSG_E_REGISTERED : QELMSG_E_TRANSPORT;
    } else if (listen(n->listenFd, SOMAXCONN) != 0) {
        status = QELMSG_E_TRANSPORT;
    } else {
        n->block = mapBlock(pno, true);
        if (n->block == nullptr) {
            removeBlock(pno);
            n->block = mapBlock(pno, true);
        }
        if (n->block == nullptr) status = QELMSG_E_TRANSPORT;
    }
    if (status != QELMSG_OK) {
        releaseNode(*n);
    } else {
        n->pno = pno;
        n->tid = tid;
        n->block->version = qelmsg::kNodeVersion;
        __atomic_store_n(&n->block->owner, procid_self(), __ATOMIC_RELEASE);
        __atomic_store_n(&n->registered, true, __ATOMIC_RELEASE);
        __atomic_store_n(&g_reg.byPno[pno], static_cast<short>(slot + 1), __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_reg.lock);
    return status;
}

namespace {

// Withdraws this process's node of pno; the caller holds the registry.
int withdraw(unsigned short pno) {
    short idx = pno ? g_reg.byPno[pno] : 0;
    if (idx <= 0) return QELMSG_E_NONODE;
    Node *n = &g_reg.nodes[idx - 1];
    __atomic_store_n(&n->registered, false, __ATOMIC_RELEASE);
    __atomic_store_n(&g_reg.byPno[pno], static_cast<short>(0), __ATOMIC_RELEASE);
    // Senders see the node withdrawn from here on; a receiver asleep is
    // woken, and the node goes once it has left.
    __atomic_store_n(&n->block->closed, 1u, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&n->block->wake, 1u, __ATOMIC_SEQ_CST);
    wakeword_wake(&n->block->wake);
    pthread_mutex_lock(&n->rxLock);
    removeBlock(pno);
    releaseNode(*n);
    pthread_mutex_unlock(&n->rxLock);
    return QELMSG_OK;
}

}  // namespace

QELMSG_API int QelMsg_UnregisterNode_kt48(unsigned short pno) {
    ensureInit();
    pthread_mutex_lock(&g_reg.lock);
    const int status = withdraw(pno);
    pthread_mutex_unlock(&g_reg.lock);
    return status;
}

// A process that ends withdraws its nodes, so that nothing of them stays
// behind it; one killed leaves its blocks to the system's start-up
// clean-up, or to the next holder of the pno.
// A thread of the process that holds the registry at its end (ending it
// in the middle of a registration) leaves them so too, rather than hang
// the end.
__attribute__((destructor)) static void withdrawAtExit() {
    if (pthread_once(&g_once, initOnce) != 0 || pthread_mutex_trylock(&g_reg.lock) != 0) return;
    for (const Node &n : g_reg.nodes)
        if (__atomic_load_n(&n.registered, __ATOMIC_ACQUIRE)) withdraw(n.pno);
    pthread_mutex_unlock(&g_reg.lock);
}

QELMSG_API int QelMsg_SendMessage_kt48(unsigned short sender, unsigned long to, unsigned short code,
                                       const void *message, unsigned long size) {
    if (message == nullptr || size == 0 || size > QELMSG_MAX_MESSAGE || to == 0 ||
        to >= static_cast<unsigned long>(kPnoCount))
        return QELMSG_E_PARAM;
    ensureInit();
    bool stale = false;
    Destination *used = nullptr;
    int status = sendOnce(to, message, size, &stale, &used);
    if (stale) {
        // The node was withdrawn or its process ended since this process
        // opened its queue: once more to whoever holds the pno now.
        forgetDestination(to, used);
        status = sendOnce(to, message, size, &stale, &used);
        if (stale) forgetDestination(to, used);
    }
    if (g_sendLog) {
        const int err = errno;  // the log's own calls must not change the failure's
        QelLog(1, __LINE__, "QelMsg_SendMessage_kt48",
               "QelMsg send from %u to %lu code 0x%04x size %lu status %d\n",
               static_cast<unsigned>(sender), to, static_cast<unsigned>(code), size, status);
        errno = err;
    }
    return status;
}

QELMSG_API int QelMsg_ReceiveMessage(unsigned long node, unsigned int *a, unsigned int *b,
                                     void *buffer, unsigned long size) {
    return receive(node, a, b, buffer, size, true);
}

QELMSG_API int QelMsg_ReceiveMessageNotBlocked(unsigned long node, unsigned int *a, unsigned int *b,
                                               void *buffer, unsigned long size) {
    return receive(node, a, b, buffer, size, false);
}

QELMSG_API int McDetermineTransmitLogging(const char *text) {
    __atomic_store_n(&g_recvLog, parseSwitch(text), __ATOMIC_RELAXED);
    return 0;
}

namespace qelmsg {
__attribute__((visibility("default"))) int QelMsg_DetermineTransmitLogging(char const *text) {
    __atomic_store_n(&g_sendLog, parseSwitch(text), __ATOMIC_RELAXED);
    return 0;
}
}  // namespace qelmsg
