// The calendar clock of a system instance: the host's real-time clock
// plus an offset that the instance's processes share, so that a simulated
// unit sets its clock without privilege and without moving the host's.

#include "kt48host.h"
#include "qnx_ext.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#define QNX_API extern "C" __attribute__((visibility("default")))

namespace {

// The instance's object: nanoseconds to add to the host's clock. A new
// object is zero-filled, which is the host's own time.
struct CalendarBlock {
    std::atomic<int64_t> offset;
};
static_assert(sizeof(CalendarBlock) == 8, "one 64-bit word");
// Shared between processes, so free of locks: an aligned 64-bit atomic is
// (on 32-bit x86 clang says "sometimes": those that may be 4-aligned).
static_assert(ATOMIC_LLONG_LOCK_FREE != 0 && sizeof(long long) == 8 && alignof(std::atomic<int64_t>) == 8,
              "shared between processes, so free of locks");

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// The instance's block mapped in this process, kept for as long as the
// instance stays the same.
std::mutex g_lock;
std::string g_mapped;
CalendarBlock *g_block = nullptr;

// The block of the current instance, or nullptr when there is none yet
// (and create is false) or it cannot be made. *failed is set when the
// instance's word is invalid or the block cannot be reached.
CalendarBlock *block(const char *name, bool create, bool *failed) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_block != nullptr && g_mapped == name) return g_block;
    const int fd = shm_open(name, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0660);
    if (fd < 0) {
        *failed = create || errno != ENOENT;
        return nullptr;
    }
    struct stat st{};
    // A block whose creator has not sized it yet reads as unset; a setter
    // sizes it itself (sizing to the same size keeps the contents).
    bool sized = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(CalendarBlock));
    if (!sized && create) sized = ftruncate(fd, sizeof(CalendarBlock)) == 0;
    void *p = sized ? mmap(nullptr, sizeof(CalendarBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED) {
        *failed = create;
        return nullptr;
    }
    if (g_block != nullptr) munmap(g_block, sizeof(CalendarBlock));
    g_block = static_cast<CalendarBlock *>(p);
    g_mapped = name;
    return g_block;
}

// The instance's name of the block, or false without an instance; -1
// with EINVAL in *result for an invalid word.
bool instanceName(char *name, size_t size, int *result) {
    int valid = 1;
    if (KT48Host_Session(&valid) == nullptr) return false;
    *result = 0;
    if (!valid || KT48Host_SystemName(KT48HOST_CALENDAR_CLOCK, name, size) != 0) {
        errno = EINVAL;
        *result = -1;
    }
    return true;
}

}  // namespace

QNX_API int clock_gettime_system(clockid_t clock, struct timespec *now) {
    char name[NAME_MAX + 2];
    int result = 0;
    if (clock != CLOCK_REALTIME || !instanceName(name, sizeof name, &result)) return clock_gettime(clock, now);
    if (result != 0 || now == nullptr) {
        errno = EINVAL;
        return -1;
    }
    bool failed = false;
    CalendarBlock *b = block(name, false, &failed);
    if (failed || clock_gettime(CLOCK_REALTIME, now) != 0) return -1;
    if (b == nullptr) return 0;
    const int64_t offset = b->offset.load();
    int64_t ns = static_cast<int64_t>(now->tv_nsec) + offset % kNanosecondsPerSecond;
    int64_t s = static_cast<int64_t>(now->tv_sec) + offset / kNanosecondsPerSecond + ns / kNanosecondsPerSecond;
    ns %= kNanosecondsPerSecond;
    if (ns < 0) {
        ns += kNanosecondsPerSecond;
        --s;
    }
    now->tv_sec = static_cast<time_t>(s);
    now->tv_nsec = static_cast<long>(ns);
    return 0;
}

QNX_API int clock_settime_system(clockid_t clock, const struct timespec *now) {
    char name[NAME_MAX + 2];
    int result = 0;
    if (clock != CLOCK_REALTIME || !instanceName(name, sizeof name, &result)) return clock_settime(clock, now);
    // The offset in nanoseconds must hold any time the clock could be set
    // to, with room for the host's own.
    constexpr int64_t kLimit = INT64_MAX / kNanosecondsPerSecond / 4;
    if (result != 0 || now == nullptr || now->tv_nsec < 0 || now->tv_nsec >= kNanosecondsPerSecond ||
        now->tv_sec > kLimit || now->tv_sec < -kLimit) {
        errno = EINVAL;
        return -1;
    }
    bool failed = false;
    CalendarBlock *b = block(name, true, &failed);
    timespec host{};
    if (b == nullptr || clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
    const int64_t wanted = static_cast<int64_t>(now->tv_sec) * kNanosecondsPerSecond + now->tv_nsec;
    const int64_t actual = static_cast<int64_t>(host.tv_sec) * kNanosecondsPerSecond + host.tv_nsec;
    b->offset.store(wanted - actual);
    return 0;
}
