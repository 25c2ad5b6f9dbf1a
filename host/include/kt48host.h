/* Host support of the platform layer: system instance (session) naming.
 *
 * Every system-wide name (shared-memory objects, the region listing
 * directory, message nodes, server names) passes through
 * KT48Host_SystemName, so that one environment variable, KT48_SESSION,
 * separates whole simulated systems on one machine. On the target this
 * is the identity. */
#ifndef KT48HOST_H
#define KT48HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KT48HOST_SESSION_VARIABLE "KT48_SESSION"
#define KT48HOST_SESSION_MAX 24

/* The session word, or NULL when KT48_SESSION is unset or empty.
 * A word that is not 1..24 characters of [A-Za-z0-9_-] is refused:
 * *valid is set to 0 and the word is still returned. */
const char *KT48Host_Session(int *valid);

/* Derive the system-wide name of targetName for the current session.
 *  - "/tmp/<dir>/..." (a directory path): the first component under
 *    /tmp gets ".<session>" appended: "/tmp/SHM/" -> "/tmp/SHM.<s>/".
 *  - "/<name>" (a POSIX IPC name): "/<session>.<name>".
 *  - "<name>" (a service or node name): "<session>.<name>".
 * Without a session a name is copied unchanged unless the part that would
 * carry the session holds a dot; that part then gets the dot alone, as if
 * the word were empty: "/tmp/a.b/" -> "/tmp/a.b./", "/a.b" -> "/.a.b",
 * "a.b" -> ".a.b". So no name of one session (or of none) is ever the
 * name of another's object. A POSIX result longer than NAME_MAX keeps a
 * prefix and ends in a 64-bit hash of the name, whatever the session.
 * Returns 0, or -1 when the name does not fit outSize or the session
 * word is invalid (then nothing may be created: a bad word must never
 * reach the real system's objects). */
int KT48Host_SystemName(const char *targetName, char *out, size_t outSize);

/* Removes the objects of the current session that outlive the start-up
 * clean-up by design: the first-in-system election object, the calendar
 * clock and the emulated physical space. Whoever removes a whole session
 * (its tables first) calls this last. Returns how many were removed. */
int KT48Host_RemoveLastingObjects(void);

#ifdef __cplusplus
}
#endif

#endif
