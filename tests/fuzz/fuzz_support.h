// What the fuzz targets share: a session of their own for the targets that
// make system-wide objects, and a reader that takes typed values from the
// fuzzer's bytes.
#ifndef KT48_FUZZ_SUPPORT_H
#define KT48_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kt48fuzz {

// Enters a session of this process's own (named as the suite names its
// sessions) and starts its system there: Exclude_SystemInit and the process
// initialisation. At exit, and when a sanitizer ends the process, the
// session's objects are removed; anything beyond what its clean-up takes
// is reported and fails the run. Aborts when the system does not start.
void StartSession();
// The system-wide objects of the session now.
std::vector<std::string> SessionObjects();
// Ends the process with a report when the session holds other objects
// than before: what an input made, it must have deleted again.
void ExpectSessionObjects(const std::vector<std::string> &before, const char *what);

// Ends the process with a report: a finding that no sanitizer sees.
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Room of exactly size bytes that ends where a page without access
// begins: a step past its end faults in every build, with or without a
// sanitizer, so that the replay in an ordinary build catches it too.
class Exact {
public:
    explicit Exact(size_t size);
    ~Exact();
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    uint8_t *get() const { return data_; }
    char *chars() const { return reinterpret_cast<char *>(data_); }
    size_t size() const { return size_; }

private:
    void *mapping_;
    size_t mapped_;
    uint8_t *data_;
    size_t size_;
};

// Takes values from the front of the input; past its end, zeros.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), left_(size) {}
    template <typename T>
    T Take() {
        T value{};
        const size_t n = sizeof value < left_ ? sizeof value : left_;
        if (n > 0) std::memcpy(&value, data_, n);
        data_ += n;
        left_ -= n;
        return value;
    }
    // Up to max bytes, as many as the next byte says (two bytes for a max above 255).
    std::vector<uint8_t> Bytes(size_t max) {
        const size_t want = (max > 255 ? Take<uint16_t>() : Take<uint8_t>()) % (max + 1);
        const size_t n = want < left_ ? want : left_;
        std::vector<uint8_t> out(data_, data_ + n);
        data_ += n;
        left_ -= n;
        return out;
    }
    const uint8_t *data() const { return data_; }
    size_t left() const { return left_; }
    bool empty() const { return left_ == 0; }

private:
    const uint8_t *data_;
    size_t left_;
};

}  // namespace kt48fuzz

#endif
