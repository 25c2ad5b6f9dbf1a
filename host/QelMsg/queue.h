// The shared records of message delivery: a node's block, which its
// senders find by name, and the queue that one sending process keeps to
// one node.
//
// A queue has one writer (the sending process, its threads one at a
// time) and one reader (the node's process): the writer owns tail and
// published, the reader head and taken, so no lock is shared between
// processes and a process killed at any instruction leaves nothing held.
// A record is published by the store of tail that follows it, so the
// reader sees a record whole or not at all. Each side checks what the
// other side wrote before it relies on it: a corrupt queue is refused,
// never followed outside its mapping.
#ifndef QELMSG_QUEUE_H
#define QELMSG_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qelmsg {

// What one sending process may have waiting at one node: up to 1024
// messages, in room for the largest message three times over.
constexpr uint64_t kQueueBytes = 256 * 1024;
constexpr uint64_t kQueueMessages = 1024;
constexpr uint32_t kLargestMessage = 65536;
static_assert((kQueueBytes & (kQueueBytes - 1)) == 0, "positions wrap by masking");

struct QueueHeader {
    alignas(64) uint64_t tail;  // writer: bytes published so far
    uint64_t published;         // writer: messages published so far
    alignas(64) uint64_t head;  // reader: bytes taken so far
    uint64_t taken;             // reader: messages taken so far
    alignas(64) uint32_t bit;   // reader: the node's ready bit for this queue, 0 until taken in
    uint32_t reserved;
};
// The counts are shared with another process, so their atomic operations
// must be the processor's own, also where a word is 32 bits (a library
// fallback would take a lock of one process only): the 64-bit words are
// 8-aligned, for which they are on every host (clang on 32-bit x86 counts
// 64-bit atomics as lock-free "sometimes": for 8-aligned words).
static_assert(ATOMIC_LLONG_LOCK_FREE != 0 && sizeof(long long) == sizeof(uint64_t) && alignof(QueueHeader) == 64,
              "64-bit atomics without a lock");
static_assert(sizeof(QueueHeader) == 192 && offsetof(QueueHeader, head) == 64 && offsetof(QueueHeader, bit) == 128,
              "writer's, reader's and the shared word on cache lines of their own");

// A queue's whole mapping: its header, then the data ring.
constexpr size_t kQueueMapping = sizeof(QueueHeader) + kQueueBytes;

// Each record is its length (32 bits, and 32 bits spare), then the
// message, padded to 8 bytes. A record of length 0 is a skip: its upper
// 32 bits say how many bytes, itself included, lead to the ring's start.
// A writer that finds the queue empty past the ring's middle starts its
// message at the ring's start, so that an exchange of messages one at a
// time keeps to half the ring (in the cache with the other direction's)
// instead of walking all of it; the skipped bytes count as taken once
// the reader has passed them, so the queue then holds at least half the
// ring until it has.
constexpr uint64_t kRecordHeader = 8;
inline uint64_t recordBytes(uint64_t length) { return kRecordHeader + ((length + 7) & ~uint64_t{7}); }

enum class QueueResult { kOk, kEmpty, kFull, kTooBig, kBroken };

inline uint8_t *queueData(QueueHeader *q) { return reinterpret_cast<uint8_t *>(q + 1); }

// Copies between the ring and flat memory, across its end if need be.
// A count is at most the ring's size, so its parts fit any size_t.
inline void ringWrite(uint8_t *ring, uint64_t position, const void *from, uint64_t count) {
    const size_t at = static_cast<size_t>(position & (kQueueBytes - 1));
    const size_t first = static_cast<size_t>(count < kQueueBytes - at ? count : kQueueBytes - at);
    std::memcpy(ring + at, from, first);
    std::memcpy(ring, static_cast<const uint8_t *>(from) + first, static_cast<size_t>(count) - first);
}
inline void ringRead(const uint8_t *ring, uint64_t position, void *to, uint64_t count) {
    const size_t at = static_cast<size_t>(position & (kQueueBytes - 1));
    const size_t first = static_cast<size_t>(count < kQueueBytes - at ? count : kQueueBytes - at);
    std::memcpy(to, ring + at, first);
    std::memcpy(static_cast<uint8_t *>(to) + first, ring, static_cast<size_t>(count) - first);
}

// Writer: appends one message of 1 to kLargestMessage bytes. kFull when
// the reader has not made room; kBroken when the reader's counts make no
// sense.
inline QueueResult queuePut(QueueHeader *q, const void *message, uint32_t length) {
    const uint64_t tail = __atomic_load_n(&q->tail, __ATOMIC_RELAXED);
    const uint64_t published = __atomic_load_n(&q->published, __ATOMIC_RELAXED);
    const uint64_t head = __atomic_load_n(&q->head, __ATOMIC_ACQUIRE);
    const uint64_t taken = __atomic_load_n(&q->taken, __ATOMIC_ACQUIRE);
    if (head > tail || tail - head > kQueueBytes || taken > published) return QueueResult::kBroken;
    const uint64_t need = recordBytes(length);
    if (published - taken >= kQueueMessages || tail - head + need > kQueueBytes) return QueueResult::kFull;
    uint8_t *ring = queueData(q);
    uint64_t at = tail;
    const uint64_t offset = tail & (kQueueBytes - 1);
    if (head == tail && offset >= kQueueBytes / 2 + need) {
        const uint64_t skip = (kQueueBytes - offset) << 32;
        ringWrite(ring, at, &skip, sizeof skip);
        at += kQueueBytes - offset;
    }
    const uint64_t header = length;
    ringWrite(ring, at, &header, sizeof header);
    ringWrite(ring, at + kRecordHeader, message, length);
    __atomic_store_n(&q->published, published + 1, __ATOMIC_RELAXED);
    // The record is there before tail says so; and the reader's ready bit
    // is read after it (queueMarkReady), which the reader orders the
    // other way round.
    __atomic_store_n(&q->tail, at + need, __ATOMIC_SEQ_CST);
    return QueueResult::kOk;
}

// Reader: true when a record waits.
inline bool queueWaiting(const QueueHeader *q) {
    return __atomic_load_n(&q->tail, __ATOMIC_SEQ_CST) != __atomic_load_n(&q->head, __ATOMIC_RELAXED);
}

// Reader: takes the next message into buffer (room bytes) and sets
// *length to its length. kTooBig when it does not fit (it is taken and
// dropped); kBroken when the writer's record makes no sense.
inline QueueResult queueTake(QueueHeader *q, void *buffer, uint64_t room, uint32_t *length) {
    const uint64_t tail = __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE);
    uint64_t head = __atomic_load_n(&q->head, __ATOMIC_RELAXED);
    if (tail == head) return QueueResult::kEmpty;
    if (tail < head || tail - head > kQueueBytes || ((tail - head) & 7) != 0) return QueueResult::kBroken;
    const uint8_t *ring = queueData(q);
    uint64_t header = 0;
    ringRead(ring, head, &header, sizeof header);
    if ((header & 0xFFFFFFFFu) == 0 && header != 0) {
        // A skip to the ring's start, and the record that follows it.
        const uint64_t skip = header >> 32;
        if (skip != kQueueBytes - (head & (kQueueBytes - 1)) || skip + kRecordHeader > tail - head)
            return QueueResult::kBroken;
        head += skip;
        ringRead(ring, head, &header, sizeof header);
    }
    const uint64_t size = header & 0xFFFFFFFFu;
    if (size == 0 || size > kLargestMessage || recordBytes(size) > tail - head) return QueueResult::kBroken;
    if (size <= room) ringRead(ring, head + kRecordHeader, buffer, size);
    *length = static_cast<uint32_t>(size);
    __atomic_store_n(&q->head, head + recordBytes(size), __ATOMIC_RELEASE);
    __atomic_store_n(&q->taken, __atomic_load_n(&q->taken, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
    return size <= room ? QueueResult::kOk : QueueResult::kTooBig;
}

// A node's block: the region "QelMsgNode.<pno>", made by the process
// that registers the pno and found by name by its senders.
constexpr uint32_t kReadyBits = 4096;  // bit 0: new queues to take in; others: queues given that bit
constexpr uint32_t kNodeVersion = 2;

struct NodeBlock {
    uint32_t wake;      // the receiver sleeps on it; a sender that finds it asleep bumps it
    uint32_t sleepers;  // receiving threads asleep, or about to be
    uint32_t closed;    // the node was withdrawn
    uint32_t version;   // kNodeVersion
    alignas(8) uint64_t owner;  // identity of the registering process; 0 until the block is complete
    uint64_t summary;   // bit w: ready[w] may hold bits
    // For a view of the node from outside: messages put into its queues
    // and taken from them (a sender killed between its put and its count
    // leaves sent one short), and the queues taken in.
    uint64_t sent;
    uint64_t taken;
    uint32_t queues;
    uint32_t reserved;
    uint64_t ready[kReadyBits / 64];
};
static_assert(offsetof(NodeBlock, owner) == 16 && offsetof(NodeBlock, ready) == 56 &&
                  sizeof(NodeBlock) == 56 + kReadyBits / 8,
              "the words every sender touches lead the block");

// Writer, after queuePut: marks the queue ready for the node's receiver.
inline void queueMarkReady(NodeBlock *node, const QueueHeader *q) {
    const uint32_t bit = __atomic_load_n(&q->bit, __ATOMIC_SEQ_CST) % kReadyBits;
    const uint64_t mask = uint64_t{1} << (bit % 64), word = uint64_t{1} << (bit / 64);
    // A bit already set needs no second write, which would take the
    // line from the reader for nothing.
    if ((__atomic_load_n(&node->ready[bit / 64], __ATOMIC_SEQ_CST) & mask) == 0)
        __atomic_fetch_or(&node->ready[bit / 64], mask, __ATOMIC_SEQ_CST);
    if ((__atomic_load_n(&node->summary, __ATOMIC_SEQ_CST) & word) == 0)
        __atomic_fetch_or(&node->summary, word, __ATOMIC_SEQ_CST);
}

}  // namespace qelmsg

#endif
