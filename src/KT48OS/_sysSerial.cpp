// Serial lines on the terminal interface, and the process's table of the
// timeouts and event masks of serial handles.

#include "kt48api/internal.h"
#include "kt48api/serial.h"

#include "../Common/_sysLog.h"
#include "_sysSerial.h"

#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// These asserts fix the byte layout of the records callers pass in, so a change of field type or
// order fails to compile instead of silently moving every later field.
static_assert(sizeof(SYS_COMM_STATE) == 28 && offsetof(SYS_COMM_STATE, baudRate) == 4 &&
                  offsetof(SYS_COMM_STATE, flags) == 8 && offsetof(SYS_COMM_STATE, byteSize) == 18 &&
                  offsetof(SYS_COMM_STATE, parity) == 19 && offsetof(SYS_COMM_STATE, stopBits) == 20,
              "length, rate, flags, three unused 16-bit words, then byte size, parity and stop bits");
static_assert(sizeof(SYS_COMM_TIMEOUTS) == 20 && offsetof(SYS_COMM_TIMEOUTS, readTotalConstant) == 8 &&
                  offsetof(SYS_COMM_TIMEOUTS, writeTotalConstant) == 16,
              "five 32-bit millisecond values");
static_assert(sizeof(SYS_COMM_STATUS) == 12 && offsetof(SYS_COMM_STATUS, outQueue) == 8,
              "line flags and two counts, 32-bit each");

namespace {

const char kSourceFile[] = "KT48OS/_sysOSCtrl";
const char kGetState[] = "_sys_GetCommState";
// The only event bits a stored mask keeps: _sys_SerialObjectWaitmaskAdd drops every other bit, so
// a mask made only of other bits is stored as 0, which _sys_WaitCommEvent refuses.
constexpr DWORD kEventBits = COMM_EVENT_READ | COMM_EVENT_WRITE | COMM_EVENT_EXCEPTION;
// Hardware flow control: one control flag on some hosts, one for each
// direction (IHFLOW, OHFLOW) on others, which count only both together.
#ifdef CRTSCTS
constexpr tcflag_t kHardwareFlow = CRTSCTS;
#else
constexpr tcflag_t kHardwareFlow = IHFLOW | OHFLOW;
#endif

// ---- the serial object table

struct SerialObject {
    // The descriptor as Serial_Key turns it into a pointer; records are matched on this value
    // alone, so one descriptor number has at most one record until it is deleted.
    void *handle;
    DWORD mask;
    // Milliseconds; INFINITE until _sys_SerialObjectTimeoutAdd sets a value.
    DWORD readTimeout;
    DWORD writeTimeout;
    SerialObject *next;
};

// A singly linked list searched from the head on every call; g_tableLock guards every read and
// change of the list and of its records.
SerialObject *g_head = nullptr;
std::mutex g_tableLock;

// The link that points at the handle's record, or the list's last link.
SerialObject **find(void *handle) {
    // The walk is over links rather than records, so a caller can insert at the end or unlink the
    // match without keeping a previous pointer.
    SerialObject **link = &g_head;
    while (*link != nullptr && (*link)->handle != handle) link = &(*link)->next;
    return link;
}

// The handle's record, added at the end when missing: no mask, no
// timeouts. nullptr when it cannot be allocated.
SerialObject *findOrAdd(void *handle) {
    SerialObject **link = find(handle);
    if (*link == nullptr) {
        auto *made = static_cast<SerialObject *>(std::malloc(sizeof(SerialObject)));
        if (made == nullptr) return nullptr;
        *made = SerialObject{handle, 0, INFINITE, INFINITE, nullptr};
        *link = made;
    }
    return *link;
}

// ---- line settings

struct Rate {
    speed_t code;
    DWORD bitsPerSecond;
};

// The rates the record carries; SetCommState takes all but the last.
const Rate kRates[] = {{B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
#ifdef B921600
                       {B921600, 921600}
#endif
};
// The first five entries, 9600 to 115200; 921600, where the host has it, can be read back by
// _sys_GetCommState but not set.
constexpr size_t kSettableRates = 5;

// Every rate of the host, to name one the record cannot carry.
DWORD bitsPerSecond(speed_t code) {
    static const Rate all[] = {{B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200},
        {B300, 300}, {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800},
#ifdef B230400
        {B230400, 230400},
#endif
#ifdef B460800
        {B460800, 460800},
#endif
#ifdef B4000000
        {B500000, 500000}, {B576000, 576000}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
        {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
#endif
    };
    // kRates is searched first, then the host list; a code found in neither is returned as its raw
    // value, so the log still shows a number.
    for (const Rate &r : kRates)
        if (r.code == code) return r.bitsPerSecond;
    for (const Rate &r : all)
        if (r.code == code) return r.bitsPerSecond;
    return static_cast<DWORD>(code);
}

}  // namespace

int Serial_WaitReady(int handle, short events, DWORD timeoutMs) {
    pollfd descriptor{handle, events, 0};
    timespec deadline{};
    const bool timed = timeoutMs != INFINITE;
    if (timed && AddMsecToCurrenttime(&deadline, timeoutMs) != 0) return -1;
    for (;;) {
        int waitMs = -1;
        if (timed) {
            // Rounded up, so that the wait never ends before the deadline.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t left = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                                 (deadline.tv_nsec - now.tv_nsec);
            // Example: 1,500,001 ns left gives (1,500,001 + 999,999) / 1,000,000 = 2 ms; a
            // remainder of INT_MAX ms or more is capped at INT_MAX, so the int cannot overflow.
            waitMs = left <= 0 ? 0 : left >= int64_t{INT_MAX} * 1000000 ? INT_MAX : static_cast<int>((left + 999999) / 1000000);
        }
        const int rc = poll(&descriptor, 1, waitMs);
        // poll reports a descriptor that is not open as a positive count with POLLNVAL, so this is
        // turned into a failure before revents could be returned as readiness.
        if (rc > 0 && (descriptor.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        if (rc > 0) return descriptor.revents;
        if (rc < 0 && errno != EINTR) return -1;
        // A timeout with time left loops and computes the wait again; only the final zero-length
        // look, made once the deadline has passed, reports 0.
        if (rc == 0 && waitMs == 0) return 0;
        // Interrupted, or woken a little early: wait for what is left.
    }
}

int _sys_SerialObjectWaitmaskAdd(void *handle, unsigned long mask) {
    if (handle == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_tableLock);
    SerialObject *record = findOrAdd(handle);
    if (record == nullptr) return 0;
    // Replaces any earlier mask rather than adding bits to it.
    record->mask = static_cast<DWORD>(mask) & kEventBits;
    return 1;
}

int _sys_SerialObjectTimeoutAdd(void *handle, unsigned long readTimeout, unsigned long writeTimeout) {
    if (handle == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_tableLock);
    SerialObject *record = findOrAdd(handle);
    if (record == nullptr) return 0;
    // Both values are replaced together, each cut to 32 bits.
    record->readTimeout = static_cast<DWORD>(readTimeout);
    record->writeTimeout = static_cast<DWORD>(writeTimeout);
    return 1;
}

int _sys_SerialObjectWaitmaskGet(void *handle, unsigned long *mask) {
    if (handle == nullptr || mask == nullptr) return 0;
    *mask = 0;
    std::lock_guard<std::mutex> guard(g_tableLock);
    // A read never adds a record: a handle never set gives 0, with *mask already cleared.
    const SerialObject *record = *find(handle);
    if (record == nullptr) return 0;
    *mask = record->mask;
    return 1;
}

int _sys_SerialObjectTimeoutGet(void *handle, unsigned long *readTimeout, unsigned long *writeTimeout) {
    if (handle == nullptr || readTimeout == nullptr || writeTimeout == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_tableLock);
    // When no record exists, the outputs keep the caller's values.
    const SerialObject *record = *find(handle);
    if (record == nullptr) return 0;
    *readTimeout = record->readTimeout;
    *writeTimeout = record->writeTimeout;
    return 1;
}

int _sys_SerialObjectDel(void *handle) {
    if (handle == nullptr) return 0;
    SerialObject *gone = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        SerialObject **link = find(handle);
        // The record is unlinked under the lock but freed after the lock is released; for an
        // unknown handle gone stays nullptr and free does nothing.
        if ((gone = *link) != nullptr) *link = gone->next;
    }
    std::free(gone);
    return gone != nullptr ? 1 : 0;
}

// The table needs no setup: it starts empty and records are made on first use.
int _sys_SerialTableInit() { return 1; }

int _sys_SerialTableTerm() { return 1; }

extern "C" KT48_API BOOL _sys_GetCommState(int handle, SYS_COMM_STATE *state) {
    if (state == nullptr || handle == -1) return 0;
    // Zeroed first, so a field that cannot be matched below reads as 0 while the call still
    // returns 1.
    std::memset(state, 0, sizeof *state);
    termios settings{};
    if (tcgetattr(handle, &settings) != 0) return 0;
    const speed_t speed = cfgetispeed(&settings);
    for (const Rate &r : kRates)
        if (r.code == speed) state->baudRate = r.bitsPerSecond;
    // A rate outside kRates leaves baudRate at 0 and is logged in bits per second, named from the
    // host's full list.
    if (state->baudRate == 0)
        QelLog(4, 327, kGetState, "_sys_GetCommState : Err No match BaudRate(%d)\n",
               static_cast<int>(bitsPerSecond(speed)));

    // Parity is reported only when input checking and parity generation are both on; one without
    // the other is logged and leaves parity and the check flag at 0.
    const tcflag_t check = settings.c_iflag & INPCK, enabled = settings.c_cflag & PARENB,
                   odd = settings.c_cflag & PARODD;
    if (check != 0 && enabled != 0) {
        state->parity = odd != 0 ? ODDPARITY : EVENPARITY;
        state->flags |= COMM_PARITY_CHECK;
    } else if ((check != 0) != (enabled != 0)) {
        QelLog(4, 352, kGetState, "_sys_GetCommState : Err No match Parity Bit(INPCK:%d,PARENB:%d,PARODD:%d)\n",
               static_cast<int>(check), static_cast<int>(enabled), static_cast<int>(odd));
    }

    const tcflag_t size = settings.c_cflag & CSIZE;
    // Any other character size, CS5 or CS6, leaves byteSize at 0 and is logged.
    if (size == CS8 || size == CS7) state->byteSize = size == CS8 ? 8 : 7;
    else QelLog(4, 365, kGetState, "_sys_GetCommState : Err No match ByteSize(%d)\n", static_cast<int>(size));

    state->stopBits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
    // Hardware flow counts only when every bit of kHardwareFlow is set; a single direction's bit
    // reads as off.
    if ((settings.c_cflag & kHardwareFlow) == kHardwareFlow) state->flags |= COMM_HARDWARE_FLOW;
    return 1;
}

extern "C" KT48_API BOOL _sys_SetCommState(int handle, const SYS_COMM_STATE *state) {
    if (state == nullptr || handle == -1 || state->baudRate > 115200 || state->parity > EVENPARITY ||
        (state->byteSize != 7 && state->byteSize != 8) || (state->stopBits != 1 && state->stopBits != 2))
        return 0;
    termios settings{};
    if (tcgetattr(handle, &settings) != 0) return 0;
    // Raw mode is applied over the current attributes, so anything the record does not name is
    // reset to raw rather than kept from before.
    cfmakeraw(&settings);
    BOOL result = 1;

    speed_t speed = B0;
    for (size_t i = 0; i < kSettableRates; ++i)
        if (kRates[i].bitsPerSecond == state->baudRate) speed = kRates[i].code;
    // A rate of 115200 or less that is not among the first five entries, such as 4800, leaves
    // speed at B0; the remaining settings are still written, but the call returns 0.
    if (speed == B0) result = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR | OCRNL);

    if ((state->flags & COMM_PARITY_CHECK) == 0) {
        settings.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        settings.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    } else if (state->parity == NOPARITY) {
        result = 0;
    } else {
        settings.c_cflag |= PARENB;
        if (state->parity == ODDPARITY) settings.c_cflag |= PARODD;
        else settings.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        settings.c_iflag |= INPCK;
    }

    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    settings.c_cflag |= state->byteSize == 8 ? CS8 : CS7;
    if (state->stopBits == 2) settings.c_cflag |= CSTOPB;
    else settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    if ((state->flags & COMM_HARDWARE_FLOW) != 0) settings.c_cflag |= kHardwareFlow;
    else settings.c_cflag &= ~kHardwareFlow;

    settings.c_cflag |= CREAD;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    // With VMIN 1 and VTIME 0, a read blocks until at least one byte has arrived.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    // After the output already queued has gone at the old settings.
    return tcsetattr(handle, TCSADRAIN, &settings) == 0 ? result : 0;
}

extern "C" KT48_API BOOL _sys_GetCommTimeouts(int handle, SYS_COMM_TIMEOUTS *timeouts) {
    if (timeouts == nullptr || handle == -1) return 0;
    std::memset(timeouts, 0, sizeof *timeouts);
    unsigned long readMs = 0, writeMs = 0;
    // A handle with no record reports both totals as INFINITE and still succeeds.
    if (_sys_SerialObjectTimeoutGet(Serial_Key(handle), &readMs, &writeMs) == 0) {
        timeouts->readTotalConstant = timeouts->writeTotalConstant = INFINITE;
        return 1;
    }
    timeouts->writeTotalConstant = static_cast<DWORD>(writeMs);
    // A read that only looks is the older interface's "interval without limit, no total".
    if (readMs == 0) timeouts->readInterval = INFINITE;
    else timeouts->readTotalConstant = static_cast<DWORD>(readMs);
    return 1;
}

extern "C" KT48_API BOOL _sys_SetCommTimeouts(int handle, const SYS_COMM_TIMEOUTS *timeouts) {
    if (timeouts == nullptr) return 0;
    // Only the two total constants are kept; the interval and multiplier fields are not stored, so
    // a later get returns the multipliers as 0.
    return _sys_SerialObjectTimeoutAdd(Serial_Key(handle), timeouts->readTotalConstant, timeouts->writeTotalConstant);
}

extern "C" KT48_API BOOL _sys_SetCommMask(int handle, DWORD mask) { return _sys_SerialObjectWaitmaskAdd(Serial_Key(handle), mask); }

extern "C" KT48_API BOOL _sys_WaitCommEvent(int handle, DWORD *event, void *) {
    if (event == nullptr || handle == -1) return 0;
    *event = 0;
    unsigned long mask = 0;
    if (_sys_SerialObjectWaitmaskGet(Serial_Key(handle), &mask) == 0) {
        QelLog(4, 920, "_sys_WaitCommEvent", "kt48api.dll:%s:LINE %d _sys_WaitCommEvent Not EventMask Data\r\n",
               kSourceFile, 920);
        return 0;
    }
    // Nothing to wait for would be a wait for ever.
    if (mask == 0) return 0;
    // Each mask bit maps to one poll event: read to POLLIN, write to POLLOUT, exception to
    // POLLPRI.
    const short events = static_cast<short>(((mask & COMM_EVENT_READ) != 0 ? POLLIN : 0) |
                                            ((mask & COMM_EVENT_WRITE) != 0 ? POLLOUT : 0) |
                                            ((mask & COMM_EVENT_EXCEPTION) != 0 ? POLLPRI : 0));
    // No timeout: the call blocks until the descriptor is ready or the wait fails.
    const int ready = Serial_WaitReady(handle, events, INFINITE);
    if (ready <= 0) return 0;
    // What a descriptor set would have marked: a hang-up or an error reads.
    if ((events & POLLIN) != 0 && (ready & (POLLIN | POLLHUP | POLLERR)) != 0) *event = COMM_EVENT_READ;
    else if ((events & POLLOUT) != 0 && (ready & (POLLOUT | POLLERR)) != 0) *event = COMM_EVENT_WRITE;
    else if ((events & POLLPRI) != 0 && (ready & POLLPRI) != 0) *event = COMM_EVENT_EXCEPTION;
    // Only read and write count as success; an exception is still written to *event, but the call
    // returns 0.
    return *event == COMM_EVENT_READ || *event == COMM_EVENT_WRITE ? 1 : 0;
}

extern "C" KT48_API BOOL _sys_PurgeComm(int handle, DWORD flags) {
    if (flags == 0 || handle == -1) return 0;
    const DWORD transmit = flags & (PURGE_TXABORT | PURGE_TXCLEAR), receive = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    int queue = TCIOFLUSH;
    // Example: both transmit bits and no receive bits give TCOFLUSH; PURGE_TXABORT alone is not
    // both, so it falls through to TCIOFLUSH and empties both queues, as does any mix of receive
    // and transmit bits.
    if (receive == 0 && transmit == (PURGE_TXABORT | PURGE_TXCLEAR)) queue = TCOFLUSH;
    else if (transmit == 0 && receive == (PURGE_RXABORT | PURGE_RXCLEAR)) queue = TCIFLUSH;
    return tcflush(handle, queue) == 0 ? 1 : 0;
}

extern "C" KT48_API BOOL _sys_ClearCommError(int handle, DWORD *errors, SYS_COMM_STATUS *status) {
    if (errors == nullptr) return 0;
    int line = 0;
    if (devctl(handle, DCMD_LINE_ERRORS, &line, sizeof line, nullptr) != 0) return 0;
    const int map[][2] = {{LINE_ERR_BREAK, CE_BREAK}, {LINE_ERR_FRAMING, CE_FRAME}, {LINE_ERR_OVERRUN, CE_OVERRUN},
                          {LINE_ERR_PARITY, CE_RXPARITY}};
    DWORD word = 0;
    for (const auto &m : map)
        if ((line & m[0]) != 0) word |= static_cast<DWORD>(m[1]);
    *errors = word;
    // Without a status record the error word alone is the result.
    if (status == nullptr) return 1;
    int modem = 0;
    if (devctl(handle, DCMD_MODEM_LINES, &modem, sizeof modem, nullptr) != 0) return 0;
    // Zeroed only after the modem lines are read, so a failure there leaves status untouched while
    // *errors is already written; the queue counts stay 0.
    std::memset(status, 0, sizeof *status);
    if ((modem & MODEM_LINE_CTS) != 0) status->flags |= COMM_STATUS_CTS;
    if ((modem & MODEM_LINE_DSR) != 0) status->flags |= COMM_STATUS_DSR;
    return 1;
}
