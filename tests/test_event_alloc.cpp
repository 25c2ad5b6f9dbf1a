// Waits and sets allocate nothing: this program replaces the C library's
// allocation entries with counting ones, and a thread counts only while
// it runs the calls under test.
//
// Built without the sanitizers, which bring allocators of their own.

#include "event_table.h"

#include <cerrno>
#include <utility>

extern "C" void *__libc_malloc(size_t), *__libc_calloc(size_t, size_t), *__libc_realloc(void *, size_t),
    *__libc_memalign(size_t, size_t);

namespace {

thread_local long t_allocations = -1;  // counted while not negative

void *Counted(void *p) {
    if (t_allocations >= 0) ++t_allocations;
    return p;
}

// Allocations by the calling thread while it runs body.
template <typename Body>
long Allocations(Body body) {
    t_allocations = 0;
    body();
    return std::exchange(t_allocations, -1);
}

}  // namespace

// Seen by the library whatever the build's default visibility.
#define KT48_ALLOCATOR extern "C" __attribute__((visibility("default")))
KT48_ALLOCATOR void *malloc(size_t size) { return Counted(__libc_malloc(size)); }
KT48_ALLOCATOR void *calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }
KT48_ALLOCATOR void *realloc(void *p, size_t size) { return Counted(__libc_realloc(p, size)); }
KT48_ALLOCATOR void *memalign(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }
KT48_ALLOCATOR void *aligned_alloc(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }
KT48_ALLOCATOR int posix_memalign(void **out, size_t alignment, size_t size) {
    void *p = Counted(__libc_memalign(alignment, size));
    return p == nullptr ? ENOMEM : (*out = p, 0);
}

namespace {

using namespace kt48test;
using EventAlloc = SystemTest;

TEST_F(EventAlloc, WaitsAndSetsAllocateNothing) {
    Child c([](Channel &) {
        Init();
        const DWORD manual = _sys_CreateEvent(1, 0, "Manual"), automatic = _sys_CreateEvent(0, 0, "Auto");
        const EVENT_TABLE_ENTRY *entry = EntryOf(automatic);
        // The count sees the library's own allocations: a new name takes a handle record from the heap.
        EXPECT_GT(Allocations([] { _sys_CreateEvent(0, 0, "Fresh"); }), 0);
        EXPECT_EQ(0, Allocations([&] {
            DWORD d = 0;
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(EVENT_OK, _sys_SetorEvent(manual, 0x3, &d));
                EXPECT_EQ(EVENT_OK, _sys_SetandEvent(manual, 0x5, &d));
                EXPECT_EQ(EVENT_OK, _sys_SetEvent(manual, EVENT_SET_ADD, 4));
                EXPECT_EQ(EVENT_OK, _sys_WaitanysetEvent(manual, 0x4, &d, INFINITE));  // met at once
                EXPECT_EQ(EVENT_ERR_TIMEOUT, _sys_WaitallclrEvent(manual, 0x4, &d, i == 0 ? 1 : 0));
                EXPECT_EQ(EVENT_OK, _sys_ResetEvent(manual));
            }
        })) << "sets, and waits that do not sleep";
        // Waits that sleep until another thread sets the event, on the untimed
        // and the timed path; the thread starts before either side counts.
        std::thread setter([&] {
            EXPECT_EQ(0, Allocations([&] {
                for (int i = 0; i < 200; ++i) {
                    WaitUntil([entry] { return Slots(entry) == 1; }, "a sleeper");
                    DWORD previous = 0;
                    EXPECT_EQ(EVENT_OK, _sys_SetorEvent(automatic, 0x1, &previous));
                }
            })) << "the setter";
        });
        EXPECT_EQ(0, Allocations([&] {
            for (int i = 0; i < 200; ++i) {
                DWORD d = 0;
                EXPECT_EQ(EVENT_OK, _sys_WaitanysetEvent(automatic, 0x1, &d, i % 2 == 0 ? INFINITE : 10000));
                EXPECT_EQ(1u, d);
            }
        })) << "the sleeping waits";
        setter.join();
    });
    EXPECT_EQ(0, c.Wait());
}

}  // namespace
