// Path names of the older interface: any bytes as the name, any buffer
// size, from a short and from a long working directory. A conversion
// writes only within the buffer, gives a terminated result, and changes
// nothing but backslashes, or puts the directory in front of a bare name.
#include "fuzz_support.h"

#include "kt48api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_deep;  // a working directory of 230 characters, so that bare names hit the buffer's end

void removeDeep() {
    if (chdir("/") == 0 && !g_deep.empty()) rmdir(g_deep.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_deep = "/tmp/kt48fuzz" + std::to_string(getpid());
    g_deep.resize(230, 'd');
    if (mkdir(g_deep.c_str(), 0700) != 0) kt48fuzz::Fail("cannot make %s", g_deep.c_str());
    std::atexit(removeDeep);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    const int16_t room = static_cast<int16_t>(in.Take<int16_t>() % 300);
    const bool deep = (in.Take<uint8_t>() & 1) != 0;
    if (chdir(deep ? g_deep.c_str() : "/tmp") != 0) kt48fuzz::Fail("cannot enter the working directory");
    const std::string name(reinterpret_cast<const char *>(in.data()), in.left());
    const std::string source = name.substr(0, name.find('\0'));

    // Exactly room bytes, so that a byte written past them faults.
    const size_t bytes = room > 0 ? static_cast<size_t>(room) : 1;
    const kt48fuzz::Exact destination(bytes);
    const int result = KT48ProcMng_ChangePathName(destination.chars(), room, source.c_str());

    const bool slash = source.find('/') != std::string::npos, backslash = source.find('\\') != std::string::npos;
    const bool fits = source.size() < 255 && room > 0 && source.size() < static_cast<size_t>(room);
    std::string expected = source;
    if (!slash && backslash)
        for (char &c : expected) c = c == '\\' ? '/' : c;
    if (!slash && !backslash) expected = (deep ? g_deep : std::string("/tmp")) + "/" + source;
    const bool expectedFits = fits && expected.size() < static_cast<size_t>(room);
    if (result != (expectedFits ? 1 : 0))
        kt48fuzz::Fail("%zu-byte name, room %d: result %d", source.size(), room, result);
    if (result == 1 && std::string(destination.chars(), strnlen(destination.chars(), bytes)) != expected)
        kt48fuzz::Fail("%zu-byte name, room %d: converted to something else", source.size(), room);
    return 0;
}
