/* Wake words: a 32-bit word in shared memory that threads of any process
 * sleep on until another thread changes it and wakes them.
 *
 * Nothing is held while a thread sleeps, so a process killed at any point
 * of a sleep or a wake leaves nothing that blocks the others: a waker
 * killed between changing the word and waking leaves its sleepers asleep
 * until their own deadline, which is why untimed sleepers give one. On
 * the host these are futexes; a target without them keeps a
 * process-shared condition per word instead. */
#ifndef WAKEWORD_H
#define WAKEWORD_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps while *word holds expected, until a wakeword_wake on it, the
 * deadline (CLOCK_MONOTONIC, absolute; NULL for none) or a signal. 0 when
 * woken, when the word already differed, or on a return nobody caused
 * (the caller looks at its state again); EINTR when a signal handler ran;
 * ETIMEDOUT once the deadline has passed; EINVAL for a word the host
 * cannot sleep on. */
int wakeword_sleep(uint32_t *word, uint32_t expected, const struct timespec *deadline);

/* Wakes every thread sleeping on word; harmless when none does. The
 * number of threads woken (a woken thread was alive), or -1 where the
 * host cannot tell. */
int wakeword_wake(uint32_t *word);

#ifdef __cplusplus
}
#endif

#endif
