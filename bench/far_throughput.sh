#!/usr/bin/env bash
# The whole service's throughput with its server far away: a first backup of small files and a
# restore of them (files/s), and of one large file (MB/s), at several round trips through
# velmo-farnet, each with the exchanges and connections across the link per file and the
# machine's load (uptime's averages) as the run began and ended. Each round trip is one run of
# bench/whole_backup.sh without restic (its own work folder), whose exchange logs stay in the
# work folder as rtt<N>-exchanges-<tree>.log (bench/far_lanes.py reads them). Not run by the
# tests.
#
#   bench/far_throughput.sh [options] [-- more whole_backup.sh options]
#     --rtts "N ..."  round trips in ms (default "0 50 100"; 0: the relay alone)
#     --files N       small files, 1-8 KB (default 10000)
#     --large-mb M    the large file's size in MB (default 200)
#     --build DIR     build folder (default build/normal)
#     --work DIR      scratch folder (default a new one under /tmp; removed at the end)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rtts="0 50 100" files=10000 large_mb=200 build="$root/build/normal" work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --rtts) rtts="$2"; shift 2 ;;
        --files) files="$2"; shift 2 ;;
        --large-mb) large_mb="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --) shift; break ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
keep_work=1
if [ -z "$work" ]; then
    work="$(mktemp -d /tmp/velmo-far-bench.XXXXXX)"
    keep_work=0
fi
mkdir -p "$work"
trap '[ "$keep_work" = 1 ] || rm -rf "$work"' EXIT
load() { awk '{ print $1 "/" $2 "/" $3 }' /proc/loadavg; }

large_gib="$(echo "$large_mb * 1000000 / 1073741824" | bc -l)"
rows=()
for rtt in $rtts; do
    echo "round trip $rtt ms: load $(load)" >&2
    before="$(load)"
    out="$work/rtt$rtt.out"
    "$root/bench/whole_backup.sh" --no-restic --rounds 1 --scale 0 --sweep "" \
        --small "$files" --large-gib "$large_gib" --rtt-ms "$rtt" --build "$build" \
        --work "$work/rtt$rtt" "$@" > "$out" 2> "$work/rtt$rtt.err" ||
        { echo "the run at $rtt ms failed: $work/rtt$rtt.err" >&2; tail -20 "$work/rtt$rtt.err" >&2; exit 1; }
    after="$(load)"
    for log in "$work/rtt$rtt"/exchanges-*.log; do
        [ -f "$log" ] && mv "$log" "$work/rtt$rtt-$(basename "$log")"
    done
    rm -rf "$work/rtt$rtt"
    # The per-tree table's service rows: tree work side wall files/s MB/s peak srv-peak own
    # (svc+srv) disk exch/file conn/file.
    while read -r tree op side wall fps mbps _ _ _ _ _ exch conn; do
        rows+=("$(printf '%6s %-6s %-9s %9.1f %9.1f %8.2f %10s %10s   %s -> %s' "$rtt" "$tree" "$op" \
            "$wall" "$fps" "$mbps" "$exch" "$conn" "$before" "$after")")
    done < <(awk '$3 == "velmo" && $4 ~ /^[0-9.]+$/ && ($1 == "small" || $1 == "large")' "$out")
done
echo
echo "$(nproc) cores; load: 1/5/15-minute averages as the run began -> ended"
printf '%6s %-6s %-9s %9s %9s %8s %10s %10s   %s\n' "rtt ms" "tree" "work" "wall s" "files/s" \
    "MB/s" "exch/file" "conn/file" "load"
printf '%s\n' "${rows[@]}"
