#!/usr/bin/env bash
# Builds and runs the project on a fresh machine.
#   tools/run.sh demo   build and run the example system
#   tools/run.sh test   build with g++, clang and the sanitizers, and run every test;
#                       then the 32-bit builds (x86 -m32, run; ARM, built only)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The distribution's packages the builds need; missing ones are installed
# when this runs as root on a Debian-like system, and named otherwise.
packages() {
    local need=(cmake g++ gcc make python3 "$@") missing=()
    for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    else
        echo "missing packages: ${missing[*]} (install them, then run again)" >&2
        exit 1
    fi
}

build() {  # build <dir> <cmake args...>
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

# The target's word size (32-bit ARM: long, pointers and pthread_t are 32
# bits). Its packages: the 32-bit libraries of the installed g++ (its
# versioned multilib package: the plain g++-multilib conflicts with the ARM
# cross compiler; cmake/m32.cmake supplies the one link it adds) and the
# ARM cross compiler.
word_size_packages() {
    packages g++-arm-linux-gnueabihf "g++-$(g++ -dumpversion | cut -d. -f1)-multilib"
}
# A 32-bit x86 build of everything with g++ -m32, whose whole suite runs
# here (GoogleTest built from the sources libgtest-dev ships), and a 32-bit
# ARM cross build of the library, the host layer, its programs and the
# example, built only (with -Werror, as every build).
word_size_builds() {
    build build-m32 --toolchain cmake/m32.cmake -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
        -DKT48_GTEST_SOURCE=/usr/src/googletest -DKT48_BENCH=OFF
    ctest --test-dir build-m32 --output-on-failure -j"$jobs"
    build build-armhf --toolchain cmake/armhf.cmake -DKT48_TESTS=OFF -DKT48_BENCH=OFF
}

case "${1:-}" in
    demo)
        packages
        build build -DKT48_TESTS=OFF -DKT48_BENCH=OFF
        ./build/examples/kt48demo
        ;;
    test)
        packages clang libgtest-dev libbenchmark-dev
        word_size_packages
        build build-gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
        ctest --test-dir build-gcc --output-on-failure -j"$jobs"
        build build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKT48_BENCH=OFF
        ctest --test-dir build-clang --output-on-failure -j"$jobs"
        build build-san -DKT48_SANITIZE=ON -DKT48_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --test-dir build-san --output-on-failure -j"$jobs"
        # ThreadSanitizer; tools/tsan.supp names each intended report and says
        # why. Its mutex misuse reports are off: every mutex of the library is
        # error-checking, several calls rely on an unlock that it refuses (each
        # delete of a system mutex ends with one), and the sanitizer builds a
        # whole report for each before the suppression drops it, which makes
        # the churn tests some fourteen times slower, past their deadlines.
        # Races and lock-order inversions are reported as ever.
        build build-tsan -DKT48_SANITIZE_THREAD=ON -DKT48_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
        TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp halt_on_error=1 second_deadlock_stack=1 report_mutex_bugs=0" \
            ctest --test-dir build-tsan --output-on-failure -j"$jobs"
        word_size_builds
        ;;
    *)
        echo "usage: tools/run.sh demo|test" >&2
        exit 2
        ;;
esac
