// Path name conversion: the listed shapes of names, a working directory
// too long for the buffer, random names against what the conversion may
// change; and the regular expressions the library exports, which must
// behave exactly as the C library's.

#include "harness.h"

#include "kt48api.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

using namespace kt48test;

namespace {

std::string Cwd() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Converts into a 255-byte buffer (as the callers pass) inside a larger
// one whose tail must stay untouched; "" with ok false when refused.
struct Converted {
    int result;
    std::string text;
    bool tailIntact;
};

Converted Convert(const std::string &name, int size = 255) {
    char buffer[512];
    std::memset(buffer, 0x5A, sizeof buffer);
    Converted c{KT48ProcMng_ChangePathName(buffer, size, name.c_str()), "", true};
    for (size_t i = static_cast<size_t>(size); i < sizeof buffer; ++i) c.tailIntact &= buffer[i] == 0x5A;
    if (c.result == 1) c.text.assign(buffer, strnlen(buffer, static_cast<size_t>(size)));
    return c;
}

TEST(PathName, ListedShapes) {
    const std::string cwd = Cwd();
    const std::string name254 = "\\" + std::string(253, 'n'), name255 = std::string(255, 'n');
    const struct {
        std::string name;
        int size;
        int result;
        std::string expected;
    } cases[] = {
        {"dir/file", 255, 1, "dir/file"},
        {"C:\\dir/sub\\file", 255, 1, "C:\\dir/sub\\file"},
        {"\\Storage\\data.bin", 255, 1, "/Storage/data.bin"},
        {"dir\\", 255, 1, "dir/"},
        {"\\", 255, 1, "/"},
        {"a\\\\b", 255, 1, "a//b"},
        {"data.bin", 255, 1, cwd + "/data.bin"},
        {"", 255, 1, cwd + "/"},
        {name254, 255, 1, "/" + std::string(253, 'n')},
        {name255, 400, 0, ""},
        {"\\abcdef", 7, 0, ""},
        {"\\abcde", 7, 1, "/abcde"},
        {"x", 0, 0, ""},
        {"x", -1, 0, ""},
    };
    for (const auto &c : cases) {
        const Converted got = Convert(c.name, c.size);
        EXPECT_EQ(c.result, got.result) << c.name.substr(0, 40) << " size " << c.size;
        EXPECT_EQ(c.expected, got.text) << c.name.substr(0, 40);
        if (c.size >= 0) {
            EXPECT_TRUE(got.tailIntact) << c.name.substr(0, 40);
        }
    }
    char buffer[255];
    EXPECT_EQ(0, KT48ProcMng_ChangePathName(nullptr, 255, "a"));
    EXPECT_EQ(0, KT48ProcMng_ChangePathName(buffer, 255, nullptr));
}

// A bare name in a directory so deep that "<directory>/<name>" and its
// NUL need 256 bytes: refused, nothing written past the 255; one
// character less fits exactly.
TEST(PathName, WorkingDirectoryTooLongForTheBuffer) {
    Child child([](Channel &) {
        char base[] = "/tmp/kt48path.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(base));
        std::string dir = base;
        std::vector<std::string> made;
        while (dir.size() < 230) {
            dir += "/" + std::string(std::min<size_t>(40, 235 - dir.size()), 'd');
            ASSERT_EQ(0, mkdir(dir.c_str(), 0700)) << dir;
            made.push_back(dir);
        }
        ASSERT_EQ(0, chdir(dir.c_str()));
        const std::string fits(253 - dir.size(), 'f'), tooLong(254 - dir.size(), 'f');
        const Converted ok = Convert(fits), refused = Convert(tooLong);
        EXPECT_EQ(1, ok.result);
        EXPECT_EQ(dir + "/" + fits, ok.text);
        EXPECT_EQ(254u, ok.text.size());
        EXPECT_EQ(0, refused.result);
        EXPECT_TRUE(ok.tailIntact && refused.tailIntact);
        EXPECT_EQ(0, chdir("/"));
        for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
        rmdir(base);
    });
    EXPECT_EQ(0, child.Wait());
}

// Random names and sizes: a result always fits its size, and differs from
// the name only as the conversion allows.
TEST(PathName, RandomNamesStayInTheirBuffer) {
    const std::string cwd = Cwd();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    const char alphabet[] = {'a', 'Z', '.', ' ', ':', '\\', '/', '\xe3', '\x81', '*'};
    for (int round = 0; round < 3000; ++round) {
        std::string name(random() % 262, 'a');
        for (char &ch : name) ch = alphabet[random() % sizeof alphabet];
        const int size = static_cast<int>(random() % 300);
        const Converted got = Convert(name, size);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        ASSERT_TRUE(got.tailIntact);
        std::string expected = name;
        if (name.find('/') == std::string::npos) {
            if (name.find('\\') == std::string::npos) expected = cwd + "/" + name;
            for (char &ch : expected)
                if (ch == '\\') ch = '/';
        }
        const bool fits = name.size() <= 254 && expected.size() < static_cast<size_t>(size);
        ASSERT_EQ(fits ? 1 : 0, got.result) << name.size() << " characters, size " << size;
        if (fits) {
            ASSERT_EQ(expected, got.text);
        }
    }
}

using Comp = int (*)(regex_t *, const char *, int);
using Exec = int (*)(const regex_t *, const char *, size_t, regmatch_t *, int);
using Free = void (*)(regex_t *);

struct RegexCalls {
    Comp comp;
    Exec exec;
    Free free;
    std::string from;
};

RegexCalls CallsOf(void *object) {
    RegexCalls c{reinterpret_cast<Comp>(dlsym(object, "regcomp")), reinterpret_cast<Exec>(dlsym(object, "regexec")),
                 reinterpret_cast<Free>(dlsym(object, "regfree")), ""};
    Dl_info info{};
    if (c.comp && dladdr(reinterpret_cast<void *>(c.comp), &info)) c.from = info.dli_fname;
    return c;
}

// What a pattern does: the compile result, its error text, the number of
// subexpressions and each execution's result and match offsets.
std::string Outcome(const RegexCalls &calls, const char *pattern, int cflags, const char *text, int eflags) {
    regex_t re;
    const int compiled = calls.comp(&re, pattern, cflags);
    std::string out = "comp " + std::to_string(compiled);
    if (compiled != 0) {
        char message[128];
        regerror(compiled, &re, message, sizeof message);
        return out + " " + message;
    }
    regmatch_t m[3];
    std::memset(m, 0xFF, sizeof m);
    out += " nsub " + std::to_string(re.re_nsub) + " exec " + std::to_string(calls.exec(&re, text, 3, m, eflags));
    for (const regmatch_t &one : m) out += " " + std::to_string(one.rm_so) + "-" + std::to_string(one.rm_eo);
    calls.free(&re);
    return out;
}

TEST(Regex, ExportsBehaveAsTheCLibrarys) {
    Dl_info self{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void *>(&KT48ProcMng_ChangePathName), &self));
    void *library = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    void *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_TRUE(library && libc);
    const RegexCalls ours = CallsOf(library), theirs = CallsOf(libc);
    ASSERT_TRUE(ours.comp && ours.exec && ours.free && theirs.comp && theirs.exec && theirs.free);
    EXPECT_EQ(std::string(self.dli_fname), ours.from) << "the library exports its own regcomp";
    EXPECT_NE(ours.from, theirs.from);
    const RegexCalls plain{&regcomp, &regexec, &regfree, "the application's calls"};

    const struct {
        const char *pattern;
        int cflags;
        const char *text;
        int eflags;
        int compiled;
        int executed;
    } cases[] = {
        {"a(b)(c)?", REG_EXTENDED, "xabx", 0, 0, 0},
        {"a\\(b\\)c", 0, "abc", 0, 0, 0},
        {"a(b)c", 0, "a(b)c", 0, 0, 0},
        {"A", REG_ICASE, "xa", 0, 0, 0},
        {"A", 0, "xa", 0, 0, REG_NOMATCH},
        {"(b)", REG_EXTENDED | REG_NOSUB, "abc", 0, 0, 0},
        {"^b", REG_EXTENDED | REG_NEWLINE, "a\nb", 0, 0, 0},
        {"^b", REG_EXTENDED, "a\nb", 0, 0, REG_NOMATCH},
        {"a.b", REG_EXTENDED | REG_NEWLINE, "a\nb", 0, 0, REG_NOMATCH},
        {"^a", REG_EXTENDED, "a", REG_NOTBOL, 0, REG_NOMATCH},
        {"a$", REG_EXTENDED, "a", REG_NOTEOL, 0, REG_NOMATCH},
        {"x*", REG_EXTENDED, "yyy", 0, 0, 0},
        {"\\\\", REG_EXTENDED | REG_NEWLINE, "a\\b", 0, 0, 0},
        {"(", REG_EXTENDED, "", 0, REG_EPAREN, 0},
        {"[a", REG_EXTENDED, "", 0, REG_EBRACK, 0},
        {"a{1", REG_EXTENDED, "", 0, REG_EBRACE, 0},
        {"\\", 0, "", 0, REG_EESCAPE, 0},
        {"[[:nope:]]", REG_EXTENDED, "", 0, REG_ECTYPE, 0},
    };
    for (const auto &c : cases) {
        const std::string expected = Outcome(theirs, c.pattern, c.cflags, c.text, c.eflags);
        EXPECT_EQ(0u, expected.rfind("comp " + std::to_string(c.compiled), 0)) << c.pattern << ": " << expected;
        if (c.compiled == 0) {
            EXPECT_NE(std::string::npos, expected.find(" exec " + std::to_string(c.executed) + " ")) << c.pattern;
        }
        for (const RegexCalls *calls : {&ours, &plain})
            EXPECT_EQ(expected, Outcome(*calls, c.pattern, c.cflags, c.text, c.eflags))
                << calls->from << ": " << c.pattern << " flags " << c.cflags << "/" << c.eflags;
    }
    dlclose(library);
    dlclose(libc);
}

}  // namespace
