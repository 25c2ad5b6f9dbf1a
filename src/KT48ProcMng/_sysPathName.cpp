// Path names of the older interface (backslash-separated, or bare names
// relative to the working directory) turned into POSIX path names.

#include "kt48api/path.h"

#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The longest name the older interface passes: its buffers are 255 bytes.
constexpr size_t kNameMax = 254;

// A compiled pattern freed on every way out of the scope that made it.
class Pattern {
public:
    explicit Pattern(const char *expression) : ok_(regcomp(&re_, expression, REG_EXTENDED | REG_NEWLINE) == 0) {}
    ~Pattern() {
        if (ok_) regfree(&re_);
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
    bool ok() const { return ok_; }
    // The first match in text, if any.
    bool find(const char *text, regmatch_t *match) const { return regexec(&re_, text, 1, match, 0) == 0; }

private:
    regex_t re_{};
    bool ok_;
};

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

    regmatch_t match{};
    {
        Pattern slash("/");
        if (!slash.ok()) return 0;
        // A name with any slash is already a POSIX path, backslashes and all.
        if (slash.find(source, &match)) {
            std::memcpy(destination, source, len + 1);
            return 1;
        }
    }

    Pattern backslash("\\\\");
    if (!backslash.ok()) return 0;
    size_t pos = 0;
    while (pos < len && backslash.find(source + pos, &match)) {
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
