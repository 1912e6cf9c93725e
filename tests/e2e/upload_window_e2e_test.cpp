// The real VelmoService stopped, by SIGTERM and by SIGKILL, while a large file's upload (its
// package handed on as it was written) has a window of blocks on its way, each block waiting a
// little at the loopback server, at a random moment between a tenth and nine tenths of its
// blocks (each run prints its seed; VELMO_E2E_STOP_SEED=<seed> replays it). Started
// again, the service resumes the upload under the same upload id: it sends each block the
// stopped run had no answer for once, in order, and nothing before them; of the blocks the
// server held already, at most a window's worth go again (the replies the stop cut off); the
// server's package is byte for byte the package the service made, and every file has one
// version.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/upload_window.h"
#include "tests/e2e/service_run_test_support.h"

namespace
{

constexpr std::chrono::seconds kRunBound{240};
// Many blocks (750), its package written whole before its upload begins: a resumed run takes
// up only a whole package (one stopped while it was written is made anew).
constexpr size_t kLargeBytes = 30u << 20;

class UploadWindowStop : public e2e::ServiceRunTest, public ::testing::WithParamInterface<int>
{
  protected:
    void SetUp() override
    {
        StartBusAndServer(2000000000);
        ASSERT_FALSE(HasFatalFailure());
        m_server->Server().RecordUploadBlocks();
        m_server->Server().Faults().SetBlockDelayMs(3);
    }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
    }

    const testserver::Upload* LargeUpload(testserver::BackupStore& store)
    {
        for (const testserver::Machine* machine : store.MachinesOf(kEmail))
            for (const testserver::Upload* upload : store.UploadsOf(machine->guid))
                if (upload->version.path == m_files.back().path)
                    return upload;
        return nullptr;
    }

    static std::string ReadAll(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_P(UploadWindowStop, TheResumeSendsOnlyWhatIsMissingAndThePackageIsWhole)
{
    const int signal = GetParam();
    const char* const asked = std::getenv("VELMO_E2E_STOP_SEED");
    const uint64_t seed =
        asked != nullptr ? std::strtoull(asked, nullptr, 10) : std::random_device{}();
    std::mt19937_64 random(seed);
    // Tenths of the large file's blocks the server holds when the service is stopped.
    const size_t tenths = std::uniform_int_distribution<size_t>(1, 9)(random);
    std::cerr << "upload window stop at " << tenths << "/10, seed " << seed
              << " (VELMO_E2E_STOP_SEED=" << seed << " replays it)\n";
    RecordProperty("seed", std::to_string(seed));
    MakeTree(80 + static_cast<uint64_t>(signal), 3, 20000, kLargeBytes, 1);
    ASSERT_EQ(StartSignedIn(), 0);
    const std::set<std::string> before = SegmentKeys();
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    // The package written whole: a resumed run takes up only a whole one.
    const auto packageWritten = [&] {
        uint64_t size = 0;
        {
            testserver::BackupStore& store = m_server->Server().Store();
            std::lock_guard<std::mutex> guard(store.Mutex());
            const testserver::Upload* upload = LargeUpload(store);
            if (upload == nullptr)
                return false;
            size = upload->version.assetSize;
        }
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder / "data", error))
            if (entry.path().extension() == ".zip" && entry.file_size(error) == size)
                return true;
        return false;
    };
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            const auto [received, blocks] = UploadReceived(m_files.back().path);
            return blocks > 0 && received * 10 >= blocks * tenths && packageWritten();
        },
        kRunBound))
        << "the large file never got " << tenths << "/10 uploaded";
    Stop(signal);
    // The requests the service had sent ahead are still taken by the server after it went.
    for (auto [count, quiet] = std::pair<size_t, int>{0, 0}; quiet < 8;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t now = m_server->Server().UploadBlocksSeen().size();
        quiet = now == count ? quiet + 1 : 0;
        count = now;
    }

    // What the server held when the service went, and the package the service had made.
    int32_t uploadId = 0;
    uint32_t blocks = 0;
    std::vector<bool> held;
    uint64_t assetSize = 0;
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        const testserver::Upload* upload = LargeUpload(store);
        ASSERT_NE(upload, nullptr);
        uploadId = upload->id;
        blocks = upload->totalBlocks;
        held = upload->received;
        assetSize = upload->version.assetSize;
    }
    std::string package;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "data"))
        if (entry.path().extension() == ".zip" && entry.file_size() == assetSize)
            package = ReadAll(entry.path());
    ASSERT_EQ(package.size(), assetSize) << "the large file's package is not in the data folder";
    size_t deepest = 0;
    const std::vector<testserver::UploadBlockSeen> seenBefore =
        m_server->Server().UploadBlocksSeen();
    for (const testserver::UploadBlockSeen& seen : seenBefore)
        if (seen.uploadId == uploadId)
            deepest = std::max(deepest, seen.behind + 1);
    EXPECT_EQ(deepest, UploadWindow::kDepth) << "no window was on its way";
    size_t firstMissing = 0;
    while (firstMissing < held.size() && held[firstMissing])
        ++firstMissing;
    ASSERT_LT(firstMissing, held.size()) << "the upload was whole before the stop";

    // Started again, the run goes on by itself and ends.
    ASSERT_EQ(StartSignedIn(), 1) << "the stopped backup is not there to go on with";
    ASSERT_TRUE(e2e::WaitUntil([&] { return Finished(true, before); }, kRunBound))
        << "the resumed backup never ended";
    ExpectHistory(true, SegmentsSince(before), "backup");
    ExpectEveryFileServed();

    // The resumed run's blocks: from where the stopped run's acknowledged blocks ended, each
    // once, in order; of those the server held, no more than were on their way.
    std::vector<int32_t> resumed;
    const std::vector<testserver::UploadBlockSeen> seen = m_server->Server().UploadBlocksSeen();
    for (size_t i = seenBefore.size(); i < seen.size(); ++i)
        if (seen[i].uploadId == uploadId)
            resumed.push_back(seen[i].index);
    ASSERT_FALSE(resumed.empty());
    const int32_t from = resumed.front();
    EXPECT_LE(from, static_cast<int32_t>(firstMissing));
    size_t heldAgain = 0;
    for (size_t i = 0; i < resumed.size(); ++i) {
        EXPECT_EQ(resumed[i], from + static_cast<int32_t>(i)) << "block " << i << " of the resume";
        heldAgain += held[static_cast<size_t>(resumed[i])] ? 1 : 0;
    }
    EXPECT_EQ(from + static_cast<int32_t>(resumed.size()), static_cast<int32_t>(blocks));
    EXPECT_LE(heldAgain, UploadWindow::kDepth) << "blocks the server held sent again";

    // The server's package is the one the service made, and each file has one version.
    testserver::BackupStore& store = m_server->Server().Store();
    std::string stored;
    {
        std::lock_guard<std::mutex> guard(store.Mutex());
        EXPECT_EQ(LargeUpload(store), nullptr) << "an upload was left open";
        for (const testserver::Machine* machine : store.MachinesOf(kEmail)) {
            std::map<std::string, int> versions;
            for (const testserver::FileVersion& file : machine->files) {
                ++versions[file.path];
                if (file.path == m_files.back().path)
                    stored = ReadAll(store.Folder() / "packages" / file.package);
            }
            for (const auto& [path, count] : versions)
                EXPECT_EQ(count, 1) << path;
        }
    }
    EXPECT_TRUE(stored == package) << "the server's package differs from the service's";
    Stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Signals, UploadWindowStop, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("Term")
                                                          : std::string("Kill");
                         });

} // namespace
