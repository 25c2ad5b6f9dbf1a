# A 32-bit x86 build on a 64-bit x86 Linux host (multilib, -m32): long,
# pointers and pthread_t are 32 bits wide, as on the 32-bit ARM target, and
# the programs it builds run on the host, so the whole suite runs in it.
#
#   cmake -S . -B build-m32 --toolchain cmake/m32.cmake \
#         -DKT48_GTEST_SOURCE=/usr/src/googletest -DKT48_BENCH=OFF
#
# Needs the distribution's 32-bit C and C++ libraries (Debian:
# g++-<version>-multilib). GoogleTest is built from its sources with the
# same flags (KT48_GTEST_SOURCE, tests/CMakeLists.txt): no 32-bit
# GoogleTest library need be installed.
#
# The compiler stays the host's (g++ unless CMAKE_CXX_COMPILER says
# otherwise; clang works alike), and CMake treats the build as a native
# one: its programs run here.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_INIT "-m32")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()

# Debian's gcc-multilib ships nothing but the link /usr/include/asm ->
# x86_64-linux-gnu/asm, through which the C library's headers find the
# kernel's for a -m32 build (x86's are the same for both word sizes); it
# conflicts with the ARM cross compiler (cmake/armhf.cmake), so where it is
# missing the build keeps that link of its own, searched after the
# system's directories as the missing one would be.
if(NOT EXISTS /usr/include/asm AND EXISTS /usr/include/x86_64-linux-gnu/asm)
  set(kt48_m32_include "${CMAKE_BINARY_DIR}/m32-include")
  if(NOT EXISTS "${kt48_m32_include}/asm")
    file(MAKE_DIRECTORY "${kt48_m32_include}")
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm "${kt48_m32_include}/asm" SYMBOLIC)
  endif()
  foreach(lang C CXX)
    string(APPEND CMAKE_${lang}_FLAGS_INIT " -idirafter ${kt48_m32_include}")
  endforeach()
endif()

# Packages are searched for among the 32-bit libraries only: an installed
# 64-bit GoogleTest or Google Benchmark must not be picked up.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
