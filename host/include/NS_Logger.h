/* Platform logger: the log sink QelLog and the NS/performance logs.
 *
 * Every record is written as one header line followed by the text exactly
 * as formatted and a newline:
 *   #QelLog level=<l> func=<function> line=<n> proc=<name> pid=<pid> len=<bytes>
 *   #NsLog cat=<c> func=<function> line=<n> proc=<name> pid=<pid> len=<bytes>
 *   #PLog id=<id> value=<v> proc=<name> pid=<pid> len=<bytes>
 * <len> counts the text bytes that follow the header line. Each field of
 * the header is one word: in <function> and <name> every blank, line break
 * or other control byte shows as '?', an empty or missing one as "-"; a
 * function name is cut to its first NSLOG_FUNCTION_MAX bytes, a program
 * name to 63. A record to a FIFO is at most PIPE_BUF bytes, the most that
 * goes whole; longer text is cut, and <len> tells what was kept.
 *
 * Logging never blocks: a log file is opened and written without waiting,
 * and a record that cannot be written at once (a FIFO without a reader or
 * full) is lost. A FIFO that gains a reader gets the records from then on;
 * one that loses it does not end the writer. */
#ifndef NS_LOGGER_H
#define NS_LOGGER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Method values of NsLogDetermineLogMethod. */
#define NSLOG_METHOD_NONE 0
#define NSLOG_METHOD_STDERR 1
#define NSLOG_METHOD_FILE 2
#define NSLOG_METHOD_SYSLOG 3

#define NSLOG_MASK_WORDS 16

/* The longest function name a record shows. */
#define NSLOG_FUNCTION_MAX 255

/* The logger mirrors its category mask into the 32-bit control word at
 * this byte offset of the application library's g_VekLogParams. */
#define NSLOG_CONTROL_WORD_OFFSET 12052

/* The performance-log switch: word 0 is non-zero while the P log is on. */
extern unsigned int g_VekLogPParams[4];

/* One record of level 1 (information) or 4 (error), formatted by format.
 * Returns the length of the formatted text. */
int QelLog(int level, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* The program name that this process's records carry. */
void NsLogSetProcessName(const char *name);
/* "stderr", "file:<path>", "syslog" or "none"; anything else is stderr.
 * A file method remembers its path for the following NsLogSetLogMethod. */
int NsLogDetermineLogMethod(const char *text);
void NsLogSetLogMethod(int method);
/* The category mask: category c (0..31) is on when bit c is set in any of
 * the 16 words. The control word of g_VekLogParams follows it. */
void NsLogSetControlMask(const unsigned int *mask);
/* Copies the current category mask out (for inspection). */
void NsLogGetControlMask(unsigned int *mask);
void NsLog(unsigned short line, int category, const char *function, const char *text);
void NSLogEnablePLog(int enable);
void NSLogPrintPerformanceLog(unsigned short id, unsigned int value, const char *text);

#ifdef __cplusplus
}
#endif

#endif
