// A task program for the process tests. It runs until a signal ends it,
// or, with KT48_TASK_EXIT in its environment, ends at once with that
// status. It never outlives the thread that started it.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

int main() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const char *status = std::getenv("KT48_TASK_EXIT")) return std::atoi(status);
    for (;;) pause();
}
