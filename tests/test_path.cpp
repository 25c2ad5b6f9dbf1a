// Path name conversion: the listed shapes of names, a working directory
// too long for the buffer, random names against what the conversion may
// change; and the exported regular expressions against the C library's.

#include "harness.h"

#include "kt48api.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

using namespace kt48test;

namespace {

// The result in a buffer of size bytes, "-" when refused; a byte written
// past size bytes is a failure.
std::string Convert(const std::string &name, int size = 255) {
    char buffer[512];
    std::memset(buffer, 0x5A, sizeof buffer);
    const int result = KT48ProcMng_ChangePathName(buffer, size, name.c_str());
    for (size_t i = static_cast<size_t>(std::max(size, 0)); i < sizeof buffer; ++i)
        if (buffer[i] != 0x5A) ADD_FAILURE() << "byte " << i << " written, size " << size;
    return result == 1 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(size))) : "-";
}

TEST(PathName, ListedShapes) {
    const std::string cwd = std::filesystem::current_path().string(), n253(253, 'n');
    const struct { std::string name; int size; std::string expected; } cases[] = {
        {"dir/file", 255, "dir/file"}, {"C:\\dir/sub\\file", 255, "C:\\dir/sub\\file"},
        {"\\Storage\\data.bin", 255, "/Storage/data.bin"}, {"dir\\", 255, "dir/"}, {"\\", 255, "/"},
        {"a\\\\b", 255, "a//b"}, {"data.bin", 255, cwd + "/data.bin"}, {"", 255, cwd + "/"},
        {"\\" + n253, 255, "/" + n253}, {"n" + n253 + "n", 400, "-"}, {"\\abcdef", 7, "-"}, {"\\abcde", 7, "/abcde"},
        {"x", 0, "-"}, {"x", -1, "-"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected, Convert(c.name, c.size)) << c.name.size() << "/" << c.size;
    char buffer[255];
    EXPECT_TRUE(KT48ProcMng_ChangePathName(nullptr, 255, "a") == 0 && KT48ProcMng_ChangePathName(buffer, 255, nullptr) == 0);
}

// A bare name in a directory so long that "<directory>/<name>" and its NUL
// need 256 bytes is refused; one character less fits 255 bytes exactly.
TEST(PathName, WorkingDirectoryTooLongForTheBuffer) {
    Child child([](Channel &) {
        std::string dir = "/tmp/kt48path" + std::to_string(getpid());
        dir.resize(230, 'd');
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        const bool entered = chdir(dir.c_str()) == 0;
        const std::string fits(253 - dir.size(), 'f');
        EXPECT_EQ(dir + "/" + fits, entered ? Convert(fits) : "");
        EXPECT_EQ("-", entered ? Convert(fits + "f") : "");
        EXPECT_TRUE(entered && chdir("/") == 0 && rmdir(dir.c_str()) == 0);
    });
    EXPECT_EQ(0, child.Wait());
}

// Random names and sizes: a result always fits its size and differs from
// the name only as the conversion allows.
TEST(PathName, RandomNamesStayInTheirBuffer) {
    const std::string cwd = std::filesystem::current_path().string();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    const char alphabet[] = {'a', 'Z', '.', ' ', ':', '\\', '/', '\xe3', '\x81', '*'};
    for (int round = 0; round < 3000; ++round) {
        std::string name(random() % 262, 'a'), expected;
        for (char &ch : name) ch = alphabet[random() % sizeof alphabet];
        const int size = static_cast<int>(random() % 300);
        expected = name.find_first_of("/\\") == std::string::npos ? cwd + "/" + name : name;
        for (char &ch : expected) ch = ch == '\\' && name.find('/') == std::string::npos ? '/' : ch;
        const bool fits = name.size() <= 254 && expected.size() < static_cast<size_t>(size);
        ASSERT_EQ(fits ? expected : "-", Convert(name, size)) << "seed " << seed << " round " << round;
    }
}

// A pattern's outcome through regcomp, regexec and regfree of an object:
// results, error text, subexpressions and match offsets.
std::string Outcome(void *object, const char *pattern, int cflags, const char *text, int eflags) {
    auto comp = object ? reinterpret_cast<int (*)(regex_t *, const char *, int)>(dlsym(object, "regcomp")) : &regcomp;
    auto exec = object ? reinterpret_cast<decltype(&regexec)>(dlsym(object, "regexec")) : &regexec;
    auto release = object ? reinterpret_cast<void (*)(regex_t *)>(dlsym(object, "regfree")) : &regfree;
    regex_t re;
    regmatch_t m[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
    char message[128] = "";
    const int compiled = comp(&re, pattern, cflags);
    if (compiled != 0) regerror(compiled, &re, message, sizeof message);
    std::string out = "comp " + std::to_string(compiled) + " " + message;
    if (compiled != 0) return out;
    out += " nsub " + std::to_string(re.re_nsub) + " exec " + std::to_string(exec(&re, text, 3, m, eflags));
    for (const regmatch_t &one : m) out += " " + std::to_string(one.rm_so) + "-" + std::to_string(one.rm_eo);
    release(&re);
    return out;
}

TEST(Regex, ExportsBehaveAsTheCLibrarys) {
    Dl_info self{}, found{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void *>(&KT48ProcMng_ChangePathName), &self));
    void *library = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD), *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_TRUE(library && libc && dladdr(dlsym(library, "regcomp"), &found));
    EXPECT_STREQ(self.dli_fname, found.dli_fname) << "the library exports regcomp itself";
    const std::tuple<const char *, int, const char *, int> cases[] = {{"a(b)(c)?", REG_EXTENDED, "xabx", 0},
        {"a\\(b\\)c", 0, "abc", 0}, {"A", REG_ICASE, "xa", 0}, {"(b)", REG_EXTENDED | REG_NOSUB, "abc", 0},
        {"^b", REG_EXTENDED | REG_NEWLINE, "a\nb", 0}, {"^b", REG_EXTENDED, "a\nb", 0}, {"x*", REG_EXTENDED, "y", 0},
        {"a.b", REG_EXTENDED | REG_NEWLINE, "a\nb", 0}, {"^a", REG_EXTENDED, "a", REG_NOTBOL}, {"a$", 0, "a", REG_NOTEOL},
        {"(", REG_EXTENDED, "", 0}, {"[a", 0, "", 0}, {"a{1", REG_EXTENDED, "", 0}, {"\\", 0, "", 0}};
    for (const auto &[pattern, cflags, text, eflags] : cases) {
        const std::string expected = Outcome(libc, pattern, cflags, text, eflags);
        EXPECT_EQ(expected, Outcome(library, pattern, cflags, text, eflags)) << "export: " << pattern;
        EXPECT_EQ(expected, Outcome(nullptr, pattern, cflags, text, eflags)) << "plain call: " << pattern;
    }
    dlclose(library);
    dlclose(libc);
}

}  // namespace
