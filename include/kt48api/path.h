/* Path names of the older interface turned into POSIX path names. */
#ifndef KT48API_PATH_H
#define KT48API_PATH_H

#include "types.h"

KT48_C_BEGIN
/* Converts source into a POSIX path in destination, a buffer of size
 * bytes: a name holding a slash is kept as it is; otherwise each backslash
 * becomes a slash; a name with neither is taken relative to the working
 * directory ("<directory>/<name>"). 1 on success. 0 for a null argument,
 * a name of 255 characters or more, or a result (with its terminating
 * NUL) longer than size bytes; nothing is then written past size bytes,
 * and what the buffer holds is not defined. */
KT48_API int KT48ProcMng_ChangePathName(char *destination, int size, const char *source);
KT48_C_END

#endif
