/*
 * Starts programs with standard output and error captured through pipes, under one 30 s deadline,
 * and reaps them into a status. Json runs the inspect tool through RunTool and Run, writes its
 * output to a temporary file and flattens it with a Python one-liner into a sorted map of path to
 * JSON value. Row and Rows query that map by key prefix and rely on its ordering.
 */
#include "tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt48test {

// With until empty, only end of file ends the read with true. With until set, end of file before
// the text appears gives false. A poll timeout or poll error also gives false.
bool ReadAll(int fd, std::string &to, std::chrono::steady_clock::time_point deadline, const std::string &until) {
    char buffer[4096];
    while (until.empty() || to.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return until.empty();
        to.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

Result Run(std::vector<std::string> argv, bool ordinary) {
    int out[2], err[2];
    Result r;
    // If a pipe cannot be made, status stays -1 and nothing runs.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe ends carry O_CLOEXEC, but the dup2 copies on 1 and 2 do not, so only these
        // survive exec.
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The group is dropped before the user, since it could no longer be changed afterwards.
        // Exit 120 marks a failed drop and 127 a failed exec.
        if (ordinary && geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(120);
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes its write ends so that reads see end of file once the child exits.
    close(out[1]);
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Standard output is read to its end first, and standard error then gets what is left of the
    // same deadline.
    EXPECT_TRUE(ReadAll(out[0], r.out, deadline)) << argv[1] << " did not end";
    ReadAll(err[0], r.err, deadline);
    close(out[0]);
    close(err[0]);
    // If the deadline passed, this kill ends the child and the status becomes 128 + 9 = 137.
    kill(pid, SIGKILL);  // nothing if it ended
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Result RunTool(std::vector<std::string> args, bool ordinary) {
    args.insert(args.begin(), KT48_INSPECT_PATH);
    return Run(args, ordinary);
}

Facts Json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const Result shown = RunTool(args);
    EXPECT_EQ(0, shown.status) << shown.err;
    char path[] = "/tmp/kt48inspect.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(static_cast<ssize_t>(shown.out.size()), write(fd, shown.out.data(), shown.out.size()));
    close(fd);
    // Nested objects and arrays are joined with '.', using array indices, and each leaf is printed
    // as JSON: {"a":[{"b":"x"}]} gives a.0.b="x".
    const Result flat = Run({KT48_PYTHON, "-c",
                             "import json,sys\n"
                             "def walk(p,v):\n"
                             "  if isinstance(v,dict): [walk(p+[k],x) for k,x in v.items()]\n"
                             "  elif isinstance(v,list): [walk(p+[str(i)],x) for i,x in enumerate(v)]\n"
                             "  else: print('.'.join(p)+'='+json.dumps(v))\n"
                             "walk([],json.load(open(sys.argv[1])))\n",
                             path});
    unlink(path);
    EXPECT_EQ(0, flat.status) << "not JSON: " << shown.out << flat.err;
    Facts facts;
    // The key is the text before the first '='; the value keeps any later '='.
    for (size_t at = 0, end; (end = flat.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = flat.out.substr(at, end - at);
        const size_t eq = line.find('=');
        facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

Facts ShowJson(const std::string &family) {
    return Json(family.empty() ? std::vector<std::string>{"show"} : std::vector<std::string>{"show", family});
}

// Returns the first match in map order. For list "mutexes", field "holder.pid" and value "1234",
// key "mutexes.2.holder.pid" gives "mutexes.2". A prefix with a further dot after the list is
// rejected, so only direct rows match.
std::string Row(const Facts &f, const std::string &list, const std::string &field, const std::string &value) {
    const std::string in = list.empty() ? "" : list + ".";
    for (const auto &[key, v] : f)
        if (key.rfind(in, 0) == 0 && v == value &&
            key.size() > field.size() && key.compare(key.size() - field.size() - 1, std::string::npos, "." + field) == 0) {
            const std::string prefix = key.substr(0, key.size() - field.size() - 1);
            if (prefix.find('.', in.size()) == std::string::npos) return prefix;
        }
    return "";
}

// Indices are tried from 0; lower_bound finds the first key at or after "<list>.<i>.", and the
// first index with no such key ends the list.
std::vector<std::string> Rows(const Facts &f, const std::string &list) {
    std::vector<std::string> rows;
    for (size_t i = 0;; ++i) {
        const std::string prefix = list + "." + std::to_string(i);
        const auto at = f.lower_bound(prefix + ".");
        if (at == f.end() || at->first.rfind(prefix + ".", 0) != 0) return rows;
        rows.push_back(prefix);
    }
}

}  // namespace kt48test
