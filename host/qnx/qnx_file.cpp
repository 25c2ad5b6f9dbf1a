// Files and devices on the host: share modes kept with open file
// description locks, and the target's device control on ioctl.

#include "qnx_ext.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#define QNX_API extern "C" __attribute__((visibility("default")))

namespace {

// ---- share modes
//
// Each open marks what it does and what it denies with a lock in one of
// four ranges of bytes at the very end of the offset space, where no
// file's data or an application's own locks lie. A read-only descriptor
// can hold only read locks and a write-only one only write locks, and
// write locks of two opens cannot share a byte: so a range has a byte
// for each open that needs one, and an open looks for a free one.

enum Mark { kReading, kWriting, kDenyRead, kDenyWrite, kMarks };
constexpr off_t kSlots = 1024;
constexpr off_t kBase = LLONG_MAX - kMarks * kSlots + 1;

struct flock range(short type, off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

// Takes a byte of the mark's range: 0, or an error number.
int setMark(int fd, Mark mark, short type) {
    for (off_t slot = 0; slot < kSlots; ++slot) {
        struct flock fl = range(type, kBase + mark * kSlots + slot, 1);
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EAGAIN && errno != EACCES) return errno;
    }
    return EBUSY;  // every byte taken: as many opens as the file takes
}

// Whether another open file description holds the mark.
bool held(int fd, Mark mark) {
    struct flock fl = range(F_WRLCK, kBase + mark * kSlots, kSlots);
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Marks the open, then looks for the marks it conflicts with: an open
// that denies what this one does, or does what this one denies. Two
// opens that both mark before either looks both see the other and both
// withdraw, which is the only way a race can end. 0, EBUSY, or another
// error number when the file takes no such locks (the open then goes
// ahead without share modes).
int share(int fd, int access, int shflag) {
    const bool mine[kMarks] = {access != O_WRONLY, access != O_RDONLY, shflag == SH_DENYRW || shflag == SH_DENYRD,
                               shflag == SH_DENYRW || shflag == SH_DENYWR};
    const Mark against[kMarks] = {kDenyRead, kDenyWrite, kReading, kWriting};
    const short type = access == O_WRONLY ? F_WRLCK : F_RDLCK;
    for (int m = 0; m < kMarks; ++m)
        if (mine[m]) {
            const int rc = setMark(fd, static_cast<Mark>(m), type);
            if (rc != 0) return rc;
        }
    for (int m = 0; m < kMarks; ++m)
        if (mine[m] && held(fd, against[m])) {
            struct flock all = range(F_UNLCK, kBase, kMarks * kSlots);
            fcntl(fd, F_OFD_SETLK, &all);
            return EBUSY;
        }
    return 0;
}

// ---- device control

enum Kind { kGeneric, kLineErrors, kModemLines, kIntFrom, kNoData };

struct Request {
    uint32_t target;
    unsigned long host;
    Kind kind;
};

const Request kRequests[] = {
    {DCMD_LINE_ERRORS, TIOCGICOUNT, kLineErrors}, {DCMD_MODEM_LINES, TIOCMGET, kModemLines},
    {DCMD_INPUT_COUNT, FIONREAD, kIntFrom},       {DCMD_OUTPUT_COUNT, TIOCOUTQ, kIntFrom},
    {DCMD_EXCLUSIVE, TIOCEXCL, kNoData},          {DCMD_NOT_EXCLUSIVE, TIOCNXCL, kNoData},
    {DCMD_BREAK_ON, TIOCSBRK, kNoData},           {DCMD_BREAK_OFF, TIOCCBRK, kNoData},
};

// The host's modem lines in the target's word.
int modemLines(int host) {
    const int map[][2] = {{TIOCM_DTR, MODEM_LINE_DTR}, {TIOCM_RTS, MODEM_LINE_RTS}, {TIOCM_CTS, MODEM_LINE_CTS},
                          {TIOCM_DSR, MODEM_LINE_DSR}, {TIOCM_RNG, MODEM_LINE_RI},  {TIOCM_CAR, MODEM_LINE_CD}};
    int word = 0;
    for (const auto &m : map)
        if (host & m[0]) word |= m[1];
    return word;
}

// The driver counts the line errors of a port since it was set up; the
// target reports those since the last query. Each process keeps the
// counts it last saw of the ports it queried.
struct Baseline {
    dev_t device;
    uint32_t counts[4];  // in the order of the word's bits: overrun, parity, framing, break
    bool used;
};
Baseline g_baselines[16];
unsigned g_nextBaseline = 0;
pthread_mutex_t g_baselineLock = PTHREAD_MUTEX_INITIALIZER;

int lineErrors(int fd, int *word) {
    struct serial_icounter_struct ic {};
    struct stat st {};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0 || fstat(fd, &st) != 0) return errno;
    const uint32_t now[4] = {static_cast<uint32_t>(ic.overrun) + static_cast<uint32_t>(ic.buf_overrun),
                             static_cast<uint32_t>(ic.parity), static_cast<uint32_t>(ic.frame),
                             static_cast<uint32_t>(ic.brk)};
    pthread_mutex_lock(&g_baselineLock);
    Baseline *b = nullptr;
    for (Baseline &each : g_baselines)
        if (each.used && each.device == st.st_rdev) b = &each;
    *word = 0;
    if (b == nullptr) {
        b = &g_baselines[g_nextBaseline++ % (sizeof g_baselines / sizeof g_baselines[0])];
        *b = Baseline{st.st_rdev, {now[0], now[1], now[2], now[3]}, true};
    }
    for (int i = 0; i < 4; ++i)
        if (now[i] != b->counts[i]) *word |= 1 << i;
    std::memcpy(b->counts, now, sizeof now);
    pthread_mutex_unlock(&g_baselineLock);
    return 0;
}

// The target's direction bits (31 to the driver, 30 from it) in the host's
// encoding (30 to the driver, 31 from it); class, command and size stay.
unsigned long hostRequest(uint32_t target, size_t size) {
    const uint32_t to = target >> 31 & 1, from = target >> 30 & 1;
    return static_cast<unsigned long>(from << 31 | to << 30 | static_cast<uint32_t>(size) << 16 | (target & 0xFFFF));
}

// The host's answer to a target's request, or nullptr to hand it on.
const Request *known(uint32_t target) {
    for (const Request &r : kRequests)
        if (r.target == target) return &r;
    return nullptr;
}

// Carries out one request on data (size bytes): 0, or an error number.
int request(int fd, uint32_t target, const Request *answer, unsigned char *data, size_t size, int *info) {
    int value = 0, rc = 0;
    switch (answer == nullptr ? kGeneric : answer->kind) {
    case kGeneric: rc = ioctl(fd, hostRequest(target, size), size > 0 ? data : nullptr); break;
    case kLineErrors:
        if ((rc = lineErrors(fd, &value)) != 0) return rc;
        std::memcpy(data, &value, sizeof value);
        break;
    case kModemLines:
    case kIntFrom:
        rc = ioctl(fd, answer->host, &value);
        if (answer->kind == kModemLines) value = modemLines(value);
        std::memcpy(data, &value, sizeof value);
        break;
    case kNoData: rc = ioctl(fd, answer->host); break;
    }
    if (rc < 0) return errno;
    *info = rc;
    return 0;
}

}  // namespace

QNX_API int sopen(const char *path, int oflag, int shflag, ...) {
    mode_t mode = 0;
    if (oflag & O_CREAT) {
        va_list arguments;
        va_start(arguments, shflag);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (shflag != SH_DENYRW && shflag != SH_DENYWR && shflag != SH_DENYRD && shflag != SH_DENYNO) {
        errno = EINVAL;
        return -1;
    }
    const int access = oflag & O_ACCMODE;
    // A denied open must not have emptied the file first.
    const bool truncateLater = (oflag & O_TRUNC) != 0 && access != O_RDONLY;
    const int fd = open(path, truncateLater ? oflag & ~O_TRUNC : oflag, mode);
    if (fd < 0) return -1;
    int e = share(fd, access, shflag);
    struct stat st {};
    // Only a regular file is emptied: open ignores O_TRUNC elsewhere.
    if (e != EBUSY) e = truncateLater && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0 ? errno : 0;
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

QNX_API int devctlv(int fd, int dcmd, int sparts, int rparts, const iov_t *sv, const iov_t *rv, int *info) {
    if (sparts < 0 || rparts < 0 || (sparts > 0 && sv == nullptr) || (rparts > 0 && rv == nullptr)) return errno = EINVAL;
    const uint32_t target = static_cast<uint32_t>(dcmd);
    // The terminal requests without data carry a flag in the size's place.
    const Request *answer = known(target);
    const size_t size = answer == nullptr ? target >> 16 & 0x3FFF : answer->kind == kNoData ? 0 : sizeof(int);
    unsigned char data[0x4000];
    std::memset(data, 0, size < sizeof(int) ? sizeof(int) : size);
    size_t at = 0;
    for (int i = 0; i < sparts && at < size; ++i) {
        const size_t n = sv[i].iov_len < size - at ? sv[i].iov_len : size - at;
        std::memcpy(data + at, sv[i].iov_base, n);
        at += n;
    }
    int value = 0;
    const int rc = request(fd, target, answer, data, size, &value);
    if (rc != 0) return errno = rc;
    at = 0;
    for (int i = 0; i < rparts && at < size; ++i) {
        const size_t n = rv[i].iov_len < size - at ? rv[i].iov_len : size - at;
        std::memcpy(rv[i].iov_base, data + at, n);
        at += n;
    }
    if (info != nullptr) *info = value;
    return 0;
}

QNX_API int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info) {
    const iov_t part{data, nbytes};
    return devctlv(fd, dcmd, data != nullptr ? 1 : 0, data != nullptr ? 1 : 0, &part, &part, info);
}
