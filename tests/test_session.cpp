// System instance naming: every system-wide name derives from KT48_SESSION.

#include "harness.h"

#include "kt48host.h"

#include <climits>
#include <map>

static const char kRefused[] = "<refused>";

static std::string Name(const std::string &target, size_t size = 512) {
    char out[512];
    return KT48Host_SystemName(target.c_str(), out, size) == 0 ? std::string(out) : kRefused;
}

TEST(Session, AWordDerivesEveryKindOfNameAndABadWordRefusesThemAll) {
    const struct { const char *word, *target; size_t size; const char *name; } cases[] = {  // word nullptr: unset
        {nullptr, "/tmp/SHM/", 512, "/tmp/SHM/"}, {nullptr, "/KT48API_INIT", 14, "/KT48API_INIT"},
        {"", "/KT48API_INIT", 512, "/KT48API_INIT"}, {nullptr, "/KT48API_INIT", 13, kRefused},
        {"unit-7", "/tmp/SHM/", 512, "/tmp/SHM.unit-7/"}, {"unit-7", "/tmp/SHM/Mtx", 512, "/tmp/SHM.unit-7/Mtx"},
        {"unit-7", "/KT48API_INIT", 21, "/unit-7.KT48API_INIT"}, {"unit-7", "/KT48API_INIT", 20, kRefused},
        {"unit-7", "TED", 512, "unit-7.TED"}, {"abcdefghijklmnopqrstuvwx", "TED", 512, "abcdefghijklmnopqrstuvwx.TED"},
        {"abcdefghijklmnopqrstuvwxy", "TED", 512, kRefused}, {"a/b", "/KT48API_INIT", 512, kRefused},
        {"with space", "/tmp/SHM/", 512, kRefused}, {"dot.ted", "TED", 512, kRefused}};
    for (const auto &c : cases) {
        if (c.word) setenv(KT48HOST_SESSION_VARIABLE, c.word, 1);
        else unsetenv(KT48HOST_SESSION_VARIABLE);
        EXPECT_EQ(c.name, Name(c.target, c.size)) << "word " << (c.word ? c.word : "unset") << ", room " << c.size;
    }
    // A POSIX name past NAME_MAX keeps a readable head and ends in a hash of the whole name.
    setenv(KT48HOST_SESSION_VARIABLE, "abcdefghijklmnopqrstuvwx", 1);
    const std::string a = Name("/" + std::string(251, 'a') + "_mtx"), b = Name("/" + std::string(250, 'a') + "b_mtx");
    EXPECT_TRUE(a.size() <= NAME_MAX && b.size() <= NAME_MAX && a != b) << a << "\n" << b;
    EXPECT_EQ(a, Name("/" + std::string(251, 'a') + "_mtx")) << "the same name every time";
    EXPECT_EQ(0u, a.rfind("/abcdefghijklmnopqrstuvwx.aaa", 0)) << a;
    unsetenv(KT48HOST_SESSION_VARIABLE);
}

// No name of one session, or of none, is the name of another's object,
// and every POSIX name fits the host's limit; a plain system keeps the
// names that hold no dot.
TEST(Session, NoTwoSessionsOrNamesShareASystemName) {
    const std::string mutexRegion = "/" + std::string(251, 'm') + "_mtx", longDotted = "/a." + std::string(300, 'n');
    const char *const words[] = {nullptr, "a", "b", "tmp", "SHM", "QelMsg", "abcdefghijklmnopqrstuvwx"};
    const std::string targets[] = {"CFG", "a.CFG", ".CFG", "CFG.", "/CFG", "/a.CFG", "/.CFG", "/CFG.", "QelMsg.7",
                                   "7", "/tmp/SHM/", "/tmp/SHM.a/", "/tmp/SHM./", "/tmp/.SHM/", "/tmp/SHM/x",
                                   "/tmp/SHM.a/x", "/tmp/SHM/.a/x", "/tmp//x", "/tmp/", "/tmp.a/x", "/a/b.c",
                                   mutexRegion, longDotted, longDotted.substr(2)};
    std::map<std::string, std::string> owner;  // system name -> the session and name that have it
    for (const char *word : words) {
        if (word) setenv(KT48HOST_SESSION_VARIABLE, word, 1);
        else unsetenv(KT48HOST_SESSION_VARIABLE);
        for (const std::string &target : targets) {
            const std::string name = Name(target), who = std::string(word ? word : "no session") + ": " + target;
            const auto [first, fresh] = owner.emplace(name, who);
            EXPECT_TRUE(fresh && name != kRefused) << name << " is " << who << " and " << first->second;
            const bool posix = target[0] == '/' && target.compare(0, 5, "/tmp/") != 0;
            EXPECT_TRUE(!posix || name.size() <= NAME_MAX) << who << ": " << name.size() << " characters";
            const bool plain = !word && target.find('.') == std::string::npos && target.size() <= NAME_MAX;
            EXPECT_TRUE(!plain || name == target) << who << " became " << name;
        }
    }
    unsetenv(KT48HOST_SESSION_VARIABLE);
}
