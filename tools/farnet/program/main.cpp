// velmo-farnet: a relay that puts the loopback server far away, for benchmarks and runs by hand.
//   velmo-farnet --to PORT [--port N] [--rtt-ms N] [--rate BYTES] [--cut-every N]
//                [--lose-first-syn] [--log FILE]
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

#include "tools/farnet/far_relay.h"
#include "tools/farnet/packet_rules.h"

namespace
{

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
    "                     bytes-up bytes-down request-line\n";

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

bool ReadNumber(const char* text, unsigned long long& value)
{
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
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
        if (i + 1 >= argc || !ReadNumber(argv[i + 1], value)) {
            std::fprintf(stderr, "velmo-farnet: %s needs a number\n%s", flag.c_str(), kUsage);
            return 2;
        }
        ++i;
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
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1})
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    farnet::FarRelay relay(target, link, port);
    std::FILE* log = nullptr;
    if (!logPath.empty()) {
        log = std::fopen(logPath.c_str(), "w");
        if (log == nullptr) {
            std::perror(logPath.c_str());
            return 1;
        }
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
    if (loseFirstSyn &&
        !farnet::PacketRules::Apply(farnet::PacketRules::LostFirstSyn(relay.Port()), &error)) {
        std::fprintf(stderr, "velmo-farnet: %s\n", error.c_str());
        return 1;
    }
    std::printf("velmo-farnet port=%d\n", relay.Port());
    std::fflush(stdout);
    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        PrintCounts(relay);
        if (received != SIGUSR1)
            break;
    }
    relay.Stop();
    if (log != nullptr)
        std::fclose(log);
    if (loseFirstSyn)
        farnet::PacketRules::Apply(farnet::PacketRules::LostFirstSynRemoved(), &error);
    return 0;
}
