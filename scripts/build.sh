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
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMO_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$jobs"
