// A large file's restore from the loopback server: its download alone (the engine's eight lanes,
// the package into its file), its unpacking alone (deciphered, written, digested and synced
// beside its target as the placing does it), and the two overlapped as a restore runs them: the
// entry unpacked while the package downloads, then placed. Prints each one's seconds, the
// overlapped run against the longer phase, and the machine's load before and after; the placed
// file is compared with its source. The content is random, as a video's: its package is stored.
// With --rtt-ms the server is far away, across the kernel's delay line (tools/farnet): each round
// is the restore as it runs (overlapped), or with --download-only the download alone, its MB/s
// against min(eight blocks per round trip (the line's set one, or its echoes' median when
// longer), the line's own rate for one connection), both measured in the same run. Not run by
// the tests.
//
//   velmo_bench_large_restore [--gib G (2)] [--rounds N (2)]
//                             [--rtt-ms N --congestion bbr|cubic (bbr)] [--download-only]

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/loopback_bench_server.h"
#include "operations/package_follower.h"
#include "operations/restore_placing.h"
#include "operations/zip_package.h"
#include "platform/utf16.h"
#include "server/download_engine.h"
#include "server/restore_paths.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "tools/farnet/delay_line.h"
#include "tools/farnet/line_probe.h"
#include "tools/testserver/test_server.h"

namespace
{

namespace fs = std::filesystem;
using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;
using Clock = std::chrono::steady_clock;

using transfer_bench::kGuid;
constexpr char kSource[] = "/bench/large.bin";

std::string Load()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + "/" + five + "/" + fifteen;
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Bench {
    fs::path root;
    std::string host = "127.0.0.1"; // where the service side reaches the server
    std::unique_ptr<transfer_bench::BenchServer> server;
    TransferSession session;
    std::string sourcePath;
    ZipPackageResult package;

    bool Start(uint64_t bytes)
    {
        server = std::make_unique<transfer_bench::BenchServer>();
        if (!server->Ok()) {
            std::fprintf(stderr, "the server did not start\n");
            return false;
        }
        root = server->File("");
        session = server->Session();

        // The source, random, and its package, made as a backup makes it.
        sourcePath = (root / "large.bin").string();
        {
            std::mt19937_64 random(80);
            std::ofstream out(sourcePath, std::ios::binary);
            std::vector<uint64_t> chunk(1 << 17);
            for (uint64_t left = bytes; left > 0;) {
                for (uint64_t& word : chunk)
                    word = random();
                const uint64_t piece = std::min<uint64_t>(left, chunk.size() * 8);
                out.write(reinterpret_cast<const char*>(chunk.data()),
                          static_cast<std::streamsize>(piece));
                left -= piece;
            }
        }
        fs::create_directories(root / "packing");
        MyZipProgress progress;
        package = ZipFileWithPassword((root / "packing").string(), u"large.bin",
                                      ToUtf16(sourcePath), u"zip-pw", progress);
        if (package.value != kZipSucceeded)
            return false;

        testserver::BackupStore& store = server->Test().Store();
        std::lock_guard<std::mutex> lock(store.Mutex());
        fs::create_directories(store.Folder() / "packages");
        fs::rename(ToUtf8(package.packagePath), store.Folder() / "packages" / "large.pkg");
        testserver::FileVersion file;
        file.path = kSource;
        file.versionValue = "v1";
        file.assetSize = package.packageSize;
        file.backupFileSize = bytes;
        file.package = "large.pkg";
        store.FindMachine(kGuid)->files.push_back(file);
        return true;
    }

    // Downloads the package into a restore beneath folder, with links; true when it completed.
    bool Download(const std::string& folder, RestoreDownloadLinks links)
    {
        fs::create_directories(folder);
        const std::u16string destination = ToUtf16(folder);
        std::mutex lock;
        std::condition_variable changed;
        int ended = 0;
        bool completed = false;
        TransferSettings settings;
        settings.serverName = ToUtf16(host + ":" + std::to_string(server->Test().HttpPort()));
        settings.runningDownloads = 8;
        settings.resumeSession = [this] { return session; };
        settings.makeDownloadWorker = [links] { return std::make_unique<CDownloadAdmin>(links); };
        COnlineTransferManager manager(std::move(settings));
        manager.StartUp();
        CDownloadJob job = Job(destination);
        job.m_pDownloadCallBackFunc = [&](CDownloadJob& j) {
            if (j.m_nStatus == DOWNLOAD_STATUS_COMPLETED || j.m_nStatus == DOWNLOAD_STATUS_FAILED ||
                j.m_nStatus == DOWNLOAD_STATUS_STOPPED) {
                std::lock_guard<std::mutex> guard(lock);
                ++ended;
                completed = j.m_nStatus == DOWNLOAD_STATUS_COMPLETED;
                changed.notify_all();
            }
            return 1;
        };
        if (manager.EnQueueMultiDownloadJobs(job, 1) != 1)
            return false;
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return ended == 1; });
        guard.unlock();
        manager.ShutDown();
        return completed;
    }

    CDownloadJob Job(const std::u16string& destination) const
    {
        CDownloadJob job;
        job.m_strSourcePath = ToUtf16(kSource);
        job.m_strRequestVersionValue = u"v1";
        job.m_strMachineGUID = ToUtf16(kGuid);
        job.m_strBackupSetGUID = ToUtf16(kGuid);
        job.m_dwFileSize = static_cast<uint32_t>(package.packageSize);
        job.m_dwFileSizeAsSent = static_cast<uint32_t>(package.sourceSize);
        job.m_strTargetFolder = destination;
        job.m_strRestoreRoot = destination;
        job.m_strTempPath = Util_RestorePathsOf(job.m_strSourcePath, destination, false).temp;
        job.m_strZipPassword = u"zip-pw";
        job.m_strSignature = package.signature;
        job.m_dwCallerUid = geteuid();
        return job;
    }

    PlacingRequest Request(const std::string& folder) const
    {
        const std::u16string destination = ToUtf16(folder);
        const RestorePaths paths = Util_RestorePathsOf(ToUtf16(kSource), destination, false);
        PlacingRequest request;
        request.root = paths.root;
        request.caller = geteuid();
        request.targetPath = paths.target;
        request.tempPath = paths.temp;
        request.signature = package.signature;
        request.zipPassword = u"zip-pw";
        request.fileSize = package.sourceSize;
        request.homeOf = [this](uint32_t) { return root.string(); };
        return request;
    }

    bool SameAsSource(const std::string& folder) const
    {
        const std::string command = "cmp -s '" + sourcePath + "' '" + folder + kSource + "'";
        return std::system(command.c_str()) == 0;
    }
};

// The links of a restore's download as far as the disk goes: its written blocks synced and
// recorded every 3 s (the record itself not kept).
RestoreDownloadLinks Recorded()
{
    RestoreDownloadLinks links;
    links.storeRestoreJobs = [](uint32_t, const std::u16string&, int32_t, const CDownloadJob&) {
        return 1;
    };
    return links;
}

} // namespace

int main(int argc, char** argv)
{
    double gib = 2.0;
    int rounds = 2;
    int rttMs = -1;
    std::string congestion = "bbr";
    bool downloadOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--gib")
            gib = std::atof(value), ++i;
        else if (option == "--rounds")
            rounds = std::atoi(value), ++i;
        else if (option == "--rtt-ms")
            rttMs = std::atoi(value), ++i;
        else if (option == "--congestion")
            congestion = value, ++i;
        else if (option == "--download-only")
            downloadOnly = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    const auto bytes = static_cast<uint64_t>(gib * (1u << 30));
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    farnet::DelayLine line;
    Bench bench;
    double lineRate = 0;
    farnet::RoundTrips trips;
    std::string why;
    if (rttMs >= 0) {
        if (const std::string missing = farnet::DelayLine::Unavailable(); !missing.empty()) {
            std::fprintf(stderr, "no delay line: %s\n", missing.c_str());
            return 1;
        }
        farnet::DelayLineOptions options;
        options.line.roundTripMs = rttMs;
        options.congestion = congestion;
        if (!line.Start(options, &why)) {
            std::fprintf(stderr, "the delay line did not start: %s\n", why.c_str());
            return 1;
        }
        bench.host = farnet::DelayLine::kFarAddress;
        bool started = false;
        line.OnFarSide([&] { started = bench.Start(bytes); });
        if (!started) {
            std::fprintf(stderr, "the bench could not be set up\n");
            return 1;
        }
        if (!farnet::MeasureBulkRate(line, 100u << 20, farnet::LineWay::Back, &lineRate, &why) ||
            !farnet::MeasureRoundTrips(line, 20, &trips, &why)) {
            std::fprintf(stderr, "the line could not be measured: %s\n", why.c_str());
            return 1;
        }
    } else if (!bench.Start(bytes)) {
        std::fprintf(stderr, "the bench could not be set up\n");
        return 1;
    }
    std::printf("%.2f GiB file, package %llu bytes; load %s\n", gib,
                static_cast<unsigned long long>(bench.package.packageSize), Load().c_str());
    if (rttMs >= 0) {
        // Eight blocks a round trip as the line's echoes take it: at 0 ms the line's own
        // forwarding is the round trip.
        const double roundTripMs = std::max<double>(rttMs, trips.median);
        const double eightBlocks = 8.0 * kTransferBlockSize / (roundTripMs / 1000.0);
        std::printf("across the delay line: %d ms, %s; echoes %.2f/%.2f/%.2f ms (least/median/"
                    "most); one connection back %.2f MB/s, eight blocks a round trip %.2f MB/s\n",
                    rttMs, congestion.c_str(), trips.least, trips.median, trips.most,
                    lineRate / 1e6, eightBlocks / 1e6);
        lineRate = std::min(lineRate, eightBlocks);
    }
    // The restore as it runs: the entry unpacked as the package comes, then placed. Its seconds
    // and whether the placed file is its source.
    const auto restore = [&](const std::string& folder, double& downloaded) {
        std::shared_ptr<PackageFollower> follower;
        RestoreDownloadLinks links = Recorded();
        const PlacingRequest request = bench.Request(folder);
        links.followPackage = [&](const CDownloadJob&, OwnedFd package,
                                  std::shared_ptr<WrittenPackage> written) {
            follower = PackageFollower::Start(request, std::move(package), std::move(written));
        };
        const auto start = Clock::now();
        bool ok = bench.Download(folder, links);
        downloaded = Since(start);
        PlacingRequest followed = request;
        followed.followed = follower;
        ok &= follower != nullptr && Util_PlaceRestoredFile(followed) == kPlacingDone;
        const double seconds = Since(start);
        follower.reset();
        ok &= bench.SameAsSource(folder);
        fs::remove_all(folder);
        return std::make_pair(seconds, ok);
    };
    const auto ofBound = [&](double rate) {
        if (lineRate > 0)
            std::printf(" = %.0f %% of its bound", 100.0 * rate / lineRate);
    };
    const double packageBytes = static_cast<double>(bench.package.packageSize);
    bool whole = true;
    for (int round = 0; round < rounds; ++round) {
        const std::string before = Load();
        const std::string folder = (bench.root / ("round-" + std::to_string(round))).string();
        if (rttMs >= 0 && !downloadOnly) {
            double downloaded = 0;
            const auto [seconds, ok] = restore(folder, downloaded);
            whole &= ok;
            std::printf("round %d: restore %.1f s (its download %.1f s), %.2f MB/s", round,
                        seconds, downloaded, packageBytes / seconds / 1e6);
            ofBound(packageBytes / seconds);
            std::printf("; load %s -> %s\n", before.c_str(), Load().c_str());
            std::fflush(stdout);
            continue;
        }
        // The download alone: nothing follows the package.
        auto start = Clock::now();
        whole &= bench.Download(folder, Recorded());
        const double download = Since(start);
        const double rate = packageBytes / download;
        if (downloadOnly) {
            std::printf("round %d: download %.1f s, %.2f MB/s", round, download, rate / 1e6);
            ofBound(rate);
            std::printf("; load %s -> %s\n", before.c_str(), Load().c_str());
            std::fflush(stdout);
            fs::remove_all(folder);
            continue;
        }
        // Then its unpacking alone.
        start = Clock::now();
        whole &= Util_PlaceRestoredFile(bench.Request(folder)) == kPlacingDone;
        const double unpack = Since(start);
        whole &= bench.SameAsSource(folder);
        fs::remove_all(folder);

        double downloaded = 0;
        const auto [overlapped, ok] = restore(folder, downloaded);
        whole &= ok;
        const double bound = std::max(download, unpack);
        std::printf("round %d: download alone %.1f s (%.1f MB/s), unpack alone %.1f s (%.0f MB/s), "
                    "overlapped %.1f s (its download %.1f s) = %.2f x the longer phase; load %s "
                    "-> %s\n",
                    round, download, rate / 1e6, unpack,
                    static_cast<double>(bytes) / unpack / 1e6, overlapped, downloaded,
                    overlapped / bound, before.c_str(), Load().c_str());
        std::fflush(stdout);
    }
    if (!downloadOnly)
        std::printf("placed files %s\n", whole ? "byte-identical" : "NOT WHOLE");
    else
        std::printf("downloads %s\n", whole ? "complete" : "NOT COMPLETE");
    return whole ? 0 : 1;
}
