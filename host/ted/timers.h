// The timer server's timers: a table of fixed size, a hash from a timer's
// key (pno, timer id) to its entry, and a binary heap of the running
// timers ordered by due time. Starting, stopping and expiring a timer cost
// O(log n) in the number of running timers, and the first due is at hand.
// Not thread-safe: the server holds its lock around every call.
#ifndef KT48_TED_TIMERS_H
#define KT48_TED_TIMERS_H

#include <cstdint>

namespace ted {

struct Timer {
    uint64_t key;       // pno << 32 | timer id
    int64_t due;        // CLOCK_MONOTONIC nanoseconds
    int64_t period;     // nanoseconds; 0 for a one-shot timer
    uint64_t owner;     // identity (procid) of the process that started it last
    uint32_t count;     // expiries since the start, skipped periods included
    int32_t heapIndex;  // -1 while the entry is free
};

struct TimerTable {
    Timer *timers;
    uint32_t capacity;
    int32_t *heap;      // entries of the running timers, heap-ordered by due
    uint32_t running;
    int32_t *slots;     // open addressing with linear probing; -1: empty
    uint32_t slotMask;
    int shift;          // the hash's top bits index the slots
    int32_t *spare;     // free entries
    uint32_t spareCount;
};

constexpr uint64_t Key(uint16_t pno, uint32_t timerId) { return static_cast<uint64_t>(pno) << 32 | timerId; }

// Room for capacity timers; false when the memory cannot be had.
bool TableInit(TimerTable &t, uint32_t capacity);
void TableFree(TimerTable &t);
// Starts the timer of key, or restarts it when it runs: its count starts
// again at 0, and it is owner's from now on. False when the table is full.
bool TableStart(TimerTable &t, uint64_t key, int64_t due, int64_t period, uint64_t owner);
// False when no timer of key runs.
bool TableStop(TimerTable &t, uint64_t key);
// The running timer due first, or nullptr.
Timer *TableFirst(const TimerTable &t);
// The first timer has expired at now: a one-shot timer ends; a cyclic one
// is due a period after its last due time, or whole periods later when
// that has passed already, the periods skipped counted.
void TableAdvance(TimerTable &t, int64_t now);

}  // namespace ted

#endif
