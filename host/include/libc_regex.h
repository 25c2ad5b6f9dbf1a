/* The C library's regular expressions, past the library's own exports.
 *
 * libkt48api exports regcomp, regexec and regfree under their standard
 * names, as the target's library carries its regular-expression library
 * for its users; in a process those exports stand in front of the C
 * library's calls of the same names for every caller. The library's
 * exports hand each call on to these, which reach the C library's own
 * implementation, so a caller meets exactly the C library's behaviour:
 * every flag, the error codes and the compiled record that regerror and
 * the C library's other calls read. */
#ifndef LIBC_REGEX_H
#define LIBC_REGEX_H

#include <regex.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The C library's regcomp, regexec and regfree, with their arguments and
 * results unchanged. The C library's calls are looked up at the first
 * call; should that fail, regcomp and regexec return REG_ESPACE and
 * regfree does nothing. Safe from any thread. */
int libc_regcomp(regex_t *compiled, const char *pattern, int flags);
int libc_regexec(const regex_t *compiled, const char *text, size_t count, regmatch_t *matches, int flags);
void libc_regfree(regex_t *compiled);

#ifdef __cplusplus
}
#endif

#endif
