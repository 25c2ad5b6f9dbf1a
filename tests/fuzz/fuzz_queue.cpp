// The queue a receiver reads, as a sender or anything else with the
// memory may have left it: messages put in, then any bytes of the header
// and the ring overwritten, then taken out until the queue is empty or
// refused, and put into again. A corrupt queue is refused (kBroken); the
// reader never reads outside the mapping nor writes past the room it
// gives, and what it takes from a sound queue is what was put in.
#include "fuzz_support.h"

#include "queue.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using qelmsg::QueueResult;

struct Freer {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    // The mapping's own size, so that a step outside it is a step outside an allocation.
    const std::unique_ptr<void, Freer> mapping(std::aligned_alloc(64, qelmsg::kQueueMapping));
    std::memset(mapping.get(), 0, qelmsg::kQueueMapping);
    auto *q = static_cast<qelmsg::QueueHeader *>(mapping.get());
    uint8_t *bytes = static_cast<uint8_t *>(mapping.get());

    // Start anywhere in the ring, then put messages of any size.
    q->tail = q->head = in.Take<uint32_t>() & 0xFFFFFFF8u;
    q->published = q->taken = in.Take<uint16_t>();
    std::vector<std::vector<uint8_t>> put;
    for (uint8_t n = in.Take<uint8_t>() % 8; n > 0; --n) {
        const uint32_t length = 1 + in.Take<uint16_t>() % qelmsg::kLargestMessage;
        std::vector<uint8_t> message(length, static_cast<uint8_t>(n));
        const QueueResult r = qelmsg::queuePut(q, message.data(), length);
        if (r == QueueResult::kOk) put.push_back(message);
        else if (r != QueueResult::kFull) kt48fuzz::Fail("a sound queue refused a put");
    }
    // Then damage: up to 16 words of 8 bytes anywhere in the mapping.
    const uint8_t damage = in.Take<uint8_t>() % 17;
    for (uint8_t i = 0; i < damage; ++i) {
        // The header's words, or the ring from the reader's place on.
        const uint32_t where = in.Take<uint32_t>();
        const uint64_t ringAt = (q->head + (where >> 1)) & (qelmsg::kQueueBytes - 8);
        const uint64_t at = where & 1 ? (where >> 1) % (sizeof(qelmsg::QueueHeader) / 8) * 8
                                      : sizeof(qelmsg::QueueHeader) + ringAt;
        const uint64_t word = in.Take<uint64_t>();
        std::memcpy(bytes + at, &word, sizeof word);
    }
    // Take everything into rooms of any size, each ending where memory without access begins.
    size_t taken = 0;
    for (int n = 0; n < 2048; ++n) {
        const size_t room =
            in.empty() ? qelmsg::kLargestMessage : in.Take<uint16_t>() % (qelmsg::kLargestMessage + 8);
        const kt48fuzz::Exact buffer(room);
        uint32_t length = 0;
        const QueueResult r = qelmsg::queueTake(q, buffer.get(), room, &length);
        if (r == QueueResult::kEmpty || r == QueueResult::kBroken) {
            if (damage == 0 && (r == QueueResult::kBroken || taken != put.size()))
                kt48fuzz::Fail("a sound queue gave %zu of %zu messages", taken, put.size());
            break;
        }
        if (length == 0 || length > qelmsg::kLargestMessage) kt48fuzz::Fail("a message of %u bytes taken", length);
        if (damage == 0 && (length != put[taken].size() ||
                            (r == QueueResult::kOk && std::memcmp(buffer.get(), put[taken].data(), length) != 0)))
            kt48fuzz::Fail("message %zu of a sound queue arrived changed", taken);
        ++taken;
    }
    // A writer after all that: refused or accepted, never outside the ring.
    const uint8_t last[8] = {};
    qelmsg::queuePut(q, last, sizeof last);
    return 0;
}
