// The timer server's requests: any messages, decoded as the server decodes
// them and applied to a small table of timers, with the clock moved by the
// input and the due timers expired as the server's timer thread expires
// them. The table must answer as a plain set of running timers would and
// keep its heap in due order.
#include "fuzz_support.h"

#include "requests.h"
#include "timers.h"

#include <set>
#include <vector>

namespace {

constexpr uint32_t kCapacity = 8;  // small, so that inputs fill it

void checkHeap(const ted::TimerTable &t, size_t expected) {
    if (t.running != expected || t.running + t.spareCount != t.capacity)
        kt48fuzz::Fail("%u timers running, %u spare, %zu started", t.running, t.spareCount, expected);
    for (uint32_t i = 0; i < t.running; ++i) {
        const ted::Timer &timer = t.timers[t.heap[i]];
        if (timer.heapIndex != static_cast<int32_t>(i)) kt48fuzz::Fail("heap entry %u does not know its place", i);
        if (i > 0 && timer.due < t.timers[t.heap[(i - 1) / 2]].due) kt48fuzz::Fail("heap out of due order at %u", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    ted::TimerTable table{};
    if (!ted::TableInit(table, kCapacity)) kt48fuzz::Fail("no memory for the table");
    std::set<uint64_t> running;
    int64_t now = 1000000000;
    while (!in.empty()) {
        // A message of any length, ending where memory without access begins.
        const std::vector<uint8_t> bytes = in.Bytes(80);
        const kt48fuzz::Exact message(bytes.size());
        std::copy(bytes.begin(), bytes.end(), message.get());
        const ted::Request r = ted::Decode(message.get(), bytes.size());
        const bool known = running.count(r.key) != 0;
        const uint32_t reply = ted::Apply(table, r, now, 0);  // owners are judged by the server, not the table
        if (r.problem != nullptr || r.listing) {
            if (reply != 0) kt48fuzz::Fail("a refused request was answered %u", reply);
        } else if (r.start) {
            if (reply != (known || running.size() < kCapacity ? 1u : 0u)) kt48fuzz::Fail("start answered %u", reply);
            if (reply == 1) running.insert(r.key);
        } else {
            if (reply != (known ? 1u : 0u)) kt48fuzz::Fail("stop answered %u", reply);
            running.erase(r.key);
        }
        checkHeap(table, running.size());
        // Time passes, up to some 65 s, and what is due expires.
        now += static_cast<int64_t>(in.Take<uint16_t>()) * 1000000;
        for (int n = 0; n < 256; ++n) {
            const ted::Timer *first = ted::TableFirst(table);
            if (first == nullptr || first->due > now) break;
            if (first->period == 0) running.erase(first->key);
            ted::TableAdvance(table, now);
            checkHeap(table, running.size());
        }
    }
    ted::TableFree(table);
    return 0;
}
