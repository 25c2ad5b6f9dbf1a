// The calls that read text or numbers the caller got from outside:
// hexadecimal text (atox_long, read back through xtoa_long), numbers as
// wide text (_itow, read back), multibyte text (_sys_MultiByteToWideChar
// in UTF-8) and the word checksum over a buffer of any length. Each reads
// only the bytes it is given and writes only the room it is given: every
// buffer here ends where memory without access begins.
#include "fuzz_support.h"

#include "kt48api.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <vector>

namespace {

bool isHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char upper(uint8_t c) { return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c); }

void hexText(kt48fuzz::Reader &in, const std::vector<uint8_t> &bytes) {
    const size_t count = std::min<size_t>(in.Take<uint8_t>(), bytes.size());
    const kt48fuzz::Exact room(count);
    char *text = room.chars();
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(count), text);
    const unsigned int value = atox_long(text, static_cast<unsigned int>(count));
    size_t digits = 0;
    while (digits < count && digits < 8 && isHexDigit(static_cast<uint8_t>(text[digits]))) ++digits;
    char out[8];
    xtoa_long(value, out);
    for (size_t i = 0; i < 8; ++i) {
        const char want = i < 8 - digits ? '0' : upper(static_cast<uint8_t>(text[i - (8 - digits)]));
        if (out[i] != want) kt48fuzz::Fail("atox_long read %zu characters as %08X", count, value);
    }
}

void number(kt48fuzz::Reader &in) {
    const int32_t value = in.Take<int32_t>();
    const int radices[] = {8, 10, 16, 2};
    const int radix = radices[in.Take<uint8_t>() % 4];
    const kt48fuzz::Exact room(12 * sizeof(wchar_t));
    wchar_t *buffer = reinterpret_cast<wchar_t *>(room.get());
    if (_itow(value, buffer, radix) != buffer) kt48fuzz::Fail("_itow gave another buffer");
    if (wcsnlen(buffer, 12) == 12) kt48fuzz::Fail("_itow left no terminator");
    if (radix == 2) {
        if (std::wcscmp(buffer, L"unsupported") != 0) kt48fuzz::Fail("radix 2 is unsupported");
    } else if (radix == 10 ? std::wcstol(buffer, nullptr, 10) != value
                           : std::wcstoul(buffer, nullptr, radix) != static_cast<uint32_t>(value)) {
        kt48fuzz::Fail("_itow(%d, %d) reads back as another number", static_cast<int>(value), radix);
    }
}

void multibyte(kt48fuzz::Reader &in, const std::vector<uint8_t> &bytes) {
    const int room = in.Take<uint8_t>() % 64;
    const int sourceLength = static_cast<int>(in.Take<int8_t>());
    std::vector<char> source(bytes.begin(), bytes.end());
    source.push_back('\0');  // the source is read up to its terminator
    const kt48fuzz::Exact destination(static_cast<size_t>(room) * sizeof(wchar_t));
    const int n = _sys_MultiByteToWideChar(0, 0, source.data(), sourceLength,
                                           reinterpret_cast<wchar_t *>(destination.get()), room);
    if (n < 0 || n > room || ((sourceLength <= 0 || room <= 0) && n != 0))
        kt48fuzz::Fail("%d wide characters into room for %d", n, room);
}

void checksum(kt48fuzz::Reader &in, const std::vector<uint8_t> &bytes) {
    const auto length = static_cast<unsigned int>(in.Take<uint8_t>() % (bytes.size() + 1));
    // Whole words only: the 1 to 3 bytes of a tail lie past the allocation.
    const kt48fuzz::Exact room(length / 4 * 4);
    auto *words = reinterpret_cast<unsigned int *>(room.get());
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length / 4 * 4), room.get());
    unsigned int sum = romcheck(words, length);
    for (unsigned int i = 0; i < length / 4; ++i) sum -= words[i];
    if (sum != 0) kt48fuzz::Fail("romcheck over %u bytes is not the sum of its words", length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kt48fuzz::Reader in(data, size);
    const uint8_t which = in.Take<uint8_t>();
    const std::vector<uint8_t> bytes = in.Bytes(255);
    switch (which % 4) {
        case 0: hexText(in, bytes); break;
        case 1: number(in); break;
        case 2: multibyte(in, bytes); break;
        default: checksum(in, bytes); break;
    }
    return 0;
}
