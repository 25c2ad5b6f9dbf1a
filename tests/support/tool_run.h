// Running programs from a test, kt48-inspect above all, and reading the
// tool's JSON as flat facts.
#ifndef KT48_TEST_INSPECT_TOOL_H
#define KT48_TEST_INSPECT_TOOL_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kt48test {

struct Result {
    int status = -1;
    std::string out, err;
};

// Reads fd until its end (or, with until, until that text came) or the
// deadline; false at the deadline.
bool ReadAll(int fd, std::string &to, std::chrono::steady_clock::time_point deadline, const std::string &until = "");

// Runs a program with standard output and error captured, within 30 s; as
// user 65534 with `ordinary` when run as root.
Result Run(std::vector<std::string> argv, bool ordinary = false);
// Runs kt48-inspect with args.
Result RunTool(std::vector<std::string> args, bool ordinary = false);

// The tool's JSON, parsed by a JSON parser, as "path=value" facts
// ("mutexes.2.holder.pid" -> "1234"; strings keep their quotes).
using Facts = std::map<std::string, std::string>;
Facts Json(std::vector<std::string> args);
// The same of `show` (one family, or all).
Facts ShowJson(const std::string &family = "");
// The prefix of the row of `list` ("" the outermost) whose `field` is `value`, "" if none.
std::string Row(const Facts &f, const std::string &list, const std::string &field, const std::string &value);
// The prefixes of the rows of `list`, in order.
std::vector<std::string> Rows(const Facts &f, const std::string &list);

}  // namespace kt48test

#endif
