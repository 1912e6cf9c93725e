#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build and one
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="${VELMO_JOBS:-$(nproc)}"
for flavour in normal asan; do
    echo "=== $flavour build"
    "$root/scripts/build.sh" "$flavour"
    echo "=== $flavour tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$root/build/$flavour" --output-on-failure -j "$jobs" --timeout 300
done
