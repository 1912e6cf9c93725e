// A large file's backup in its two phases on loopback: packing it (the package manager's zip
// writer on one thread, with its digest beside it) and uploading the package (the transfer
// manager and the service's own HTTP client against the loopback server in this process), each
// timed alone by wall clock, with the process's CPU time; then the two overlapped as the backup
// runs them (the package handed on while it is written), against the longer phase, which bounds
// it. Run alone and give the figures with uptime's load.
//
//   velmo_bench_large_file [MiB, default 2048]

#include <sys/resource.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/loopback_bench_server.h"
#include "catalogue/package_growth.h"
#include "operations/zip_package.h"
#include "platform/utf16.h"
#include "server/throttle_settings.h"
#include "server/transfer_manager.h"
#include "server/transfer_test_support.h"

namespace
{

using velmo::platform::ToUtf16;
using velmo::platform::ToUtf8;

double Seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string Load()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Random bytes, as a video or a disk image: nothing for the packing to shrink.
bool MakeFile(const std::string& path, uint64_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> piece(1u << 20);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < bytes && out;) {
        for (uint64_t& word : piece) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const uint64_t size = std::min<uint64_t>(bytes - done, piece.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(size));
        done += size;
    }
    return static_cast<bool>(out);
}

// The upload side of the backup with one job at a time: the transfer manager to the loopback
// server.
class Uploads
{
  public:
    Uploads() : m_manager(Settings()) { m_manager.StartUp(); }
    ~Uploads() { m_manager.ShutDown(); }

    // Hands the package over as the backup would (growth: still being written).
    void Start(const ZipPackageResult& packed, const std::string& name,
               std::shared_ptr<PackageGrowth> growth = nullptr)
    {
        CUploadJob job = transfer_test::PackageJob(packed.packagePath, ToUtf16("/bench/" + name),
                                                   packed.packageSize,
                                                   ToUtf16(transfer_bench::kGuid));
        job.m_strSignature = packed.signature;
        job.m_packageGrowth = std::move(growth);
        job.m_pUploadCallBackFunc = [this](CUploadJob& j) {
            if (transfer_test::IsFinal(j.m_nStatus)) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_ended = true;
                m_completed = j.m_nStatus == DOWNLOAD_STATUS_COMPLETED;
                m_changed.notify_all();
            }
            return 1;
        };
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ended = m_completed = false;
        }
        std::vector<CUploadJob> jobs{job};
        m_manager.EnQueueMultiUploadJobs(jobs, 1);
    }
    // Waits for the job's end; true when it completed.
    bool Completed()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_ended; });
        return m_completed;
    }

  private:
    static TransferSettings Settings()
    {
        transfer_bench::BenchServer& server = transfer_bench::Server();
        TransferSettings settings;
        settings.serverName = server.Host();
        settings.resumeSession = [&server] { return server.Session(); };
        return settings;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_completed = false;
    COnlineTransferManager m_manager;
};

} // namespace

int main(int argc, char** argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    transfer_bench::BenchServer& server = transfer_bench::Server();
    if (!server.Ok()) {
        std::fprintf(stderr, "the loopback server did not start\n");
        return 1;
    }
    SetSessionRateSource([] { return 0xFFFFFFFFu; });
    const std::string source = server.File("large.bin");
    const std::string packages = server.File("packages");
    std::filesystem::create_directories(packages);
    if (!MakeFile(source, mib << 20)) {
        std::fprintf(stderr, "the file could not be made\n");
        return 1;
    }
    std::printf("a file of %llu MiB, load %s\n", static_cast<unsigned long long>(mib),
                Load().c_str());

    MyZipProgress progress;
    double wall = Seconds(CLOCK_MONOTONIC);
    double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const ZipPackageResult packed =
        ZipFileWithPassword(packages, u"large.bin", ToUtf16(source), u"zp", progress);
    const double packWall = Seconds(CLOCK_MONOTONIC) - wall;
    const double packCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    if (packed.value != kZipSucceeded) {
        std::fprintf(stderr, "the packing failed (%d)\n", packed.value);
        return 1;
    }
    std::printf("pack:   %7.2f s wall, %7.2f CPU-s, %.1f MB/s\n", packWall, packCpu,
                static_cast<double>(packed.packageSize) / packWall / 1e6);

    Uploads uploads;
    wall = Seconds(CLOCK_MONOTONIC);
    cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    uploads.Start(packed, "large.bin");
    if (!uploads.Completed()) {
        std::fprintf(stderr, "the upload did not complete\n");
        return 1;
    }
    const double uploadWall = Seconds(CLOCK_MONOTONIC) - wall;
    const double uploadCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    std::printf("upload: %7.2f s wall, %7.2f CPU-s (client and server), %.1f MB/s\n", uploadWall,
                uploadCpu, static_cast<double>(packed.packageSize) / uploadWall / 1e6);
    std::filesystem::remove(ToUtf8(packed.packagePath));

    // The two overlapped, as the backup runs them: the file read once for its digest and CRC,
    // then its package handed on while it is written.
    wall = Seconds(CLOCK_MONOTONIC);
    cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    double handedAt = 0;
    const ZipPackageResult streamed = ZipFileWithPassword(
        packages, u"large.bin", ToUtf16(source), u"zp", progress, u"/", false, kZipPackageLimit,
        [&](const ZipPackageResult& described, const std::shared_ptr<PackageGrowth>& growth) {
            handedAt = Seconds(CLOCK_MONOTONIC) - wall;
            uploads.Start(described, "large-overlapped.bin", growth);
            return true;
        });
    const double packedAt = Seconds(CLOCK_MONOTONIC) - wall;
    if (streamed.value != kZipSucceeded || !streamed.handedOver || !uploads.Completed()) {
        std::fprintf(stderr, "the overlapped backup did not complete\n");
        return 1;
    }
    const double bothWall = Seconds(CLOCK_MONOTONIC) - wall;
    const double bothCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    const double bound = std::max(packWall, uploadWall);
    std::printf("both:   %7.2f s wall, %7.2f CPU-s (handed on after %.2f s, packed after %.2f s)\n",
                bothWall, bothCpu, handedAt, packedAt);
    std::printf("phase bound %.2f s, the phases one after the other %.2f s, overlapped %.2f s "
                "= %.2f x the bound; load %s\n",
                bound, packWall + uploadWall, bothWall, bothWall / bound, Load().c_str());
    std::filesystem::remove(source);
    std::filesystem::remove(ToUtf8(streamed.packagePath));
    return 0;
}
