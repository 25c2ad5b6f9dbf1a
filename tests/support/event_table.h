// The shared event table as a test reads it, to see slots and counts that
// no call of the interface shows; and the threads the event tests run.
#ifndef KT48_TEST_EVENT_TABLE_H
#define KT48_TEST_EVENT_TABLE_H

#include "harness.h"
#include "kt48api.h"

#include <kt48layout/event.h>
#include <wakeword.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kt48test {

// The entry of a handle, through this process's link of the table.
inline EVENT_TABLE_ENTRY *EntryOf(DWORD handle) {
    void *address = nullptr;
    unsigned long size = 0;
    if (_sys_LinkShareData("KT48_EVENT_TABLE", &address, &size) != 0 || size < sizeof(EVENT_TABLE)) return nullptr;
    return &static_cast<EVENT_TABLE *>(address)->entries[handle - 1];
}

// Slots whose waiter sleeps, or with asleep false, all slots a waiter
// holds; with a pattern, only those of waits for it (a range wait's is 0).
// Read without the entry's mutex.
inline int Slots(const EVENT_TABLE_ENTRY *e, bool asleep = true, int64_t pattern = -1) {
    int n = 0;
    for (const auto &s : e->slots)
        n += __atomic_load_n(asleep ? &s.waiting : &s.inUse, __ATOMIC_ACQUIRE) == 1 &&
             (pattern < 0 || int64_t{__atomic_load_n(&s.pattern, __ATOMIC_ACQUIRE)} == pattern);
    return n;
}

// After a call that must have woken every sleeper of the event: how many
// still sleep. They are woken here as by a last delete, so that a missed
// wake fails the test instead of hanging it.
inline int WakeSleepers(DWORD handle) {
    EVENT_TABLE_ENTRY *e = EntryOf(handle);
    int n = 0;
    pthread_mutex_lock(&e->mutex);
    for (auto &s : e->slots)
        if (s.waiting == 1) { ++n; s.waiting = 0; s.released = 1; ++s.wake; }
    pthread_mutex_unlock(&e->mutex);
    for (auto &s : e->slots) wakeword_wake(&s.wake);
    return n;
}

// Whether thread tid of this process sleeps in the kernel on the lock
// (a futex word within it), as its /proc entry shows.
inline bool BlockedOn(pid_t tid, const pthread_mutex_t *lock) {
    uintptr_t at = 0;
    const long call = kt48test::SyscallIn(getpid(), tid, &at);
    const auto begin = reinterpret_cast<uintptr_t>(lock);
    return call == SYS_futex && at >= begin && at < begin + sizeof *lock;
}

inline DWORD Value(DWORD handle) {
    DWORD v = 0xDEADBEEF;
    EXPECT_EQ(EVENT_OK, _sys_LookupEvent(handle, &v));
    return v;
}

// body(0) .. body(n - 1), each on a thread of its own.
template <typename Body>
void OnThreads(int n, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
    for (auto &t : threads) t.join();
}

}  // namespace kt48test

#endif
