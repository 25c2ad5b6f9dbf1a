// The log controls' texts: the method, the control mask (given to the
// control and inherited through the environment), the transmission log,
// the command-line switches, and names and texts in records. The input is
// split at NUL bytes: method, mask, transmission log (also the inherited
// performance log), then the arguments.
//
// A method naming a file or syslog is turned, by the stand-in below, into
// a file of the target's own or no log at all: the fuzzer must write
// nowhere its texts point, nor into the host's log.
#include "fuzz_support.h"

#include "NS_Logger.h"
#include "kt48api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_logFile;  // "file:<path>" of the target's own log

bool sameMask(const unsigned int *a, const unsigned int *b) {
    return std::memcmp(a, b, NSLOG_MASK_WORDS * sizeof *a) == 0;
}

void removeLog() { unlink(g_logFile.c_str() + 5); }

// Pieces of up to 8 hexadecimal digits read as they are; the others (signs,
// blanks, prefixes, long runs) only must not break anything.
void checkPlainWords(const std::string &text, const unsigned int *mask) {
    size_t word = 0;
    for (size_t at = 0; at <= text.size() && word < NSLOG_MASK_WORDS;) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string piece = text.substr(at, end - at);
        at = end + 1;
        if (piece.empty()) continue;
        const bool plain = piece.size() <= 8 &&
                           piece.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (plain && mask[word] != std::strtoul(piece.c_str(), nullptr, 16))
            kt48fuzz::Fail("mask word %zu of \"%s\" is %x", word, piece.c_str(), mask[word]);
        ++word;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int NsLogDetermineLogMethod(const char *text) {
    static const auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "NsLogDetermineLogMethod"));
    if (text != nullptr && std::strncmp(text, "file:", 5) == 0 && text[5] != '\0') return real(g_logFile.c_str());
    if (text != nullptr && std::strcmp(text, "syslog") == 0) return real("none");
    return real(text);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_logFile = "file:/tmp/kt48fuzz_log" + std::to_string(getpid());
    std::atexit(removeLog);
    unsetenv("ORVANsLogMethod");
    // The logger reads the inherited method once, at its first use: before
    // any text of the fuzzer's is in the environment.
    ORVA_SetLogMethod("none");
    opterr = 0;  // getopt's complaints about the switches would drown the fuzzer's output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size && pieces.size() <= 24; ++i) {
        if (data[i] == 0) pieces.emplace_back();
        else pieces.back() += static_cast<char>(data[i]);
    }
    pieces.resize(std::max<size_t>(pieces.size(), 3));

    ORVA_SetLogMethod(pieces[0].c_str());
    const char *method = std::getenv("ORVANsLogMethod");
    if (method == nullptr || pieces[0] != method) kt48fuzz::Fail("the method is not kept for children");

    // The control and the inherited variable, cut to 255 characters, give one mask.
    ORVA_SetLogControlMask(pieces[1].c_str());
    unsigned int set[NSLOG_MASK_WORDS], inherited[NSLOG_MASK_WORDS];
    NsLogGetControlMask(set);
    checkPlainWords(pieces[1], set);
    unsigned int control = 0;
    for (unsigned int w : set) control |= w;
    unsigned int seen;
    std::memcpy(&seen, g_VekLogParams + KT48_LOG_CONTROL_WORD, sizeof seen);
    if (seen != control) kt48fuzz::Fail("control word %x for a mask of %x", seen, control);
    ORVA_SetLogControlMask(pieces[1].substr(0, 255).c_str());
    NsLogGetControlMask(set);
    setenv("ORVANsLogMask", pieces[1].c_str(), 1);
    _sys_SetupNsLog();
    NsLogGetControlMask(inherited);
    if (!sameMask(set, inherited)) kt48fuzz::Fail("the inherited mask differs from the control's");

    ORVA_SetTransmissionLog(pieces[2].c_str());
    _sys_SetupMcLog();
    // The performance log is inherited only by the exact word.
    NSLogEnablePLog(0);
    setenv("ORVAPLog", pieces[2].c_str(), 1);
    _sys_SetupPLog();
    if ((g_VekLogPParams[0] != 0) != (pieces[2] == "Enabled"))
        kt48fuzz::Fail("\"%s\" switched the performance log", pieces[2].c_str());

    std::vector<char *> argv{const_cast<char *>("kt48fuzz")};
    for (size_t i = 3; i < pieces.size(); ++i) argv.push_back(&pieces[i][0]);
    argv.push_back(nullptr);
    optind = 0;  // a whole new scan
    _sys_ProcessArguments(static_cast<int>(argv.size() - 1), argv.data());

    // Names and texts of records, to nowhere.
    ORVA_SetLogMethod("none");
    const unsigned int all[NSLOG_MASK_WORDS] = {0xFFFFFFFFu};
    NsLogSetControlMask(all);
    ORVA_NsLog(4, 1, pieces[0].c_str(), "%s", pieces[1].c_str());
    NsLogSetProcessName(pieces[2].c_str());
    QelLog(1, 2, pieces[1].c_str(), "%s", pieces[0].c_str());
    return 0;
}
