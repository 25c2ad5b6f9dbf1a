// Stand-ins for C library calls in a test program: a function defined
// with STAND_IN takes the place of the library's for the whole process
// (the library under test included), and reaches the real one through
// Real when the call is not its to answer.
#ifndef KT48_TEST_STAND_IN_H
#define KT48_TEST_STAND_IN_H

#include <dlfcn.h>

#define STAND_IN extern "C" __attribute__((visibility("default")))

namespace kt48test {

template <typename F>
F Real(F, const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace kt48test

#endif
