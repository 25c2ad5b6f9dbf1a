/* POSIX regular expressions for the library's users, under their standard
 * names. Being exported, these stand in front of the C library's calls of
 * the same names for the whole process, so each hands its call on to the
 * C library's own implementation unchanged. */

#include "../Common/_sysPlatform.h"

#include <regex.h>

#define KT48_REGEX_API __attribute__((visibility("default")))

KT48_REGEX_API int regcomp(regex_t *restrict compiled, const char *restrict pattern, int flags) {
    return libc_regcomp(compiled, pattern, flags);
}

KT48_REGEX_API int regexec(const regex_t *restrict compiled, const char *restrict text, size_t count,
                           regmatch_t matches[restrict count], int flags) {
    return libc_regexec(compiled, text, count, matches, flags);
}

KT48_REGEX_API void regfree(regex_t *compiled) { libc_regfree(compiled); }
