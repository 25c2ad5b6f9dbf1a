#include "harness.h"

#include "session.h"

#include "kt48api.h"
#include "kt48host.h"
#include "qnx_ext.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/net.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>

namespace kt48test {

namespace {

int g_childCounter = 0;
std::string g_tempDir;

std::string ReadFile(const std::string &path) {
    std::ostringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

double Seconds(Duration d) { return static_cast<double>(d.count()) / 1000.0; }

// Proves at the end of the process (one test under ctest, or the whole
// suite) that no test left an object behind. Objects of this run's word
// found at the start belong to an earlier process of the same pid that was
// killed (a timeout); they are not this process's leftovers.
class LeftoverCheck : public ::testing::Environment {
public:
    void SetUp() override {
        for (const std::string &p : ObjectsOf(RunPrefix())) RemovePath(p);
    }
    void TearDown() override {
        for (const std::string &p : ObjectsOf(RunPrefix())) ADD_FAILURE() << "left behind by the suite: " << p;
        if (!g_tempDir.empty()) RemovePath(g_tempDir);
    }
};

const ::testing::Environment *const g_leftoverCheck = [] {
    RunPrefix();  // the first process's pid, before any fork
    return ::testing::AddGlobalTestEnvironment(new LeftoverCheck);
}();

// Installed in a child only: appends each failure recorded there to the
// child's failure file as "file\0line\0message\0", one write each, so that
// the records of several threads never mix and a kill leaves at most the
// last one cut short.
class Forwarder : public ::testing::EmptyTestEventListener {
public:
    explicit Forwarder(int fd) : fd_(fd) {}
    ~Forwarder() override { close(fd_); }
    int failures() const { return failures_.load(); }
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (!result.failed()) return;
        ++failures_;
        std::string record = result.file_name() != nullptr ? result.file_name() : "";
        record += '\0' + std::to_string(result.line_number()) + '\0' + result.message() + '\0';
        while (write(fd_, record.data(), record.size()) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
    std::atomic<int> failures_{0};
};

Forwarder *g_forwarder = nullptr;  // in a child only

// The parent prints what it is forwarded; the child printing it too would
// show each failure twice. A child's child reports to its own parent.
void ForwardFailuresTo(const std::string &path) {
    ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(g_forwarder != nullptr ? g_forwarder : listeners.default_result_printer());
    g_forwarder = new Forwarder(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    listeners.Append(g_forwarder);
}

// Runs a child's body and gives its exit code; an exception that ends
// the body is a failure too.
int RunBody(const std::function<int(Channel &)> &body, Channel &ch) {
    int code = 1;
    try {
        code = body(ch);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "the child's body ended with the exception: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "the child's body ended with an exception";
    }
    return code == 0 && g_forwarder->failures() > 0 ? 1 : code;
}

}  // namespace

std::vector<LogRecord> ParseLog(const std::string &raw) {
    std::vector<LogRecord> records;
    for (size_t pos = 0, eol; (eol = raw.find('\n', pos)) != std::string::npos;) {
        std::istringstream header(raw.substr(pos, eol - pos));
        pos = eol + 1;
        LogRecord r;
        if (header.get() != '#' || !(header >> r.sink)) continue;  // not a record (other output)
        size_t len = 0;
        for (std::string field; header >> field;) {
            const size_t eq = std::min(field.find('='), field.size());
            const std::string key = field.substr(0, eq), val = field.substr(std::min(eq + 1, field.size()));
            if (key == "level" || key == "cat" || key == "id") r.level = std::atoi(val.c_str());
            else if (key == "func") r.function = val;
            else if (key == "line") r.line = std::atoi(val.c_str());
            else if (key == "value") r.value = std::atol(val.c_str());
            else if (key == "pid") r.pid = std::atoi(val.c_str());
            else if (key == "len") len = std::strtoul(val.c_str(), nullptr, 10);
        }
        if (pos + len > raw.size()) break;
        r.text = raw.substr(pos, len);
        pos += len + 1;  // the text and its closing newline
        records.push_back(r);
    }
    return records;
}

std::vector<LogRecord> Find(const std::vector<LogRecord> &records, const std::string &fragment,
                            const std::string &sink) {
    std::vector<LogRecord> out;
    for (const LogRecord &r : records)
        if (r.sink == sink && r.text.find(fragment) != std::string::npos) out.push_back(r);
    return out;
}

void Channel::Send(const std::string &line) const {
    const std::string data = line + "\n";
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(out_, data.data() + done, data.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (errno != EINTR) return;
    }
}

std::string Channel::Receive(std::string_view label, Duration timeout, const char *file, int line) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
        const auto left = std::chrono::ceil<Duration>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{in_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
        if (ready == 0) {
            detail::GiveUp(std::string(label) + " from " + peer_, timeout, file, line);
            return "";
        }
        char c;
        const ssize_t n = ready < 0 ? -1 : read(in_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return text;  // a line, or what came before the end of file
        text.push_back(c);
    }
}

Child::Child(const std::vector<std::string> &argv) { Start(&argv, nullptr); }

void Child::Start(const std::vector<std::string> *argv, const Body &body) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    stderrPath_ = TempDir() + "/child" + std::to_string(getpid()) + "_" + std::to_string(++g_childCounter) + ".err";
    const pid_t parent = getpid();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        // A child must not outlive a test process that was killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, STDERR_FILENO);
        if (argv != nullptr) {
            // A program talks through fds 3 (from the parent) and 4 (to it);
            // copies above both first, so that neither dup2 meets its own fd.
            dup2(fcntl(toChild[0], F_DUPFD_CLOEXEC, 100), 3);
            dup2(fcntl(fromChild[1], F_DUPFD_CLOEXEC, 100), 4);
            std::vector<char *> args;
            for (const std::string &a : *argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        ForwardFailuresTo(stderrPath_ + ".fail");
        Channel ch(toChild[0], fromChild[1], "the parent");
        const int code = RunBody(body, ch);
        std::fflush(nullptr);
        _exit(code);
    }
    close(toChild[0]);
    close(fromChild[1]);
    name_ = "child " + std::to_string(pid_);
    if (argv != nullptr) name_ += " (" + argv->front().substr(argv->front().rfind('/') + 1) + ")";
    channel_ = Channel(fromChild[0], toChild[1], name_);
}

Child::~Child() {
    if (status_ < 0) {
        kill(pid_, SIGKILL);
        Reap();
    }
    close(channel_.in());
    close(channel_.out());
    unlink(stderrPath_.c_str());
    unlink((stderrPath_ + ".fail").c_str());
}

bool Child::Ended() const {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // Ended, or not a child this process can wait for (then neither can Reap).
    return (rc == 0 && info.si_pid == pid_) || (rc != 0 && errno != EINTR);
}

// Reaps the child and reports each failure it forwarded.
void Child::Reap() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    const std::string forwarded = ReadFile(stderrPath_ + ".fail");
    for (size_t pos = 0;;) {
        const size_t lineAt = forwarded.find('\0', pos);
        const size_t messageAt = lineAt == std::string::npos ? lineAt : forwarded.find('\0', lineAt + 1);
        const size_t end = messageAt == std::string::npos ? messageAt : forwarded.find('\0', messageAt + 1);
        if (end == std::string::npos) break;  // none left, or one cut short by a kill
        const std::string file = forwarded.substr(pos, lineAt - pos);
        std::string message = forwarded.substr(messageAt + 1, end - messageAt - 1);
        if (message.compare(0, 7, "Failed\n") == 0) message.erase(0, 7);  // the report below says so already
        ADD_FAILURE_AT(file.empty() ? "unknown" : file.c_str(), std::atoi(forwarded.c_str() + lineAt + 1))
            << "in " << name_ << ": " << message;
        pos = end + 1;
    }
}

int Child::Wait(Duration timeout, const char *file, int line) {
    if (status_ < 0 && !WaitUntil([this] { return Ended(); }, name_ + " to end; killed it", timeout, file, line))
        kill(pid_, SIGKILL);
    if (status_ < 0) Reap();
    return status_;
}

void Child::Kill(int signal) { kill(pid_, signal); }

std::string Child::Stderr() const { return ReadFile(stderrPath_); }

void SessionTest::SetUp() {
    session_ = NewSessionWord();
    EnterSession(session_);
}

std::string SessionTest::SystemName(const std::string &target) const {
    char out[512];
    return KT48Host_SystemName(target.c_str(), out, sizeof out) == 0 ? out : "";
}

std::vector<std::string> SessionTest::Leftovers() const { return ObjectsOf(session_); }

void SessionTest::TearDown() {
    for (const std::string &p : LeaveSession(session_)) ADD_FAILURE() << "left behind: " << p;
}

std::string ProbePath() { return KT48_PROBE_PATH; }

bool StartSystem() {
    Child startup([](Channel &) { return Exclude_SystemInit() == 0 ? 0 : 1; });
    return startup.Wait() == 0;
}

long SyscallIn(pid_t pid, pid_t tid, uintptr_t *first) {
    long call = -1;
    std::string word;
    std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall") >> call >> word;
    const auto argument = static_cast<uintptr_t>(std::strtoull(word.c_str(), nullptr, 16));
    if (first != nullptr) *first = argument;
#ifdef SYS_socketcall
    if (call == SYS_socketcall && argument == SYS_RECVMSG) return SYS_recvmsg;
#endif
#ifdef SYS_futex_time64
    if (call == SYS_futex_time64) return SYS_futex;
    if (call == SYS_clock_nanosleep_time64) return SYS_clock_nanosleep;
#endif
    return call;
}

std::string TempDir() {
    if (g_tempDir.empty()) {
        char pattern[] = "/tmp/kt48test.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        g_tempDir = pattern;
    }
    return g_tempDir;
}

int Init() { return KT48API_ProcessInit(nullptr); }

namespace detail {

// Yields at first, as the awaited change is usually a moment away, then
// sleeps between looks, longer as the wait goes on, so that a long wait
// leaves the CPU to the processes it waits for.
void Pause(unsigned round) {
    if (round < 1000) {
        sched_yield();
    } else {
        const timespec pause{0, round < 2000 ? 100 * 1000 : 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void GiveUp(std::string_view what, Duration timeout, const char *file, int line) {
    ADD_FAILURE_AT(file, line) << "timed out after " << Seconds(timeout) << " s waiting for " << what;
}

}  // namespace detail

}  // namespace kt48test
