#!/usr/bin/env bash
# Builds and runs the project on a fresh machine.
#   tools/run.sh demo   build and run the example system
#   tools/run.sh test   build with g++, clang and the sanitizers, and run every test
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

case "${1:-}" in
    demo)
        packages
        build build -DKT48_TESTS=OFF -DKT48_BENCH=OFF
        ./build/examples/kt48demo
        ;;
    test)
        packages clang libgtest-dev libbenchmark-dev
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
        ;;
    *)
        echo "usage: tools/run.sh demo|test" >&2
        exit 2
        ;;
esac
