#!/usr/bin/env bash
# Whole-service benchmark: a first backup, an unchanged backup and a restore of a reference tree
# through the real VelmoService over its bus against the loopback server (started as
# scripts/run.sh does), each restored file compared byte for byte, with restic on the same
# trees as the yardstick, the two run alternately. Prints wall time, CPU time and peak memory of
# each side and the ratios, then for each tree, side and work the time, files/s, peak memory and
# bytes written (see "Bytes written" below). Not run by the tests.
#
#   bench/whole_backup.sh [options]
#     --scale F      tree size factor (1 = about 780 MB in 11,560 files; 0.02 for a quick run)
#     --small N      files in the small-file tree (default 20000; 0 to skip it)
#     --sweep "N ..." a small-file tree of each size, files of 1-8 KB (default "1000 10000";
#                    "full" for "1000 10000 100000 1000000"; "" to skip)
#     --large-gib G  a tree of one file of G GiB (default 0.25; 0 to skip)
#     --rounds N     alternated rounds per side (default 3)
#     --work DIR     scratch folder (default a new one under /tmp; removed at the end)
#     --build DIR    build folder with VelmoService (default build/normal)
#     --no-restic    only the service
#     --perf         record the service and the server under perf (perf-*.data in the work dir)
#     --first-only   only the service's first backup of each tree (for profiling; no restore check)
#     --strace       count the service's and the server's system calls during each first backup
#                    (strace -c -f, strace-*.txt in the work dir); it slows both severalfold
#     --bandwidth N  bytes per second the server grants the account at sign-in (default the
#                    largest it can name: a loopback link has no limit; 0 leaves the client at its
#                    default rate of 1 MiB/s, which then paces every transfer)
#     --former-places N  also a restore to former places over changed copies, whose old copies go
#                    to the trash, of a tree of N files all named "copyright" and of one of N
#                    files each named apart (1-8 KB each, a folder each; default 0: skipped);
#                    each restored file and the trash (each changed copy once, with its info)
#                    checked; prints both times and their ratio
#     --rtt-ms N     the server far away: velmo-farnet between the service and the loopback
#                    server adds a round trip of N ms to every exchange and to every new
#                    connection (0: the relay alone); the table then also gives the exchanges
#                    and connections per file, and each tree's exchanges are kept, a line each,
#                    in exchanges-<tree>.log of the work folder (see velmo-farnet --log)
#     --link-rate B  the relay's link at B bytes per second each way (with --rtt-ms)
#     --lose-first-syn  every connect to the relay loses its first SYN, as over a lossy line (with
#                    --rtt-ms; runs the benchmark in a network namespace of its own: needs root)
#     --line         with --rtt-ms: the server far away through a delay line in the kernel in
#                    place of the relay (velmo-farnet --line: every packet held for the round
#                    trip, the server on its far side, the service on its near side; needs root);
#                    --link-rate is then the line's rate; the line's own round trip and one
#                    connection's rate each way are measured as it starts, before each tree's
#                    run, and printed as "line TREE rtt-ms=LEAST/MEDIAN out-mb-s=.. back-mb-s=.."
#     --congestion NAME  the line's TCP congestion control (bbr, cubic, reno; default bbr)
#     --line-measure MB  what the line's rate is measured with (default 50)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scale=1 small=20000 sweep="1000 10000" large_gib=0.25 rounds=3 work="" build="$root/build/normal"
restic_on=1 perf_on=0 first_only=0 strace_on=0 bandwidth=2147483647 former=0
rtt_ms="" link_rate=0 lose_syn=0 line=0 congestion=bbr line_measure=50
arguments=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        --scale) scale="$2"; shift 2 ;;
        --small) small="$2"; shift 2 ;;
        --sweep) sweep="$2"; shift 2 ;;
        --large-gib) large_gib="$2"; shift 2 ;;
        --rounds) rounds="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --no-restic) restic_on=0; shift ;;
        --perf) perf_on=1; shift ;;
        --first-only) first_only=1; shift ;;
        --strace) strace_on=1; shift ;;
        --bandwidth) bandwidth="$2"; shift 2 ;;
        --former-places) former="$2"; shift 2 ;;
        --rtt-ms) rtt_ms="$2"; shift 2 ;;
        --link-rate) link_rate="$2"; shift 2 ;;
        --lose-first-syn) lose_syn=1; shift ;;
        --line) line=1; shift ;;
        --congestion) congestion="$2"; shift 2 ;;
        --line-measure) line_measure="$2"; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ -z "$rtt_ms" ] || [[ "$rtt_ms" =~ ^[0-9]+$ ]] || { echo "--rtt-ms takes milliseconds" >&2; exit 2; }
[[ "$link_rate" =~ ^[0-9]+$ ]] || { echo "--link-rate takes bytes per second" >&2; exit 2; }
if [ "$line" = 1 ]; then
    [ -n "$rtt_ms" ] || { echo "--line goes with --rtt-ms" >&2; exit 2; }
    [ "$lose_syn" = 0 ] || { echo "--lose-first-syn is the relay's" >&2; exit 2; }
    [[ "$line_measure" =~ ^[0-9]+$ ]] || { echo "--line-measure takes MB" >&2; exit 2; }
fi
if [ "$lose_syn" = 1 ]; then
    [ -n "$rtt_ms" ] || { echo "--lose-first-syn goes with --rtt-ms" >&2; exit 2; }
    if [ -z "${VELMO_BENCH_OWN_NETWORK:-}" ]; then
        # Lost SYNs are packet rules: the whole run goes into a network namespace of its own,
        # with loopback and a pair of virtual interfaces (the service wants a network that is up).
        exec unshare -n env VELMO_BENCH_OWN_NETWORK=1 bash "$0" "${arguments[@]}"
    fi
    ip -batch - <<'IP'
link set lo up
link add velmo-far0 type veth peer name velmo-far1
address add 10.72.0.1/30 dev velmo-far0
link set velmo-far0 up
link set velmo-far1 up
IP
fi
[ "$sweep" = full ] && sweep="1000 10000 100000 1000000"
for n in $sweep; do
    [[ "$n" =~ ^[0-9]+$ ]] || { echo "--sweep takes file counts, not $n" >&2; exit 2; }
done
[[ "$large_gib" =~ ^[0-9]*\.?[0-9]+$ ]] || { echo "--large-gib takes a number" >&2; exit 2; }
[[ "$former" =~ ^[0-9]+$ ]] || { echo "--former-places takes a file count" >&2; exit 2; }
keep_work=1
if [ -z "$work" ]; then
    work="$(mktemp -d /tmp/velmo-whole-bench.XXXXXX)"
    keep_work=0
fi
mkdir -p "$work"
work="$(cd "$work" && pwd)"

service_exe="$build/service/VelmoService"
server_exe="$build/tools/testserver/velmo-testserver"
driver="$build/bench/velmo-bench-driver"
relay_exe="$build/tools/farnet/velmo-farnet"
for exe in "$service_exe" "$server_exe" "$driver" "$relay_exe"; do
    [ -x "$exe" ] || { echo "missing $exe: build VelmoService velmo-testserver velmo-bench-driver velmo-farnet" >&2; exit 1; }
done
if [ "$restic_on" = 1 ] && ! command -v restic >/dev/null; then
    apt-get install -y restic >/dev/null
fi

# ---- the trees: seeded, half of the bytes text, half random ----
make_trees() {
    python3 - "$work" "$scale" "$small" "$large_gib" "$former" $sweep <<'PY'
import os, random, sys
work, scale, small = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
large_gib, former = float(sys.argv[4]), int(sys.argv[5])
sweep = [int(n) for n in sys.argv[6:]]
rnd = random.Random(20261214)
words = b"backup the of restore file and server a version folder to in schedule is".split()
prose = b" ".join(rnd.choice(words) + (b"\n" if rnd.random() < 0.08 else b"") for _ in range(400000))
def text(size):
    at = rnd.randrange(0, len(prose) - size) if size < len(prose) else 0
    return (prose * (1 + size // len(prose)))[at:at + size]
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
def tree(top, layout):
    count = size = 0
    for n, folder, name, lo, hi, kind in layout:
        for i in range(int(n * scale) if top.endswith("ref") else n):
            s = rnd.randint(lo, hi)
            data = text(s) if kind == "t" or (kind == "m" and i % 2 == 0) else rnd.randbytes(s)
            write(os.path.join(top, folder + str(i // 500), name + str(i)), data)
            count += 1; size += s
    print(f"{top}: {count} files, {size / 1e6:.1f} MB")
if scale > 0: tree(os.path.join(work, "ref"), [
    (10000, "notes/n", "note.txt.", 1024, 8192, "m"),
    (1400, "docs/d", "doc.txt.", 100 * 1024, 400 * 1024, "t"),
    (160, "media/m", "blob.bin.", 1024 * 1024, 4 * 1024 * 1024, "r"),
])
if small > 0:
    tree(os.path.join(work, "small"), [(small, "f/s", "small.", 1024, 8192, "m")])
for n in sweep:
    tree(os.path.join(work, f"sweep{n}"), [(n, "f/s", "small.", 1024, 8192, "m")])
if large_gib > 0:
    # Random bytes, as a video or a disk image: nothing for the packing to shrink.
    size, left = int(large_gib * (1 << 30)), int(large_gib * (1 << 30))
    os.makedirs(os.path.join(work, "large"), exist_ok=True)
    with open(os.path.join(work, "large", "large.bin"), "wb") as f:
        while left > 0:
            f.write(rnd.randbytes(min(left, 8 << 20)))
            left -= min(left, 8 << 20)
    print(f"{work}/large: 1 file, {size / 1e6:.1f} MB")
# A folder each: many files of one name, as packages' copyright files, and as many named apart.
for top, same in (("samename", True), ("distinct", False)):
    if former <= 0:
        break
    for i in range(former):
        data = text(rnd.randint(1024, 8192))
        write(os.path.join(work, top, "p" + str(i), "copyright" if same else f"file{i}.txt"), data)
    print(f"{work}/{top}: {former} files")
PY
}

# ---- the service's side: loopback server, private bus, service, as scripts/run.sh ----
svc_pid="" server_pid="" bus_pid="" relay_pid="" relay_out="" line_pid="" perf_pids=()
stop_all() {
    for pid in "${perf_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    perf_pids=()
    if [ -n "$svc_pid" ]; then kill -TERM "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
    if [ -n "$relay_pid" ]; then kill -TERM "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
    if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if [ -n "$bus_pid" ]; then kill -TERM "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; fi
    if [ -n "$line_pid" ]; then kill -TERM "$line_pid" 2>/dev/null || true; wait "$line_pid" 2>/dev/null || true; fi
    svc_pid="" server_pid="" bus_pid="" relay_pid="" line_pid=""
}
cleanup() {
    stop_all
    [ "$keep_work" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

start_velmo() { # $1: run folder (fresh)
    local run="$1"
    rm -rf "$run"; mkdir -p "$run/data" "$run/program" "$run/bus" "$run/home"; chmod 700 "$run"
    [ -f "$work/tls/server.pem" ] || "$root/tools/testserver/make-test-ca.sh" "$work/tls" >/dev/null 2>&1
    printf '[account]\nemail = bench@velmo.test\npassword = bench horse\nbandwidth = %s\n' \
        "$bandwidth" > "$work/accounts.conf"
    # On a line the server runs on its far side and the service on its near side.
    local in_far=() in_near=() host=127.0.0.1
    if [ "$line" = 1 ]; then
        local line_out="$run/line.out" ready=""
        "$relay_exe" --line --rtt-ms "$rtt_ms" --rate "$link_rate" --congestion "$congestion" \
            --measure "$line_measure" > "$line_out" 2>&1 &
        line_pid=$!
        for _ in $(seq 1 1200); do
            ready="$(grep '^velmo-farnet line ' "$line_out" || true)"
            [ -n "$ready" ] && break
            kill -0 "$line_pid" 2>/dev/null || break
            sleep 0.05
        done
        [ -n "$ready" ] || { echo "the delay line did not start: $(cat "$line_out")" >&2; exit 1; }
        in_far=(nsenter "--net=$(echo "$ready" | sed -n 's/.* far=\([^ ]*\).*/\1/p')")
        in_near=(nsenter "--net=$(echo "$ready" | sed -n 's/.* near=\([^ ]*\).*/\1/p')")
        host="$(echo "$ready" | sed -n 's/.* address=\([^ ]*\).*/\1/p')"
        echo "line $(basename "$run" | sed 's/^velmo-run-//') $(awk '
            /^round-trip-ms/ { split($2, a, "="); split($3, b, "="); rtt = a[2] "/" b[2] }
            /^rate-mb-s/ { split($2, o, "="); split($3, k, "="); out = o[2]; back = k[2] }
            END { printf "rtt-ms=%s out-mb-s=%s back-mb-s=%s", rtt, out, back }' "$line_out")"
    fi
    "${in_far[@]}" "$server_exe" --data "$run/data" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
        --port 0 --accounts "$work/accounts.conf" > "$run/server.out" 2>&1 &
    server_pid=$!
    local port=""
    for _ in $(seq 1 200); do
        port="$(sed -n 's/.* port=\([0-9]*\).*/\1/p' "$run/server.out")"
        [ -n "$port" ] && break; sleep 0.05
    done
    [ -n "$port" ] || { echo "the loopback server did not start" >&2; exit 1; }
    if [ -n "$rtt_ms" ] && [ "$line" = 0 ]; then
        local far=(--to "$port" --rtt-ms "$rtt_ms" --rate "$link_rate" --log "$run/exchanges.log")
        [ "$lose_syn" = 1 ] && far+=(--lose-first-syn)
        relay_out="$run/relay.out"
        "$relay_exe" "${far[@]}" > "$relay_out" 2>&1 &
        relay_pid=$!
        port=""
        for _ in $(seq 1 200); do
            port="$(sed -n 's/^velmo-farnet port=\([0-9]*\)$/\1/p' "$relay_out")"
            [ -n "$port" ] && break; sleep 0.05
        done
        [ -n "$port" ] || { echo "the relay did not start: $(cat "$relay_out")" >&2; exit 1; }
    fi
    printf 'VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:%s:%s\n' "$host" "$port" > "$run/registry"
    cat > "$run/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$run/bus/socket</listen>
  <auth>EXTERNAL</auth>
  <limit name="max_message_size">33554432</limit>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.velmo.DataExchangeCenter"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$run/bus.conf" --nofork &
    bus_pid=$!
    for _ in $(seq 1 200); do [ -S "$run/bus/socket" ] && break; sleep 0.05; done
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$run/bus/socket"
    VELMO_DATA_DIR="$run/service" VELMO_PROGRAM_DIR="$run/program" VELMO_REGISTRY="$run/registry" \
    VELMO_EVENTLOG="$run/events.log" VELMO_CA_FILE="$work/tls/ca.pem" VELMO_TRASH_HOME="$run/home" \
        "${in_near[@]}" "$service_exe" -debug > "$run/service.out" 2>&1 &
    svc_pid=$!
    for _ in $(seq 1 400); do
        dbus-send --bus="$DBUS_SYSTEM_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner string:org.velmo.DataExchangeCenter 2>/dev/null |
            grep -q "boolean true" && break
        sleep 0.05
    done
    "$driver" signin bench@velmo.test "bench horse" || { echo "the sign-in failed" >&2; exit 1; }
    if [ "$perf_on" = 1 ]; then
        perf record -g -o "$work/perf-service-$(basename "$run").data" -p "$svc_pid" >/dev/null 2>&1 &
        perf_pids+=($!)
        perf record -g -o "$work/perf-server-$(basename "$run").data" -p "$server_pid" >/dev/null 2>&1 &
        perf_pids+=($!)
    fi
}

cpu_of() { # CPU seconds of a process so far
    awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}
peak_of() { # peak resident MB since the last reset
    awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}
now() { date +%s.%N; }
# Sectors written so far to the disk holding the work folder (whole disk, so other writers count
# too), and the system's dirty page-cache MB: a restore's syncs also write whatever else is dirty.
work_disk="$(lsblk -no PKNAME "$(df --output=source "$work" | tail -1)" 2>/dev/null || true)"
[ -n "$work_disk" ] || work_disk="$(basename "$(df --output=source "$work" | tail -1)")"
sectors_written() { awk -v d="$work_disk" '$3 == d { n = $10 } END { printf "%.0f\n", n }' /proc/diskstats; }
dirty_mb() { awk '/^Dirty:/ { printf "%.0f", $2 / 1024 }' /proc/meminfo; }
# Bytes written, two ways. "own": what the process itself wrote towards the disk, write_bytes of
# /proc/<pid>/io (the service and the server apart; restic: its rusage block outputs, the same
# count), charged as the pages are dirtied, whether or not they reach the disk before the end.
# "disk": sectors written to the work folder's whole disk during the operation, by anyone: the
# side's own data that reached the disk, the journal commits its syncs cause, whatever else a
# sync of a whole file system forces out, and other programs' writeback (noise on a busy
# machine).
io_written() { awk '/^write_bytes:/ { print $2 }' "/proc/$1/io"; }
mb_of() { echo "scale=2; ($1) / 1000000" | bc -l; } # bytes -> MB
disk_note() { # $1 label, $2 sectors before, $3 dirty MB before
    echo "$1: $(( ($(sectors_written) - $2) * 512 / 1000000 )) MB written to $work_disk ($3 MB dirty before)" >&2
}

# Before each measured operation, untimed: what earlier steps left unwritten (the trees just
# made, the loopback server's stored packages, restic's restored copy) goes to the disk now, so
# no operation pays for another's writes. Each side still pays for the syncs it makes itself.
settle() { sync; }

# What has crossed the relay so far: "connections exchanges" (0 0 without one).
relay_counts() {
    if [ -z "$relay_pid" ]; then echo "0 0"; return; fi
    local lines; lines="$(wc -l < "$relay_out")"
    kill -USR1 "$relay_pid"
    for _ in $(seq 1 200); do
        [ "$(wc -l < "$relay_out")" -gt "$lines" ] && break; sleep 0.01
    done
    tail -1 "$relay_out" | sed -n 's/^connections=\([0-9]*\) exchanges=\([0-9]*\) .*/\1 \2/p'
}

# One measured operation of the service: prints "wall cpu peak server-cpu server-peak
# own-MB server-own-MB disk-MB connections exchanges" (the last two across the relay).
velmo_op() {
    settle
    echo 5 > "/proc/$svc_pid/clear_refs"; echo 5 > "/proc/$server_pid/clear_refs"
    local c0 s0 t0 t1 w0 v0 d0
    c0="$(cpu_of "$svc_pid")"; s0="$(cpu_of "$server_pid")"
    v0="$(io_written "$svc_pid")"; w0="$(io_written "$server_pid")"; d0="$(sectors_written)"
    local r0 r1; r0=($(relay_counts))
    t0="$(now)"
    "$driver" "$@" >&2 || { echo "velmo $1 failed" >&2; exit 1; }
    t1="$(now)"
    r1=($(relay_counts))
    # Two decimals: bc alone prints "93.843191326" and ".41".
    printf '%.2f %.2f %s %.2f %s %.2f %.2f %.2f %s %s\n' "$(echo "$t1 - $t0" | bc -l)" \
        "$(echo "$(cpu_of "$svc_pid") - $c0" | bc -l)" "$(peak_of "$svc_pid")" \
        "$(echo "$(cpu_of "$server_pid") - $s0" | bc -l)" "$(peak_of "$server_pid")" \
        "$(mb_of "$(io_written "$svc_pid") - $v0")" "$(mb_of "$(io_written "$server_pid") - $w0")" \
        "$(mb_of "($(sectors_written) - $d0) * 512")" \
        "$((r1[0] - r0[0]))" "$((r1[1] - r0[1]))"
}

# One measured restic command: prints "wall cpu peak own-MB disk-MB".
restic_op() {
    local out="$work/restic-time" d0
    settle
    d0="$(sectors_written)"
    RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$work/restic-repo" \
        /usr/bin/time -f "%e %U %S %M %O" -o "$out" restic --quiet "$@" >/dev/null
    # %O counts 512-byte blocks of write_bytes.
    awk -v disk="$(( ($(sectors_written) - d0) * 512 ))" \
        '{ printf "%s %s %.1f %.2f %.2f\n", $1, $2 + $3, $4 / 1024, $5 * 512 / 1e6, disk / 1e6 }' "$out"
}

check_restored() { # $1 tree, $2 restored copy of it
    if diff -r -q "$1" "$2" >/dev/null; then echo ok; else echo MISMATCH; fi
}

declare -A results
record() { results["$1"]+="$2;"; }

# Voluntary context switches of the service's threads so far (threads that ended are not counted).
switches_of() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'; }

velmo_round() { # $1 tree name
    local tree="$work/$1" run="$work/velmo-run-$1" traces=() s0
    start_velmo "$run"
    if [ "$strace_on" = 1 ]; then
        strace -c -f -o "$work/strace-service-$1.txt" -p "$svc_pid" 2>/dev/null & traces+=($!)
        strace -c -f -o "$work/strace-server-$1.txt" -p "$server_pid" 2>/dev/null & traces+=($!)
        sleep 1
    fi
    s0="$(switches_of "$svc_pid")"
    record "velmo $1 backup" "$(velmo_op backup "$tree")"
    echo "velmo $1 backup: $(( $(switches_of "$svc_pid") - s0 )) voluntary context switches of the service" >&2
    for pid in "${traces[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    if [ "$first_only" = 1 ]; then
        stop_all
        [ "$perf_on" = 1 ] || [ "$strace_on" = 1 ] || rm -rf "$run"
        return
    fi
    record "velmo $1 unchanged" "$(velmo_op backup "$tree")"
    rm -rf "$work/restored"; mkdir -p "$work/restored"
    local w0 d0; w0="$(sectors_written)"; d0="$(dirty_mb)"
    record "velmo $1 restore" "$(velmo_op restore "$work/restored")"
    disk_note "velmo $1 restore" "$w0" "$d0"
    echo "velmo $1 restore check: $(check_restored "$tree" "$work/restored$tree")" >&2
    [ "$(check_restored "$tree" "$work/restored$tree")" = ok ] || { echo "restored files differ" >&2; exit 1; }
    stop_all
    rm -rf "$work/restored"
    [ -f "$run/exchanges.log" ] && mv "$run/exchanges.log" "$work/exchanges-$1.log"
    [ "$perf_on" = 1 ] || rm -rf "$run"
}

# Checks a restore to former places of tree $1 over changed copies: each file as $2 (a copy of it
# before the change) holds it, and the trash of $3 holds each changed copy once, with its info.
check_former_places() {
    python3 - "$1" "$2" "$3" <<'PY'
import os, sys, urllib.parse
tree, orig, trash = sys.argv[1:4]
wrong, expected = 0, {}
for folder, _, names in os.walk(orig):
    for name in names:
        before = open(os.path.join(folder, name), "rb").read()
        path = os.path.join(tree, os.path.relpath(os.path.join(folder, name), orig))
        wrong += open(path, "rb").read() != before
        expected[path] = [before + b"changed\n"]
held, files = {}, set(os.listdir(os.path.join(trash, "files")))
infos = os.listdir(os.path.join(trash, "info"))
for info in infos:
    name = info[: -len(".trashinfo")]
    lines = open(os.path.join(trash, "info", info)).read().splitlines()
    path = urllib.parse.unquote([l for l in lines if l.startswith("Path=")][0][5:])
    if name in files:
        held.setdefault(path, []).append(open(os.path.join(trash, "files", name), "rb").read())
wrong_trash = sum(held.get(path) != copy for path, copy in expected.items())
print(f"{len(expected)} files: {wrong} restored wrong; trash: {len(files)} files, {len(infos)} infos, "
      f"{wrong_trash} changed copies not there once")
sys.exit(1 if wrong or wrong_trash or len(files) != len(expected) or len(infos) != len(expected) else 0)
PY
}

velmo_former_round() { # $1 tree name
    local tree="$work/$1" run="$work/velmo-run-$1"
    start_velmo "$run"
    "$driver" backup "$tree" || { echo "velmo $1 backup failed" >&2; exit 1; }
    rm -rf "$work/original"; cp -a "$tree" "$work/original"
    find "$tree" -type f -exec sh -c 'for f; do echo changed >> "$f"; done' sh {} +
    record "velmo $1 former" "$(velmo_op restore "")"
    local verdict status=0
    verdict="$(check_former_places "$tree" "$work/original" "$run/home/.local/share/Trash")" || status=$?
    echo "velmo $1 restore to former places: $verdict" >&2
    [ "$status" = 0 ] || { echo "the restore to former places went wrong" >&2; exit 1; }
    stop_all
    rm -rf "$tree"; mv "$work/original" "$tree"
    rm -rf "$run"
}

restic_round() { # $1 tree name
    local tree="$work/$1"
    rm -rf "$work/restic-repo"
    RESTIC_PASSWORD=bench restic --quiet init --repo "$work/restic-repo" >/dev/null
    record "restic $1 backup" "$(restic_op backup "$tree")"
    record "restic $1 unchanged" "$(restic_op backup "$tree")"
    rm -rf "$work/restored"; mkdir -p "$work/restored"
    local w0 d0; w0="$(sectors_written)"; d0="$(dirty_mb)"
    record "restic $1 restore" "$(restic_op restore latest --target "$work/restored")"
    disk_note "restic $1 restore" "$w0" "$d0"
    echo "restic $1 restore check: $(check_restored "$tree" "$work/restored$tree")" >&2
    rm -rf "$work/restored" "$work/restic-repo"
}

echo "the account's granted bandwidth: $bandwidth bytes/s (0: the client's default pacing)" >&2
echo "making the trees in $work..." >&2
make_trees >&2
trees=()
[ "$(echo "$scale > 0" | bc -l)" = 1 ] && trees+=(ref)
[ "$small" -gt 0 ] && trees+=(small)
for n in $sweep; do trees+=("sweep$n"); done
[ "$(echo "$large_gib > 0" | bc -l)" = 1 ] && trees+=(large)
for round in $(seq 1 "$rounds"); do
    for t in "${trees[@]}"; do
        echo "round $round: $t" >&2
        if [ $((round % 2)) = 1 ]; then
            velmo_round "$t"; [ "$restic_on" = 1 ] && restic_round "$t"
        else
            [ "$restic_on" = 1 ] && restic_round "$t"; velmo_round "$t"
        fi
    done
done

if [ "$former" -gt 0 ]; then
    for round in $(seq 1 "$rounds"); do
        for t in samename distinct; do
            echo "round $round: $t, to former places" >&2
            velmo_former_round "$t"
        done
    done
fi

# ---- the figures: each run, the median of each side, the ratios ----
median() { tr ' ' '\n' | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
column_of() { # $1 key, $2 column -> values
    echo "${results[$1]:-}" | tr ';' '\n' | awk -v c="$2" 'NF { printf "%s ", $c }'
}
files_of() { find "$work/$1" -type f | wc -l; }
printf '\n%-28s %-32s %-32s %-28s\n' "operation" "wall s (each run)" "CPU s (each run)" "peak MB (each run)"
for t in "${trees[@]}"; do
    for op in backup unchanged restore; do
        for side in velmo restic; do
            key="$side $t $op"
            [ -n "${results[$key]:-}" ] || continue
            printf '%-28s %-32s %-32s %-28s\n' "$key" "$(column_of "$key" 1)" "$(column_of "$key" 2)" "$(column_of "$key" 3)"
            if [ "$side" = velmo ]; then
                printf '%-28s %-32s %-32s %-28s\n' "  loopback server" "" "$(column_of "$key" 4)" "$(column_of "$key" 5)"
            fi
        done
    done
done
echo
for t in "${trees[@]}"; do
    n="$(files_of "$t")"
    for op in backup unchanged restore; do
        [ -n "${results[velmo $t $op]:-}" ] || continue
        vw="$(column_of "velmo $t $op" 1 | median)"
        line="$(printf '%-10s %-10s velmo median %8.2f s wall, %8.2f CPU-s, %7.1f MB peak' "$t" "$op" \
            "$vw" "$(column_of "velmo $t $op" 2 | median)" "$(column_of "velmo $t $op" 3 | median)")"
        if [ -n "${results[restic $t $op]:-}" ]; then
            rw="$(column_of "restic $t $op" 1 | median)"
            line+="$(printf ' | restic %8.2f s, %8.2f CPU-s, %7.1f MB | wall ratio %.2f, memory ratio %.2f' \
                "$rw" "$(column_of "restic $t $op" 2 | median)" "$(column_of "restic $t $op" 3 | median)" \
                "$(echo "$vw / $rw" | bc -l)" \
                "$(echo "$(column_of "velmo $t $op" 3 | median) / $(column_of "restic $t $op" 3 | median)" | bc -l)")"
        fi
        echo "$line"
        if [ "$op" = backup ]; then
            printf '%-10s velmo first backup: %.0f files/s\n' "$t" "$(echo "$n / $vw" | bc -l)"
        fi
    done
done

if [ "$former" -gt 0 ]; then
    echo
    for t in samename distinct; do
        printf '%-10s former places: wall s %s| median %.2f s, %.0f files/s\n' "$t" \
            "$(column_of "velmo $t former" 1)" "$(column_of "velmo $t former" 1 | median)" \
            "$(echo "$former / $(column_of "velmo $t former" 1 | median)" | bc -l)"
    done
    printf 'one name against names apart: wall ratio %.2f\n' \
        "$(echo "$(column_of "velmo samename former" 1 | median) / $(column_of "velmo distinct former" 1 | median)" | bc -l)"
fi

# ---- each tree, side and work: time, files/s, peak memory, bytes written ----
per_s() { # $1 amount, $2 seconds -> amount per second, 0 when no time was measured
    if [ "$(echo "$2 > 0" | bc -l)" = 1 ]; then echo "$1 / $2" | bc -l; else echo 0; fi
}
bytes_of() { find "$work/$1" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
echo
echo "Written MB: own = write_bytes of /proc/<pid>/io (velmo: service + loopback server; restic:"
echo "its rusage block outputs), charged as pages are dirtied; disk = sectors written to $work_disk"
echo "during the work by anyone, with what the side's syncs force out (the journal, and with a"
echo "whole-file-system sync other programs' data) and other programs' writeback. Medians."
far_header="" far_columns=""
if [ "$line" = 1 ]; then
    echo "Through a delay line in the kernel at a round trip of $rtt_ms ms, $congestion, rate $link_rate B/s"
    echo "(0: no limit); each tree's line measured as it started: the \"line\" lines above."
elif [ -n "$rtt_ms" ]; then
    echo "Through velmo-farnet at a round trip of $rtt_ms ms (link rate $link_rate B/s, 0: no limit;"
    echo "lost first SYNs: $lose_syn): the exchanges and connections across it per file of the tree."
    far_header="$(printf ' %10s %10s' "exch/file" "conn/file")"
fi
printf '%-13s %-9s %-6s %9s %10s %9s %9s %9s %17s %9s%s\n' "tree" "work" "side" "wall s" "files/s" \
    "MB/s" "peak MB" "srv peak" "own MB (svc+srv)" "disk MB" "$far_header"
for t in "${trees[@]}"; do
    n="$(files_of "$t")"; b="$(bytes_of "$t")"
    for op in backup unchanged restore; do
        for side in velmo restic; do
            key="$side $t $op"
            [ -n "${results[$key]:-}" ] || continue
            w="$(column_of "$key" 1 | median)"
            if [ "$side" = velmo ]; then
                svc="$(column_of "$key" 6 | median)"; srv="$(column_of "$key" 7 | median)"
                own="$(printf '%.1f (%.1f+%.1f)' "$(echo "$svc + $srv" | bc -l)" "$svc" "$srv")"
                disk="$(column_of "$key" 8 | median)"; speak="$(column_of "$key" 5 | median)"
            else
                own="$(printf '%.1f' "$(column_of "$key" 4 | median)")"
                disk="$(column_of "$key" 5 | median)"; speak="-"
            fi
            far_columns=""
            if [ -n "$far_header" ] && [ "$side" = velmo ]; then
                far_columns="$(printf ' %10.2f %10.3f' \
                    "$(echo "$(column_of "$key" 10 | median) / $n" | bc -l)" \
                    "$(echo "$(column_of "$key" 9 | median) / $n" | bc -l)")"
            fi
            printf '%-13s %-9s %-6s %9.2f %10.1f %9.1f %9.1f %9s %17s %9.1f%s\n' "$t" "$op" "$side" "$w" \
                "$(per_s "$n" "$w")" "$(per_s "$b / 1000000" "$w")" \
                "$(column_of "$key" 3 | median)" "$speak" "$own" "$disk" "$far_columns"
        done
    done
done
