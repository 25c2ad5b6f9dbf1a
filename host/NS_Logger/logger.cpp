// The platform logger on the host: the log sink QelLog, the NS log with its
// category mask and output method, and the performance log.
//
// Records go to one destination chosen by the method text: standard error
// (the default), a file, syslog, or nowhere. The method inherited through
// "ORVANsLogMethod" is applied on first use, so records written before the
// process initialisation follow it too.
//
// Logging must never hold up or end the application: a log file is opened
// and written without blocking, and a record that cannot be written at once
// is dropped. A FIFO without a reader is opened again at each record, so a
// reader that comes later gets the records from then on.

#include "NS_Logger.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define NSLOG_API extern "C" __attribute__((visibility("default")))

// The logger's parameter block, defined by the library that uses the
// logger; its control word mirrors the category mask. Weak, so that the
// logger also works in a process without that library.
extern "C" unsigned char g_VekLogParams[] __attribute__((weak));

__attribute__((visibility("default"))) unsigned int g_VekLogPParams[4] = {0, 0, 0, 0};

namespace {

constexpr size_t kControlWordOffset = NSLOG_CONTROL_WORD_OFFSET;
constexpr size_t kPathMax = 4096;
constexpr size_t kProcessNameMax = 63;
constexpr size_t kFunctionMax = NSLOG_FUNCTION_MAX;
// The header: the sink and its leading fields, func, line, proc, pid, len.
constexpr size_t kLeadMax = 64;
constexpr size_t kHeaderMax = kLeadMax + sizeof " func=" + kFunctionMax + sizeof " line=-2147483648" +
                              sizeof " proc=" + kProcessNameMax + sizeof " pid=-2147483648" +
                              sizeof " len=18446744073709551615\n";
static_assert(kHeaderMax < PIPE_BUF, "a record to a FIFO keeps its whole header");

struct LoggerState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int method = NSLOG_METHOD_STDERR;
    int fd = -1;        // the file of the file method; -1 while a FIFO has no reader
    bool fifo = false;  // fd is a FIFO: records fit PIPE_BUF, a lost reader is no signal
    char pendingPath[kPathMax] = {};
    char processName[kProcessNameMax + 1] = {};
    unsigned int mask[NSLOG_MASK_WORDS] = {};
    unsigned int control = 0;
};

LoggerState g_state;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

int determine(const char *text, char *path) {
    if (text == nullptr) return NSLOG_METHOD_STDERR;
    if (std::strcmp(text, "none") == 0) return NSLOG_METHOD_NONE;
    if (std::strcmp(text, "syslog") == 0) return NSLOG_METHOD_SYSLOG;
    if (std::strncmp(text, "file:", 5) == 0 && text[5] != '\0') {
        std::snprintf(path, kPathMax, "%s", text + 5);
        return NSLOG_METHOD_FILE;
    }
    return NSLOG_METHOD_STDERR;
}

// A header field is one word: blanks, line breaks and other control bytes
// would end the field or the header line, so they show as '?'. At most max
// bytes are kept; an empty or missing name shows as "-".
void copyWord(char *out, const char *in, size_t max) {
    size_t n = 0;
    for (; in != nullptr && n < max && in[n] != '\0'; ++n) {
        const unsigned char c = static_cast<unsigned char>(in[n]);
        out[n] = (c <= ' ' || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    if (n == 0) out[n++] = '-';
    out[n] = '\0';
}

// Opens the file of the file method without blocking (a FIFO without a
// reader would otherwise hold the process). Caller holds g_state.lock.
// False when the file cannot be opened and is no FIFO waiting for a reader.
bool openFileLocked() {
    g_state.fifo = false;
    g_state.fd = open(g_state.pendingPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat st;
    if (g_state.fd >= 0) {
        g_state.fifo = fstat(g_state.fd, &st) == 0 && S_ISFIFO(st.st_mode);
        return true;
    }
    return errno == ENXIO && stat(g_state.pendingPath, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Caller holds g_state.lock.
void applyMethodLocked(int method) {
    if (g_state.fd >= 0) {
        close(g_state.fd);
        g_state.fd = -1;
    }
    if (method == NSLOG_METHOD_FILE && !openFileLocked())
        method = NSLOG_METHOD_STDERR;  // a log that cannot open still reports
    if (method == NSLOG_METHOD_SYSLOG)
        openlog(g_state.processName[0] ? g_state.processName : nullptr, LOG_PID, LOG_USER);
    g_state.method = method;
}

void initOnce() {
    copyWord(g_state.processName, program_invocation_short_name, kProcessNameMax);
    const char *inherited = std::getenv("ORVANsLogMethod");
    if (inherited != nullptr) {
        pthread_mutex_lock(&g_state.lock);
        applyMethodLocked(determine(inherited, g_state.pendingPath));
        pthread_mutex_unlock(&g_state.lock);
    }
}

void ensureInit() { pthread_once(&g_once, initOnce); }

// Goes on after a partial write; a descriptor opened without blocking that
// is not ready drops the rest. Records to a FIFO fit PIPE_BUF, so there
// they go whole or not at all.
bool writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A FIFO whose reader has gone answers a write with SIGPIPE, which would
// end the process: the signal is held for the write, and taken back unless
// it was already pending for reasons of the application's own. False when
// the reader has gone.
bool writeFifo(int fd, const char *data, size_t len) {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const bool written = writeAll(fd, data, len);
    const bool gone = !written && errno == EPIPE;
    if (gone && !wasPending) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return !gone;
}

// Writes one record: the header line, the text, a newline. The record is
// assembled first so that one write puts it out whole. lead is the sink and
// its first fields; withFunction adds func and line.
void emit(int priority, const char *lead, bool withFunction, const char *function, int line, const char *text,
          size_t textLen) {
    ensureInit();
    int saved = errno;  // logging never disturbs the caller's last error
    char functionWord[kFunctionMax + 1];
    copyWord(functionWord, function, kFunctionMax);
    char small[2048];
    pthread_mutex_lock(&g_state.lock);
    const int method = g_state.method;
    if (method == NSLOG_METHOD_FILE && g_state.fd < 0) openFileLocked();  // has the FIFO a reader now?
    char header[kHeaderMax];
    size_t headerLen = 0;
    for (int pass = 0; pass < 2; ++pass) {
        char where[sizeof " func= line=-2147483648" + kFunctionMax] = "";
        if (withFunction) std::snprintf(where, sizeof where, " func=%s line=%d", functionWord, line);
        const int n = std::snprintf(header, sizeof header, "%.*s%s proc=%s pid=%d len=%zu\n",
                                    static_cast<int>(kLeadMax), lead, where, g_state.processName,
                                    static_cast<int>(getpid()), textLen);
        headerLen = n < 0 ? 0 : static_cast<size_t>(n);
        // A FIFO takes only records of up to PIPE_BUF bytes whole; longer
        // text is cut so that the record still goes in one piece.
        if (!(method == NSLOG_METHOD_FILE && g_state.fifo && headerLen + textLen + 1 > PIPE_BUF)) break;
        textLen = PIPE_BUF - headerLen - 1;
    }
    const size_t total = headerLen + textLen + 1;
    char *buf = total <= sizeof small ? small : static_cast<char *>(std::malloc(total));
    if (buf != nullptr && headerLen > 0) {
        std::memcpy(buf, header, headerLen);
        std::memcpy(buf + headerLen, text, textLen);
        buf[total - 1] = '\n';
        switch (method) {
            case NSLOG_METHOD_NONE:
                break;
            case NSLOG_METHOD_FILE:
                if (g_state.fd < 0) break;  // a FIFO still without a reader: the record is lost
                if (!g_state.fifo) {
                    writeAll(g_state.fd, buf, total);
                } else if (!writeFifo(g_state.fd, buf, total)) {
                    close(g_state.fd);  // opened again for a later reader
                    g_state.fd = -1;
                }
                break;
            case NSLOG_METHOD_SYSLOG:
                syslog(priority, "%.*s", static_cast<int>(total - 1), buf);
                break;
            default:
                writeAll(STDERR_FILENO, buf, total);
                break;
        }
    }
    pthread_mutex_unlock(&g_state.lock);
    if (buf != small) std::free(buf);
    errno = saved;
}

// Formats into a buffer of the caller's, or a heap buffer for long text.
char *formatText(char *small, size_t smallSize, size_t *len, const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, smallSize, format ? format : "", copy);
    va_end(copy);
    if (n < 0) {
        small[0] = '\0';
        *len = 0;
        return small;
    }
    *len = static_cast<size_t>(n);
    if (static_cast<size_t>(n) < smallSize) return small;
    char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        *len = smallSize - 1;
        return small;
    }
    std::vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
    return big;
}

}  // namespace

NSLOG_API int QelLog(int level, int line, const char *function, const char *format, ...) {
    int saved = errno;
    char small[1024];
    size_t len = 0;
    va_list ap;
    va_start(ap, format);
    char *text = formatText(small, sizeof small, &len, format, ap);
    va_end(ap);
    char lead[kLeadMax];
    std::snprintf(lead, sizeof lead, "#QelLog level=%d", level);
    emit(level == 1 ? LOG_INFO : LOG_ERR, lead, true, function, line, text, len);
    if (text != small) std::free(text);
    errno = saved;
    return static_cast<int>(len);
}

NSLOG_API void NsLogSetProcessName(const char *name) {
    if (name == nullptr) return;
    ensureInit();
    pthread_mutex_lock(&g_state.lock);
    copyWord(g_state.processName, name, kProcessNameMax);
    pthread_mutex_unlock(&g_state.lock);
}

NSLOG_API int NsLogDetermineLogMethod(const char *text) {
    ensureInit();
    pthread_mutex_lock(&g_state.lock);
    int method = determine(text, g_state.pendingPath);
    pthread_mutex_unlock(&g_state.lock);
    return method;
}

NSLOG_API void NsLogSetLogMethod(int method) {
    if (method < NSLOG_METHOD_NONE || method > NSLOG_METHOD_SYSLOG) method = NSLOG_METHOD_STDERR;
    ensureInit();
    pthread_mutex_lock(&g_state.lock);
    applyMethodLocked(method);
    pthread_mutex_unlock(&g_state.lock);
}

NSLOG_API void NsLogSetControlMask(const unsigned int *mask) {
    if (mask == nullptr) return;
    unsigned int control = 0;
    pthread_mutex_lock(&g_state.lock);
    for (int i = 0; i < NSLOG_MASK_WORDS; ++i) {
        g_state.mask[i] = mask[i];
        control |= mask[i];
    }
    __atomic_store_n(&g_state.control, control, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&g_state.lock);
    if (g_VekLogParams != nullptr) {
        unsigned int *word = reinterpret_cast<unsigned int *>(g_VekLogParams + kControlWordOffset);
        __atomic_store_n(word, control, __ATOMIC_RELAXED);
    }
}

NSLOG_API void NsLogGetControlMask(unsigned int *mask) {
    if (mask == nullptr) return;
    pthread_mutex_lock(&g_state.lock);
    for (int i = 0; i < NSLOG_MASK_WORDS; ++i) mask[i] = g_state.mask[i];
    pthread_mutex_unlock(&g_state.lock);
}

NSLOG_API void NsLog(unsigned short line, int category, const char *function, const char *text) {
    if (category < 0 || category > 31) return;
    if ((__atomic_load_n(&g_state.control, __ATOMIC_RELAXED) & (1u << category)) == 0) return;
    if (text == nullptr) text = "";
    char lead[kLeadMax];
    std::snprintf(lead, sizeof lead, "#NsLog cat=%d", category);
    emit(category == 29 ? LOG_INFO : LOG_ERR, lead, true, function, line, text, std::strlen(text));
}

NSLOG_API void NSLogEnablePLog(int enable) {
    __atomic_store_n(&g_VekLogPParams[0], enable ? 1u : 0u, __ATOMIC_RELAXED);
}

NSLOG_API void NSLogPrintPerformanceLog(unsigned short id, unsigned int value, const char *text) {
    if (__atomic_load_n(&g_VekLogPParams[0], __ATOMIC_RELAXED) == 0) return;
    if (text == nullptr) text = "";
    char lead[kLeadMax];
    std::snprintf(lead, sizeof lead, "#PLog id=%u value=%u", static_cast<unsigned>(id), value);
    emit(LOG_INFO, lead, false, nullptr, 0, text, std::strlen(text));
}
