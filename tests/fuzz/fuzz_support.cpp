#include "fuzz_support.h"

#include "kt48api.h"
#include "session.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace kt48fuzz {

namespace {

std::string g_session;

// Removes the session; what its clean-up did not take is returned.
std::vector<std::string> removeSession() {
    if (g_session.empty()) return {};
    const std::string word = g_session;
    g_session.clear();
    return kt48test::LeaveSession(word);
}

// At a normal end, a leftover is a leak of the target's calls.
void leave() {
    const std::vector<std::string> left = removeSession();
    for (const std::string &p : left) std::fprintf(stderr, "left behind: %s\n", p.c_str());
    if (!left.empty()) _exit(1);
}

// A crash is reported already; its objects must not stay on the machine.
void leaveAfterCrash() { removeSession(); }

#ifndef KT48_LIBFUZZER
void crashed(int signo) {
    leaveAfterCrash();
    signal(signo, SIG_DFL);
    raise(signo);
}
#endif

}  // namespace

Exact::Exact(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapped_ = (size + page - 1) / page * page + page;
    mapping_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED || mprotect(static_cast<uint8_t *>(mapping_) + mapped_ - page, page, PROT_NONE) != 0)
        Fail("no room for %zu bytes", size);
    data_ = static_cast<uint8_t *>(mapping_) + mapped_ - page - size;
}

Exact::~Exact() { munmap(mapping_, mapped_); }

void Fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fputs("FINDING: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    leaveAfterCrash();
    std::abort();
}

void StartSession() {
    g_session = kt48test::NewSessionWord();
    kt48test::EnterSession(g_session);
    std::atexit(leave);
    // The sanitizers report a crash from handlers of their own and call
    // back before they end the process; without them, the signal's own.
    // libFuzzer keeps the sanitizers' one callback for itself (it saves the
    // input there): whoever runs the fuzzer removes a crashed session.
#ifndef KT48_LIBFUZZER
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(leaveAfterCrash);
    } else {
        for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(signo, crashed);
    }
#endif
    // Records of refused calls would drown the fuzzer's own output.
    ORVA_SetLogMethod("none");
    if (Exclude_SystemInit() != 0 || KT48API_ProcessInit(nullptr) != 0) Fail("the session's system does not start");
}

std::vector<std::string> SessionObjects() {
    std::vector<std::string> objects = kt48test::ObjectsOf(g_session);
    std::sort(objects.begin(), objects.end());
    return objects;
}

void ExpectSessionObjects(const std::vector<std::string> &before, const char *what) {
    const std::vector<std::string> now = SessionObjects();
    if (now == before) return;
    for (const std::string &p : now)
        if (!std::binary_search(before.begin(), before.end(), p))
            std::fprintf(stderr, "made and kept: %s\n", p.c_str());
    for (const std::string &p : before)
        if (!std::binary_search(now.begin(), now.end(), p)) std::fprintf(stderr, "removed: %s\n", p.c_str());
    Fail("%s changed the session's objects", what);
}

}  // namespace kt48fuzz
