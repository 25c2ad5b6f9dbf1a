// Sleeps on the monotonic clock, timer requests to the timer server "TED"
// as synchronous messages, the additive checksum and the small hooks.

#include "kt48api/message.h"
#include "kt48api/timer.h"

#include "../Common/_sysPlatform.h"

#include <kt48layout/message.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr DWORD kUnlimited = 0xFFFFFFFFu;
constexpr uint64_t kNanosecondsPerSecond = 1000000000u;

// The process's connection to the timer server; -1 until one is opened,
// then kept for the life of the process.
int g_coidTed = -1;

// Sleeps until a deadline on the monotonic clock: a signal neither ends
// the sleep early nor, as a relative sleep restarted would, stretches it.
void sleepFor(uint64_t nanoseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + nanoseconds % kNanosecondsPerSecond;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / kNanosecondsPerSecond + ns / kNanosecondsPerSecond);
    deadline.tv_nsec = static_cast<long>(ns % kNanosecondsPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int sleepUnits(DWORD count, uint64_t unitNanoseconds) {
    if (count == 0) {
        sched_yield();
    } else if (count == kUnlimited) {
        for (;;) sleep(~0u);
    } else {
        sleepFor(count * unitNanoseconds);
    }
    return 0;
}

// Sends one request and leaves the server's reply word in *reply (0 when
// none came); false when no connection to the server could be opened.
bool request(uint16_t code, unsigned short pno, DWORD timerId, uint8_t kind, DWORD time, uint32_t *reply) {
    TED_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.body.time = time;
    r.body.pno = pno;
    r.body.arm = code == TED_TIMER_START ? 1 : 0;
    r.body.timerId = timerId;
    r.body.kind = kind;
    r.body.unit = 1;
    r.header.sender = r.header.receiver = pno;
    r.header.code = code;
    r.header.length = sizeof r.body;
    int coid = __atomic_load_n(&g_coidTed, __ATOMIC_ACQUIRE);
    if (coid == -1) {
        coid = name_open(TIMER_SERVER_NAME, 0);
        if (coid == -1) return false;
        // Two threads that open at once keep the first connection stored.
        int stored = -1;
        if (!__atomic_compare_exchange_n(&g_coidTed, &stored, coid, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            name_close(coid);
            coid = stored;
        }
    }
    *reply = 0;
    MsgSend(coid, &r, sizeof r, reply, sizeof *reply);
    return true;
}

template <typename T>
DWORD sumOf(const unsigned char *p, DWORD n) {
    DWORD sum = 0;
    for (DWORD i = 0; i < n; ++i, p += sizeof(T)) {
        T element;
        std::memcpy(&element, p, sizeof element);  // the data need not be aligned
        sum += element;
    }
    return sum;
}

}  // namespace

DWORD _instance = 0;

extern "C" int _sys_SecSleep(DWORD seconds) { return sleepUnits(seconds, kNanosecondsPerSecond); }

extern "C" int _sys_MilliSecSleep(DWORD milliseconds) { return sleepUnits(milliseconds, 1000000u); }

extern "C" int _sys_Sleep(DWORD ticks) {
    if (ticks == 0) return _sys_MilliSecSleep(kUnlimited);
    if (ticks == 1) return _sys_MilliSecSleep(0);
    return _sys_MilliSecSleep(ticks * 10u);  // modulo 2^32, as the target's 32-bit product
}

extern "C" int _sys_ReqTimerStart(unsigned short pno, DWORD timerId, unsigned char kind, DWORD time) {
    if ((kind != TIMER_ONESHOT && kind != TIMER_CYCLIC) || time == 0) return TIMER_ERR_PARAM;
    uint32_t reply = 0;
    request(TED_TIMER_START, pno, timerId, kind, time, &reply);
    return 0;
}

extern "C" int _sys_TimerStop(unsigned short pno, DWORD timerId, unsigned char kind) {
    if (kind != TIMER_ONESHOT && kind != TIMER_CYCLIC && kind != TIMER_ANY) return TIMER_ERR_PARAM;
    uint32_t reply = 0;
    if (!request(TED_TIMER_STOP, pno, timerId, 0, 0, &reply)) return TIMER_ERROR;
    return reply != 0 ? 0 : TIMER_ERROR;
}

extern "C" int _sys_TimerInitGpsStat(void) { return 0; }

extern "C" int _sys_TimerApiInit(void) { return 0; }

extern "C" DWORD _sys_Sum(const void *data, DWORD size, DWORD unit) {
    if (data == nullptr || size == 0) return 0;
    const auto *p = static_cast<const unsigned char *>(data);
    switch (unit) {
        case 1: return sumOf<uint8_t>(p, size);
        case 2: return sumOf<uint16_t>(p, size / 2);
        case 4: return sumOf<uint32_t>(p, size / 4);
        default: return 0;
    }
}

int Misc_Init() {
    _instance = 0;
    return 0;
}

int Misc_Term() { return 0; }
