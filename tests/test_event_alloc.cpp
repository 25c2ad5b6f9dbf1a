// Waits and sets allocate nothing: this program replaces the C library's
// allocation entries with counting ones, and a thread counts only while
// it runs the calls under test.
//
// Built without the sanitizers, which bring allocators of their own.

#include "harness.h"

#include "kt48api.h"

#include "event_table.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void note() {
    if (t_counting) ++t_allocations;
}

}  // namespace

// Seen by the library whatever the build's default visibility.
#define KT48_ALLOCATOR __attribute__((visibility("default")))

extern "C" {
KT48_ALLOCATOR void *malloc(size_t size) {
    note();
    return __libc_malloc(size);
}
KT48_ALLOCATOR void *calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}
KT48_ALLOCATOR void *realloc(void *p, size_t size) {
    note();
    return __libc_realloc(p, size);
}
KT48_ALLOCATOR void *memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
KT48_ALLOCATOR void *aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
KT48_ALLOCATOR int posix_memalign(void **out, size_t alignment, size_t size) {
    note();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

using kt48test::Channel;
using kt48test::Child;
using kt48test::EntryOf;
using kt48test::Init;

using EventAlloc = kt48test::SystemTest;

// Allocations by the calling thread while it runs body.
template <typename Body>
long Allocations(Body body) {
    const long before = t_allocations;
    t_counting = true;
    body();
    t_counting = false;
    return t_allocations - before;
}

constexpr int kRounds = 200;

TEST_F(EventAlloc, WaitsAndSetsAllocateNothing) {
    Child c([](Channel &ch) {
        Init();
        const DWORD manual = _sys_CreateEvent(1, 0, "AllocManual");
        const DWORD automatic = _sys_CreateEvent(0, 0, "AllocAuto");
        EVENT_TABLE_ENTRY *const entry = EntryOf(automatic);
        std::string out;

        // The count sees the library's own allocations: a new name takes
        // a handle record from the heap.
        DWORD fresh = 0;
        out += std::to_string(Allocations([&] { fresh = _sys_CreateEvent(0, 0, "AllocFresh"); }) > 0);

        int bad = 0;  // calls that did not give EVENT_OK
        const long sets = Allocations([&] {
            for (int i = 0; i < kRounds; ++i) {
                DWORD previous = 0, value = 0;
                LONG level = 0;
                bad += _sys_SetorEvent(manual, 0x3, &previous) != EVENT_OK;
                bad += _sys_SetandEvent(manual, 0x1, &previous) != EVENT_OK;
                bad += _sys_SetEvent(manual, EVENT_SET_ADD, 1) != EVENT_OK;
                bad += _sys_SetEvent(manual, EVENT_SET_ASSIGN, 5) != EVENT_OK;
                bad += _sys_LookupEvent(manual, &value) != EVENT_OK;
                // Satisfied at once, and a wait nobody satisfies.
                bad += _sys_WaitanysetEvent(manual, 0x4, &value, 0) != EVENT_OK;
                bad += _sys_WaitallclrEvent(manual, 0x2, &value, INFINITE) != EVENT_OK;
                bad += _sys_WaitEvent(manual, 0, 5, 5, &level, 1000) != EVENT_OK;
                bad += _sys_WaitEvent(manual, 0, 7, 9, &level, 0) != EVENT_ERR_TIMEOUT;
                bad += _sys_ResetEvent(manual) != EVENT_OK;
            }
            LONG level = 0;
            bad += _sys_WaitEvent(manual, 0, 7, 9, &level, 1) != EVENT_ERR_TIMEOUT;
        });
        out += " " + std::to_string(sets);

        // Waits that sleep until another thread sets the event, on the
        // untimed and the timed path; the setter counts too. The thread
        // starts before either side counts.
        std::atomic<int> setterAllocations{-1};
        std::thread setter([&] {
            int setterBad = 0;
            const long n = Allocations([&] {
                for (int i = 0; i < kRounds; ++i) {
                    kt48test::WaitUntil(
                        [entry] { return __atomic_load_n(&entry->waitingSlots, __ATOMIC_ACQUIRE) != 0; },
                        "a waiter asleep on the event");
                    DWORD previous = 0;
                    setterBad += _sys_SetorEvent(automatic, 0x1, &previous) != EVENT_OK;
                }
            });
            setterAllocations = setterBad == 0 ? static_cast<int>(n) : -1;
        });
        const long waits = Allocations([&] {
            for (int i = 0; i < kRounds; ++i) {
                DWORD value = 0;
                bad += _sys_WaitanysetEvent(automatic, 0x1, &value, i % 2 == 0 ? INFINITE : 10000) != EVENT_OK;
                bad += value != 0x1;
            }
        });
        setter.join();
        out += " " + std::to_string(waits) + " " + std::to_string(setterAllocations.load()) + " " +
               std::to_string(bad);
        _sys_DeleteEvent(fresh);
        _sys_DeleteEvent(automatic);
        _sys_DeleteEvent(manual);
        ch.Send(out);
        return 0;
    });
    EXPECT_EQ("1 0 0 0 0", c.Receive());
    EXPECT_EQ(0, c.Wait());
}

}  // namespace
