// The per-process registry of waitable handles.

#include "kt48api.h"

#include <gtest/gtest.h>

#include <thread>

// Turns a small integer into a pointer-sized handle so the steps can name handles as numbers, with
// 0 giving a null handle.
static void *H(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(WaitObject, KeepsOneRecordPerHandleWithItsFirstKindWhereverOthersAreDeleted) {
    ASSERT_EQ(1, _sys_WaitObjectInit());
    // Steps run in order, so each expected result depends on the ones before it. For example,
    // handle 1 added as kind 5 returns 1, re-adding it as 5 returns 1 again, and adding it as 4
    // returns 0.
    const struct { const char *name; char op; uintptr_t handle; int kind, result; } steps[] = {  // op: add, delete, init
        {"kind 0", 'a', 1, 0, 0}, {"kind 6", 'a', 1, 6, 0}, {"null handle", 'a', 0, 1, 0},
        {"never added", 'd', 1, 0, 0}, {"null", 'd', 0, 0, 0}, {"kind 5, the last", 'a', 1, 5, 1},
        {"same kind", 'a', 1, 5, 1}, {"another kind", 'a', 1, 4, 0}, {"first kind kept", 'a', 1, 5, 1},
        {"second", 'a', 2, 4, 1}, {"third", 'a', 3, 4, 1}, {"fourth", 'a', 4, 4, 1}, {"middle", 'd', 3, 0, 1},
        {"head", 'd', 1, 0, 1}, {"tail", 'd', 4, 0, 1}, {"gone with one delete", 'd', 4, 0, 0},
        {"the rest kept", 'a', 2, 1, 0}, {"after a tail went", 'a', 5, 1, 1}, {"init", 'i', 0, 0, 1},
        {"emptied", 'd', 2, 0, 0}, {"emptied too", 'd', 5, 0, 0}};
    for (const auto &s : steps) {
        const int got = s.op == 'a' ? _sys_WaitObjectAdd(H(s.handle), static_cast<HANDLE_KIND>(s.kind))
                                    : s.op == 'd' ? _sys_WaitObjectDel(H(s.handle)) : _sys_WaitObjectInit();
        EXPECT_EQ(s.result, got) << s.name;
    }
}

TEST(WaitObject, ConcurrentAddsAndDeletesKeepEveryHandleOnce) {
    ASSERT_EQ(1, _sys_WaitObjectInit());
    std::vector<std::thread> threads;
    for (uintptr_t t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Thread t covers its own range 1+2000t..2000(t+1), such as 2001..4000 for t=1. Odd
            // handles are deleted right after a successful add, and even ones are kept.
            for (uintptr_t h = 1 + t * 2000; h <= (t + 1) * 2000; ++h)
                EXPECT_TRUE(_sys_WaitObjectAdd(H(h), HANDLE_KIND_THREAD) && (h % 2 == 0 || _sys_WaitObjectDel(H(h)))) << h;
        });
    for (auto &th : threads) th.join();
    int present = 0;
    // Each delete of a present handle returns 1 and the odd handles are already gone, so 4 threads
    // × 1000 even handles gives 4000.
    for (uintptr_t h = 1; h <= 8000; ++h) present += _sys_WaitObjectDel(H(h));
    EXPECT_EQ(4000, present);
}
