// velmo-farnet: a relay that puts the loopback server far away, for benchmarks and runs by hand.
//   velmo-farnet --to PORT [--port N] [--rtt-ms N] [--rate BYTES] [--cut-every N]
//                [--lose-first-syn] [--log FILE]
// or a delay line in the kernel (see --line below and DelayLine):
//   velmo-farnet --line [--rtt-ms N] [--rate BYTES] [--queue BYTES] [--congestion NAME]
//                [--mtu N] [--measure MB | --measure-only MB]
// Prints "velmo-farnet port=N" once it listens on 127.0.0.1:N; on SIGUSR1 and at its end (SIGTERM,
// SIGINT) prints what crossed it: "connections=.. exchanges=.. cuts=.. up=.. down=..". --log
// writes a line per exchange: connection, request, first reply and end times (ms), bytes up and
// down, the request's first line.
// --lose-first-syn changes packet rules: give it only in a network namespace of your own
// (unshare -n).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "tools/farnet/delay_line.h"
#include "tools/farnet/far_relay.h"
#include "tools/farnet/line_probe.h"
#include "tools/farnet/packet_rules.h"

namespace
{

// Goes to stderr with exit code 2 when the command line of either mode is wrong.
const char kUsage[] =
    "usage: velmo-farnet --to PORT [options]\n"
    "  --to PORT          the loopback server's port\n"
    "  --port N           listen on 127.0.0.1:N (default a free port)\n"
    "  --rtt-ms N         round trip added to every exchange (and to a connection's start)\n"
    "  --rate BYTES       bytes per second each way, shared by all connections (0: no limit)\n"
    "  --cut-every N      drop the connection in the middle of every N-th reply\n"
    "  --lose-first-syn   lose the first SYN of every connect (nftables; only in a network\n"
    "                     namespace of your own)\n"
    "  --log FILE         a line per exchange: connection requested-ms answered-ms ended-ms\n"
    "                     bytes-up bytes-down request-line\n"
    "\n"
    "usage: velmo-farnet --line [options]\n"
    "  A delay line in the kernel: two network namespaces of its own joined by tun devices,\n"
    "  every packet held for the round trip. Prints \"velmo-farnet line near=PATH far=PATH\n"
    "  address=10.73.0.2\" once up: run the server on the far side (nsenter --net=PATH) on its\n"
    "  loopback, the client on the near side, given 10.73.0.2 and the server's port. On\n"
    "  SIGUSR1 and at its end prints what crossed it. Needs root.\n"
    "  --rtt-ms N         round trip of every packet, half each way\n"
    "  --rate BYTES       bytes per second each way (0: no limit)\n"
    "  --queue BYTES      what may wait for the rate (default a round trip's worth, >= 64 KiB)\n"
    "  --congestion NAME  TCP congestion control of both ends' routes (default bbr)\n"
    "  --mtu N            the line's MTU (default 1500)\n"
    "  --measure MB       first prints the round trip and one connection's rate each way\n"
    "                     carrying MB: \"round-trip-ms least=.. median=.. most=..\" and\n"
    "                     \"rate-mb-s out=.. back=..\" (MB/s, 10^6 bytes)\n"
    "  --measure-only MB  the same, then ends\n";

// Flushes by hand, as stdout into a pipe or file is fully buffered and a reader waiting for the
// answer to SIGUSR1 would see nothing yet. The casts match %llu whatever the width of the
// counters.
void PrintCounts(const farnet::FarRelay& relay)
{
    const farnet::RelayCounts counts = relay.Counts();
    std::printf("connections=%llu exchanges=%llu cuts=%llu up=%llu down=%llu\n",
                static_cast<unsigned long long>(counts.connections),
                static_cast<unsigned long long>(counts.exchanges),
                static_cast<unsigned long long>(counts.cuts),
                static_cast<unsigned long long>(counts.bytesUp),
                static_cast<unsigned long long>(counts.bytesDown));
    std::fflush(stdout);
}

// Accepts a decimal number if nothing is left after it: "150" gives 150, while "20ms" stops at the
// m and an empty text leaves end at its start, so both fail. value is overwritten even then, so it
// counts only after true.
bool ReadNumber(const char* text, unsigned long long& value)
{
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

// The signals the program waits for, blocked before any thread starts.
sigset_t BlockSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1})
        sigaddset(&signals, signal);
    // New threads inherit the mask of the thread that starts them. A blocked signal stays pending
    // until sigwait takes it, where its default action would end the program without the last
    // counts.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// The counterpart of PrintCounts for --line, with the same flush so that the answer to SIGUSR1
// gets out at once.
void PrintLineCounts(const farnet::DelayLine& line)
{
    const farnet::LineCounts counts = line.Counts();
    std::printf("packets-out=%llu packets-back=%llu bytes-out=%llu bytes-back=%llu lost=%llu\n",
                static_cast<unsigned long long>(counts.packetsOut),
                static_cast<unsigned long long>(counts.packetsBack),
                static_cast<unsigned long long>(counts.bytesOut),
                static_cast<unsigned long long>(counts.bytesBack),
                static_cast<unsigned long long>(counts.lost));
    std::fflush(stdout);
}

// Prints the round trips, then the bulk rates, and gives up at the first failure with the reason
// on stderr. The line must have been started before.
bool Measure(farnet::DelayLine& line, unsigned long long megabytes)
{
    farnet::RoundTrips trips;
    std::string why;
    if (!farnet::MeasureRoundTrips(line, 20, &trips, &why)) {
        std::fprintf(stderr, "velmo-farnet: %s\n", why.c_str());
        return false;
    }
    std::printf("round-trip-ms least=%.2f median=%.2f most=%.2f\n", trips.least, trips.median,
                trips.most);
    double rates[2] = {0, 0};
    // Way 0 fills rates[0] for out, way 1 fills rates[1] for back. RunLine keeps megabytes below
    // 100000, so the byte count stays under 10^11 and fits 64 bits: 50 asks for 50000000 bytes.
    for (int way = 0; way < 2; ++way)
        if (!farnet::MeasureBulkRate(line, megabytes * 1000000,
                                     way == 0 ? farnet::LineWay::Out : farnet::LineWay::Back,
                                     &rates[way], &why)) {
            std::fprintf(stderr, "velmo-farnet: %s\n", why.c_str());
            return false;
        }
    // From bytes per second to MB/s: 12500000 prints as 12.50.
    std::printf("rate-mb-s out=%.2f back=%.2f\n", rates[0] / 1e6, rates[1] / 1e6);
    std::fflush(stdout);
    return true;
}

// Runs the --line mode to its end and returns the exit code: 2 for a bad command line, 1 when the
// line cannot be set up or measured, 0 after SIGTERM or SIGINT or once --measure-only is done.
int RunLine(int argc, char** argv)
{
    farnet::DelayLineOptions options;
    unsigned long long measure = 0;
    bool thenEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // main hands over the whole command line, so the flag that chose this mode turns up here
        // again.
        if (flag == "--line")
            continue;
        // Takes a word, so it has to come before the number is parsed. As the last argument it
        // falls through to the "needs a number" error.
        if (flag == "--congestion" && i + 1 < argc) {
            options.congestion = argv[++i];
            continue;
        }
        unsigned long long value = 0;
        if (i + 1 >= argc || !ReadNumber(argv[i + 1], value)) {
            std::fprintf(stderr, "velmo-farnet: %s needs a number\n%s", flag.c_str(), kUsage);
            return 2;
        }
        ++i;
        // A known flag with a value out of range ends in the last branch, as an unknown one does:
        // --rtt-ms 60000 passes, --mtu 500 is refused. The limits also let the values fit the
        // narrower types they are cast to.
        if (flag == "--rtt-ms" && value <= 60000)
            options.line.roundTripMs = static_cast<uint32_t>(value);
        else if (flag == "--rate")
            options.line.bytesPerSecond = value;
        else if (flag == "--queue")
            options.line.queueBytes = value;
        else if (flag == "--mtu" && value >= 576 && value <= 65535)
            options.mtu = static_cast<int>(value);
        else if ((flag == "--measure" || flag == "--measure-only") && value > 0 && value < 100000) {
            // Zero is refused above, which leaves measure == 0 free to mean that no measuring was
            // asked for. With both flags given, the last one decides the size and whether the
            // program then ends.
            measure = value;
            thenEnd = flag == "--measure-only";
        } else {
            std::fprintf(stderr, "velmo-farnet: %s %llu is not an option of --line\n%s",
                         flag.c_str(), value, kUsage);
            return 2;
        }
    }
    sigset_t signals = BlockSignals();
    const std::string unavailable = farnet::DelayLine::Unavailable();
    if (!unavailable.empty()) {
        std::fprintf(stderr, "velmo-farnet: %s\n", unavailable.c_str());
        return 1;
    }
    farnet::DelayLine line;
    std::string error;
    if (!line.Start(options, &error)) {
        std::fprintf(stderr, "velmo-farnet: %s\n", error.c_str());
        return 1;
    }
    // Measured before the near= line is printed, so whoever waits for that line starts its own
    // traffic after the measuring.
    if (measure != 0 && !Measure(line, measure))
        return 1;
    if (thenEnd)
        return 0;
    // The paths go through this process's own descriptors, so they can be opened only while it
    // runs and holds them.
    std::printf("velmo-farnet line near=/proc/%d/fd/%d far=/proc/%d/fd/%d address=%s\n",
                static_cast<int>(::getpid()), line.NearNamespace(), static_cast<int>(::getpid()),
                line.FarNamespace(), farnet::DelayLine::kFarAddress);
    std::fflush(stdout);
    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        // Printed before the signal is looked at, so SIGTERM and SIGINT give a last line of counts
        // too, while SIGUSR1 goes on waiting.
        PrintLineCounts(line);
        if (received != SIGUSR1)
            break;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Looked for first, wherever it stands, because the two modes take different options: --to is
    // required below and refused by RunLine.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--line")
            return RunLine(argc, argv);
    // -1 stands for a missing --to, as the option itself accepts 1 to 65535.
    int target = -1;
    int port = 0;
    bool loseFirstSyn = false;
    std::string logPath;
    farnet::LinkSettings link;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--lose-first-syn") {
            loseFirstSyn = true;
            continue;
        }
        if (flag == "--log" && i + 1 < argc) {
            logPath = argv[++i];
            continue;
        }
        unsigned long long value = 0;
        // The value is parsed before the flag's name is checked, so an unknown flag at the end is
        // reported as needing a number, and one followed by a number as not an option.
        if (i + 1 >= argc || !ReadNumber(argv[i + 1], value)) {
            std::fprintf(stderr, "velmo-farnet: %s needs a number\n%s", flag.c_str(), kUsage);
            return 2;
        }
        ++i;
        // --to refuses 0, which is no port to connect to, while --port takes it as the wish for a
        // free one.
        if (flag == "--to" && value > 0 && value < 65536)
            target = static_cast<int>(value);
        else if (flag == "--port" && value < 65536)
            port = static_cast<int>(value);
        else if (flag == "--rtt-ms" && value <= 60000)
            link.roundTripMs = static_cast<uint32_t>(value);
        else if (flag == "--rate")
            link.bytesPerSecond = value;
        else if (flag == "--cut-every" && value <= UINT32_MAX)
            link.cutEveryReplies = static_cast<uint32_t>(value);
        else {
            std::fprintf(stderr, "velmo-farnet: %s %llu is not an option\n%s", flag.c_str(),
                         value, kUsage);
            return 2;
        }
    }
    if (target < 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The signals are blocked before the relay's thread starts, and waited for here.
    sigset_t signals = BlockSignals();

    farnet::FarRelay relay(target, link, port);
    std::FILE* log = nullptr;
    if (!logPath.empty()) {
        log = std::fopen(logPath.c_str(), "w");
        if (log == nullptr) {
            std::perror(logPath.c_str());
            return 1;
        }
        // Set before Start, so the first exchange is logged too. The callback holds a copy of the
        // pointer, not the file, so log has to stay open for as long as the relay runs.
        relay.OnExchange([log](const farnet::ExchangeRecord& x) {
            std::fprintf(log, "%llu %.1f %.1f %.1f %llu %llu %s\n",
                         static_cast<unsigned long long>(x.connection), x.requested, x.answered,
                         x.ended, static_cast<unsigned long long>(x.bytesUp),
                         static_cast<unsigned long long>(x.bytesDown), x.target.c_str());
        });
    }
    std::string error;
    if (!relay.Start(&error)) {
        std::fprintf(stderr, "velmo-farnet: %s\n", error.c_str());
        return 1;
    }
    // Needs the relay started, as the rule is made for the port it reports, and comes before the
    // port is printed, so a client that waits for that line meets the rule from its first connect.
    if (loseFirstSyn &&
        !farnet::PacketRules::Apply(farnet::PacketRules::LostFirstSyn(relay.Port()), &error)) {
        std::fprintf(stderr, "velmo-farnet: %s\n", error.c_str());
        return 1;
    }
    std::printf("velmo-farnet port=%d\n", relay.Port());
    // Without the flush a script reading the port through a pipe would wait for a line still in
    // the buffer.
    std::fflush(stdout);
    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        PrintCounts(relay);
        if (received != SIGUSR1)
            break;
    }
    // Stopped before the log is closed, since an exchange ending later would write to a closed
    // file.
    relay.Stop();
    if (log != nullptr)
        std::fclose(log);
    // Packet rules belong to the network namespace, not to this process, and would outlast it
    // there.
    if (loseFirstSyn)
        farnet::PacketRules::Apply(farnet::PacketRules::LostFirstSynRemoved(), &error);
    return 0;
}
