/* Sleeps, timers kept by the timer server "TED", and an additive checksum. */
#ifndef KT48API_TIMER_H
#define KT48API_TIMER_H

#include "types.h"

/* Results of the timer calls other than 0. */
#define TIMER_ERROR (-1)
#define TIMER_ERR_PARAM (-2)

/* Kinds of timers. A stop also takes TIMER_ANY. */
#define TIMER_ONESHOT 1
#define TIMER_CYCLIC 2
#define TIMER_ANY 5

/* The timer server's name and its message codes. */
#define TIMER_SERVER_NAME "TED"
#define TED_TIMER_START 0xF201u
#define TED_TIMER_STOP 0xF202u
/* The task message that announces an expiry: a SYSMSG_HEADER (sender
 * pno 0, the timer's pno as receiver, this code, body length 16), then a
 * TED_EXPIRY. */
#define TED_TIMER_EXPIRED 0xF203u

typedef struct TED_EXPIRY {
    uint32_t timerId;
    /* Expiries of this timer since it was started, 1 for the first; a
     * cyclic timer's count also counts the periods the server had to
     * skip, so that a gap tells of them. */
    uint32_t count;
    /* When it was due: CLOCK_MONOTONIC time in nanoseconds. */
    uint64_t due;
} TED_EXPIRY;

KT48_C_BEGIN
/* Sleeps: 0 yields, 0xFFFFFFFF never returns, anything else sleeps that
 * long on the monotonic clock. Each returns 0. */
KT48_API int _sys_SecSleep(DWORD seconds);
KT48_API int _sys_MilliSecSleep(DWORD milliseconds);
/* Ticks of 10 ms: 0 never returns, 1 yields. */
KT48_API int _sys_Sleep(DWORD ticks);

/* Asks the timer server to start (or restart) timer timerId of pno:
 * TIMER_ONESHOT expires once after time milliseconds, TIMER_CYCLIC every
 * time milliseconds. TIMER_ERR_PARAM for another kind or a time of 0,
 * else 0, whether or not the server was reached. */
KT48_API int _sys_ReqTimerStart(unsigned short pno, DWORD timerId, unsigned char kind, DWORD time);
/* Asks the timer server to stop the timer: 0 when it stopped one,
 * TIMER_ERROR when there was none or the server was not reached,
 * TIMER_ERR_PARAM when kind is neither 1, 2 nor 5. */
KT48_API int _sys_TimerStop(unsigned short pno, DWORD timerId, unsigned char kind);
/* 0. */
KT48_API int _sys_TimerInitGpsStat(void);
KT48_API int _sys_TimerApiInit(void);

/* The sum modulo 2^32 of the first size bytes as unsigned little-endian
 * elements of unit bytes (1, 2 or 4; a partial element is left out);
 * 0 for another unit, no data or size 0. */
KT48_API DWORD _sys_Sum(const void *data, DWORD size, DWORD unit);

/* 0 after Misc_Init. */
KT48_API extern DWORD _instance;
KT48_C_END

#ifdef __cplusplus
/* Misc_Init sets _instance to 0; both return 0. */
KT48_API int Misc_Init();
KT48_API int Misc_Term();
#endif

#endif
