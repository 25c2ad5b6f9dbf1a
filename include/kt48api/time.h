/* Calendar time of the system clock, 64-bit time counts, and number and
 * wide-text conversion. */
#ifndef KT48API_TIME_H
#define KT48API_TIME_H

#include "types.h"

#include <wchar.h>

/* A calendar date and time: eight unsigned 16-bit fields, 16 bytes. */
typedef struct SYS_TIME {
    uint16_t wYear;         /* full year, such as 2026 */
    uint16_t wMonth;        /* 1 to 12 */
    uint16_t wDayOfWeek;    /* 0 (Sunday) to 6 */
    uint16_t wDay;          /* 1 to 31 */
    uint16_t wHour;         /* 0 to 23 */
    uint16_t wMinute;       /* 0 to 59 */
    uint16_t wSecond;       /* 0 to 59 */
    uint16_t wMilliseconds; /* 0 to 999 */
} SYS_TIME;

/* 100-nanosecond intervals since 1970-01-01 00:00:00 UTC, as two 32-bit
 * words, low word first; also a duration (such as a CPU time). */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} _FILETIME;

KT48_C_BEGIN
/* The system's calendar clock in local time; nothing for a null record.
 * In a session of simulated units (see README) the session's clock. */
KT48_API void _sys_GetLocalTime(SYS_TIME *now);
/* Sets the calendar clock to a local time (day of week and milliseconds
 * are not used; daylight saving time is taken as not in effect): 1, or 0
 * for a null record, a year outside 1900 to 2037, a time the C library
 * cannot represent, or a clock the caller may not set. */
KT48_API BOOL _sys_SetLocalTime(const SYS_TIME *now);
/* The UTC calendar fields of a time count: 1, or 0 for a null argument. */
KT48_API BOOL _sys_FileTimeToSystemTime(const _FILETIME *value, SYS_TIME *out);
/* value in radix 10, 16 or 8 (16 and 8 as unsigned 32 bits), or the text
 * "unsupported" for another radix, in buffer (12 wide characters at
 * least). Returns buffer. */
KT48_API wchar_t *_itow(int32_t value, wchar_t *buffer, int radix);
/* vswprintf into buffer (256 wide characters) and its result: the count
 * written, or negative when the output did not fit (it is cut) or an
 * argument is null. */
KT48_API int _sys_wsprintf(wchar_t *buffer, const wchar_t *format, ...);
/* Converts the NUL-terminated multibyte text source (read up to its NUL;
 * sourceLength need only be positive) in the current locale into at most
 * destinationLength wide characters: their number, without the NUL,
 * which is written only when there is room. 0 for a null argument, a
 * length below 1 or an invalid sequence. codePage and flags are not used. */
KT48_API int _sys_MultiByteToWideChar(unsigned int codePage, DWORD flags, const char *source, int sourceLength,
                                      wchar_t *destination, int destinationLength);
KT48_C_END

#endif
