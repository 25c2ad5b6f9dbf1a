/*
 * Names test sessions after the process id plus a counter, and makes a name the process's session
 * through the library's session variable with the listed log variables cleared. Leaving a session
 * deletes its shared memory through the library. It then scans /dev/shm and /tmp for objects still
 * carrying the name, removes them and returns their paths. RunPrefix is fixed by its first call.
 */
#include "session.h"

#include "kt48api.h"
#include "kt48host.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kt48test {

namespace {

// EnterSession and LeaveSession unset these so a session does not take them from the parent
// environment.
const char *const kLogVariables[] = {"ORVANsLogMethod", "ORVANsLogMask", "ORVAPLog", "ORVAMcLog"};

// Skips "." and ".."; a missing or unopenable directory gives an empty list.
std::vector<std::string> ListDir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

const std::string &RunPrefix() {
    // Built once, so a child forked after the first call keeps its parent's pid here, e.g.
    // "kt4242".
    static const std::string prefix = "kt" + std::to_string(getpid());
    return prefix;
}

std::string NewSessionWord() {
    // Counting starts at 1 ("kt4242_1"); a forked child continues from the count it inherited.
    static int counter = 0;
    return RunPrefix() + "_" + std::to_string(++counter);
}

void EnterSession(const std::string &word) {
    setenv(KT48HOST_SESSION_VARIABLE, word.c_str(), 1);
    for (const char *v : kLogVariables) unsetenv(v);
}

std::vector<std::string> LeaveSession(const std::string &word) {
    // The regions go the way the start-up clean-up takes them, then what
    // lasts until reboot by design, as a whole session's removal takes it.
    DeleteAllSharedMemory();
    KT48Host_RemoveLastingObjects();
    // Whatever survives both library removals is reported as left behind.
    std::vector<std::string> left = ObjectsOf(word);
    for (const std::string &p : left) RemovePath(p);
    for (const char *v : kLogVariables) unsetenv(v);
    unsetenv(KT48HOST_SESSION_VARIABLE);
    return left;
}

// "kt12" must not take "kt123"'s.
std::vector<std::string> ObjectsOf(const std::string &word) {
    const auto ours = [&word](const std::string &name) {
        const size_t n = word.size();
        // The word must be followed by nothing, '.' or '_': for "kt12", "kt12_3" and "kt12.x"
        // match, "kt123" does not.
        return name.compare(0, n, word) == 0 && (name.size() == n || name[n] == '.' || name[n] == '_');
    };
    std::vector<std::string> found;
    for (const std::string &n : ListDir("/dev/shm"))
        if (ours(n)) found.push_back("/dev/shm/" + n);
    for (const std::string &n : ListDir("/tmp"))
        if (n.compare(0, 4, "SHM.") == 0 && ours(n.substr(4))) found.push_back("/tmp/" + n);
    return found;
}

void RemovePath(const std::string &path) {
    for (const std::string &n : ListDir(path)) unlink((path + "/" + n).c_str());
    // For a plain file ListDir finds nothing and rmdir fails, so the path is unlinked as a file.
    if (rmdir(path.c_str()) != 0) unlink(path.c_str());
}

}  // namespace kt48test
