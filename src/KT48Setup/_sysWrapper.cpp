// The C library's string and memory calls under the interface's names,
// and the word checksum and hexadecimal text of the unit's tools.

#include "kt48api/stub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int _sys_strncpy(char *destination, const char *source, size_t count) {
    std::strncpy(destination, source, count);
    return 0;
}

extern "C" int _sys_strcpy(char *destination, const char *source) {
    std::strcpy(destination, source);
    return 0;
}

extern "C" int _sys_strcat(char *destination, const char *source) {
    std::strcat(destination, source);
    return 0;
}

extern "C" size_t _sys_strlen(const char *text) { return std::strlen(text); }

// Callers test only for equality: any difference is -1, whichever string sorts first.
extern "C" int _sys_strcmp(const char *a, const char *b) { return std::strcmp(a, b) == 0 ? 0 : -1; }

extern "C" int _sys_memcmp(const void *a, const void *b, size_t count) { return std::memcmp(a, b, count); }

extern "C" void *_sys_memset(void *destination, int byte, size_t count) {
    return std::memset(destination, byte, count);
}

extern "C" void *_sys_memcpy(void *destination, const void *source, size_t count) {
    return std::memcpy(destination, source, count);
}

extern "C" void *_sys_memDcpy(const void *source, void *destination, size_t count) {
    return std::memcpy(destination, source, count);
}

extern "C" void *memcpy_64p_sync(void *destination, const void *source, size_t count) {
    return std::memcpy(destination, source, count);
}

extern "C" void *memset_64p_sync(void *destination, int byte, size_t count) {
    return std::memset(destination, byte, count);
}

extern "C" int _sys_system(const char *command) { return std::system(command); }

extern "C" int _sys_snprintf(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return rc;
}

unsigned int romcheck(unsigned int *start, unsigned int length) {
    if (start == nullptr) return 0;
    // Whole words only: a tail of 1 to 3 bytes is not read.
    unsigned int sum = 0;
    for (unsigned int i = 0; i < length / 4u; ++i) sum += start[i];
    return sum;
}

unsigned int atox_long(char *text, unsigned int count) {
    if (text == nullptr) return 0;
    if (count > 8u) count = 8u;
    unsigned int value = 0;
    for (unsigned int i = 0; i < count; ++i) {
        const char c = text[i];
        unsigned int digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned int>(c - 'A' + 10);
        else
            break;
        value = value * 16u + digit;
    }
    return value;
}

void xtoa_long(unsigned long value, char *out) {
    if (out == nullptr) return;
    static const char kDigits[] = "0123456789ABCDEF";
    // The value is a 32-bit word on the unit: a wider host long keeps its low word.
    uint32_t word = static_cast<uint32_t>(value);
    for (int i = 7; i >= 0; --i) {
        out[i] = kDigits[word & 0xFu];
        word >>= 4;
    }
}
