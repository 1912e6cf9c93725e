#!/usr/bin/env bash
# The whole service's throughput with its server far away: a first backup of small files and a
# restore of them (files/s), and of one large file (MB/s), at several round trips through
# velmo-farnet, each with the machine's load (uptime's averages) as the run began and ended.
# Each round trip (and congestion control) is one run of bench/whole_backup.sh without restic
# (its own work folder).
#
# Through the relay, each row has the exchanges and connections across the link per file, and
# the exchange logs stay in the work folder as rtt<N>-exchanges-<tree>.log (bench/far_lanes.py
# reads them). Through the delay line in the kernel (--line), each row has the link's own rate
# for one connection that way (measured on the same line as the tree's run began: out for a
# backup, back for a restore), the eight-block bound (eight blocks of 40,960 bytes per round
# trip; none at 0 ms) and the large file's MB/s as a fraction of the smaller of the two. Not run
# by the tests.
#
#   bench/far_throughput.sh [options] [-- more whole_backup.sh options]
#     --rtts "N ..."  round trips in ms (default "0 50 100"; 0: the relay, or the line, alone)
#     --line          through the delay line in the kernel (needs root)
#     --congestions "NAME ..."  the line's congestion controls, a run each (default "bbr")
#     --files N       small files, 1-8 KB (default 10000)
#     --large-mb M    the large file's size in MB (default 200)
#     --build DIR     build folder (default build/normal)
#     --work DIR      scratch folder (default a new one under /tmp; removed at the end)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rtts="0 50 100" files=10000 large_mb=200 build="$root/build/normal" work="" line=0 congestions=bbr
while [ $# -gt 0 ]; do
    case "$1" in
        --rtts) rtts="$2"; shift 2 ;;
        --line) line=1; shift ;;
        --congestions) congestions="$2"; shift 2 ;;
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
[ "$line" = 1 ] || congestions="-"
for rtt in $rtts; do
  for cc in $congestions; do
    name="rtt$rtt"
    via=()
    if [ "$line" = 1 ]; then
        name="rtt$rtt-$cc"
        via=(--line --congestion "$cc")
    fi
    echo "round trip $rtt ms ${via[*]}: load $(load)" >&2
    before="$(load)"
    out="$work/$name.out"
    "$root/bench/whole_backup.sh" --no-restic --rounds 1 --scale 0 --sweep "" \
        --small "$files" --large-gib "$large_gib" --rtt-ms "$rtt" --build "$build" \
        --work "$work/$name" "${via[@]}" "$@" > "$out" 2> "$work/$name.err" ||
        { echo "the run at $rtt ms failed: $work/$name.err" >&2; tail -20 "$work/$name.err" >&2; exit 1; }
    after="$(load)"
    for log in "$work/$name"/exchanges-*.log; do
        [ -f "$log" ] && mv "$log" "$work/$name-$(basename "$log")"
    done
    rm -rf "$work/$name"
    # The per-tree table's service rows: tree work side wall files/s MB/s peak srv-peak own
    # (svc+srv) disk [exch/file conn/file].
    while read -r tree op side wall fps mbps _ _ _ _ _ exch conn; do
        # The table rounds MB/s to a tenth: the large file's from its size and the wall time.
        if [ "$tree" = large ] && [ "$(echo "$wall > 0" | bc -l)" = 1 ]; then
            mbps="$(echo "$large_mb / $wall" | bc -l)"
        fi
        if [ "$line" = 1 ]; then
            # The line's rate that way as this tree's run began; the bound of eight blocks a
            # round trip; for the large file, MB/s of the smaller of the two.
            read -r way_out way_back < <(awk -v t="$tree" '$1 == "line" && $2 == t {
                split($4, o, "="); split($5, b, "="); print o[2], b[2] }' "$out")
            link="$way_out"; [ "$op" = restore ] && link="$way_back"
            bound="-" share="-"
            [ "$rtt" -gt 0 ] && bound="$(printf '%.2f' "$(echo "8 * 40960 / ($rtt / 1000) / 1000000" | bc -l)")"
            if [ "$tree" = large ] && [ "$op" != unchanged ] && [ -n "$link" ]; then
                least="$link"
                [ "$bound" != "-" ] && [ "$(echo "$bound < $link" | bc -l)" = 1 ] && least="$bound"
                share="$(printf '%.2f' "$(echo "$mbps / $least" | bc -l)")"
            fi
            rows+=("$(printf '%6s %-5s %-6s %-9s %9.1f %9.1f %8.2f %9s %8s %6s   %s -> %s' "$rtt" "$cc" \
                "$tree" "$op" "$wall" "$fps" "$mbps" "${link:--}" "$bound" "$share" "$before" "$after")")
        else
            rows+=("$(printf '%6s %-6s %-9s %9.1f %9.1f %8.2f %10s %10s   %s -> %s' "$rtt" "$tree" "$op" \
                "$wall" "$fps" "$mbps" "$exch" "$conn" "$before" "$after")")
        fi
    done < <(awk '$3 == "velmo" && $4 ~ /^[0-9.]+$/ && ($1 == "small" || $1 == "large")' "$out")
  done
done
echo
echo "$(nproc) cores; load: 1/5/15-minute averages as the run began -> ended"
if [ "$line" = 1 ]; then
    echo "link: one connection's MB/s that way on the same line; bound: eight blocks a round trip;"
    echo "share: the large file's MB/s of the smaller of the two"
    printf '%6s %-5s %-6s %-9s %9s %9s %8s %9s %8s %6s   %s\n' "rtt ms" "cc" "tree" "work" "wall s" \
        "files/s" "MB/s" "link MB/s" "bound" "share" "load"
else
    printf '%6s %-6s %-9s %9s %9s %8s %10s %10s   %s\n' "rtt ms" "tree" "work" "wall s" "files/s" \
        "MB/s" "exch/file" "conn/file" "load"
fi
printf '%s\n' "${rows[@]}"
