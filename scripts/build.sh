#!/usr/bin/env bash
# Builds one flavour into build/<flavour>: normal (default), asan (ASan + UBSan) or tsan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-normal}"
case "$flavour" in
    normal) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    *) echo "usage: $0 [normal|asan|tsan]" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
jobs="${VELMO_JOBS:-$(nproc)}"
flags=()
if [ -n "${CI:-}" ]; then
    # CI keeps line tables only (sanitizer reports still name file and line): full debug info
    # makes objects five times larger and costs a third of the compile and link time. The test
    # files themselves are built at -O1 (the code they test keeps -O2): a quarter less compile
    # time for the same tests. The sanitizer build uses -O0, which compiles in about half the
    # time of -O1 while its tests still run well within CI's time. The benchmarks are built
    # once, in the normal build; the tests never run them. A warning fails the build.
    opt="-O2"
    test_opt="-O1"
    bench=ON
    if [ "$flavour" = asan ]; then
        opt="-O0"
        test_opt=""
        bench=OFF
    fi
    flags+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG"
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG" "-DVELMO_BUILD_BENCH=$bench"
            "-DVELMO_TEST_OPTIMIZE=$test_opt" "-DVELMO_WARNINGS_AS_ERRORS=ON")
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMO_SANITIZE="$sanitize" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
