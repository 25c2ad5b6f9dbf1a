#include <kt48api.h>

#include <cstdio>
#include <cstring>
#include <ctime>

int main() {
    HSHAREDMEMORY h = CreateSharedMemory("OUTSIDE", 16);
    if (h == nullptr) return 1;
    CloseSharedMemory(h);
    // The library and this program agree on struct timespec (on a 32-bit
    // host, through the package's flags): the deadline fills this
    // program's record, and nothing after it.
    struct {
        timespec deadline;
        unsigned char after[16];
    } d;
    std::memset(&d, 0xA5, sizeof d);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (AddMsecToCurrenttime(&d.deadline, 1500) != 0 || d.deadline.tv_sec < now.tv_sec + 1 ||
        d.deadline.tv_nsec < 0 || d.deadline.tv_nsec >= 1000000000L) {
        std::printf("outside: deadline wrong\n");
        return 2;
    }
    for (unsigned char c : d.after)
        if (c != 0xA5) {
            std::printf("outside: the deadline wrote past its record\n");
            return 3;
        }
    int rc = Exclude_SystemInit();
    if (rc == 0) rc = KT48API_ProcessInit(nullptr);
    DeleteAllSharedMemory();
    std::printf("outside: init %d\n", rc);
    return rc;
}
