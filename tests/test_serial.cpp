// Serial lines on pseudo-terminals: the handle table, settings and their
// records, timeouts (also on a descriptor above 1024, under signals),
// event waits, purges and line errors. A pseudo-terminal keeps no parity
// or byte size and has neither error counters nor modem lines: the
// stand-ins below give a test a line that keeps every setting, or a
// driver's words, and pass every call on otherwise.

#include "harness.h"

#include "kt48api.h"
#include "stand_in.h"
#include "qnx_ext.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace kt48test;

namespace {

// State shared by the three replaced calls above: `kept` turns `tcgetattr` and `tcsetattr` into
// reads and writes of `settings`, and the two words feed `devctl`. SerialErrors sets the words in
// the test process itself and resets the whole struct with `Line{}` at its end, so later tests see
// the host's answers.
struct Line {
    // While true, no descriptor is consulted at all, so a test can pass a plain number such as 3
    // as the line.
    bool kept = false;  // settings kept here, not on the descriptor
    termios settings{};
    // A non-negative value is copied out as the driver's answer for that command; -1 sends the
    // command on to the real `devctl`.
    int lineErrors = -1, modemLines = -1;  // a driver's words, or -1 for the host's answer
} g_line;

}  // namespace

// With `kept` set, the kept settings are copied out and 0 is returned whatever `fd` is; otherwise
// the call goes to the function that `Real` looks up by name.
STAND_IN int tcgetattr(int fd, termios *settings) noexcept {
    return g_line.kept ? (*settings = g_line.settings, 0) : Real(&tcgetattr, __func__)(fd, settings);
}

// With `kept` set, `action` is ignored and the settings are stored at once, so a test can compare
// `g_line.settings` before and after a call.
STAND_IN int tcsetattr(int fd, int action, const termios *settings) noexcept {
    return g_line.kept ? (g_line.settings = *settings, 0) : Real(&tcsetattr, __func__)(fd, action, settings);
}

// Only the two line commands are answered here, and only while their word is non-negative: the
// word is copied into `data` as an int and 0 is returned. For example, `lineErrors` 0x0F puts 0x0F
// in the caller's buffer, which must hold at least `sizeof(int)`.
STAND_IN int devctl(int fd, int dcmd, void *data, size_t size, int *info) {
    const int word = dcmd == DCMD_LINE_ERRORS ? g_line.lineErrors : dcmd == DCMD_MODEM_LINES ? g_line.modemLines : -1;
    if (word < 0) return Real(&devctl, __func__)(fd, dcmd, data, size, info);
    std::memcpy(data, &word, sizeof word);
    return 0;
}

namespace {

// Makes a pseudo-terminal pair and puts the slave in raw mode, so bytes pass unchanged and reads
// do not wait for line ends. These calls go through the replaced `tcgetattr`/`tcsetattr`, so a
// `Pty` made while `kept` is true would leave the slave unconfigured. The destructor closes both
// ends.
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        termios raw{};
        EXPECT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    ~Pty() { close(master), close(slave); }
};

// Uses FIONREAD to count the bytes queued for reading; if the ioctl fails, `n` keeps -1.
int Waiting(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// A serial record is keyed by its descriptor cast to a pointer, which is the form the
// `_sys_SerialObject*` calls take.
void *Key(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }

// Measures on the steady clock, so a change to the wall clock cannot make a timeout look shorter
// or longer.
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(SerialTable, RecordsPerHandleUntilClosed) {
    Child child([](Channel &) {
        int p[2], q[2];
        ASSERT_TRUE(pipe(p) == 0 && pipe(q) == 0);
        // The 7s are markers: a failing call must leave them as they are.
        unsigned long mask = 7, readMs = 7, writeMs = 7;
        SYS_COMM_TIMEOUTS t{};
        DWORD event = 5;
        // Before any record exists, adding one for a null key fails, a mask query fails but writes
        // 0, and a timeout query fails without touching `readMs`.
        EXPECT_TRUE(_sys_SerialObjectWaitmaskAdd(nullptr, 1) == 0 && _sys_SerialObjectWaitmaskGet(Key(p[0]), &mask) == 0 &&
                    mask == 0 && _sys_SerialObjectTimeoutGet(Key(p[0]), &readMs, &writeMs) == 0 && readMs == 7);
        // A handle without a record still reports timeouts: infinite totals and a zero interval.
        EXPECT_TRUE(_sys_GetCommTimeouts(p[0], &t) == 1 && t.readTotalConstant == INFINITE &&
                    t.writeTotalConstant == INFINITE && t.readInterval == 0);
        // A wait without a mask fails and zeroes `event`; it writes the single "Not EventMask
        // Data" log record that is checked after the child ends.
        EXPECT_TRUE(_sys_WaitCommEvent(p[0], &event, nullptr) == 0 && event == 0);
        // Each descriptor gets its own mask, 0x1FF minus its number, so the records cannot be
        // mistaken for one another.
        for (int fd : {p[0], p[1], q[0]}) EXPECT_EQ(1, _sys_SetCommMask(fd, 0x1FF - static_cast<DWORD>(fd)));
        // A record created by setting a mask starts with infinite read and write timeouts.
        EXPECT_TRUE(_sys_SerialObjectTimeoutGet(Key(p[1]), &readMs, &writeMs) == 1 && readMs == INFINITE &&
                    writeMs == INFINITE);
        // On read-back only the write total constant of 300 survives. The read side becomes an
        // infinite interval with zero totals, and both multipliers become 0.
        const SYS_COMM_TIMEOUTS set{1, 2, 0, 4, 300};
        EXPECT_TRUE(_sys_SetCommTimeouts(p[1], &set) == 1 && _sys_GetCommTimeouts(p[1], &t) == 1 && t.readInterval == INFINITE && t.readTotalConstant == 0 &&
                    t.readTotalMultiplier == 0 && t.writeTotalConstant == 300 && t.writeTotalMultiplier == 0);
        // Closing removes the record together with the descriptor, so a second close fails and the
        // mask query on that key fails.
        EXPECT_TRUE(_sys_CloseFile(p[1]) == 1 && _sys_CloseFile(p[1]) == 0 && _sys_SerialObjectWaitmaskGet(Key(p[1]), &mask) == 0);
        // A surviving record keeps only the bits of 0x91 from the mask it was given. For example,
        // descriptor 3 is set to 0x1FC and reads back 0x1FC & 0x91 = 0x90.
        for (int fd : {p[0], q[0]})
            EXPECT_TRUE(_sys_SerialObjectWaitmaskGet(Key(fd), &mask) == 1 && mask == ((0x1FFu - static_cast<unsigned>(fd)) & 0x91u));
        // Deleting a record succeeds once and fails the second time.
        EXPECT_TRUE(_sys_SerialObjectDel(Key(q[0])) == 1 && _sys_SerialObjectDel(Key(q[0])) == 0);
    });
    ASSERT_EQ(0, child.Wait());
    const auto records = Find(child.Log(), "Not EventMask Data");
    ASSERT_EQ(1u, records.size());
    // Checks the record's level, source line and function, and its full text, including the
    // trailing CR LF.
    EXPECT_TRUE(records[0].level == 4 && records[0].line == 920 && records[0].function == "_sys_WaitCommEvent" &&
                records[0].text == "kt48api.dll:KT48OS/_sysOSCtrl:LINE 920 _sys_WaitCommEvent Not EventMask Data\r\n");
}

// On a line that keeps what it is given: each setting read back, the
// refused ones changing nothing; then settings the record cannot carry.
TEST(SerialState, WrittenAndReadBack) {
    Child child([](Channel &) {
        // The settings live in `g_line`, so descriptor 3 need not be a terminal, and every change
        // can be compared byte for byte.
        g_line.kept = true;
        // Refused settings (result 0, no read-back) change nothing.
        const struct { DWORD rate, flags; uint8_t size, parity, stop; BOOL result; DWORD rateBack, flagsBack; int parityBack; } cases[] = {
            {19200, 0x2, 8, 2, 2, 1, 19200, 0x2, 2}, {115200, 0x6, 7, 1, 1, 1, 115200, 0xE, 1}, {57600, 0x8, 8, 2, 1, 1, 57600, 0xC, 0},
            {4800, 0, 7, 0, 2, 0, 0, 0, 0}, {9600, 0x2, 8, 0, 1, 0, 9600, 0, 0}, {230400, 0, 8, 0, 1, 0, 0, 0, -1},
            {9600, 0, 6, 0, 1, 0, 0, 0, -1}, {9600, 0, 8, 3, 1, 0, 0, 0, -1}, {9600, 0, 8, 0, 3, 0, 0, 0, -1}};
        // A negative `parityBack` marks a refused case, where the settings must be unchanged and
        // no read-back is made. A case with result 0 and a non-negative `parityBack` reports
        // failure but still writes, and its read-back is checked. For example, 9600 with flags 0x2
        // reads back flags 0.
        for (const auto &c : cases) {
            SYS_COMM_STATE s{0, c.rate, c.flags, {}, c.size, c.parity, c.stop, {}}, back{};
            // Copy taken before the call, so any write at all can be detected.
            const termios before = g_line.settings;
            EXPECT_EQ(c.result, _sys_SetCommState(3, &s)) << c.rate;
            EXPECT_EQ(c.parityBack < 0, std::memcmp(&before, &g_line.settings, sizeof before) == 0) << c.rate;
            // Beside the fields, every accepted write must leave the receiver enabled (CREAD),
            // canonical input off and VMIN at 1. Read-back can differ from what was written: flags
            // 0x6 with parity 1 come back as 0xE.
            EXPECT_TRUE(c.parityBack < 0 || (_sys_GetCommState(3, &back) == 1 && back.baudRate == c.rateBack &&
                        back.flags == c.flagsBack && back.byteSize == c.size && back.parity == c.parityBack &&
                        back.stopBits == c.stop && (g_line.settings.c_cflag & CREAD) != 0 &&
                        (g_line.settings.c_lflag & ICANON) == 0 && g_line.settings.c_cc[VMIN] == 1)) << c.rate;
        }
        // These are the last settings written, which come from the 9600 case that reported
        // failure; the cases after it changed nothing.
        const termios good = g_line.settings;
        SYS_COMM_STATE back{};
        // Each pair below describes a line the record cannot carry, and each must read back with
        // parity 0 and no parity-check flag. The pairs are: checking without parity enabled, odd
        // parity without checking, and a 6-bit byte size.
        for (const auto &[iflag, cflag] : {std::pair<tcflag_t, tcflag_t>{INPCK, CS8}, {0, PARENB | PARODD | CS8}, {0, CS6}}) {
            g_line.settings.c_iflag = (good.c_iflag & ~tcflag_t{INPCK}) | iflag;
            g_line.settings.c_cflag = (good.c_cflag & ~tcflag_t{PARENB | PARODD | CSIZE}) | cflag;
            EXPECT_TRUE(_sys_GetCommState(3, &back) == 1 && back.parity == 0 && (back.flags & COMM_PARITY_CHECK) == 0);
        }
        // The input speed is made to differ from the 9600 output speed, so the rate reads back as
        // 0 while the byte size stays 8.
        cfsetispeed(&(g_line.settings = good), B4800);
        EXPECT_TRUE(_sys_GetCommState(3, &back) == 1 && back.baudRate == 0 && back.byteSize == 8);
        // A negative descriptor or a null record pointer fails in either direction.
        EXPECT_TRUE(_sys_GetCommState(-1, &back) == 0 && _sys_GetCommState(3, nullptr) == 0 && _sys_SetCommState(3, nullptr) == 0);
    });
    ASSERT_EQ(0, child.Wait());
    // Each mismatch found by `_sys_GetCommState` is logged once at level 4, with the source line
    // and text listed here.
    const std::pair<int, std::string> expected[] = {{327, "BaudRate(0)\n"}, {365, "ByteSize(16)\n"}, {327, "BaudRate(4800)\n"},
        {352, "Parity Bit(INPCK:16,PARENB:0,PARODD:0)\n"}, {352, "Parity Bit(INPCK:0,PARENB:256,PARODD:512)\n"}};
    for (const auto &[line, text] : expected) {
        const auto found = Find(child.Log(), "_sys_GetCommState : Err No match " + text);
        EXPECT_TRUE(found.size() == 1 && found[0].line == line && found[0].level == 4) << text << found.size();
    }
}

// An empty handler, so SIGALRM interrupts blocking calls instead of ending the process.
void Alarm(int) {}

TEST(SerialTimeouts, PollsExpireAndWakeAboveDescriptor1024UnderSignals) {
    Child child([](Channel &) {
        Pty pty;
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        // Raises the soft limit to 2048, capped by the hard limit, so that F_DUPFD can reach 1500,
        // past the 1024 descriptors an fd_set holds.
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 2048));
        setrlimit(RLIMIT_NOFILE, &files);
        const int high = fcntl(pty.slave, F_DUPFD, 1500);
        ASSERT_GE(high, 1500) << "no descriptor above 1024 for this process";
        // With all timeouts at zero, a read of an empty line fails at once and leaves `n` at 99.
        SYS_COMM_TIMEOUTS t{};
        char buffer[16];
        DWORD n = 99;
        ASSERT_EQ(1, _sys_SetCommTimeouts(high, &t));
        EXPECT_TRUE(_sys_ReadFile(high, buffer, 16, &n, nullptr) == 0 && n == 99);
        ASSERT_EQ(2, write(pty.master, "ab", 2));
        WaitUntil([&] { return Waiting(high) == 2; }, "two bytes at the slave");
        EXPECT_TRUE(_sys_ReadFile(high, buffer, 16, &n, nullptr) == 1 && n == 2);

        // Installed without SA_RESTART, and the timer fires every 2 ms. The 150 ms read must
        // neither end on an interrupt nor run far past its total.
        struct sigaction action {};
        action.sa_handler = Alarm;
        sigaction(SIGALRM, &action, nullptr);
        const itimerval every2ms{{0, 2000}, {0, 2000}}, off{};
        setitimer(ITIMER_REAL, &every2ms, nullptr);
        t.readTotalConstant = 150;
        _sys_SetCommTimeouts(high, &t);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, _sys_ReadFile(high, buffer, 16, &n, nullptr));
        EXPECT_TRUE(Since(start).count() >= 150 && Since(start).count() < 2000) << Since(start).count() << " ms";
        setitimer(ITIMER_REAL, &off, nullptr);

        // The other thread's write must wake the read long before the 20 s total.
        t.readTotalConstant = 20000;
        _sys_SetCommTimeouts(high, &t);
        std::thread other([&] { EXPECT_EQ(3, write(pty.master, "xyz", 3)); });
        start = std::chrono::steady_clock::now();
        EXPECT_TRUE(_sys_ReadFile(high, buffer, 16, &n, nullptr) == 1 && n >= 1 && Since(start).count() < 10000);
        other.join();

        // The write end is filled through non-blocking writes until the pipe refuses more, so a
        // one-byte write cannot complete.
        int p[2];
        ASSERT_EQ(0, pipe(p));
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        // Static, so the 64 KiB buffer is not placed on the stack.
        static char block[65536];
        while (write(p[1], block, sizeof block) > 0) {}
        t.writeTotalConstant = 100;
        _sys_SetCommTimeouts(p[1], &t);
        start = std::chrono::steady_clock::now();
        // A full pipe makes the write fail, and only after at least the 100 ms write total.
        EXPECT_TRUE(_sys_WriteFile(p[1], "w", 1, &n, nullptr) == 0 && Since(start).count() >= 100);
        // After more than 4096 bytes are drained, the same write succeeds.
        EXPECT_GT(read(p[0], block, sizeof block), 4096);
        EXPECT_TRUE(_sys_WriteFile(p[1], "w", 1, &n, nullptr) == 1 && n == 1);
    });
    EXPECT_EQ(0, child.Wait());
}

// A pseudo-terminal keeps rates, stop bits and flow control, but no parity.
TEST(SerialEvents, WokenByTheOtherSide) {
    Pty pty;
    // The slave's settings are read back through the master, since both ends share one terminal.
    // Even parity is accepted but reads back as 0, and flags 0x6 read back as hardware flow alone.
    SYS_COMM_STATE s{4, 57600, 0x6, {}, 8, EVENPARITY, 2, {}}, back{};
    EXPECT_TRUE(_sys_SetCommState(pty.slave, &s) == 1 && _sys_GetCommState(pty.master, &back) == 1 &&
                back.baudRate == 57600 && back.stopBits == 2 && back.flags == COMM_HARDWARE_FLOW && back.parity == 0);
    // The 4800 rate is refused, yet the 1 stop bit sent in the same call is kept, and the rate
    // reads back as 0.
    s.baudRate = 4800, s.stopBits = 1;
    EXPECT_TRUE(_sys_SetCommState(pty.slave, &s) == 0 && _sys_GetCommState(pty.slave, &back) == 1 && back.baudRate == 0 && back.stopBits == 1);
    s.baudRate = 57600;
    EXPECT_EQ(1, _sys_SetCommState(pty.slave, &s));
    Child waiter([&](Channel &ch) {
        DWORD event = 9;
        // A mask of 0x100 alone gives nothing to wait for: the wait fails and zeroes `event`.
        EXPECT_TRUE(_sys_SetCommMask(pty.slave, 0x100) == 1 && _sys_WaitCommEvent(pty.slave, &event, nullptr) == 0 && event == 0);
        _sys_SetCommMask(pty.slave, COMM_EVENT_WRITE);
        // An empty raw slave can be written at once, so the write event is reported without
        // blocking.
        EXPECT_TRUE(_sys_WaitCommEvent(pty.slave, &event, nullptr) == 1 && event == COMM_EVENT_WRITE);
        _sys_SetCommMask(pty.slave, COMM_EVENT_READ | COMM_EVENT_EXCEPTION);
        // The parent writes "z" only after hearing "waiting", so the read event comes from that
        // byte.
        ch.Send("waiting");
        EXPECT_TRUE(_sys_WaitCommEvent(pty.slave, &event, nullptr) == 1 && event == COMM_EVENT_READ);
        // A packet-mode master reports the slave's flush as an exceptional condition.
        int one = 1;
        // With packet mode on, the slave's input flush shows on the master as an exceptional
        // condition. The wait returns 0 even though it reports the event.
        ioctl(pty.master, TIOCPKT, &one);
        _sys_SetCommMask(pty.master, COMM_EVENT_EXCEPTION);
        tcflush(pty.slave, TCIFLUSH);
        EXPECT_TRUE(_sys_WaitCommEvent(pty.master, &event, nullptr) == 0 && event == COMM_EVENT_EXCEPTION);
    });
    EXPECT_EQ("waiting", waiter.Receive());
    EXPECT_EQ(1, write(pty.master, "z", 1));
    EXPECT_EQ(0, waiter.Wait());
}

// The slave's input is what the master wrote; its output beyond what the
// master's side takes at once (4096 bytes) is still queued when purged,
// and a marker written after the purge shows how much of it went through.
TEST(SerialPurge, DiscardsTheQueuesAsked) {
    // `input` is the number of bytes left at the slave after the purge. `outputKept` means all
    // 8192 bytes reach the master ahead of the "!" marker. Flags of 0 are refused and discard
    // nothing.
    const struct { DWORD flags; BOOL result; int input; bool outputKept; } cases[] = {
        {PURGE_TXABORT | PURGE_TXCLEAR, 1, 2, false}, {PURGE_TXABORT, 1, 0, false}, {PURGE_RXABORT | PURGE_RXCLEAR, 1, 0, true},
        {PURGE_RXCLEAR, 1, 0, false}, {PURGE_TXCLEAR | PURGE_RXABORT, 1, 0, false}, {0, 0, 2, true}};
    static char data[8192];
    // A fresh pair per case, so no case sees another's queues.
    for (const auto &c : cases) {
        Pty pty;
        ASSERT_TRUE(write(pty.master, "in", 2) == 2 && write(pty.slave, data, sizeof data) == sizeof data);
        // Waits until the master's two bytes are readable at the slave before purging.
        WaitUntil([&] { return Waiting(pty.slave) == 2; }, "the input");
        EXPECT_EQ(c.result, _sys_PurgeComm(pty.slave, c.flags)) << c.flags;
        EXPECT_EQ(c.input, Waiting(pty.slave)) << c.flags;
        ASSERT_EQ(1, write(pty.slave, "!", 1));
        std::string got;
        char part[512];
        pollfd readable{pty.master, POLLIN, 0};
        // Reads until the marker arrives, with each poll bounded at 30 s. A failed read appends
        // nothing because its count is clamped to 0.
        while (got.find('!') == std::string::npos && poll(&readable, 1, 30000) == 1)
            got.append(part, static_cast<size_t>(std::max<ssize_t>(0, read(pty.master, part, sizeof part))));
        // The marker sits at offset 8192 only if none of the queued output was discarded.
        EXPECT_EQ(c.outputKept, got.find('!') == sizeof data) << c.flags << ": " << got.size();
    }
    // A negative descriptor fails.
    EXPECT_EQ(0, _sys_PurgeComm(-1, PURGE_TXABORT));
}

TEST(SerialErrors, LineErrorsAndModemLines) {
    Pty pty;
    DWORD errors = 77;
    SYS_COMM_STATUS status{9, 9, 9};
    // The host pseudo-terminal answers neither line command, so each call fails and leaves
    // `errors` at 77.
    EXPECT_TRUE(_sys_ClearCommError(pty.slave, &errors, &status) == 0 && _sys_ClearCommError(pty.slave, &errors, nullptr) == 0 &&
                errors == 77 && _sys_ClearCommError(pty.slave, nullptr, nullptr) == 0);
    // Each row maps a driver word to the result the test expects. Line errors 0x0F give 0x1E, and
    // 0x05 gives overrun with framing. Modem word 0x3000 gives both status bits, and 0xCFFF gives
    // none. The queue counts are 0 because nothing is queued.
    const struct { int driver, modem; DWORD errors, lines; } cases[] = {
        {0x0F, 0x3000, 0x1E, 3}, {0x08, 0x1000, CE_BREAK, COMM_STATUS_CTS}, {0x05, 0x2000, CE_OVERRUN | CE_FRAME, COMM_STATUS_DSR},
        {0x02, 0xCFFF, CE_RXPARITY, 0}};
    for (const auto &c : cases) {
        g_line.lineErrors = c.driver, g_line.modemLines = c.modem;
        status = {9, 9, 9};
        EXPECT_TRUE(_sys_ClearCommError(pty.slave, &errors, &status) == 1 && errors == c.errors &&
                    status.flags == c.lines && status.inQueue == 0 && status.outQueue == 0) << c.driver;
    }
    // With the modem lines back on the host's answer, a call asking for status fails, but it has
    // already stored the line errors. A call without status needs only those, so it succeeds.
    g_line.modemLines = -1;
    EXPECT_TRUE(_sys_ClearCommError(pty.slave, &errors, &status) == 0 && errors == CE_RXPARITY &&
                _sys_ClearCommError(pty.slave, &errors, nullptr) == 1);
    g_line = Line{};
}

}  // namespace
