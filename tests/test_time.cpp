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

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

using namespace kt48test;

namespace {

std::string Text(const SYS_TIME &t) {
    char s[64];
    std::snprintf(s, sizeof s, "%04u-%02u-%02u/%u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.dayOfWeek, t.hour,
                  t.minute, t.second, t.milliseconds);
    return s;
}

SYS_TIME Record(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second) {
    return SYS_TIME{year, month, 0, day, hour, minute, second, 0};
}

TEST(Time, FileTimeToCalendar) {
    const struct {
        uint64_t ticks;
        const char *expected;
    } cases[] = {
        {0, "1970-01-01/4 00:00:00.000"},
        {123456789, "1970-01-01/4 00:00:12.345"},
        {41024448009990000ull, "2100-01-01/5 00:00:00.999"},
        {2534023007990000000ull, "9999-12-31/5 23:59:59.000"},
    };
    for (const auto &c : cases) {
        const _FILETIME value{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
        SYS_TIME out{};
        EXPECT_EQ(1, _sys_FileTimeToSystemTime(&value, &out));
        EXPECT_EQ(c.expected, Text(out)) << c.ticks;
    }
    SYS_TIME out{};
    const _FILETIME zero{0, 0};
    EXPECT_EQ(0, _sys_FileTimeToSystemTime(nullptr, &out));
    EXPECT_EQ(0, _sys_FileTimeToSystemTime(&zero, nullptr));
}

class SessionClock : public SessionTest {
protected:
    void TearDown() override {
        shm_unlink(SystemName(KT48HOST_CALENDAR_CLOCK).c_str());
        SessionTest::TearDown();
    }
};

TEST_F(SessionClock, SetInOneProcessReadInAnother) {
    const time_t hostBefore = time(nullptr);
    Child setter([](Channel &) {
        setenv("TZ", "UTC0", 1);
        SYS_TIME read{};
        const SYS_TIME last = Record(2037, 12, 31, 23, 59, 59);
        EXPECT_EQ(1, _sys_SetLocalTime(&last));
        _sys_GetLocalTime(&read);
        EXPECT_TRUE(Text(read).rfind("2037-12-31/4 23:59:59", 0) == 0 || Text(read).rfind("2038-01-01/5 00:00:0", 0) == 0)
            << Text(read);
        const SYS_TIME wanted = Record(2030, 6, 15, 12, 34, 10);
        EXPECT_EQ(1, _sys_SetLocalTime(&wanted));
        for (int year : {1899, 2038, 0, 65535}) {
            const SYS_TIME refused = Record(static_cast<uint16_t>(year), 1, 1, 0, 0, 0);
            EXPECT_EQ(0, _sys_SetLocalTime(&refused)) << year;
        }
        EXPECT_EQ(0, _sys_SetLocalTime(nullptr));
    });
    ASSERT_EQ(0, setter.Wait());
    Child reader([](Channel &) {
        setenv("TZ", "UTC0", 1);
        SYS_TIME now{}, again{};
        _sys_GetLocalTime(&now);
        EXPECT_EQ("2030-06-15/6 12:34:", Text(now).substr(0, 19)) << Text(now);
        EXPECT_TRUE(now.second >= 10 && now.second < 40) << Text(now);
        // Read back, set and read again: the same second, or the next.
        EXPECT_EQ(1, _sys_SetLocalTime(&now));
        _sys_GetLocalTime(&again);
        EXPECT_EQ(Text(now).substr(0, 17), Text(again).substr(0, 17));
        EXPECT_LE(again.second - now.second, 1) << Text(now) << " then " << Text(again);
    });
    EXPECT_EQ(0, reader.Wait());
    const time_t hostAfter = time(nullptr);
    EXPECT_TRUE(hostAfter >= hostBefore && hostAfter - hostBefore < 60) << "the host's clock moved";
}

// Whether the calling process may set the host's clock.
bool MaySetHostClock() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 25 & 1) != 0;
    return true;
}

// Without a session the clock is the host's; a process without the
// privilege is refused. Exit 2 when the privilege cannot be dropped: the
// host's clock is then never tried.
TEST(Time, HostClockRefusedWithoutPrivilege) {
    Child child([](Channel &) {
        const pid_t pid = fork();
        if (pid == 0) {
            unsetenv(KT48HOST_SESSION_VARIABLE);
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            if (MaySetHostClock()) _exit(2);
            SYS_TIME now{};
            _sys_GetLocalTime(&now);
            _exit(_sys_SetLocalTime(&now) == 0 ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 3;
        return WEXITSTATUS(status);
    });
    const int code = child.Wait();
    if (code == 2) GTEST_SKIP() << "cannot drop the privilege to set the clock";
    EXPECT_EQ(0, code) << "1: the host's clock was set";
}

TEST(Text, NumbersInRadixes) {
    const struct {
        int32_t value;
        int radix;
        const wchar_t *expected;
    } cases[] = {
        {-1, 16, L"ffffffff"},     {8, 8, L"10"},  {5, 2, L"unsupported"}, {-2147483647 - 1, 10, L"-2147483648"},
        {-1, 8, L"37777777777"}, {255, 16, L"ff"}, {0, 10, L"0"},           {7, 0, L"unsupported"},
    };
    for (const auto &c : cases) {
        wchar_t buffer[14];
        wmemset(buffer, L'#', 14);
        EXPECT_EQ(buffer, _itow(c.value, buffer, c.radix));
        EXPECT_STREQ(c.expected, buffer) << c.value << " radix " << c.radix;
        EXPECT_EQ(L'#', buffer[12]);
    }
}

TEST(Text, WidePrintCutAt256) {
    wchar_t buffer[300];
    const std::wstring fits(255, L'x'), tooLong(256, L'y');
    EXPECT_EQ(4, _sys_wsprintf(buffer, L"%d-%ls", 7, L"ab"));
    EXPECT_STREQ(L"7-ab", buffer);
    EXPECT_EQ(255, _sys_wsprintf(buffer, L"%ls", fits.c_str()));
    EXPECT_EQ(fits, std::wstring(buffer));
    wmemset(buffer, L'#', 300);
    EXPECT_LT(_sys_wsprintf(buffer, L"%ls", tooLong.c_str()), 0);
    for (int i = 256; i < 300; ++i) ASSERT_EQ(L'#', buffer[i]) << i;
    EXPECT_EQ(-1, _sys_wsprintf(nullptr, L"x"));
}

TEST(Text, MultiByteToWide) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    const locale_t previous = uselocale(utf8);
    const char *text = "a\xc3\xa9\xe2\x82\xac";
    const struct {
        const char *source;
        int sourceLength, destinationLength, result;
        const wchar_t *written;
    } cases[] = {
        {text, 1, 8, 3, L"a\u00e9\u20ac"}, {text, 100, 2, 2, L"a\u00e9##"}, {text, 0, 8, 0, L"####"},
        {text, -1, 8, 0, L"####"},         {text, 1, 0, 0, L"####"},        {"a\xff", 2, 8, 0, nullptr},
        {"\xe2\x82", 2, 8, 0, nullptr},    {nullptr, 1, 8, 0, L"####"},
    };
    for (const auto &c : cases) {
        wchar_t buffer[8];
        wmemset(buffer, L'#', 8);
        EXPECT_EQ(c.result, _sys_MultiByteToWideChar(0, 0, c.source, c.sourceLength, buffer, c.destinationLength))
            << (c.source ? c.source : "null") << " " << c.sourceLength << "/" << c.destinationLength;
        if (c.written) {
            EXPECT_EQ(0, wmemcmp(c.written, buffer, wcslen(c.written))) << c.sourceLength << "/" << c.destinationLength;
        }
    }
    uselocale(previous);
    freelocale(utf8);
}

}  // namespace
