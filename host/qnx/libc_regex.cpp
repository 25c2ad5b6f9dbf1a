// The C library's regular expressions, reached past libkt48api's exports
// of the same names.

#include "libc_regex.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>

#define QNX_API extern "C" __attribute__((visibility("default")))

namespace {

struct Calls {
    int (*comp)(regex_t *, const char *, int) = nullptr;
    int (*exec)(const regex_t *, const char *, size_t, regmatch_t *, int) = nullptr;
    void (*free)(regex_t *) = nullptr;
};

// Looked up in the C library itself, not along the process's search
// order: there the first definition is libkt48api's, the caller's own.
// The C library is loaded already; the lookup neither loads nor keeps
// anything.
Calls lookUp() {
    Calls calls;
    void *libc = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr) return calls;
    calls.comp = reinterpret_cast<decltype(calls.comp)>(dlsym(libc, "regcomp"));
    calls.exec = reinterpret_cast<decltype(calls.exec)>(dlsym(libc, "regexec"));
    calls.free = reinterpret_cast<decltype(calls.free)>(dlsym(libc, "regfree"));
    dlclose(libc);
    return calls;
}

const Calls &calls() {
    static const Calls found = lookUp();
    return found;
}

}  // namespace

QNX_API int libc_regcomp(regex_t *compiled, const char *pattern, int flags) {
    return calls().comp ? calls().comp(compiled, pattern, flags) : REG_ESPACE;
}

QNX_API int libc_regexec(const regex_t *compiled, const char *text, size_t count, regmatch_t *matches, int flags) {
    return calls().exec ? calls().exec(compiled, text, count, matches, flags) : REG_ESPACE;
}

QNX_API void libc_regfree(regex_t *compiled) {
    if (calls().free) calls().free(compiled);
}
