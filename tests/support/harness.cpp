#include "harness.h"

#include "kt48api.h"
#include "kt48host.h"
#include "qnx_ext.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <atomic>
#include <sstream>

namespace kt48test {

namespace {

std::string g_runPrefix;  // "kt<pid>": every session of this run starts with it
int g_sessionCounter = 0;
int g_childCounter = 0;

const char *const kLogVariables[] = {"ORVANsLogMethod", "ORVANsLogMask", "ORVAPLog", "ORVAMcLog"};

std::vector<std::string> ListDir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

bool StartsWith(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

void RemoveTree(const std::string &path) {
    for (const std::string &n : ListDir(path)) unlink((path + "/" + n).c_str());
    rmdir(path.c_str());
}

// Objects of the sessions of this run.
std::vector<std::string> ObjectsOfThisRun() {
    const std::string prefix = g_runPrefix + "_";  // "kt12_" must not match "kt123_"
    std::vector<std::string> found;
    for (const std::string &n : ListDir("/dev/shm"))
        if (StartsWith(n, prefix)) found.push_back("/dev/shm/" + n);
    for (const std::string &n : ListDir("/tmp"))
        if (StartsWith(n, "SHM." + prefix)) found.push_back("/tmp/" + n);
    return found;
}

void RemoveObject(const std::string &path) {
    if (StartsWith(path, "/tmp/")) RemoveTree(path);
    else unlink(path.c_str());
}

void RemoveTempDir();

// Proves at the end of the process (one test under ctest, or the whole
// suite) that no test left an object behind.
class LeftoverCheck : public ::testing::Environment {
public:
    // Objects named after this pid at the start belong to an earlier
    // process of the same pid that was killed (a timeout); they are not
    // this process's leftovers.
    void SetUp() override {
        for (const std::string &p : ObjectsOfThisRun()) RemoveObject(p);
    }
    void TearDown() override {
        std::vector<std::string> left = ObjectsOfThisRun();
        for (const std::string &p : left) ADD_FAILURE() << "left behind by the suite: " << p;
        RemoveTempDir();
    }
};

const ::testing::Environment *const g_leftoverCheck = [] {
    g_runPrefix = "kt" + std::to_string(getpid());
    return ::testing::AddGlobalTestEnvironment(new LeftoverCheck);
}();

// "30", "0.2": a duration as the reports give it.
std::string Seconds(Duration d) {
    std::ostringstream s;
    s << static_cast<double>(d.count()) / 1000.0;
    return s.str();
}

// Milliseconds to the deadline, for poll: rounded up, never negative.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<Duration>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Installed in a child only: sends each failure recorded there to the
// parent as "file\0line\0message\0" on the child's own pipe, in one write
// each (at most PIPE_BUF bytes, so records of several threads never mix).
// The pipe does not block: a child whose parent is not reading loses the
// failures that do not fit, never its progress.
class Forwarder : public ::testing::EmptyTestEventListener {
public:
    explicit Forwarder(int fd) : fd_(fd) {}
    ~Forwarder() override { close(fd_); }
    int failures() const { return failures_.load(); }
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (!result.failed()) return;
        ++failures_;
        std::string record = result.file_name() != nullptr ? result.file_name() : "";
        record += '\0' + std::to_string(result.line_number()) + '\0';
        record += std::string(result.message()).substr(0, PIPE_BUF - 1 - std::min<size_t>(record.size(), 512));
        record.resize(std::min<size_t>(record.size(), PIPE_BUF - 1));
        record += '\0';
        while (write(fd_, record.data(), record.size()) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
    std::atomic<int> failures_{0};
};

Forwarder *g_forwarder = nullptr;  // in a child only

void ForwardFailuresTo(int fd) {
    ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
    // The parent prints what it is sent; the child printing it too would
    // show each failure twice. A child's child reports to its own parent.
    delete listeners.Release(g_forwarder != nullptr ? g_forwarder : listeners.default_result_printer());
    fcntl(fd, F_SETFL, O_NONBLOCK);
    g_forwarder = new Forwarder(fd);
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
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t eol = raw.find('\n', pos);
        if (eol == std::string::npos) break;
        std::string header = raw.substr(pos, eol - pos);
        pos = eol + 1;
        if (header.empty() || header[0] != '#') continue;  // not a record (other output)
        LogRecord r;
        std::istringstream in(header.substr(1));
        in >> r.sink;
        size_t len = 0;
        std::string field;
        while (in >> field) {
            size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            std::string key = field.substr(0, eq), val = field.substr(eq + 1);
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
    std::string data = line + "\n";
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(out_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string Channel::Receive(std::string_view label, Duration timeout, const char *file, int line) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
        pollfd p{in_, POLLIN, 0};
        const int ready = poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ADD_FAILURE_AT(file, line) << "timed out after " << Seconds(timeout) << " s waiting for " << label
                                       << " from " << peer_;
            return "";
        }
        char c;
        const ssize_t n = read(in_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return text;  // a line, or what came before the end of file
        text.push_back(c);
    }
}

Child::Child(const std::vector<std::string> &argv) { Start(&argv, nullptr); }

void Child::Start(const std::vector<std::string> *argv, const Body &body) {
    int toChild[2], fromChild[2], failures[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0 || pipe2(failures, O_CLOEXEC) != 0)
        std::abort();
    stderrPath_ = TempDir() + "/child" + std::to_string(getpid()) + "_" + std::to_string(++g_childCounter) + ".err";
    const pid_t parent = getpid();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        // A child must not outlive a test process that was killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, STDERR_FILENO);
        close(toChild[1]);
        close(fromChild[0]);
        close(failures[0]);
        if (argv != nullptr) {
            // A program talks through fds 3 (from the parent) and 4 (to it).
            int in = fcntl(toChild[0], F_DUPFD_CLOEXEC, 100);
            int out = fcntl(fromChild[1], F_DUPFD_CLOEXEC, 100);
            dup2(in, 3);
            dup2(out, 4);
            std::vector<char *> args;
            for (const std::string &a : *argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        ForwardFailuresTo(failures[1]);
        Channel ch(toChild[0], fromChild[1], "the parent");
        const int code = RunBody(body, ch);
        std::fflush(nullptr);
        _exit(code);
    }
    close(toChild[0]);
    close(fromChild[1]);
    close(failures[1]);
    if (argv != nullptr) {
        close(failures[0]);  // a program forwards nothing
    } else {
        failures_ = failures[0];
        fcntl(failures_, F_SETFL, O_NONBLOCK);
    }
    name_ = "child " + std::to_string(pid_);
    if (argv != nullptr) name_ += " (" + argv->front().substr(argv->front().rfind('/') + 1) + ")";
    channel_ = Channel(fromChild[0], toChild[1], name_);
}

Child::~Child() {
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        Reap();
    }
    close(channel_.in());
    close(channel_.out());
    if (failures_ >= 0) close(failures_);
    unlink(stderrPath_.c_str());
}

// Reads what the child has forwarded so far.
void Child::Collect() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(failures_, buffer, sizeof buffer);
        if (n > 0) {
            forwarded_.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) {  // every writer is gone
                close(failures_);
                failures_ = -1;
            }
            return;
        }
    }
}

// Whether the child ended before the deadline; what it forwards
// meanwhile is collected.
bool Child::Ended(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        const int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        // Ended, or not a child this process can wait for (then neither can Reap).
        if ((rc == 0 && info.si_pid == pid_) || (rc != 0 && errno != EINTR)) return true;
        const int wait = std::min(MillisecondsLeft(deadline), 10);
        if (wait == 0) return false;
        pollfd p{failures_, POLLIN, 0};
        if (poll(&p, 1, wait) > 0) Collect();
    }
}

// Reaps the child and reports each failure it forwarded.
void Child::Reap() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (failures_ >= 0) Collect();
    for (size_t pos = 0;;) {
        const size_t lineAt = forwarded_.find('\0', pos);
        const size_t messageAt = lineAt == std::string::npos ? lineAt : forwarded_.find('\0', lineAt + 1);
        const size_t end = messageAt == std::string::npos ? messageAt : forwarded_.find('\0', messageAt + 1);
        if (end == std::string::npos) break;  // none left, or one cut short by a kill
        const std::string file = forwarded_.substr(pos, lineAt - pos);
        const int line = std::atoi(forwarded_.c_str() + lineAt + 1);
        std::string message = forwarded_.substr(messageAt + 1, end - messageAt - 1);
        if (StartsWith(message, "Failed\n")) message.erase(0, 7);  // the report below says so already
        if (file.empty()) ADD_FAILURE() << "in " << name_ << ": " << message;
        else ADD_FAILURE_AT(file.c_str(), line) << "in " << name_ << ": " << message;
        pos = end + 1;
    }
    forwarded_.clear();
}

int Child::Wait(Duration timeout, const char *file, int line) {
    if (status_ >= 0) return status_;
    if (!Ended(std::chrono::steady_clock::now() + timeout)) {
        ADD_FAILURE_AT(file, line) << "timed out after " << Seconds(timeout) << " s waiting for " << name_
                                   << " to end; killed it";
        kill(pid_, SIGKILL);
    }
    Reap();
    return status_;
}

void Child::Kill(int signal) { kill(pid_, signal); }

std::string Child::Stderr() const {
    std::ifstream in(stderrPath_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void SessionTest::SetUp() {
    session_ = g_runPrefix + "_" + std::to_string(++g_sessionCounter);
    setenv(KT48HOST_SESSION_VARIABLE, session_.c_str(), 1);
    for (const char *v : kLogVariables) unsetenv(v);
}

std::string SessionTest::SystemName(const std::string &target) const {
    char out[512];
    if (KT48Host_SystemName(target.c_str(), out, sizeof out) != 0) return "";
    return out;
}

std::vector<std::string> SessionTest::Leftovers() const {
    std::vector<std::string> found;
    for (const std::string &n : ListDir("/dev/shm"))
        if (StartsWith(n, session_ + ".")) found.push_back("/dev/shm/" + n);
    struct stat st;
    std::string listing = "/tmp/SHM." + session_;
    if (stat(listing.c_str(), &st) == 0) found.push_back(listing);
    return found;
}

void SessionTest::TearDown() {
    // The regions of the session go the way the start-up clean-up takes
    // them; the election object lasts until reboot by design, so the test
    // removes it itself. Anything else left is a leak.
    DeleteAllSharedMemory();
    shm_unlink(SystemName("/KT48API_INIT").c_str());
    shm_unlink(SystemName(KT48HOST_PHYSICAL_SPACE).c_str());  // the emulated hardware
    std::vector<std::string> left = Leftovers();
    for (const std::string &p : left) {
        ADD_FAILURE() << "left behind: " << p;
        RemoveObject(p);
    }
    for (const char *v : kLogVariables) unsetenv(v);
    unsetenv(KT48HOST_SESSION_VARIABLE);
}

std::string ProbePath() { return KT48_PROBE_PATH; }

bool StartSystem() {
    Child startup([](Channel &) { return Exclude_SystemInit() == 0 ? 0 : 1; });
    return startup.Wait() == 0;
}

namespace {
std::string &TempDirPath() {
    static std::string dir;
    return dir;
}
void RemoveTempDir() {
    if (!TempDirPath().empty()) RemoveTree(TempDirPath());
}
}  // namespace

std::string TempDir() {
    std::string &path = TempDirPath();
    if (path.empty()) {
        char tmpl[] = "/tmp/kt48test.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        path = d;
    }
    return path;
}

int Init() { return KT48API_ProcessInit(nullptr); }

namespace detail {

// Yields at first, as the awaited change is usually a moment away, then
// sleeps a little between looks so that a long wait leaves the CPU to the
// processes it waits for.
void Pause(unsigned round) {
    if (round < 1000) {
        sched_yield();
    } else {
        const timespec pause{0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void GiveUp(std::string_view what, Duration timeout, const char *file, int line) {
    ADD_FAILURE_AT(file, line) << "timed out after " << Seconds(timeout) << " s waiting for " << what;
}

}  // namespace detail

}  // namespace kt48test
