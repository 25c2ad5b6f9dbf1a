// The thread management table, the shared-data block "TTBL", as every
// process reads it.
#ifndef KT48LAYOUT_THREAD_H
#define KT48LAYOUT_THREAD_H

#include "setup.h"

#include "kt48api/thread.h"

constexpr uint32_t kThreadEntries = THREAD_MNG_ENTRIES;

// The one update of the table in flight. Its writer holds the semaphore
// "THREAD_MNG_TBL", records here what it is about to write and free,
// marks it pending, writes, and clears the mark. A writer killed between
// the two leaves the update to the next holder of the semaphore, who
// makes it again; both steps can be repeated, so an entry is never left
// half-written.
struct THREAD_MNG_JOURNAL {
    uint32_t pending;        // 1 while the update below is not known to be complete
    int32_t write;           // the entry written, or -1
    int32_t clear;           // the entry freed, or -1
    uint32_t reserved;
    THREAD_MNG_ENTRY entry;  // pno, pid, tid and handle for `write` (its priority byte is not used)
    alignas(8) uint64_t owner;  // for owners[write]
};

// The block: the target's 512 entries, then what the host adds: the
// identity of the process an entry names, where it is known (an entry a
// process wrote for itself, or for a child it started; 0 for entries
// written for other processes), so that the entries of processes that
// died can be told apart and freed when the table is full and a reused
// process id is not signalled; the journal; the set-up stamp.
struct THREAD_MNG_TABLE {
    THREAD_MNG_ENTRY entries[kThreadEntries];
    alignas(8) uint64_t owners[kThreadEntries];
    THREAD_MNG_JOURNAL journal;
    SETUP_STAMP setup;
};

static_assert(offsetof(THREAD_MNG_ENTRY, pno) == 0 && offsetof(THREAD_MNG_ENTRY, priority) == 2 &&
                  offsetof(THREAD_MNG_ENTRY, reserved0) == 3 && offsetof(THREAD_MNG_ENTRY, pid) == 4 &&
                  offsetof(THREAD_MNG_ENTRY, tid) == 4 + sizeof(pid_t) &&
                  offsetof(THREAD_MNG_ENTRY, handle) == offsetof(THREAD_MNG_ENTRY, tid) + sizeof(pthread_t) &&
                  offsetof(THREAD_MNG_ENTRY, reserved) ==
                      offsetof(THREAD_MNG_ENTRY, handle) + sizeof(unsigned long) &&
                  sizeof(THREAD_MNG_ENTRY) == offsetof(THREAD_MNG_ENTRY, reserved) + 16,
              "pno, priority, a reserved byte, pid, tid, handle, 16 reserved bytes, packed in this order");
static_assert(sizeof(pid_t) != 4 || sizeof(pthread_t) != 4 || sizeof(unsigned long) != 4 ||
                  (sizeof(THREAD_MNG_ENTRY) == 32 && kThreadEntries * sizeof(THREAD_MNG_ENTRY) == 16384),
              "32 bytes, 16384 for the table, where the platform's types are 32-bit, as on the target");
static_assert(offsetof(THREAD_MNG_TABLE, entries) == 0 &&
                  offsetof(THREAD_MNG_TABLE, owners) == kThreadEntries * sizeof(THREAD_MNG_ENTRY) &&
                  offsetof(THREAD_MNG_TABLE, journal) < offsetof(THREAD_MNG_TABLE, setup),
              "the entries lead the block; the host's records follow them");
static_assert(offsetof(THREAD_NAME_ENTRY, pno) == 0 && offsetof(THREAD_NAME_ENTRY, name) == sizeof(void *) &&
                  sizeof(THREAD_NAME_ENTRY) == 2 * sizeof(void *),
              "a name row is its pno, padding, then the name's address (8 bytes on the target)");

namespace layout {
constexpr uint64_t kThreadLayout =
    mixAll(kSetupLayout, sizeof(pid_t), sizeof(pthread_t), sizeof(THREAD_MNG_ENTRY),
           offsetof(THREAD_MNG_ENTRY, handle), sizeof(THREAD_MNG_JOURNAL), offsetof(THREAD_MNG_TABLE, journal),
           sizeof(THREAD_MNG_TABLE));
}

#endif
