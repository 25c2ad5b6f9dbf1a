// Who holds a shared object open. An object counts the opens of each
// process under that process's identity, so that the opens of a process
// that died without closing them can be told apart and taken back, and
// a crash cannot hold an object, or a table entry, for ever.
#ifndef KT48LAYOUT_OPENERS_H
#define KT48LAYOUT_OPENERS_H

#include "setup.h"

constexpr uint32_t kOpenerRecords = 16;

// The opens of one process.
struct OPENER_RECORD {
    alignas(8) uint64_t process;  // the process's identity; 0: a free record
    uint32_t count;    // its opens; counts only while process is set
    uint32_t reserved;
};

// The opens of one object, changed only under the object's own guard.
// `kept` holds the opens that are never taken back: those of processes
// that ended through their normal exit, which leave their objects to
// later processes on purpose, and those of a process that found every
// record taken by a live process (if it dies, they stay with the object).
struct OPENERS {
    OPENER_RECORD records[kOpenerRecords];
    uint32_t kept;
    uint32_t reserved;
};

static_assert(sizeof(OPENER_RECORD) == 16 && offsetof(OPENER_RECORD, count) == 8 && alignof(OPENER_RECORD) == 8,
              "an aligned identity, then its count");
static_assert(offsetof(OPENERS, kept) == kOpenerRecords * sizeof(OPENER_RECORD) && sizeof(OPENERS) % 8 == 0,
              "the records, then the kept opens");

namespace layout {
constexpr uint64_t kOpenersLayout =
    mixAll(kSetupLayout, kOpenerRecords, sizeof(OPENER_RECORD), sizeof(OPENERS), offsetof(OPENERS, kept));
}

#endif
