// Path names of the older interface (backslash-separated, or bare names
// relative to the working directory) turned into POSIX path names.

#include "kt48api/path.h"

#include <regex.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The longest name the older interface passes: its buffers are 255 bytes.
constexpr size_t kNameMax = 254;

constexpr int kFlags = REG_EXTENDED | REG_NEWLINE;

// The two patterns, compiled once per process: compiling them anew at
// each conversion cost some fifty times the conversion itself. They stay
// for the life of the process; regexec may share them between threads.
struct Patterns {
    regex_t slash;      // the first slash
    regex_t backslash;  // the first backslash
};

std::atomic<const Patterns *> g_patterns{nullptr};
std::mutex g_compileLock;

// The compiled patterns, or nullptr when they cannot be compiled (tried
// again at the next conversion).
const Patterns *patterns() {
    if (const Patterns *p = g_patterns.load(std::memory_order_acquire)) return p;
    std::lock_guard<std::mutex> guard(g_compileLock);
    if (const Patterns *p = g_patterns.load(std::memory_order_relaxed)) return p;
    static Patterns compiled;
    if (regcomp(&compiled.slash, "/", kFlags) != 0) return nullptr;
    if (regcomp(&compiled.backslash, "\\\\", kFlags) != 0) {
        regfree(&compiled.slash);
        return nullptr;
    }
    g_patterns.store(&compiled, std::memory_order_release);
    return &compiled;
}

// The first match of a pattern in text, if any.
bool find(const regex_t &pattern, const char *text, regmatch_t *match) {
    return regexec(&pattern, text, 1, match, 0) == 0;
}

// A bare name is the working directory's: "<directory>/<name>". The
// directory, the slash, the name and the NUL must all fit in size bytes.
int prefixWorkingDirectory(char *destination, size_t size, const char *source, size_t len) {
    char directory[256];
    if (getcwd(directory, sizeof directory) == nullptr) return 0;
    const size_t dirLen = std::strlen(directory);
    if (dirLen + 1 + len + 1 > size) return 0;
    std::snprintf(destination, size, "%s/%s", directory, source);
    return 1;
}

}  // namespace

extern "C" KT48_API int KT48ProcMng_ChangePathName(char *destination, int size, const char *source) {
    if (destination == nullptr || source == nullptr || size <= 0) return 0;
    const size_t len = std::strlen(source);
    const size_t room = static_cast<size_t>(size);
    // The result is as long as the name at least, and its NUL must fit too.
    if (len >= room || len > kNameMax) return 0;

    const Patterns *compiled = patterns();
    if (compiled == nullptr) return 0;
    regmatch_t match{};
    // A name with any slash is already a POSIX path, backslashes and all.
    if (find(compiled->slash, source, &match)) {
        std::memcpy(destination, source, len + 1);
        return 1;
    }
    size_t pos = 0;
    while (pos < len && find(compiled->backslash, source + pos, &match) && match.rm_eo > match.rm_so) {
        const size_t so = static_cast<size_t>(match.rm_so);
        std::memcpy(destination + pos, source + pos, so);
        destination[pos + so] = '/';
        pos += static_cast<size_t>(match.rm_eo);
    }
    if (pos > 0) {
        std::memcpy(destination + pos, source + pos, len - pos + 1);
        return 1;
    }
    return prefixWorkingDirectory(destination, room, source, len);
}
