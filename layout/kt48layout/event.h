// Events: the shared table "KT48_EVENT_TABLE" as every process reads it.
#ifndef KT48LAYOUT_EVENT_H
#define KT48LAYOUT_EVENT_H

#include "openers.h"
#include "setup.h"

#include <pthread.h>

constexpr uint32_t kEventEntries = 256;
constexpr uint32_t kEventSlots = 16;
constexpr size_t kEventNameMax = 31;

// One thread that may wait on the event.
struct EVENT_WAIT_SLOT {
    uint8_t inUse;    // 1 while a waiter owns the slot
    uint8_t waiting;  // 1 while that waiter may be woken; a setter clears it
    uint16_t mode;    // EVENT_WAIT_*
    uint32_t pattern;
    int32_t low;      // INT32_MIN when idle
    int32_t high;     // INT32_MAX when idle
    uint32_t result;  // the value that satisfied the wait, written by the setter
    // Where the target keeps the slot's condition, the host keeps a wake
    // word, which a setter changes and wakes, and a robust lock that the
    // waiting thread holds while the slot is its own: a setter that finds
    // the holder dead knows that nobody waits there any more. Neither
    // leaves anything held when a setter or a waiter is killed.
    uint32_t wake;
    pthread_mutex_t holder;  // process-shared, robust; prepared once with the table
    alignas(8) uint64_t owner;  // the waiter's process identity: a dead one's slot is reclaimed
    uint32_t released; // 1 when the event's last delete woke the waiter
    // When a timed wait gives up, in nanoseconds of the monotonic clock;
    // 0 for a wait without a deadline. Only read by onlookers.
    alignas(8) uint64_t deadline;
};

struct EVENT_TABLE_ENTRY {
    char name[32];  // first byte 0: free
    int32_t value;
    EVENT_WAIT_SLOT slots[kEventSlots];
    int32_t processCount;
    int32_t initialValue;
    uint8_t manualReset;    // 1: manual-reset; otherwise auto-reset
    pthread_mutex_t mutex;  // process-shared, recursive, robust; prepared once with the table
    // The host's index of the slots that may be waiting: bit i is set
    // whenever slots[i].waiting is 1, so that a set with no waiter reads
    // one word next to the mutex instead of sixteen slots.
    uint32_t waitingSlots;
    // The processes that hold the event open; processCount is their
    // number. Changed under the semaphore "KT48_EVENT_MUTEX".
    OPENERS openers;
};

// The block: the entries, then the set-up stamp.
struct EVENT_TABLE {
    EVENT_TABLE_ENTRY entries[kEventEntries];
    SETUP_STAMP setup;
};

static_assert(offsetof(EVENT_WAIT_SLOT, inUse) == 0 && offsetof(EVENT_WAIT_SLOT, waiting) == 1 &&
                  offsetof(EVENT_WAIT_SLOT, mode) == 2 && offsetof(EVENT_WAIT_SLOT, pattern) == 4 &&
                  offsetof(EVENT_WAIT_SLOT, low) == 8 && offsetof(EVENT_WAIT_SLOT, high) == 12 &&
                  offsetof(EVENT_WAIT_SLOT, result) == 16 && offsetof(EVENT_WAIT_SLOT, wake) == 20 &&
                  offsetof(EVENT_WAIT_SLOT, holder) == 24,
              "slot fields in their order; the host's wake word and holder where the condition goes");
// The slots follow the value at their alignment: at 36 on the target,
// whose slot holds no 64-bit word, at 40 on the hosts.
static_assert(offsetof(EVENT_TABLE_ENTRY, value) == 32 &&
                  offsetof(EVENT_TABLE_ENTRY, slots) == layout::alignUp(36, alignof(EVENT_WAIT_SLOT)) &&
                  offsetof(EVENT_TABLE_ENTRY, slots) < offsetof(EVENT_TABLE_ENTRY, processCount) &&
                  offsetof(EVENT_TABLE_ENTRY, processCount) < offsetof(EVENT_TABLE_ENTRY, initialValue) &&
                  offsetof(EVENT_TABLE_ENTRY, initialValue) < offsetof(EVENT_TABLE_ENTRY, manualReset) &&
                  offsetof(EVENT_TABLE_ENTRY, manualReset) < offsetof(EVENT_TABLE_ENTRY, mutex) &&
                  offsetof(EVENT_TABLE_ENTRY, mutex) < offsetof(EVENT_TABLE_ENTRY, waitingSlots) &&
                  offsetof(EVENT_TABLE_ENTRY, waitingSlots) < offsetof(EVENT_TABLE_ENTRY, openers),
              "entry fields in their order");

namespace layout {
constexpr uint64_t kEventLayout =
    mixAll(kSetupLayout, sizeof(pthread_mutex_t), sizeof(EVENT_WAIT_SLOT), offsetof(EVENT_WAIT_SLOT, owner),
           offsetof(EVENT_WAIT_SLOT, deadline),
           sizeof(EVENT_TABLE_ENTRY), offsetof(EVENT_TABLE_ENTRY, mutex), offsetof(EVENT_TABLE_ENTRY, waitingSlots),
           layout::kOpenersLayout, offsetof(EVENT_TABLE_ENTRY, openers),
           sizeof(EVENT_TABLE));
}

#endif
