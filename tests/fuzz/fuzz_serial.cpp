// Serial settings records of any bytes: line states and timeouts, set and
// read back. The line is a pseudo-terminal whose settings a stand-in keeps
// whole (a pseudo-terminal keeps no parity or byte size), so that what a
// set took must read back as it was given. Each record ends where memory
// without access begins.
#include "fuzz_support.h"

#include "kt48api.h"
#include "stand_in.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <new>

using kt48test::Real;

namespace {

int g_master = -1, g_slave = -1;
termios g_kept{};

}  // namespace

STAND_IN int tcgetattr(int fd, termios *settings) noexcept {
    return fd == g_slave ? (*settings = g_kept, 0) : Real(&tcgetattr, __func__)(fd, settings);
}

STAND_IN int tcsetattr(int fd, int action, const termios *settings) noexcept {
    return fd == g_slave ? (g_kept = *settings, 0) : Real(&tcsetattr, __func__)(fd, action, settings);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (openpty(&g_master, &g_slave, nullptr, nullptr, nullptr) != 0) kt48fuzz::Fail("no pseudo-terminal");
    Real(&tcgetattr, "tcgetattr")(g_slave, &g_kept);
    ORVA_SetLogMethod("none");  // a state the record cannot carry is logged at each read
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    const uint8_t which = in.Take<uint8_t>();
    const int handles[] = {g_slave, -1, g_master, 1 << 20};
    const int handle = handles[which % 4];
    const kt48fuzz::Exact stateRoom(sizeof(SYS_COMM_STATE)), timeoutsRoom(sizeof(SYS_COMM_TIMEOUTS));
    auto *state = new (stateRoom.get()) SYS_COMM_STATE(in.Take<SYS_COMM_STATE>());
    auto *timeouts = new (timeoutsRoom.get()) SYS_COMM_TIMEOUTS(in.Take<SYS_COMM_TIMEOUTS>());
    const DWORD rates[] = {9600, 19200, 38400, 57600, 115200};
    if (which & 4) state->baudRate = rates[state->baudRate % 5];  // most often, a rate the line takes

    const BOOL set = _sys_SetCommState(handle, state);
    const kt48fuzz::Exact gotRoom(sizeof(SYS_COMM_STATE));
    auto *got = new (gotRoom.get()) SYS_COMM_STATE{};
    const BOOL read = _sys_GetCommState(handle, got);
    if (set == 1 && handle == g_slave) {
        const bool checked = (state->flags & COMM_PARITY_CHECK) != 0;
        if (read != 1 || got->baudRate != state->baudRate || got->byteSize != state->byteSize ||
            got->stopBits != state->stopBits || got->parity != (checked ? state->parity : NOPARITY) ||
            (got->flags & COMM_PARITY_CHECK) != (state->flags & COMM_PARITY_CHECK) ||
            ((got->flags & COMM_HARDWARE_FLOW) != 0) != ((state->flags & COMM_HARDWARE_FLOW) != 0))
            kt48fuzz::Fail("a line set to %u bits/s %u%c%u reads back as %u bits/s %u%c%u", state->baudRate,
                           state->byteSize, "NOE???"[state->parity % 6], state->stopBits, got->baudRate,
                           got->byteSize, "NOE???"[got->parity % 6], got->stopBits);
    }
    if (set == 1 && handle == -1) kt48fuzz::Fail("handle -1 took a line state");

    const BOOL kept = _sys_SetCommTimeouts(handle, timeouts);
    const kt48fuzz::Exact backRoom(sizeof(SYS_COMM_TIMEOUTS));
    auto *back = new (backRoom.get()) SYS_COMM_TIMEOUTS{};
    if (kept == 1 && handle != -1) {
        if (_sys_GetCommTimeouts(handle, back) != 1 ||
            back->writeTotalConstant != timeouts->writeTotalConstant ||
            (timeouts->readTotalConstant == 0 ? back->readInterval != INFINITE
                                              : back->readTotalConstant != timeouts->readTotalConstant))
            kt48fuzz::Fail("timeouts %u/%u read back as %u/%u", timeouts->readTotalConstant,
                           timeouts->writeTotalConstant, back->readTotalConstant, back->writeTotalConstant);
    }
    _sys_PurgeComm(handle, in.Take<DWORD>());
    return 0;
}
