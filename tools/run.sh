#!/usr/bin/env bash
# Builds and runs the project on a fresh machine.
#   tools/run.sh demo   build and run the example system
#   tools/run.sh test   build with g++, clang and the sanitizers, and run every test;
#                       then the 32-bit builds (x86 -m32, run; ARM, built only)
#                       and the fuzz targets for a bounded time
#   tools/run.sh fuzz   build the fuzz targets and run each for FUZZ_SECONDS (30)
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

# ---- fuzzing
# Builds the fuzz targets of tests/fuzz with clang and libFuzzer (with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for
# FUZZ_SECONDS (30 by default), two at a time, from a copy of its corpus:
# the repository's corpora stay as they are. A finding (a crash, a
# sanitizer's report, a target's own check, a leak) fails the run; its
# input is kept in the work directory named. Prints per target the
# executions per second and the corpus size before and after.
fuzz_one() {  # fuzz_one <target> <work dir>
    local t=$1 work=$2 pid rc=0 extra=()
    mkdir -p "$work/$t"
    cp tests/fuzz/corpus/"$t"/* "$work/$t/"
    [ -d "tests/fuzz/regressions/$t" ] && extra=("tests/fuzz/regressions/$t")
    "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/$t-" "$work/$t" "${extra[@]}" >"$work/$t.log" 2>&1 &
    pid=$!
    wait "$pid" || rc=$?
    # A target that crashed could not remove its session (kt<pid>_<n>).
    for o in /dev/shm/kt"$pid"[._]* /tmp/SHM.kt"$pid"_*; do
        [ -e "$o" ] || continue
        rm -rf "$o"
        echo "left behind by fuzz_$t: $o" >>"$work/$t.log"
        [ "$rc" = 0 ] && rc=1
    done
    echo "$rc" >"$work/$t.rc"
}

fuzz_all() {
    local work targets=() running failed=0
    packages clang libclang-rt-14-dev
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKT48_FUZZ=ON \
        -DKT48_BENCH=OFF -DKT48_EXAMPLES=OFF >/dev/null
    cmake --build build-fuzz -j"$jobs" --target kt48_fuzz
    work=$(mktemp -d /tmp/kt48fuzz.XXXXXX)
    for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
    for t in "${targets[@]}"; do
        while running=$(jobs -rp | wc -l) && [ "$running" -ge 2 ]; do wait -n || true; done
        fuzz_one "$t" "$work" &
    done
    wait
    printf '%-10s %12s %12s %16s  %s\n' target execs/s executions corpus result
    for t in "${targets[@]}"; do
        local log="$work/$t.log" rc
        rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
        printf '%-10s %12s %12s %16s  %s\n' "$t" \
            "$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")" \
            "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")" \
            "$(find tests/fuzz/corpus/"$t" -type f | wc -l) -> $(find "$work/$t" -type f | wc -l) files" \
            "$([ "$rc" = 0 ] && echo clean || echo "FINDING (exit $rc)")"
        if [ "$rc" != 0 ]; then
            failed=1
            tail -n 40 "$log" >&2
        fi
    done
    if [ "$failed" != 0 ]; then
        echo "fuzzing found faults; logs and inputs in $work" >&2
        exit 1
    fi
    rm -rf "$work"
}
# ---- end of fuzzing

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
        fuzz_all
        ;;
    fuzz)
        packages
        fuzz_all
        ;;
    *)
        echo "usage: tools/run.sh demo|test|fuzz" >&2
        exit 2
        ;;
esac
