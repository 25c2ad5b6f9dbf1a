// Test harness: sessions, child processes and log records.
//
// Every test runs in a session of its own (KT48_SESSION), so it never
// sees another test's objects or a system running on the machine. Library
// code that needs a process of its own runs in a forked child; parent and
// child talk through pipes, never through sleeps, and every wait has a
// deadline, so a fault ends in a failure that says what was awaited
// instead of a hang. A child's standard error (where the log goes by
// default) is captured for the parent.
#ifndef KT48_TEST_HARNESS_H
#define KT48_TEST_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kt48test {

// One record of the platform log.
struct LogRecord {
    std::string sink;  // "QelLog", "NsLog" or "PLog"
    int level = 0;     // QelLog: level; NsLog: category; PLog: id
    std::string function;
    int line = 0;
    long value = 0;  // PLog only
    int pid = 0;
    std::string text;
};

std::vector<LogRecord> ParseLog(const std::string &raw);
// The records of `sink` whose text contains `fragment`.
std::vector<LogRecord> Find(const std::vector<LogRecord> &records, const std::string &fragment,
                            const std::string &sink = "QelLog");

using Duration = std::chrono::milliseconds;
inline constexpr Duration kReceiveTimeout = std::chrono::seconds(30);
inline constexpr Duration kChildTimeout = std::chrono::seconds(60);
inline constexpr Duration kPollTimeout = std::chrono::seconds(30);

// The waits below report a timeout at the line that called them: the file
// and line parameters take the caller's place by default.

// The two ends of a child's pipes, as seen from one side.
class Channel {
public:
    Channel() = default;
    // peer names the other side in reports, e.g. "child 1234".
    Channel(int in, int out, std::string peer) : in_(in), out_(out), peer_(std::move(peer)) {}
    void Send(const std::string &line) const;  // one line
    // The next line, "" at end of file. After timeout it adds the failure
    // "timed out after N s waiting for <label> from <peer>" and returns "".
    std::string Receive(std::string_view label = "a line", Duration timeout = kReceiveTimeout,
                        const char *file = __builtin_FILE(), int line = __builtin_LINE()) const;
    int in() const { return in_; }
    int out() const { return out_; }

private:
    int in_ = -1;
    int out_ = -1;
    std::string peer_;
};

// A process of the test's own. A body runs in a forked child and may use
// the test's assertions: each failure there is forwarded to the parent
// and reported at the child's file and line when the parent waits for the
// child (or destroys it). A child still running when its Child is
// destroyed is killed; what it forwarded until then is still reported.
// Children die with the thread that made them, so make them on the test's
// own thread.
class Child {
public:
    // body is int(Channel &), whose result is the exit code, or
    // void(Channel &), which may use ASSERT_* and gives the exit code 0.
    // A failure recorded in the child makes the exit code non-zero.
    template <typename F, typename = std::enable_if_t<std::is_invocable_v<F &, Channel &>>>
    explicit Child(F body) {
        if constexpr (std::is_void_v<std::invoke_result_t<F &, Channel &>>)
            Start(nullptr, [body](Channel &ch) mutable {
                body(ch);
                return 0;
            });
        else
            Start(nullptr, body);
    }
    // Runs a program (argv[0] is its path) with standard error captured.
    explicit Child(const std::vector<std::string> &argv);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    const Channel &channel() const { return channel_; }
    void Send(const std::string &line) const { channel_.Send(line); }
    std::string Receive(std::string_view label = "a line", Duration timeout = kReceiveTimeout,
                        const char *file = __builtin_FILE(), int line = __builtin_LINE()) const {
        return channel_.Receive(label, timeout, file, line);
    }
    pid_t pid() const { return pid_; }
    // Exit code, or 128 + signal number; waits for the end. After timeout
    // it adds a failure naming the child and kills it.
    int Wait(Duration timeout = kChildTimeout, const char *file = __builtin_FILE(), int line = __builtin_LINE());
    void Kill(int signal);
    std::string Stderr() const;
    std::vector<LogRecord> Log() const { return ParseLog(Stderr()); }

private:
    using Body = std::function<int(Channel &)>;
    void Start(const std::vector<std::string> *argv, const Body &body);
    bool Ended() const;
    void Reap();
    pid_t pid_ = -1;
    int status_ = -1;
    std::string name_;
    Channel channel_;
    std::string stderrPath_;
};

namespace detail {
void Pause(unsigned round);
void GiveUp(std::string_view what, Duration timeout, const char *file, int line);
}  // namespace detail

// Polls ready() until it holds; after timeout it adds the failure "timed
// out after N s waiting for <what>" and returns false. Not a way to order
// events (that is what the pipes are for), only a bounded look at shared
// state that changes on its own. Allocates nothing unless it fails.
template <typename Predicate>
bool WaitUntil(Predicate &&ready, std::string_view what, Duration timeout = kPollTimeout,
               const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (unsigned round = 0; !ready(); ++round) {
        if (std::chrono::steady_clock::now() >= deadline) {
            detail::GiveUp(what, timeout, file, line);
            return false;
        }
        detail::Pause(round);
    }
    return true;
}

// Fixture of every test that touches system-wide names.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string &session() const { return session_; }
    // The system-wide name of a target name in this test's session.
    std::string SystemName(const std::string &target) const;
    // Objects of this session still present: /dev/shm entries and the listing directory.
    std::vector<std::string> Leftovers() const;

private:
    std::string session_;
};

// Runs the start-up of the session's system (Exclude_SystemInit) in a
// process of its own, as a system's start-up process would; true on success.
bool StartSystem();

// Fixture of the tests whose processes use a started system: the
// session's start-up has run before each test.
class SystemTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_TRUE(StartSystem());
    }
};

// The process initialisation, as an application process runs it.
int Init();

// Path of the probe program (a fresh process that runs library calls).
std::string ProbePath();
// Directory for this test run's temporary files.
std::string TempDir();

// The system call thread tid of process pid is in, as /proc shows it, -1
// when none; *first gets its first argument. A 32-bit x86 process makes
// some calls under numbers of its own (its socket calls through
// socketcall, its waits and sleeps with 64-bit time records through the
// _time64 calls): those are given as the calls they stand for
// (SYS_recvmsg, SYS_futex, SYS_clock_nanosleep).
long SyscallIn(pid_t pid, pid_t tid, uintptr_t *first = nullptr);

}  // namespace kt48test

#endif
