// The real VelmoService restoring a backed-up tree to its former places, over a changed tree,
// killed (SIGKILL) right after one file's exchange with the file in its place; the user then
// edits that restored file in its place, and the placing's record of its own files is damaged
// before the service comes back: its tail torn, garbage after it, or, with the service running,
// its own write cut short as a full disk cuts it (a library preloaded into the service). The
// resumed restore is killed again right after the same file's exchange, which moves the user's
// edit under the restore's own name; the service started once more ends the restore. Each
// chain must keep the replaced file and the user's edit in the trash, each with its info, and
// leave every file restored and nothing of the restore's own beside them.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/e2e/service_run_test_support.h"

namespace
{

namespace fs = std::filesystem;
using e2e::FilesUnder;
using e2e::TreeFile;
using e2e::WaitUntil;

constexpr auto kBound = std::chrono::seconds(180);

class DamagedLedger : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override { StartBusAndServer(50000000); }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
    }

    // The service's environment with the library preloaded and asked as given.
    std::map<std::string, std::string> Preloaded(std::map<std::string, std::string> asked)
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        asked["LD_PRELOAD"] = VELMO_STOP_AFTER_EXCHANGE_LIB;
        // The preloaded library comes before the sanitizer's runtime.
        asked["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        return asked;
    }

    // Waits for the service the library ended after the exchange it was asked to stop at; the
    // path it exchanged.
    std::string StoppedAtTheExchange(const std::string& report)
    {
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(report); }, kBound))
            << "the restore never stopped after the exchange";
        m_service->Wait();
        m_client.reset();
        m_service.reset();
        return e2e::ReadText(report);
    }

    // What the trash holds, by the path its info names: the contents, sorted.
    std::map<std::string, std::vector<std::string>> Trashed()
    {
        const std::string trash = m_folder / ".local/share/Trash";
        std::map<std::string, std::vector<std::string>> held;
        std::set<std::string> files;
        for (const std::string& path : FilesUnder(trash + "/files"))
            files.insert(fs::path(path).filename().string());
        for (const std::string& path : FilesUnder(trash + "/info")) {
            const std::string info = fs::path(path).filename().string();
            const std::string name = info.substr(0, info.size() - std::string(".trashinfo").size());
            EXPECT_EQ(files.erase(name), 1u) << info << " has no file";
            for (const std::string& line : e2e::Lines(e2e::ReadText(path)))
                if (line.rfind("Path=", 0) == 0)
                    held[line.substr(5)].push_back(e2e::ReadText(trash + "/files/" + name));
        }
        EXPECT_TRUE(files.empty()) << files.size() << " trashed files without their info";
        for (auto& [path, contents] : held)
            std::sort(contents.begin(), contents.end());
        return held;
    }
};

TEST_F(DamagedLedger, EveryChainKeepsTheOldFileAndTheUsersEdit)
{
    MakeTree(78, 7, 6000, 50000, 2);
    ASSERT_EQ(StartSignedIn(), 0);
    std::set<std::string> before = SegmentKeys();
    StartBackup();
    ASSERT_TRUE(WaitUntil([&] { return Finished(true, before); }, kBound)) << "the backup";
    std::string guid;
    const std::vector<testserver::FileVersion> served = ServedFiles(guid);
    ASSERT_EQ(served.size(), m_files.size());
    // The last in the list: the files before it are on their way as it is placed.
    const std::string edited = served.back().path;
    const std::string ledger = m_folder / "data/placing_persist.dat";
    const std::string events = m_folder / "events";

    const struct {
        const char* what;
        bool cut; // the service's own write cut short, else the ledger damaged while it is down
        std::string damage;
    } chains[] = {
        {"a torn tail", false, "torn"},
        {"garbage after the last record", false, std::string(40, '\x7f')},
        {"the service's own write cut short on a full disk", true, ""},
    };
    for (const auto& chain : chains) {
        SCOPED_TRACE(chain.what);
        // The service that ended the last run may still be clearing up after it.
        Stop(SIGTERM);
        fs::remove_all(m_folder / ".local");
        std::map<std::string, std::string> replaced;
        for (const TreeFile& file : m_files) {
            replaced[file.path] =
                std::string("changed before the restore: ") + chain.what + " " + file.name + "\n";
            std::ofstream(file.path, std::ios::binary | std::ios::trunc) << replaced[file.path];
        }
        const std::string report = m_folder / "exchanged";
        const size_t eventsBefore = e2e::Lines(e2e::ReadText(events)).size();

        // Stopped right after the exchange of the file, which the user then edits in its place.
        m_moreEnvironment =
            Preloaded({{"VELMO_STOP_AT_EXCHANGE_OF", edited}, {"VELMO_EXCHANGED_PATH", report}});
        ASSERT_EQ(StartSignedIn(), 0);
        before = SegmentKeys();
        StartRestore("", served);
        ASSERT_EQ(StoppedAtTheExchange(report), edited);
        fs::remove(report);
        std::ofstream(edited, std::ios::app) << "edited after the stop\n";
        const std::string editedContent = e2e::ReadText(edited);

        // Damaged while the service is down, or its own write cut short once it runs again; the
        // resumed restore stopped right after the same file's exchange.
        std::map<std::string, std::string> asked{{"VELMO_STOP_AT_EXCHANGE_OF", edited},
                                                 {"VELMO_EXCHANGED_PATH", report}};
        if (chain.cut)
            asked["VELMO_CUT_LEDGER_WRITE_UNLESS_NAMING"] = edited;
        else
            std::ofstream(ledger, std::ios::binary | std::ios::app)
                << (chain.damage == "torn" ? e2e::ReadText(ledger).substr(8, 20) : chain.damage);
        m_moreEnvironment = Preloaded(asked);
        ASSERT_TRUE(StartService());
        // The sign-in resumes the restore, which may reach the exchange, and the library end the
        // service, before the sign-in's result could be read: the exchange tells the resume. The
        // service's own sign-in may have resumed it before this one was asked.
        try {
            EXPECT_EQ(m_client->SignIn(kEmail, kPassword, 30000, 1), std::make_tuple(S_OK, 1));
        } catch (const sdbus::Error&) {
        }
        ASSERT_EQ(StoppedAtTheExchange(report), edited) << "the restore did not resume";
        fs::remove(report);

        // To its end.
        m_moreEnvironment.clear();
        // The sign-in resumes the restore, whose few files left may all be placed before the
        // sign-in's result is read (it then tells no run): its end tells the resume.
        ASSERT_NE(StartSignedIn(), -1);
        ASSERT_TRUE(WaitUntil([&] { return Finished(false, before); }, kBound))
            << "the restore never ended";

        // A cut that fell on another file's record failed that file alone, which the event log
        // says with the ledger's name and the reason: its old file stays where it was.
        const std::vector<std::string> lines = e2e::Lines(e2e::ReadText(events));
        const auto told = [&](const std::string& text) {
            size_t count = 0;
            for (size_t i = eventsBefore; i < lines.size(); ++i)
                count += lines[i].find(text) != std::string::npos;
            return count;
        };
        std::map<std::string, std::string> tree = Originals();
        std::map<std::string, std::vector<std::string>> trashed;
        size_t failed = 0;
        for (const auto& [path, content] : replaced) {
            if (chain.cut && path != edited && e2e::ReadText(path) == content) {
                ++failed;
                tree[path] = content;
                EXPECT_EQ(told("The file " + path +
                               " was not restored: the restore's record of "
                               "its own files, " +
                               ledger + ", cannot be written: " + std::strerror(ENOSPC)),
                          1u)
                    << path;
                continue;
            }
            trashed[path] = {content};
        }
        ExpectExactly("", tree, "the tree");
        trashed[edited].push_back(editedContent);
        std::sort(trashed[edited].begin(), trashed[edited].end());
        const std::map<std::string, std::vector<std::string>> held = Trashed();
        for (const auto& [path, contents] : replaced) {
            const auto found = held.find(path);
            const size_t copies = found == held.end() ? 0 : found->second.size();
            EXPECT_TRUE(found == held.end()
                            ? trashed.count(path) == 0
                            : trashed.count(path) != 0 && found->second == trashed.at(path))
                << path << ": the trash holds " << copies << " copies, not "
                << (trashed.count(path) != 0 ? trashed.at(path).size() : 0)
                << (path == edited ? " (the replaced file and the user's edit)" : "");
        }
        EXPECT_EQ(held.size(), trashed.size()) << "paths in the trash";

        // The damage found at a start is told once, naming the file.
        const size_t damage = told(ledger + ", was damaged");
        if (!chain.cut) {
            EXPECT_EQ(damage, 1u);
        }
        std::cerr << "damaged ledger, " << chain.what << ": " << damage
                  << " event-log lines of damage, " << failed << " files failed by the cut\n";
    }
    Stop(SIGTERM);
    EXPECT_EQ(StartSignedIn(), 0) << "the service still had a run to resume";
    EXPECT_FALSE(fs::exists(ledger));
}

} // namespace
