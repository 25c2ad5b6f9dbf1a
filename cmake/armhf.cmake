# A cross build for 32-bit ARM Linux (armhf: ARMv7, hard float), the
# target's processor and word size, with the distribution's cross compiler
# (Debian: g++-arm-linux-gnueabihf). It is built, not run.
#
#   cmake -S . -B build-armhf --toolchain cmake/armhf.cmake -DKT48_TESTS=OFF -DKT48_BENCH=OFF
#
# The tests build too, with GoogleTest from its sources
# (-DKT48_GTEST_SOURCE=/usr/src/googletest, tests/CMakeLists.txt) in place
# of -DKT48_TESTS=OFF; that takes some five times as long.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries, headers and packages come from the cross sysroot only;
# programs (Python for the test scripts) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
