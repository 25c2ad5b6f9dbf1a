// Calendar time of the system clock, 64-bit time counts, and number and
// wide-text conversion, each a thin layer over the C library.

#include "kt48api/time.h"

#include "../Common/_sysPlatform.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <cwchar>

static_assert(sizeof(SYS_TIME) == 16, "eight 16-bit fields");
static_assert(offsetof(SYS_TIME, wMonth) == 2 && offsetof(SYS_TIME, wDayOfWeek) == 4 && offsetof(SYS_TIME, wDay) == 6 &&
                  offsetof(SYS_TIME, wHour) == 8 && offsetof(SYS_TIME, wMinute) == 10 &&
                  offsetof(SYS_TIME, wSecond) == 12 && offsetof(SYS_TIME, wMilliseconds) == 14,
              "fields in the calendar's order");
static_assert(sizeof(_FILETIME) == 8 && offsetof(_FILETIME, dwLowDateTime) == 0 && offsetof(_FILETIME, dwHighDateTime) == 4,
              "two 32-bit words, low word first");

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;  // 100-nanosecond intervals
constexpr int kWideBufferLength = 256;
// Twelve wide characters: "-2147483648", the longest decimal int32, is 11 plus the terminator, and
// 32-bit hex and octal are no longer.
constexpr size_t kNumberLength = 12;

// Converts tm's 1900-based year and 0-based month to the calendar year and a 1-based month;
// wDayOfWeek keeps tm's 0 for Sunday.
void fill(SYS_TIME *out, const tm &fields, uint16_t milliseconds) {
    out->wYear = static_cast<uint16_t>(fields.tm_year + 1900);
    out->wMonth = static_cast<uint16_t>(fields.tm_mon + 1);
    out->wDayOfWeek = static_cast<uint16_t>(fields.tm_wday);
    out->wDay = static_cast<uint16_t>(fields.tm_mday);
    out->wHour = static_cast<uint16_t>(fields.tm_hour);
    out->wMinute = static_cast<uint16_t>(fields.tm_min);
    out->wSecond = static_cast<uint16_t>(fields.tm_sec);
    out->wMilliseconds = milliseconds;
}

}  // namespace

extern "C" KT48_API void _sys_GetLocalTime(SYS_TIME *now) {
    if (now == nullptr) return;
    timespec ts{};
    // On any failure *now keeps the caller's values.
    if (clock_gettime_system(CLOCK_REALTIME, &ts) != 0) return;
    // The time zone may have been changed since the last conversion.
    tzset();
    tm fields{};
    if (localtime_r(&ts.tv_sec, &fields) == nullptr) return;
    fill(now, fields, static_cast<uint16_t>(ts.tv_nsec / 1000000));
}

extern "C" KT48_API BOOL _sys_SetLocalTime(const SYS_TIME *now) {
    if (now == nullptr) return 0;
    // 1900 to 2037: the years a 32-bit time of the target can reach.
    if (static_cast<uint16_t>(now->wYear - 1900) > 137) return 0;
    tm fields{};
    fields.tm_sec = now->wSecond;
    fields.tm_min = now->wMinute;
    fields.tm_hour = now->wHour;
    fields.tm_mday = now->wDay;
    fields.tm_mon = now->wMonth - 1;
    fields.tm_year = now->wYear - 1900;
    // tm_isdst 0 reads the fields as standard time; wDayOfWeek and wMilliseconds are not used, and
    // mktime normalises out-of-range fields, so day 32 of January becomes 1 February.
    fields.tm_isdst = 0;
    const time_t seconds = mktime(&fields);
    if (seconds == static_cast<time_t>(-1)) return 0;
    const timespec ts{seconds, 0};
    return clock_settime_system(CLOCK_REALTIME, &ts) == 0 ? 1 : 0;
}

extern "C" KT48_API BOOL _sys_FileTimeToSystemTime(const _FILETIME *value, SYS_TIME *out) {
    if (value == nullptr || out == nullptr) return 0;
    // The tick count divided by 10,000,000 is given straight to gmtime_r as a time_t, so the
    // result is UTC. Example: 12,345,678 ticks is 1 second with 2,345,678 left over, which divided
    // by 10,000 gives 234 ms.
    const uint64_t ticks = static_cast<uint64_t>(value->dwHighDateTime) << 32 | value->dwLowDateTime;
    const time_t seconds = static_cast<time_t>(ticks / kTicksPerSecond);
    tm fields{};
    if (gmtime_r(&seconds, &fields) == nullptr) return 0;
    fill(out, fields, static_cast<uint16_t>(ticks % kTicksPerSecond / 10000));
    return 1;
}

extern "C" KT48_API wchar_t *_itow(int32_t value, wchar_t *buffer, int radix) {
    if (buffer == nullptr) return buffer;
    // Hex and octal print the two's-complement bits, so -1 gives "ffffffff".
    const unsigned int bits = static_cast<uint32_t>(value);
    switch (radix) {
    case 10: swprintf(buffer, kNumberLength, L"%d", static_cast<int>(value)); break;
    case 16: swprintf(buffer, kNumberLength, L"%x", bits); break;
    case 8: swprintf(buffer, kNumberLength, L"%o", bits); break;
    // Any other radix writes this word in place of a number; at 11 characters it fits the buffer
    // length.
    default: swprintf(buffer, kNumberLength, L"unsupported"); break;
    }
    return buffer;
}

extern "C" KT48_API int _sys_wsprintf(wchar_t *buffer, const wchar_t *format, ...) {
    if (buffer == nullptr || format == nullptr) return -1;
    va_list arguments;
    va_start(arguments, format);
    // Output is limited to 256 wide characters, terminator included; when the text would not fit,
    // vswprintf's negative result is returned.
    const int count = vswprintf(buffer, kWideBufferLength, format, arguments);
    va_end(arguments);
    return count;
}

extern "C" KT48_API int _sys_MultiByteToWideChar(unsigned int, DWORD, const char *source, int sourceLength,
                                                 wchar_t *destination, int destinationLength) {
    if (source == nullptr || destination == nullptr || sourceLength <= 0 || destinationLength <= 0) return 0;
    // The code page, the flags and the source length, beyond being positive, are not used:
    // conversion follows the current C locale up to the source's terminator. The count excludes
    // the terminator, and when it reaches destinationLength no terminator is written.
    const size_t count = mbstowcs(destination, source, static_cast<size_t>(destinationLength));
    return count == static_cast<size_t>(-1) ? 0 : static_cast<int>(count);
}
