// The shared event table as a test reads it, to see slots and counts
// that no call of the interface shows.
#ifndef KT48_TEST_EVENT_TABLE_H
#define KT48_TEST_EVENT_TABLE_H

#include "kt48api.h"

#include <kt48layout/event.h>

namespace kt48test {

// The entry of a handle, through this process's link of the table.
inline EVENT_TABLE_ENTRY *EntryOf(DWORD handle) {
    void *address = nullptr;
    unsigned long size = 0;
    if (_sys_LinkShareData("KT48_EVENT_TABLE", &address, &size) != 0 || size < sizeof(EVENT_TABLE)) return nullptr;
    return &static_cast<EVENT_TABLE *>(address)->entries[handle - 1];
}

inline int SlotsInUse(DWORD handle) {
    int n = 0;
    for (const auto &s : EntryOf(handle)->slots) n += s.inUse;
    return n;
}

}  // namespace kt48test

#endif
