// Task messages of any header and size, to the target's own node and to
// nodes of nobody's, received into buffers of any size in either mode.
// What is sent arrives whole and in order, a message larger than the
// buffer is dropped, and a receive never writes past the room it is given
// nor a send reads past the message (every buffer ends where memory
// without access begins). And queues of any content, size and seals,
// handed to the node as a sender hands its queue: the node takes out what
// is sound and drops a queue that is corrupt or not sealed at its size.
#include "fuzz_support.h"

#include "QelMsg_Client.h"
#include "kt48api.h"
#include "kt48host.h"
#include "queue.h"

#include <fcntl.h>
#include <string.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

constexpr DWORD kNode = 0x0F01;

std::deque<std::vector<uint8_t>> g_waiting;  // sent to the node and not yet taken
HSHAREDMEMORY g_blockRegion = nullptr;       // the node's block, as its senders see it
qelmsg::NodeBlock *g_block = nullptr;

void receive(uint32_t room, DWORD mode) {
    // A negative size is a room of 4 GiB on the target: the buffer then holds the largest message.
    const size_t bytes = room == 0xFFFFFFFFu ? QELMSG_MAX_MESSAGE : room > 0 ? room : 1;
    const kt48fuzz::Exact buffer(bytes);
    const int rc = _sys_RcvMsg(kNode, static_cast<LONG>(room), buffer.get(), mode);
    int expected = SYSMSG_ERR_BUSY;  // nothing waiting
    if (mode > SYSMSG_NOWAIT || room == 0) expected = SYSMSG_ERR_PARAM;
    else if (!g_waiting.empty()) expected = g_waiting.front().size() <= room ? SYSMSG_RECEIVED : SYSMSG_ERROR;
    if (rc != expected) kt48fuzz::Fail("receive into %u bytes, mode %u: %d, expected %d", room, mode, rc, expected);
    if (rc == SYSMSG_RECEIVED && !std::equal(g_waiting.front().begin(), g_waiting.front().end(), buffer.get()))
        kt48fuzz::Fail("a message of %zu bytes arrived changed", g_waiting.front().size());
    if (rc == SYSMSG_RECEIVED || rc == SYSMSG_ERROR) g_waiting.pop_front();
}

// Hands a queue to the node over a connection of its own, as a sender does.
void handOver(int memory) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (KT48Host_SystemName("QelMsg.3841", addr.sun_path + 1, sizeof addr.sun_path - 1) != 0)
        kt48fuzz::Fail("the node has no name");
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(addr.sun_path + 1));
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    char byte = 'Q';
    iovec iov{&byte, 1};
    union {
        cmsghdr align;
        char space[CMSG_SPACE(sizeof(int))];
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof control.space;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &memory, sizeof memory);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || sendmsg(fd, &msg, 0) != 1)
        kt48fuzz::Fail("the node takes no queue");
    close(fd);
    // Bit 0 of the ready bits: new queues to take in.
    const qelmsg::QueueHeader none{};
    qelmsg::queueMarkReady(g_block, &none);
}

// Receives what the node gives until it has nothing; false when it never stops.
bool drain() {
    const kt48fuzz::Exact buffer(QELMSG_MAX_MESSAGE);
    for (int n = 0; n < 40000; ++n)
        if (_sys_RcvMsg(kNode, -1, buffer.get(), SYSMSG_NOWAIT) == SYSMSG_ERR_BUSY) return true;
    return false;
}

// A queue of the input's making: its header's counts, records at its
// reader's place, its size and seals.
void forge(kt48fuzz::Reader &in) {
    while (!g_waiting.empty()) receive(0xFFFFFFFFu, SYSMSG_NOWAIT);
    const uint32_t queuesBefore = __atomic_load_n(&g_block->queues, __ATOMIC_RELAXED);
    const uint8_t shape = in.Take<uint8_t>();
    const size_t size = shape & 1 ? qelmsg::kQueueMapping / 2 : qelmsg::kQueueMapping;
    const int memory = memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void *p = MAP_FAILED;
    if (memory >= 0 && ftruncate(memory, static_cast<off_t>(qelmsg::kQueueMapping)) == 0)
        p = mmap(nullptr, qelmsg::kQueueMapping, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (p == MAP_FAILED) kt48fuzz::Fail("no memory for a queue");
    auto *q = static_cast<qelmsg::QueueHeader *>(p);
    q->head = in.Take<uint32_t>();
    q->tail = q->head + in.Take<uint16_t>() % (qelmsg::kQueueBytes + 16);
    q->taken = in.Take<uint16_t>();
    q->published = q->taken + in.Take<uint16_t>();
    const std::vector<uint8_t> records = in.Bytes(4096);
    if (!records.empty()) qelmsg::ringWrite(qelmsg::queueData(q), q->head, records.data(), records.size());
    if (ftruncate(memory, static_cast<off_t>(size)) != 0 ||
        ((shape & 2) == 0 && fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0))
        kt48fuzz::Fail("the queue cannot take its shape");
    handOver(memory);
    close(memory);
    if (!drain()) kt48fuzz::Fail("the node never runs out of messages from a queue of %zu bytes", records.size());
    // Whatever it held, the queue is then broken for good: its writer's
    // count behind its reader's. Marked ready, the node must drop it.
    if (size == qelmsg::kQueueMapping) {
        __atomic_store_n(&q->tail, q->head - 8, __ATOMIC_SEQ_CST);
        qelmsg::queueMarkReady(g_block, q);
    }
    if (!drain() || __atomic_load_n(&g_block->queues, __ATOMIC_RELAXED) != queuesBefore)
        kt48fuzz::Fail("the node keeps a queue it was given broken, or of the wrong shape");
    munmap(p, qelmsg::kQueueMapping);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kt48fuzz::StartSession();
    if (QelMsg_RegisterNode_kt48(kNode, static_cast<int>(getpid()), pthread_self()) != QELMSG_OK)
        kt48fuzz::Fail("the node cannot be registered");
    g_blockRegion = OpenSharedMemory("QelMsgNode.3841", sizeof(qelmsg::NodeBlock));
    if (g_blockRegion == nullptr) kt48fuzz::Fail("the node has no block");
    g_block = static_cast<qelmsg::NodeBlock *>(GetSharedMemoryPtr(g_blockRegion));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    for (int step = 0; step < 16 && !in.empty(); ++step) {
        const uint8_t op = in.Take<uint8_t>();
        if (op == 0xFF) {
            forge(in);
            continue;
        }
        // Sizes around the header's and the largest message's, or any.
        const uint32_t raw = in.Take<uint32_t>();
        const uint32_t length = op & 0x40 ? raw % 40 : op & 0x20 ? QELMSG_MAX_MESSAGE - 8 + raw % 16 : raw % 70000;
        if (op & 1) {
            // A wait only while a message waits: a wait for nothing would wait for ever.
            const DWORD mode = op & 8 ? raw | 2 : op & 4 || g_waiting.empty() ? SYSMSG_NOWAIT : SYSMSG_WAIT;
            receive(op & 2 ? 0xFFFFFFFFu : length, mode);
            continue;
        }
        const kt48fuzz::Exact message(length);
        for (uint32_t i = 0; i < length; ++i) message.get()[i] = static_cast<uint8_t>(in.Take<uint8_t>() ^ i);
        const DWORD to = op & 2 ? kNode : op & 4 ? 0 : kNode + 1 + (raw >> 20);
        const int rc = _sys_SndMsg(to, length, message.get());
        int expected = SYSMSG_ERROR;  // a node of nobody's
        if (length == 0 || length > QELMSG_MAX_MESSAGE || to == 0 || to > 0xFFFF) expected = SYSMSG_ERR_PARAM;
        else if (to == kNode) expected = rc == SYSMSG_ERR_BUSY ? SYSMSG_ERR_BUSY : SYSMSG_SENT;  // full: told so
        if (rc != expected) kt48fuzz::Fail("send of %u bytes to %u: %d, expected %d", length, to, rc, expected);
        if (rc == SYSMSG_SENT) g_waiting.emplace_back(message.get(), message.get() + length);
    }
    // The next input starts with an empty queue.
    while (!g_waiting.empty()) receive(0xFFFFFFFFu, SYSMSG_NOWAIT);
    receive(0xFFFFFFFFu, SYSMSG_NOWAIT);
    return 0;
}
