// The timer server's table of timers.

#include "timers.h"

#include <cstdlib>

namespace ted {

namespace {

uint32_t homeOf(const TimerTable &t, uint64_t key) {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> t.shift);
}

// The slot that holds key, or the empty slot where it would go.
uint32_t slotOf(const TimerTable &t, uint64_t key) {
    uint32_t i = homeOf(t, key);
    while (t.slots[i] >= 0 && t.timers[t.slots[i]].key != key) i = (i + 1) & t.slotMask;
    return i;
}

// Empties slot i and moves back the entries after it that could not sit in
// their home slot, so that no lookup stops short at the hole.
void eraseSlot(TimerTable &t, uint32_t i) {
    for (uint32_t j = i;;) {
        t.slots[i] = -1;
        for (;;) {
            j = (j + 1) & t.slotMask;
            if (t.slots[j] < 0) return;
            const uint32_t home = homeOf(t, t.timers[t.slots[j]].key);
            // Stays when its home lies cyclically in (i, j].
            if (i <= j ? (i < home && home <= j) : (i < home || home <= j)) continue;
            t.slots[i] = t.slots[j];
            i = j;
            break;
        }
    }
}

bool before(const TimerTable &t, int32_t a, int32_t b) { return t.timers[a].due < t.timers[b].due; }

void place(TimerTable &t, uint32_t at, int32_t entry) {
    t.heap[at] = entry;
    t.timers[entry].heapIndex = static_cast<int32_t>(at);
}

void siftUp(TimerTable &t, uint32_t at) {
    const int32_t entry = t.heap[at];
    while (at > 0 && before(t, entry, t.heap[(at - 1) / 2])) {
        place(t, at, t.heap[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    place(t, at, entry);
}

void siftDown(TimerTable &t, uint32_t at) {
    const int32_t entry = t.heap[at];
    for (;;) {
        uint32_t child = 2 * at + 1;
        if (child >= t.running) break;
        if (child + 1 < t.running && before(t, t.heap[child + 1], t.heap[child])) ++child;
        if (!before(t, t.heap[child], entry)) break;
        place(t, at, t.heap[child]);
        at = child;
    }
    place(t, at, entry);
}

// Moves the entry at heap position at to where its due time belongs.
void reorder(TimerTable &t, uint32_t at) {
    if (at > 0 && before(t, t.heap[at], t.heap[(at - 1) / 2])) siftUp(t, at);
    else siftDown(t, at);
}

void release(TimerTable &t, int32_t entry) {
    const uint32_t at = static_cast<uint32_t>(t.timers[entry].heapIndex);
    eraseSlot(t, slotOf(t, t.timers[entry].key));
    t.timers[entry].heapIndex = -1;
    const int32_t last = t.heap[--t.running];
    if (last != entry) {
        place(t, at, last);
        reorder(t, at);
    }
    t.spare[t.spareCount++] = entry;
}

}  // namespace

bool TableInit(TimerTable &t, uint32_t capacity) {
    t = TimerTable{};
    uint32_t slots = 2;
    int bits = 1;
    while (slots < 2 * capacity) slots <<= 1, ++bits;  // at most half full
    t.timers = static_cast<Timer *>(std::calloc(capacity, sizeof(Timer)));
    t.heap = static_cast<int32_t *>(std::calloc(capacity, sizeof(int32_t)));
    t.spare = static_cast<int32_t *>(std::calloc(capacity, sizeof(int32_t)));
    t.slots = static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t)));
    if (t.timers == nullptr || t.heap == nullptr || t.spare == nullptr || t.slots == nullptr) {
        TableFree(t);
        return false;
    }
    t.capacity = capacity;
    t.slotMask = slots - 1;
    t.shift = 64 - bits;
    for (uint32_t i = 0; i < slots; ++i) t.slots[i] = -1;
    for (uint32_t i = 0; i < capacity; ++i) {
        t.timers[i].heapIndex = -1;
        t.spare[t.spareCount++] = static_cast<int32_t>(capacity - 1 - i);
    }
    return true;
}

void TableFree(TimerTable &t) {
    std::free(t.timers);
    std::free(t.heap);
    std::free(t.spare);
    std::free(t.slots);
    t = TimerTable{};
}

bool TableStart(TimerTable &t, uint64_t key, int64_t due, int64_t period, uint64_t owner) {
    const uint32_t slot = slotOf(t, key);
    int32_t entry = t.slots[slot];
    if (entry < 0) {
        if (t.spareCount == 0) return false;
        entry = t.spare[--t.spareCount];
        t.slots[slot] = entry;
        t.timers[entry].key = key;
        place(t, t.running++, entry);
    }
    Timer &timer = t.timers[entry];
    timer.due = due;
    timer.period = period;
    timer.owner = owner;
    timer.count = 0;
    reorder(t, static_cast<uint32_t>(timer.heapIndex));
    return true;
}

bool TableStop(TimerTable &t, uint64_t key) {
    const int32_t entry = t.slots[slotOf(t, key)];
    if (entry < 0) return false;
    release(t, entry);
    return true;
}

Timer *TableFirst(const TimerTable &t) { return t.running > 0 ? &t.timers[t.heap[0]] : nullptr; }

void TableAdvance(TimerTable &t, int64_t now) {
    const int32_t entry = t.heap[0];
    Timer &timer = t.timers[entry];
    if (timer.period == 0) {
        release(t, entry);
        return;
    }
    // The next due time follows the last one, not the moment of the
    // expiry, so that a cyclic timer keeps its phase whatever the latency.
    timer.due += timer.period;
    if (timer.due <= now) {
        const int64_t skipped = (now - timer.due) / timer.period + 1;
        timer.due += skipped * timer.period;
        timer.count += static_cast<uint32_t>(skipped);
    }
    siftDown(t, 0);
}

}  // namespace ted
