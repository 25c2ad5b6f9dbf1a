// 4 KiB blocks written and read back through a pipe and a pseudo-terminal:
// the library's reads and writes, without and with a serial timeout (a
// readiness wait before each transfer), against bare read and write.

#include "kt48api.h"

#include <benchmark/benchmark.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr DWORD kBlock = 4096;

enum Way { kBare, kLibrary, kLibraryWithTimeout };

struct Ends {
    int writer = -1, reader = -1;
    explicit Ends(bool pty) {
        if (!pty) {
            int p[2];
            if (pipe(p) == 0) writer = p[1], reader = p[0];
            return;
        }
        termios raw{};
        cfmakeraw(&raw);
        cfsetspeed(&raw, B115200);
        if (openpty(&writer, &reader, nullptr, &raw, nullptr) != 0) writer = reader = -1;
    }
    ~Ends() { close(writer), close(reader); }
};

void Transfer(benchmark::State &state) {
    const Way way = static_cast<Way>(state.range(0));
    Ends ends(state.range(1) != 0);
    if (ends.reader < 0) return state.SkipWithError("no pipe or pseudo-terminal");
    if (way == kLibraryWithTimeout) {
        const SYS_COMM_TIMEOUTS timeouts{0, 0, 1000, 0, 1000};
        _sys_SetCommTimeouts(ends.writer, &timeouts);
        _sys_SetCommTimeouts(ends.reader, &timeouts);
    }
    static char out[kBlock], in[kBlock];
    for (auto _ : state) {
        DWORD n = 0;
        if (way == kBare ? write(ends.writer, out, kBlock) != kBlock
                         : _sys_WriteFile(ends.writer, out, kBlock, &n, nullptr) == 0 || n != kBlock)
            return state.SkipWithError("write failed");
        // A pseudo-terminal may hand the block over in parts.
        for (DWORD got = 0; got < kBlock; got += n) {
            const ssize_t bare = way == kBare ? read(ends.reader, in, kBlock - got) : 0;
            if (way == kBare ? bare <= 0 : _sys_ReadFile(ends.reader, in, kBlock - got, &n, nullptr) == 0 || n == 0)
                return state.SkipWithError("read failed");
            if (way == kBare) n = static_cast<DWORD>(bare);
        }
        benchmark::DoNotOptimize(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    state.SetLabel(way == kBare ? "bare read/write" : way == kLibrary ? "library" : "library, 1000 ms timeouts");
}
BENCHMARK(Transfer)->ArgNames({"way", "pty"})->ArgsProduct({{kBare, kLibrary, kLibraryWithTimeout}, {0, 1}});

}  // namespace
