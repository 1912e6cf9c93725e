#!/usr/bin/env python3
"""How busy the lanes to a far server were: reads velmo-farnet's exchange log (--log) and prints,
for each phase of work (phases are parted by 1.5 s without an exchange), its span, exchanges and
connections per endpoint, how many exchanges of each endpoint were on their way on average
(the lanes in use), and what a connection did between the end of one reply and its next request
(the client's own time: a lane idle while the round trip is not to blame).

    bench/far_lanes.py EXCHANGES_LOG [--rtt MS] [--gap SECONDS]

The log's times are when the bytes reached the relay: a reply still takes half the round trip to
the client, which --rtt (the relay's round trip) adds back, so that "lanes in use" counts each
exchange from its request to its reply's arrival and "client's own time" is what is left.
"""
import statistics
import sys


def endpoint(target):
    for name in ("transfermanager", "networkmanager", "loginmanager"):
        if name in target:
            return name
    return "other"


def phases(rows, gap_ms):
    rows = sorted(rows, key=lambda r: r["requested"])
    phase, last_end = [], None
    for row in rows:
        if phase and row["requested"] - last_end > gap_ms:
            yield phase
            phase = []
        phase.append(row)
        last_end = row["ended"] if last_end is None else max(last_end, row["ended"])
    if phase:
        yield phase


def describe(number, phase, half_rtt):
    start = min(r["requested"] for r in phase)
    end = max(r["ended"] for r in phase)
    span = max(end - start, 1.0)
    print(f"phase {number}: {span / 1000:.1f} s, {len(phase)} exchanges on "
          f"{len({r['connection'] for r in phase})} connections")
    for name in sorted({r["endpoint"] for r in phase}):
        mine = [r for r in phase if r["endpoint"] == name]
        busy = sum(r["ended"] + half_rtt - r["requested"] for r in mine)
        waits = [r["answered"] - r["requested"] for r in mine if r["answered"] >= 0]
        # Between a reply's end and the same connection's next request.
        by_connection, idle = {}, []
        for r in sorted(mine, key=lambda r: r["requested"]):
            before = by_connection.get(r["connection"])
            if before is not None:
                idle.append(r["requested"] - before - half_rtt)
            by_connection[r["connection"]] = r["ended"]
        line = (f"  {name:16} {len(mine):7} exchanges, {len(by_connection):4} connections, "
                f"{busy / span:5.2f} lanes in use, "
                f"{len(mine) / (span / 1000):7.1f}/s")
        if waits:
            line += f", reply after {statistics.median(waits):.0f} ms (median)"
        if idle:
            line += (f", client's own time {statistics.median(idle):.0f} ms median, "
                     f"{statistics.mean(idle):.0f} ms mean")
        print(line)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    gap_ms, half_rtt = 1500.0, 0.0
    if "--rtt" in sys.argv:
        half_rtt = float(sys.argv[sys.argv.index("--rtt") + 1]) / 2
    if "--gap" in sys.argv:
        gap_ms = float(sys.argv[sys.argv.index("--gap") + 1]) * 1000
    rows = []
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        for line in log:
            fields = line.split(" ", 6)
            if len(fields) < 6 or line.startswith("#"):
                continue
            rows.append({"connection": int(fields[0]), "requested": float(fields[1]),
                         "answered": float(fields[2]), "ended": float(fields[3]),
                         "endpoint": endpoint(fields[6] if len(fields) > 6 else "")})
    for number, phase in enumerate(phases(rows, gap_ms), 1):
        describe(number, phase, half_rtt)


if __name__ == "__main__":
    main()
