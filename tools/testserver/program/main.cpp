// velmo-testserver: the loopback backup server for tests and for local runs.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/testserver/server_options.h"
#include "tools/testserver/test_server.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(testserver::Usage(), stdout);
        return 0;
    }
    std::string error;
    auto options = testserver::ParseCommandLine(args, &error);
    if (!options) {
        std::fprintf(stderr, "velmo-testserver: %s\n%s", error.c_str(), testserver::Usage());
        return 2;
    }
    // Every transfer request allocates and frees buffers of about 40-100 KB on one of the
    // workers' arenas; with glibc's default trimming each free gave the pages back and the next
    // request faulted them in again, which cost the server more than its cipher. A few MB kept
    // per arena end that.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    testserver::TestServer server(std::move(*options));
    if (!server.Start(&error)) {
        std::fprintf(stderr, "velmo-testserver: %s\n", error.c_str());
        return 1;
    }
    if (server.SharedPort() >= 0)
        std::printf("velmo-testserver http-port=%d https-port=%d port=%d\n", server.HttpPort(),
                    server.HttpsPort(), server.SharedPort());
    else
        std::printf("velmo-testserver http-port=%d https-port=%d\n", server.HttpPort(),
                    server.HttpsPort());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    server.Stop();
    return 0;
}
