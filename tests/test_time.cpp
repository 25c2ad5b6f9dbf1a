// Calendar time: time counts to calendar fields, the session's calendar
// clock set in one process and read in another (never the host's), the
// host's clock refused to an unprivileged process; number and wide-text
// conversion at their limits.

#include "harness.h"

#include "kt48api.h"
#include "kt48host.h"
#include "qnx_ext.h"

#include <grp.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace kt48test;

namespace {

std::string Text(const SYS_TIME &t) {
    char s[64];
    std::snprintf(s, sizeof s, "%04u-%02u-%02u/%u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wDayOfWeek, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return s;
}

TEST(Time, FileTimeToCalendar) {
    const std::pair<uint64_t, const char *> cases[] = {{0, "1970-01-01/4 00:00:00.000"},
        {123456789, "1970-01-01/4 00:00:12.345"}, {41024448009990000ull, "2100-01-01/5 00:00:00.999"}};
    for (const auto &[ticks, expected] : cases) {
        const _FILETIME value{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        SYS_TIME out{};
        EXPECT_TRUE(_sys_FileTimeToSystemTime(&value, &out) == 1 && Text(out) == expected) << Text(out);
    }
    EXPECT_EQ(0, _sys_FileTimeToSystemTime(nullptr, nullptr));
}

using SessionClock = SessionTest;
TEST_F(SessionClock, SetInOneProcessReadInAnother) {
    // Taken before either child runs; a set that reached the host's clock would put it near 2030,
    // so the check at the end would fail by years, not seconds.
    const time_t hostBefore = time(nullptr);
    Child setter([](Channel &) {
        // UTC0 makes local time equal UTC in both children, so the reader sees exactly the fields
        // the setter wrote.
        setenv("TZ", "UTC0", 1);
        // Years below 1900 or above 2037 must be refused. 2030 comes last, so it is the value left
        // on the session clock. The fields are year, month 12, weekday 0, day 31 and 12:34:10.
        for (int year : {1899, 2038, 2037, 2030}) {
            const SYS_TIME t{static_cast<uint16_t>(year), 12, 0, 31, 12, 34, 10, 0};
            EXPECT_EQ(year <= 2037 && year >= 1900, _sys_SetLocalTime(&t)) << year;
        }
    });
    // The setter has exited before the reader starts, so the reader can only see 2030 through the
    // session, not through memory of its own.
    ASSERT_EQ(0, setter.Wait());
    Child reader([](Channel &) {
        setenv("TZ", "UTC0", 1);
        SYS_TIME now{}, again{};
        _sys_GetLocalTime(&now);
        // 2030-12-31 is a Tuesday, so the weekday must come back as 2 even though the setter
        // passed 0. Seconds under 40 allow up to 30 seconds between the two children.
        EXPECT_TRUE(Text(now).rfind("2030-12-31/2 12:34:", 0) == 0 && now.wSecond < 40) << Text(now);
        EXPECT_EQ(1, _sys_SetLocalTime(&now));
        _sys_GetLocalTime(&again);
        // The first 17 characters run through the tens of minutes, and the seconds may move by one
        // at most: setting the clock to its own reading must not shift it.
        EXPECT_TRUE(Text(now).substr(0, 17) == Text(again).substr(0, 17) && again.wSecond - now.wSecond <= 1);
    });
    EXPECT_EQ(0, reader.Wait());
    EXPECT_LT(time(nullptr) - hostBefore, 60) << "the host's clock moved";
}

// Without a session the clock is the host's, refused to a process without
// the privilege. Exit 2 when it keeps the privilege: the host's clock is
// then never tried.
TEST(Time, HostClockRefusedWithoutPrivilege) {
    Child child([](Channel &) {
        // The privilege is dropped in a forked grandchild, and the child returns its exit status:
        // 2 means the privilege stayed, 3 that fork or waitpid failed.
        const pid_t pid = fork();
        if (pid == 0) {
            unsetenv(KT48HOST_SESSION_VARIABLE);
            // Root drops supplementary groups, then the group, then the user, to 65534. The group
            // has to change first, because a process that is no longer root may no longer change
            // it.
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            std::ifstream status("/proc/self/status");
            std::string line;
            SYS_TIME now{};
            // When no CapEff line exists, the failed getline leaves line empty, so the size check
            // below exits 2.
            while (std::getline(status, line) && line.rfind("CapEff:", 0) != 0) {}
            // The hex mask follows the seven characters of "CapEff:"; stoull skips the whitespace
            // before it.
            if (line.size() < 8 || (std::stoull(line.substr(7), nullptr, 16) >> 25 & 1) != 0) _exit(2);  // CAP_SYS_TIME
            _sys_GetLocalTime(&now);
            // The exit code is the set's own result; 0 means the host's clock was refused.
            _exit(_sys_SetLocalTime(&now));
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    });
    const int code = child.Wait();
    if (code == 2) GTEST_SKIP() << "the privilege to set the clock cannot be dropped";
    EXPECT_EQ(0, code);
}

TEST(Text, NumbersAndWidePrint) {
    // Negative values print as their unsigned 32-bit pattern in radix 16 and 8 but with a sign in
    // radix 10. Radix 2 yields the text "unsupported".
    const std::tuple<int32_t, int, const wchar_t *> numbers[] = {{-1, 16, L"ffffffff"}, {8, 8, L"10"},
        {5, 2, L"unsupported"}, {-2147483647 - 1, 10, L"-2147483648"}, {-1, 8, L"37777777777"}};
    wchar_t buffer[300];
    for (const auto &[value, radix, expected] : numbers) {
        wmemset(buffer, L'#', 300);
        // The longest expected output, 11 characters plus its terminator, fills indexes 0 to 11.
        // Index 12 still holding '#' shows no call wrote past its terminator.
        EXPECT_TRUE(_itow(value, buffer, radix) == buffer && wcscmp(expected, buffer) == 0 && buffer[12] == L'#');
    }
    const std::wstring fits(255, L'x');
    // 255 characters plus the terminator fill 256 slots. One more character makes the call return
    // a negative value.
    EXPECT_TRUE(_sys_wsprintf(buffer, L"%ls", fits.c_str()) == 255 && fits == buffer);
    EXPECT_LT(_sys_wsprintf(buffer, L"%ls!", fits.c_str()), 0);
    // Index 256 onward still holds the '#' fill, so the failed call wrote nothing past the first
    // 256 slots.
    EXPECT_EQ(0, wmemcmp(buffer + 256, L"####", 4));
}

TEST(Text, MultiByteToWide) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    // uselocale changes only this thread's locale, so the conversion sees UTF-8 without touching
    // the global locale. The old locale is restored below before the new one is freed.
    const locale_t previous = uselocale(utf8);
    // Three characters of one, two and three bytes, six bytes in all.
    const char *text = "a\xc3\xa9\xe2\x82\xac";
    // Each case gives source, length, room, expected result and the expected start of the buffer.
    // A '#' in that text asserts a slot the call must leave untouched: with room 2, only "a" and
    // the second character are written.
    const std::tuple<const char *, int, int, int, const wchar_t *> cases[] = {{text, 1, 8, 3, L"a\u00e9\u20ac"},
        {text, 9, 2, 2, L"a\u00e9#"}, {text, 0, 8, 0, L"#"}, {text, -1, 8, 0, L"#"}, {"a\xff", 2, 8, 0, L""}};
    for (const auto &[source, length, room, result, written] : cases) {
        wchar_t buffer[8];
        wmemset(buffer, L'#', 8);
        EXPECT_EQ(result, _sys_MultiByteToWideChar(0, 0, source, length, buffer, room)) << length << "/" << room;
        // An empty expected text checks nothing beyond the result.
        EXPECT_EQ(0, wmemcmp(written, buffer, wcslen(written))) << length << "/" << room;
    }
    uselocale(previous);
    freelocale(utf8);
}

}  // namespace
