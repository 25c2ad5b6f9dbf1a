// Files and devices by name: each access and creation disposition, share
// modes between processes, sizes and positions within 31 bits, and device
// control on a pseudo-terminal in the target's request encoding.

#include "harness.h"

#include "kt48api.h"
#include "qnx_ext.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

using namespace kt48test;

namespace {

// Shorthand for the generic read and write access rights, used to build each row's access mask and
// to test which of read or write a handle must allow.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = R | W;

// Leaves the scratch "file" either absent, when content is null, or holding exactly content, so
// each row starts from a known state.
std::string Fresh(const char *content) {
    const std::string path = TempDir() + "/file";
    unlink(path.c_str());
    if (FILE *f = content != nullptr ? std::fopen(path.c_str(), "w") : nullptr) std::fputs(content, f), std::fclose(f);
    return path;
}

// Returns -1 when stat fails, which the tables use to mean that no file exists afterwards.
off_t Size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(File, AccessAndDisposition) {
    // Each row gives the access and disposition passed in, whether the file exists beforehand,
    // whether the open must succeed, and the size required afterwards. For example {RW, 5, true,
    // true, 0} opens an existing 4-byte file and leaves it empty.
    const struct { DWORD access, disposition; bool exists, opens; off_t size; } cases[] = {
        {0, 2, true, false, 4}, {0x20000000, 2, true, false, 4}, {R, 1, false, true, 0}, {RW, 1, true, true, 4},
        {R, 2, false, false, -1}, {W, 2, true, true, 4}, {R, 3, true, true, 4}, {R, 3, false, false, -1},
        {RW, 4, true, false, 4}, {W, 4, false, true, 0}, {RW, 5, true, true, 0}, {W, 5, false, false, -1},
        {R, 9, true, true, 4}, {R, 0, false, false, -1}};
    const mode_t mask = umask(022);
    for (const auto &c : cases) {
        const std::string path = Fresh(c.exists ? "data" : nullptr);
        std::string name = path;
        // The name is passed with backslashes, so every row also requires the call to reach the
        // host path from a name in the target's form.
        std::replace(name.begin(), name.end(), '/', '\\');
        const int h = _sys_CreateFile(name.c_str(), c.access, 3, nullptr, c.disposition, 0, nullptr);
        const std::string row = std::to_string(c.access) + "/" + std::to_string(c.disposition);
        // The size is checked even when the open is refused, so a refused open must neither create
        // nor truncate the file.
        EXPECT_TRUE(c.opens == (h >= 0) && c.size == Size(path)) << row;
        if (h < 0) continue;
        struct stat st {};
        EXPECT_TRUE(fstat(h, &st) == 0 && (c.exists || (st.st_mode & 0777) == 0755)) << row;
        char b[8];
        DWORD n = 0;
        // A read must succeed exactly when the access has the read bit, and the write on the next
        // line exactly when it has the write bit.
        EXPECT_EQ((c.access & R) != 0, _sys_ReadFile(h, b, 8, &n, nullptr) == 1) << row;
        EXPECT_EQ((c.access & W) != 0, _sys_WriteFile(h, "xy", 2, &n, nullptr) == 1) << row;
        EXPECT_EQ(1, _sys_CloseFile(h));
    }
    umask(mask);
    // A 300-character name must be refused outright with -1.
    EXPECT_EQ(-1, _sys_CreateFile(std::string(300, 'a').c_str(), R, 3, nullptr, 1, 0, nullptr));
}

TEST(File, SizePositionAndShortReads) {
    const std::string path = Fresh("0123456789");
    const int h = _sys_CreateFile(path.c_str(), RW, 3, nullptr, 2, 0, nullptr);
    ASSERT_GE(h, 0);
    // Each row is a move's distance and method, the value it must return, and the position
    // afterwards. From 6, a move of -7 would reach -1, so it is refused and the position stays 6.
    // Method 3 is refused in the same way.
    const struct { LONG distance; DWORD method, result, position; } moves[] = {{3, FILE_BEGIN, 3, 3}, {2, FILE_CURRENT, 5, 5},
        {0, FILE_END, 10, 10}, {-4, FILE_END, 6, 6}, {0, 3, INVALID_SET_FILE_POINTER, 6},
        {-7, FILE_CURRENT, INVALID_SET_FILE_POINTER, 6}, {1, FILE_CURRENT, 7, 7}};
    // GetFileSize must leave the high word untouched for a 10-byte file, so it is preset to a
    // value the loop can check. n starts nonzero so that a read which fails to set it is caught.
    DWORD high = 0xABCD, n = 99;
    for (const auto &m : moves) {
        EXPECT_EQ(m.result, _sys_SetFilePointer(h, m.distance, nullptr, m.method)) << m.distance << "/" << m.method;
        EXPECT_TRUE(_sys_GetFileSize(h, &high) == 10 && high == 0xABCD);
        EXPECT_EQ(m.position, _sys_SetFilePointer(h, 0, nullptr, FILE_CURRENT));
    }
    char b[8];
    // The loop leaves the position at 7, so an 8-byte read returns only the last 3 bytes.
    EXPECT_TRUE(_sys_ReadFile(h, b, 8, &n, nullptr) == 1 && n == 3 && std::string(b, 3) == "789");
    EXPECT_TRUE(_sys_ReadFile(h, b, 8, &n, nullptr) == 1 && n == 0);
    // A null count pointer makes the read fail, and handle -1 makes each call fail.
    EXPECT_TRUE(_sys_ReadFile(h, b, 8, nullptr, nullptr) == 0 && _sys_ReadFile(-1, b, 8, &n, nullptr) == 0 &&
                _sys_WriteFile(-1, b, 8, &n, nullptr) == 0 && _sys_GetFileSize(-1, &high) == INVALID_FILE_SIZE);
    // Three gibibytes: beyond the 32-bit offsets, never cut down to a smaller one.
    ASSERT_EQ(0, ftruncate(h, off_t{3} << 30));
    // errno is cleared first so that a stale value cannot satisfy the EOVERFLOW check.
    errno = 0;
    EXPECT_TRUE(_sys_GetFileSize(h, &high) == INVALID_FILE_SIZE && _sys_GetLastError() == EOVERFLOW);
    // Position 10 still fits and is reported. The end is 3 << 30 = 3221225472, above 2^31 - 1, so
    // a seek to it is refused.
    EXPECT_EQ(10u, _sys_SetFilePointer(h, 0, nullptr, FILE_CURRENT));
    EXPECT_EQ(INVALID_SET_FILE_POINTER, _sys_SetFilePointer(h, 0, nullptr, FILE_END));
    // A second close of the same handle must fail.
    EXPECT_TRUE(_sys_CloseFile(h) == 1 && _sys_CloseFile(h) == 0);
}

// The first open is held by another process; the second is tried, then
// tried again once the first is closed.
TEST(File, ShareModesBetweenProcesses) {
    // Each row gives the holder's access and share mode, then the second opener's access, share
    // mode and disposition, and whether that second open is admitted while the holder has the file
    // open.
    const struct { DWORD access1, share1, access2, share2, disposition2; bool admitted; } cases[] = {
        {R, 0, R, 3, 2, false}, {R, 4, R, 3, 2, false}, {R, 1, R, 3, 2, true}, {R, 1, RW, 3, 2, false},
        {R, 3, R, 1, 2, true}, {RW, 3, R, 1, 2, false}, {W, 2, W, 3, 2, true}, {W, 2, R, 3, 2, false},
        {W, 3, W, 3, 2, true}, {R, 3, R, 0, 2, false}, {W, 3, R, 2, 2, true}, {R, 1, W, 3, 5, false}};
    for (const auto &c : cases) {
        const std::string path = Fresh("data"), row = std::to_string(&c - cases);
        // The holder keeps its open in another process until it is sent "close", so the conflict
        // is checked across processes.
        Child holder([&](Channel &ch) {
            const int h = _sys_CreateFile(path.c_str(), c.access1, c.share1, nullptr, 2, 0, nullptr);
            ch.Send(h >= 0 ? "open" : "refused");
            ch.Receive("close");
        });
        ASSERT_EQ("open", holder.Receive()) << row;
        errno = 0;
        const int h = _sys_CreateFile(path.c_str(), c.access2, c.share2, nullptr, c.disposition2, 0, nullptr);
        // A refused open must return -1 with EBUSY and keep all 4 bytes. This matters for the last
        // row, whose disposition would otherwise truncate the file.
        EXPECT_TRUE(c.admitted ? h >= 0 : h == -1 && errno == EBUSY && Size(path) == 4) << row;
        holder.Send("close");
        EXPECT_EQ(0, holder.Wait());
        // Once the holder has ended, the open refused earlier must succeed. An admitted handle is
        // simply reused.
        const int again = h >= 0 ? h : _sys_CreateFile(path.c_str(), c.access2, c.share2, nullptr, c.disposition2, 0, nullptr);
        EXPECT_TRUE(again >= 0 && _sys_CloseFile(again) == 1) << row;
    }
}

TEST(File, DeviceControlOnAPseudoTerminal) {
    int master = -1, slave = -1, value = -1, one = 1, zero = 0;
    char name[64];
    ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
    // Requests of the host's drivers in the target's encoding: 31 data to
    // the driver, 30 from it, the size from 16, class and command.
    const DWORD kGetNumber = 0x40045430, kSetLock = 0x80045431, kGetLock = 0x40045439, kGetExclusive = 0x40045440;
    // A 4-byte buffer is passed in each direction only when a pointer is given. Otherwise the
    // length is 0.
    const auto control = [](int h, DWORD code, int *in, int *out) {
        return _sys_DeviceIoControl(h, code, in, in ? 4 : 0, out, out ? 4 : 0, nullptr, nullptr);
    };
    errno = 0;
    // The number the master reports must be the index in the slave name that openpty returned.
    EXPECT_TRUE(control(master, kGetNumber, nullptr, &value) == 0 && name == "/dev/pts/" + std::to_string(value));
    // Sets the lock to 1 and then to 0, reading each value back.
    for (int *lock : {&one, &zero})
        EXPECT_TRUE(control(master, kSetLock, lock, nullptr) == 0 && control(master, kGetLock, nullptr, &value) == 0 && value == *lock);
    for (const auto &[code, exclusive] : {std::pair<DWORD, int>{DCMD_EXCLUSIVE, 1}, {DCMD_NOT_EXCLUSIVE, 0}})
        EXPECT_TRUE(control(slave, code, nullptr, nullptr) == 0 && control(slave, kGetExclusive, nullptr, &value) == 0 && value == exclusive);
    ASSERT_EQ(3, write(master, "ab\n", 3));
    // Waits until all three bytes are queued at the slave, so the input count read next is exact.
    WaitUntil([&] { return ioctl(slave, FIONREAD, &value) == 0 && value == 3; }, "a line at the slave");
    // Reset to -1 so that a call which writes nothing fails the check.
    value = -1;
    EXPECT_TRUE(control(slave, DCMD_INPUT_COUNT, nullptr, &value) == 0 && value == 3 && _sys_GetLastError() == 0);
    const int file = open(Fresh("data").c_str(), O_RDONLY);
    // Both on handle -1 and on a regular file, the call returns 0 but leaves ENOTTY as the last
    // error.
    EXPECT_TRUE(control(-1, kGetNumber, nullptr, &value) == 0 && control(file, kGetNumber, nullptr, &value) == 0 &&
                _sys_GetLastError() == ENOTTY);
    close(file), close(master), close(slave);
}

}  // namespace
