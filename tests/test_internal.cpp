// Deadlines, and the interface from C.

#include "harness.h"

#include "kt48api.h"

extern "C" int kt48_c_api_smoke(void);

// Millisecond counts are 32 bits: -1 passed as a long is INFINITE, and a
// count beyond 32 bits, where unsigned long holds one, is its low 32 bits.
TEST(Internal, DeadlineAddsThirtyTwoBitMillisecondsOnTheMonotonicClock) {
    const struct { unsigned long ms; long long ns; } cases[] = {{0, 0}, {999, 999000000LL}, {1500, 1500000000LL},
        {0xFFFFFFFFul, 4294967295000000LL}, {static_cast<unsigned long>(-1L), 4294967295000000LL}, {static_cast<unsigned long>(0x100000007ull), 7000000LL}};
    const auto ns = [](const timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
    for (const auto &c : cases) {
        timespec before, deadline, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        ASSERT_EQ(0, AddMsecToCurrenttime(&deadline, c.ms)) << c.ms;
        clock_gettime(CLOCK_MONOTONIC, &after);
        EXPECT_TRUE(deadline.tv_nsec >= 0 && deadline.tv_nsec < 1000000000L) << c.ms << ": " << deadline.tv_nsec;
        EXPECT_GE(ns(deadline) - ns(before), c.ns) << c.ms;
        EXPECT_LE(ns(deadline) - ns(after), c.ns) << c.ms;
    }
}

TEST(Internal, HeaderCompilesAsCAndItsFunctionsLink) { EXPECT_EQ(0, kt48_c_api_smoke()); }
