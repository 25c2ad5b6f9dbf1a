// A fresh process for the tests, so that what it finds comes only from its
// environment. "probe PLOG CONTROL" writes one record, runs the process
// initialisation and checks that it succeeded and left the performance log
// switch at PLOG and the log control word at CONTROL (hexadecimal). A
// mismatch is told on standard error and ends it with 1.

#include "kt48api.h"

#include <NS_Logger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    QelLog(4, 1, "probe", "before init\n");
    const int result = KT48API_ProcessInit(nullptr);
    unsigned int control;
    std::memcpy(&control, g_VekLogParams + KT48_LOG_CONTROL_WORD, sizeof control);
    const unsigned long plog = std::strtoul(argv[1], nullptr, 10), want = std::strtoul(argv[2], nullptr, 16);
    if (result == 0 && g_VekLogPParams[0] == plog && control == want) return 0;
    std::fprintf(stderr, "probe: result %d, performance log %u, control word %x; expected 0, %lu, %lx\n", result,
                 g_VekLogPParams[0], control, plog, want);
    return 1;
}
