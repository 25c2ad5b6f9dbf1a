// The sending processes of the message load tests:
//   kt48_msg_sender <pno> <count>
// forks count processes, each of which sends one message of 16 bytes
// holding its number (0 to count - 1) to node pno, trying again while the
// node's queue or hand-over is full (for at most 30 s), prints its status
// on a line and stays until its standard input ends, so that the node has
// all the senders at once. Ends when they all have.

#include "QelMsg_Client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int sendOne(unsigned long pno, unsigned long id) {
    unsigned char message[16] = {};
    std::memcpy(message, &id, sizeof id);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status;
    while ((status = QelMsg_SendMessage_kt48(1, pno, 0, message, sizeof message)) == QELMSG_E_FULL &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%d\n", status);
    if (write(1, line, static_cast<size_t>(n)) != n) return 1;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const unsigned long pno = std::strtoul(argv[1], nullptr, 10);
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    for (unsigned long id = 0; id < count; ++id) {
        const pid_t pid = fork();
        if (pid == 0) _exit(sendOne(pno, id));
        if (pid < 0) return 1;
    }
    int failed = 0, status = 0;
    while (wait(&status) > 0) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return failed;
}
