// The real VelmoService stopped at random moments, by SIGTERM and by SIGKILL, during a first
// backup, a second backup of the tree with a few files changed (most of its stops, and always its
// first, while its unchanged-file list is being sent, which the server takes slowly), a restore of
// the second restore point into a chosen folder and a restore of the first one to former places
// over a changed tree. After each stop the service is started again and signed in, and the
// interrupted run resumes by itself. The restore to former places stops first right after one of
// its files was exchanged with the file in its place, and that restored file is edited before the
// service comes back. At the end every restore point lists every file, every file is
// byte for byte what it should be, the counters and the history of each run are true, no temporary
// file is left in a user folder or in the data folder, nothing was placed twice, and the trash
// holds exactly the copies the last restore replaced, each with its ".trashinfo".
//
// The test run takes the short form (122 files, 12 stops, under a minute);
// VELMO_E2E_STOP_ANYWHERE=full runs the full one (3,000 small and a dozen 1-3 MiB files, 32
// stops), which takes minutes. Each run prints its seed, and VELMO_E2E_STOP_SEED=<seed> replays
// its tree, moments and signals.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/service_run_test_support.h"
#include "tools/testserver/fault_injection.h"

namespace
{

namespace fs = std::filesystem;
using e2e::ControlClient;
using e2e::FilesUnder;
using e2e::IsRestoreTemporary;
using e2e::ListOf;
using e2e::RestoreList;
using e2e::SealedFile;
using e2e::Segment;
using e2e::TreeFile;
using e2e::UntilAnswered;
using e2e::WaitUntil;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using velmo::platform::ToUtf16;

struct Form {
    const char* name;
    int smallFiles;
    int largeFiles;
    size_t largeMin, largeMax;
    int stopsPerPhase;
    int bandwidth; // bytes per second: each run lasts long enough for its stops
    std::chrono::seconds phaseBound; // one run's last stretch, on a loaded machine
    int changedFiles;     // by the second backup
    // The server's, per unchanged-list block: each send (sent anew after every stop) lasts
    // longer than the latest stop after a start (1.5 s), so every stop planned for it lands.
    int listBlockDelayMs;
};
// The short form keeps well under a minute on a loaded two-core machine; its list is 3 blocks.
constexpr Form kShort{"short", 120, 2, 1 << 20, 3 << 19, 3, 3000000, std::chrono::seconds(120),
                      6, 800};
// Its list is some 64 blocks.
constexpr Form kFull{"full", 3000, 12, 1 << 20, 3 << 20, 8, 8000000, std::chrono::seconds(900),
                     40, 60};

enum class Phase { Backup, SecondBackup, RestoreToFolder, RestoreToFormerPlaces };
constexpr int kPhases = 4;
const char* NameOf(Phase phase)
{
    switch (phase) {
    case Phase::Backup:
        return "first backup";
    case Phase::SecondBackup:
        return "second backup";
    case Phase::RestoreToFolder:
        return "restore to a chosen folder";
    case Phase::RestoreToFormerPlaces:
        return "restore to former places";
    }
    return "";
}
bool IsBackup(Phase phase)
{
    return phase == Phase::Backup || phase == Phase::SecondBackup;
}

// What one phase went through, for the report.
struct PhaseFigures {
    int term = 0, kill = 0;
    int inListSend = 0; // stops that came while the unchanged-file list was on its way
    int lostStarts = 0; // restarted by hand: the service had nothing to resume
    std::vector<std::string> moments;
    double seconds = 0;
    uint32_t complete = 0, failed = 0, total = 0; // end counters as the service showed them
    bool countersSeen = false;
    // The run ended between the last look and the stop: the service started again has nothing
    // to show, and the history alone tells the end.
    bool endedBeforeTheStop = false;
};

class StopAnywhere : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override
    {
        const char* const asked = std::getenv("VELMO_E2E_STOP_ANYWHERE");
        m_form = asked != nullptr && std::string(asked) == "full" ? kFull : kShort;
        if (const char* seed = std::getenv("VELMO_E2E_STOP_SEED"))
            m_seed = std::strtoull(seed, nullptr, 10);
        else
            m_seed = std::random_device{}();
        m_random.seed(m_seed);
        std::cerr << "stop-anywhere, " << m_form.name << " form, seed " << m_seed
                  << " (VELMO_E2E_STOP_SEED=" << m_seed << " replays it)\n";
        RecordProperty("seed", std::to_string(m_seed));

        StartBusAndServer(m_form.bandwidth);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "stop-anywhere failed with seed " << m_seed << "\n";
            PrintLogs();
        }
        ServiceRunTest::TearDown();
    }

    // The phase's run ended: a row of its kind that was not there before, finished.
    bool Finished(Phase phase, const std::set<std::string>& before)
    {
        return ServiceRunTest::Finished(IsBackup(phase), before);
    }

    // The tree: files of a few bytes to a few blocks in nested folders, and some of 1-3 MiB;
    // none compresses, every name is unique.
    void MakeTree()
    {
        const std::string tree = m_folder / "tree";
        const int count = m_form.smallFiles + m_form.largeFiles;
        for (int i = 0; i < count; ++i) {
            size_t size;
            if (i >= m_form.smallFiles)
                size = Between(m_form.largeMin, m_form.largeMax);
            else if (i == 0)
                size = 0;
            else if (const uint64_t kind = m_random() % 20; kind < 14)
                size = Between(1, 8192);
            else if (kind < 19)
                size = Between(8192, 65536);
            else
                size = Between(65536, 200000);
            TreeFile file;
            file.name = "f" + std::to_string(i) + ".bin";
            const std::string folder = tree + "/d" + std::to_string(i % 16) + (i % 3 ? "" : "/deep");
            file.path = folder + "/" + file.name;
            file.content = RandomContent(size);
            fs::create_directories(folder);
            std::ofstream(file.path, std::ios::binary) << file.content;
            m_files.push_back(std::move(file));
        }
    }
    size_t Between(size_t low, size_t high)
    {
        return std::uniform_int_distribution<size_t>(low, high)(m_random);
    }
    std::string RandomContent(size_t size)
    {
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(m_random() >> 24);
        return bytes;
    }

    // Each restore point of this computer as the server holds it, with the files it lists.
    struct ServedPoint {
        testserver::RestorePoint point;
        std::vector<testserver::FileVersion> files;
    };
    std::vector<ServedPoint> ServedPoints()
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        std::vector<ServedPoint> points;
        for (const testserver::Machine* machine : store.MachinesOf(kEmail))
            for (const testserver::RestorePoint& point : machine->restorePoints) {
                ServedPoint served{point, {}};
                if (const auto key = testserver::TimeKey(point.backupTime))
                    for (const testserver::FileVersion* file :
                         store.FilesOfRestorePoint(*machine, *key))
                        served.files.push_back(*file);
                points.push_back(std::move(served));
            }
        return points;
    }

    // The unchanged-file lists the server took, and the one arriving: its blocks taken and
    // its block count (0 and 0 when none arrives).
    struct ListSend {
        size_t taken = 0;
        int received = 0, total = 0;
    };
    ListSend ListSendState()
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        ListSend state;
        for (const testserver::Machine* machine : store.MachinesOf(kEmail))
            state.taken += machine->unchangedLists.size();
        for (const auto& [key, pending] : store.PendingLists())
            if (pending.nextIndex > state.received)
                state = {state.taken, pending.nextIndex, pending.totalBlocks};
        return state;
    }
    // A stopped service's half-sent list stays on the server until the next send begins
    // anew; forgotten here, so the next stop waits for the next send.
    void ForgetHalfSentLists()
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        store.PendingLists().clear();
    }

    // Waits for a moment of the unchanged-list send: while a random block of it is on its way,
    // or (unless inside) just as the server took the whole list; what it was. A run stopped as
    // its list was taken may end without sending it again, and the stops after it with it.
    std::string WaitForListMoment(const std::function<bool()>& finished, bool inside)
    {
        const size_t takenBefore = ListSendState().taken;
        const auto taken = [&] { return ListSendState().taken > takenBefore; };
        const auto poll = std::chrono::milliseconds(2);
        if (!inside && m_random() % 4 == 0) {
            WaitUntil([&] { return taken() || finished(); }, m_form.phaseBound, poll);
            return "as the server took the unchanged-file list";
        }
        ListSend state;
        WaitUntil(
            [&] {
                state = ListSendState();
                return state.received > 0 || taken() || finished();
            },
            m_form.phaseBound, poll);
        if (state.received == 0)
            return "the unchanged-file list taken before its first block was seen";
        const int block = static_cast<int>(Between(1, std::max(1, state.total - 1)));
        WaitUntil([&] { return ListSendState().received >= block || taken() || finished(); },
                  m_form.phaseBound, poll);
        // Well inside the server's wait for the next block.
        std::this_thread::sleep_for(std::chrono::milliseconds(
            Between(0, static_cast<size_t>(m_form.listBlockDelayMs / 2))));
        return "unchanged-file list block " + std::to_string(block) + " of " +
               std::to_string(state.total);
    }

    // Runs one phase through its stops: each at a random moment (a random number of its files
    // done, a moment of the second backup's unchanged-file list, or a random time after a
    // start), by SIGTERM or SIGKILL at random; then to its end. files: the files of its run.
    void RunPhase(Phase phase, const std::function<void()>& start, PhaseFigures& figures,
                  uint32_t files)
    {
        const auto began = Clock::now();
        const std::set<std::string> before = SegmentKeys();
        const auto finished = [&] { return Finished(phase, before); };
        // The counters as the run shows them, last seen; a finished backup clears its own.
        const auto sample = [&] {
            const auto counters = Counters(IsBackup(phase));
            if (counters && (std::get<0>(*counters) > 0 || std::get<2>(*counters) > 0)) {
                std::tie(figures.complete, figures.failed, figures.total) = *counters;
                figures.countersSeen = true;
            }
            return counters ? std::get<0>(*counters) : 0u;
        };
        const int expectedResume = IsBackup(phase) ? 1 : 2;
        start();
        if (testing::Test::HasFatalFailure())
            return;
        auto startedAt = Clock::now();
        for (int stop = 0; stop < m_form.stopsPerPhase; ++stop) {
            std::string moment;
            const uint64_t kind = m_random() % 4;
            // The second backup's first stop always comes inside the list's send, and only its
            // last may come as the list is taken.
            if (phase == Phase::SecondBackup && (kind != 0 || stop == 0)) {
                moment = WaitForListMoment(finished,
                                           stop == 0 || stop + 1 < m_form.stopsPerPhase);
            } else if (phase == Phase::SecondBackup || kind == 0) {
                const auto delay = std::chrono::milliseconds(Between(0, 1500));
                WaitUntil(
                    [&] {
                        sample();
                        return finished() || Clock::now() >= startedAt + delay;
                    },
                    m_form.phaseBound);
                moment = std::to_string(delay.count()) + " ms after the start";
            } else {
                // The stops left spread over the files left, on average.
                const uint32_t done = std::min(sample(), files - 1);
                const uint32_t span =
                    std::max(1u, 2 * (files - done) / (m_form.stopsPerPhase - stop + 1));
                const uint32_t target = std::min<uint32_t>(
                    done + static_cast<uint32_t>(Between(1, span)), files - 1);
                WaitUntil([&] { return sample() >= target || finished(); }, m_form.phaseBound);
                std::this_thread::sleep_for(std::chrono::milliseconds(Between(0, 300)));
                moment = "near " + std::to_string(target) + "/" + std::to_string(files) + " files";
            }
            if (finished())
                break;
            const int signal = m_random() % 2 ? SIGTERM : SIGKILL;
            (signal == SIGTERM ? figures.term : figures.kill)++;
            if (phase == Phase::SecondBackup && ListSendState().received > 0) {
                ++figures.inListSend;
                moment += ", in the list's send";
            }
            figures.moments.push_back(std::string(signal == SIGTERM ? "TERM " : "KILL ") + moment);
            Stop(signal);
            ForgetHalfSentLists();
            figures.countersSeen = false;
            const int resume = StartSignedIn();
            ASSERT_GE(resume, 0);
            startedAt = Clock::now();
            sample();
            if (finished()) {
                figures.endedBeforeTheStop = !figures.countersSeen;
                break; // it ended before the stop came
            }
            if (resume != expectedResume) {
                // Nothing to resume: the stop came before the run had recorded itself. A
                // restore's start was accepted before the stop, so the service lost it.
                figures.lostStarts++;
                if (!IsBackup(phase))
                    ADD_FAILURE() << NameOf(phase) << ": after stop " << stop + 1
                                  << " the sign-in had nothing to resume (kind " << resume << ")";
                start();
                if (testing::Test::HasFatalFailure())
                    return;
            }
        }
        // The last stretch.
        const bool ended = WaitUntil(
            [&] {
                sample();
                return finished();
            },
            m_form.phaseBound);
        figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        sample();
        Report(phase, figures, before);
        ASSERT_TRUE(ended) << NameOf(phase) << " never ended";
        // A finished backup clears its counters: a last stretch that ends before the first look
        // shows none, and its history row alone tells its end; so does a run that ended just
        // before its last stop.
        if (!figures.countersSeen && (IsBackup(phase) || figures.endedBeforeTheStop))
            return;
        EXPECT_TRUE(figures.countersSeen) << NameOf(phase) << ": no counters were shown";
        EXPECT_EQ(figures.complete, files) << NameOf(phase) << ": complete files at the end";
        EXPECT_EQ(figures.failed, 0u) << NameOf(phase) << ": failed files at the end";
        EXPECT_EQ(figures.total, files) << NameOf(phase) << ": files of the run";
    }

    // What the phase went through: its stops, its time, its end counters and its segments.
    void Report(Phase phase, const PhaseFigures& f, const std::set<std::string>& before)
    {
        std::ostringstream report;
        report << "stop-anywhere, " << NameOf(phase) << ": " << f.term << " SIGTERM, " << f.kill
               << " SIGKILL of " << m_form.stopsPerPhase << " planned";
        if (phase == Phase::SecondBackup)
            report << " (" << f.inListSend << " in the unchanged-file list's send)";
        report << ", " << f.lostStarts << " started again, " << f.seconds << " s, end counters "
               << f.complete << " complete " << f.failed << " failed of " << f.total << "\n";
        for (const std::string& moment : f.moments)
            report << "    " << moment << "\n";
        report << "    segments (status/files):";
        for (const Segment& segment : Segments())
            if (before.count(segment.key) == 0)
                report << " " << segment.status << "/" << segment.fileCount;
        std::cerr << report.str() << "\n";
    }

    Form m_form = kShort;
    uint64_t m_seed = 0;
    std::mt19937_64 m_random;
};

TEST_F(StopAnywhere, BackupAndRestoresLoseNothingToStops)
{
    const auto began = Clock::now();
    MakeTree();
    ASSERT_EQ(StartSignedIn(), 0);
    PhaseFigures figures[kPhases];
    std::set<std::string> keysAfter[kPhases];
    const uint32_t treeFiles = static_cast<uint32_t>(m_files.size());
    std::set<std::string> allNames;
    for (const TreeFile& file : m_files)
        allNames.insert(file.name);
    // Each path's content as each backup took it.
    const auto contents = [&] {
        std::map<std::string, std::string> byPath;
        for (const TreeFile& file : m_files)
            byPath[file.path] = file.content;
        return byPath;
    };

    // 1. The first backup. Two refused done reports keep the finished run's counters in view.
    auto fault = testserver::ParseFaultRule("206:refuse=503:count=2", nullptr);
    ASSERT_TRUE(fault.has_value());
    m_server->Server().Faults().Add(*fault);
    RunPhase(Phase::Backup, [&] { StartBackup(); }, figures[0], treeFiles);
    ASSERT_FALSE(HasFatalFailure());
    keysAfter[0] = SegmentKeys();
    {
        std::string guid;
        const std::vector<testserver::FileVersion> served = ServedFiles(guid);
        std::map<std::string, std::string> signatures;
        for (const testserver::FileVersion& file : served)
            signatures[file.path] = file.signature;
        std::vector<std::string> unsent;
        for (const TreeFile& file : m_files)
            if (signatures.count(file.path) == 0)
                unsent.push_back(file.path);
        EXPECT_TRUE(unsent.empty()) << unsent.size() << " tree files the server has no version of, e.g. "
                                    << unsent.front();
    }
    const std::map<std::string, std::string> firstContents = contents();

    // 2. A few files changed, the rest as they were: the second backup sends the changed ones
    // and names the others in its unchanged-file list, whose blocks the server takes slowly, so
    // that the stops find the list on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a restore point of its own
    std::set<std::string> changedNames;
    while (changedNames.size() < static_cast<size_t>(m_form.changedFiles)) {
        TreeFile& file = m_files[Between(0, m_files.size() - 1)];
        if (!changedNames.insert(file.name).second)
            continue;
        file.content = "second " + RandomContent(Between(0, 20000));
        std::ofstream(file.path, std::ios::binary | std::ios::trunc) << file.content;
    }
    m_server->Server().Faults().SetListBlockDelayMs(m_form.listBlockDelayMs);
    RunPhase(Phase::SecondBackup, [&] { StartBackup(); }, figures[1],
             static_cast<uint32_t>(changedNames.size()));
    m_server->Server().Faults().SetListBlockDelayMs(0);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(figures[1].inListSend, 0) << "no stop came while the unchanged-file list was sent";
    keysAfter[1] = SegmentKeys();
    const std::map<std::string, std::string> secondContents = contents();

    // Each backup's restore point is done and lists every file of the tree.
    const std::vector<ServedPoint> points = ServedPoints();
    {
        std::ostringstream listing;
        listing << "stop-anywhere, restore points (time, done, files):";
        for (const ServedPoint& served : points)
            listing << " " << served.point.backupTime << " " << served.point.done << " "
                    << served.files.size() << ";";
        std::cerr << listing.str() << "\n";
    }
    for (const ServedPoint& served : points) {
        std::set<std::string> listed;
        for (const testserver::FileVersion& file : served.files)
            listed.insert(file.path);
        size_t missing = 0;
        for (const TreeFile& file : m_files)
            missing += listed.count(file.path) == 0;
        EXPECT_TRUE(served.point.done) << "the restore point " << served.point.backupTime;
        EXPECT_EQ(missing, 0u) << "the restore point " << served.point.backupTime << " lists "
                               << served.files.size() << " files of " << m_files.size();
        EXPECT_EQ(listed.size(), m_files.size()) << served.point.backupTime;
    }
    ASSERT_EQ(points.size(), 2u) << "restore points on the server";

    // 3. The second restore point into a chosen folder.
    const std::string restored = m_folder / "restored";
    RunPhase(Phase::RestoreToFolder, [&] { StartRestore(restored, points[1].files); },
             figures[2], treeFiles);
    ASSERT_FALSE(HasFatalFailure());
    keysAfter[2] = SegmentKeys();
    ExpectExactly(restored, secondContents, "the chosen folder");

    // 4. A third of the tree deleted, a third changed; the first restore point back to its
    // former places. Each file still there is replaced, and its copy goes to the trash.
    const std::map<std::string, std::string>& originals = firstContents;
    std::vector<size_t> order(m_files.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), m_random);
    std::map<std::string, std::pair<std::string, std::string>> replaced; // name -> path, content
    for (size_t k = 0; k < order.size(); ++k) {
        const TreeFile& file = m_files[order[k]];
        if (k % 3 == 0) {
            fs::remove(file.path);
            continue;
        }
        std::string content = file.content;
        if (k % 3 == 1) {
            content = "changed " + RandomContent(Between(0, 30000));
            std::ofstream(file.path, std::ios::binary | std::ios::trunc) << content;
        }
        replaced[file.name] = {file.path, content};
    }
    // Its first stop comes right after one of its files was exchanged with the file in its place
    // (a SIGKILL from a library preloaded into the service), and that restored file is edited
    // before the service comes back: the old file and the edit both end in the trash.
    std::string editedPath, editedContent;
    const auto startAndStopAtAnExchange = [&] {
#ifdef VELMO_STOP_AFTER_EXCHANGE_LIB
        const std::string reportPath = m_folder / "exchanged";
        Stop(SIGTERM);
        const char* asan = std::getenv("ASAN_OPTIONS");
        m_moreEnvironment = {
            {"LD_PRELOAD", VELMO_STOP_AFTER_EXCHANGE_LIB},
            {"VELMO_STOP_AT_EXCHANGE", std::to_string(Between(1, replaced.size()))},
            {"VELMO_EXCHANGED_PATH", reportPath},
            // The preloaded library comes before the sanitizer's runtime.
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
        ASSERT_GE(StartSignedIn(), 0);
        m_moreEnvironment.clear();
        StartRestore("", points[0].files);
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(reportPath); }, m_form.phaseBound))
            << "the restore never stopped after an exchange";
        m_service->Wait();
        m_client.reset();
        m_service.reset();
        editedPath = e2e::ReadText(reportPath);
        std::ofstream(editedPath, std::ios::app) << "edited after the stop\n";
        editedContent = e2e::ReadText(editedPath);
        std::cerr << "stop-anywhere, restore to former places: stopped right after the exchange of "
                  << editedPath << ", then that file edited\n";
        ASSERT_EQ(StartSignedIn(), 2) << "the restore did not resume";
#else
        StartRestore("", points[0].files);
#endif
    };
    RunPhase(Phase::RestoreToFormerPlaces, startAndStopAtAnExchange, figures[3], treeFiles);
    ASSERT_FALSE(HasFatalFailure());
    keysAfter[3] = SegmentKeys();
    ExpectExactly("", originals, "the tree");
    ExpectExactly(restored, secondContents, "the chosen folder, untouched since");

    // The trash: exactly the replaced copies, each once, each with its description.
    {
        SCOPED_TRACE("the trash");
        const std::string trash = m_folder / ".local/share/Trash";
        std::set<std::string> names; // in files/
        for (const std::string& path : FilesUnder(trash + "/files"))
            names.insert(fs::path(path).filename().string());
        std::map<std::string, std::vector<std::string>> trashedAs; // original path -> names
        std::vector<std::string> withoutFile;
        for (const std::string& path : FilesUnder(trash + "/info")) {
            const std::string info = fs::path(path).filename().string();
            const std::string name = info.substr(0, info.size() - std::string(".trashinfo").size());
            for (const std::string& line : e2e::Lines(e2e::ReadText(path)))
                if (line.rfind("Path=", 0) == 0)
                    trashedAs[line.substr(5)].push_back(name);
            if (names.erase(name) == 0)
                withoutFile.push_back(info);
        }
        size_t missing = 0, wrong = 0;
        std::vector<std::string> twice;
        for (const auto& [name, copy] : replaced) {
            const auto found = trashedAs.find(copy.first);
            if (copy.first == editedPath && found != trashedAs.end()) {
                // The old file, and the edit the resume replaced.
                std::vector<std::string> held;
                for (const std::string& n : found->second)
                    held.push_back(e2e::ReadText(trash + "/files/" + n));
                std::vector<std::string> expected{copy.second, editedContent};
                std::sort(held.begin(), held.end());
                std::sort(expected.begin(), expected.end());
                EXPECT_TRUE(held == expected)
                    << editedPath << ": the trash holds " << held.size()
                    << " copies, not the old file and the edit";
                trashedAs.erase(found);
                continue;
            }
            if (found == trashedAs.end()) {
                // A resumed restore cannot tell a file it placed before the stop from one that
                // was the same from the start: it leaves both, and trashes neither.
                if (copy.second != originals.at(copy.first))
                    ++missing;
                continue;
            }
            const std::string& replacedContent = copy.second; // a lambda takes no binding
            if (std::none_of(found->second.begin(), found->second.end(), [&](const auto& n) {
                    return e2e::ReadText(trash + "/files/" + n) == replacedContent;
                })) {
                // What was trashed instead says which step put it there.
                ++wrong;
                std::string held;
                for (const std::string& n : found->second) {
                    const std::string text = e2e::ReadText(trash + "/files/" + n);
                    held += " " + n + " (" + std::to_string(text.size()) + " bytes" +
                            (text == originals.at(copy.first) ? ", the backed-up version" : "") + ")";
                }
                ADD_FAILURE() << copy.first << ": " << copy.second.size() << " bytes replaced"
                              << (copy.second == originals.at(copy.first) ? " (unchanged)" : "")
                              << ", the trash holds" << held;
            }
            if (found->second.size() > 1) {
                twice.push_back(copy.first);
                std::string held;
                for (const std::string& n : found->second) {
                    const std::string text = e2e::ReadText(trash + "/files/" + n);
                    held += " " + n + " (" + std::to_string(text.size()) + " bytes" +
                            (text == originals.at(copy.first) ? ", the backed-up version" : "") +
                            (text == copy.second ? ", the replaced one" : "") + ")";
                }
                std::cerr << copy.first << " trashed more than once:" << held << "\n";
            }
            trashedAs.erase(found);
        }
        EXPECT_EQ(missing, 0u) << "replaced copies not in the trash";
        EXPECT_EQ(wrong, 0u) << "trashed copies that are not the replaced ones";
        // A copy of a file already restored: the restore placed it a second time.
        EXPECT_TRUE(twice.empty()) << twice.size() << " files replaced more than once, e.g. "
                                   << twice.front();
        EXPECT_TRUE(trashedAs.empty()) << trashedAs.size() << " restored files placed twice, e.g. "
                                       << trashedAs.begin()->first;
        EXPECT_TRUE(withoutFile.empty()) << withoutFile.size() << " descriptions without their "
                                         << "file, e.g. " << withoutFile.front();
        EXPECT_TRUE(names.empty()) << names.size() << " trashed files without a description, e.g. "
                                   << *names.begin();
    }

    // The history: each phase's segments, counters and files.
    std::vector<Segment> phaseSegments[kPhases];
    for (const Segment& segment : Segments())
        for (int p = 0; p < kPhases; ++p)
            if (keysAfter[p].count(segment.key) && (p == 0 || !keysAfter[p - 1].count(segment.key))) {
                phaseSegments[p].push_back(segment);
                break;
            }
    for (int p = 0; p < kPhases; ++p) {
        std::sort(phaseSegments[p].begin(), phaseSegments[p].end(),
                  [](const Segment& a, const Segment& b) { return a.id < b.id; });
        const Phase phase = static_cast<Phase>(p);
        ExpectHistory(IsBackup(phase), phaseSegments[p], NameOf(phase),
                      phase == Phase::SecondBackup ? changedNames : allNames);
    }

    // Nothing of the runs left in the data folder, and nothing to resume after a restart.
    std::vector<std::string> leftInData;
    for (const std::string& path : FilesUnder(m_folder / "data")) {
        const std::string name = fs::path(path).filename().string();
        if (fs::path(name).extension() == ".zip" || name.find("persist") != std::string::npos ||
            name.find(".tmp") != std::string::npos || IsRestoreTemporary(name))
            leftInData.push_back(path);
    }
    EXPECT_TRUE(leftInData.empty()) << leftInData.size() << " left in the data folder, e.g. "
                                    << leftInData.front();

    // Figures.
    size_t versions = 0, openUploads = 0;
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        for (const testserver::Machine* machine : store.MachinesOf(kEmail)) {
            versions += machine->files.size();
            openUploads += store.UploadsOf(machine->guid).size();
        }
    }
    std::ostringstream report;
    report << "stop-anywhere, " << m_form.name << " form, seed " << m_seed << ": "
           << m_files.size() << " files, "
           << std::chrono::duration<double>(Clock::now() - began).count() << " s in all, "
           << m_starts << " service starts, the longest SIGTERM stop " << m_longestTermMs
           << " ms; the server holds " << versions << " versions, " << openUploads
           << " uploads left open\n";
    std::cerr << report.str();

    Stop(SIGTERM);
    EXPECT_EQ(StartSignedIn(), 0) << "the service still had a run to resume";
    Stop(SIGTERM);
}

// A large file's restore stopped in its middle, by SIGTERM and then by SIGKILL: each start
// resumes it from what was written and recorded, fetching only the blocks still missing, and it
// comes back byte for byte with nothing left beside it. Its blocks from a point on are held at
// the server, so each stop lands where the test wants it.
class LargeRestoreStops : public e2e::ServiceRunTest
{
  protected:
    void SetUp() override { StartBusAndServer(100000000); }
    void TearDown() override
    {
        if (HasFailure())
            PrintLogs();
        ServiceRunTest::TearDown();
    }

    // The large file's blocks asked for since the last look.
    std::vector<int64_t> LargeBlocksAsked()
    {
        std::vector<int64_t> indexes;
        for (const auto& [path, index] : m_server->Server().Faults().TakeDownloadBlocksAsked())
            if (path == m_files.back().path)
                indexes.push_back(index);
        return indexes;
    }
};

TEST_F(LargeRestoreStops, EachStartFetchesOnlyWhatIsMissing)
{
    MakeTree(81, 3, 4096, 12 << 20, 1);
    ASSERT_EQ(StartSignedIn(), 0);
    std::set<std::string> before = SegmentKeys();
    StartBackup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return Finished(true, before); }, 3 * e2e::kWaitBound));

    int64_t blocks = 0;
    std::string guid;
    for (const testserver::FileVersion& file : ServedFiles(guid))
        if (file.path == m_files.back().path)
            blocks = static_cast<int64_t>((file.assetSize + 40959) / 40960);
    ASSERT_GT(blocks, 300);
    testserver::FaultInjector& faults = m_server->Server().Faults();
    faults.NoteDownloadBlocks(true);
    const std::string destination = m_folder / "restored";
    before = SegmentKeys();
    std::set<int64_t> asked; // the large file's, this start's
    // Every block this start asked for up to the hold, and one held.
    const auto heldAt = [&](int64_t hold) {
        return WaitUntil(
            [&] {
                for (int64_t index : LargeBlocksAsked())
                    asked.insert(index);
                return !asked.empty() && *asked.rbegin() >= hold &&
                       static_cast<int64_t>(std::distance(asked.begin(), asked.lower_bound(
                                                                              hold))) ==
                           hold - *asked.begin();
            },
            3 * e2e::kWaitBound);
    };
    // The first start: blocks from 100 on held, then a SIGTERM, which records what was written.
    faults.HoldDownloadBlocksFrom(100);
    StartRestore(destination);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(heldAt(100)) << asked.size() << " blocks asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last replies written
    Stop(SIGTERM);

    // The second start goes on from there, to a SIGKILL while blocks from 200 on are held.
    faults.HoldDownloadBlocksFrom(200);
    LargeBlocksAsked();
    asked.clear();
    ASSERT_EQ(StartSignedIn(), 2) << "the stopped restore is not there to go on with";
    ASSERT_TRUE(heldAt(200)) << asked.size() << " blocks asked";
    const int64_t secondFrom = *asked.begin();
    EXPECT_GT(secondFrom, 100 - 8) << "blocks written before the SIGTERM were fetched again";
    EXPECT_LE(secondFrom, 100);
    Stop(SIGKILL);

    // The third start ends it: from the last record on, every block once more at most.
    faults.HoldDownloadBlocksFrom(-1);
    LargeBlocksAsked();
    asked.clear();
    std::map<int64_t, int> times;
    ASSERT_EQ(StartSignedIn(), 2) << "the killed restore is not there to go on with";
    ASSERT_TRUE(WaitUntil([&] { return Finished(false, before); }, 3 * e2e::kWaitBound));
    for (int64_t index : LargeBlocksAsked())
        ++times[index];
    ASSERT_FALSE(times.empty());
    const int64_t thirdFrom = times.begin()->first;
    EXPECT_GE(thirdFrom, secondFrom) << "blocks recorded before the SIGKILL were fetched again";
    EXPECT_EQ(static_cast<int64_t>(times.size()), blocks - thirdFrom)
        << "the blocks from " << thirdFrom << " on are not each fetched";
    ExpectExactly(destination, Originals(), "restored");
    ExpectHistory(false, SegmentsSince(before), "restore");
    Stop(SIGTERM);
    std::cerr << "a large file of " << blocks << " blocks: after the SIGTERM fetched from block "
              << secondFrom << ", after the SIGKILL from block " << thirdFrom << "\n";
}

} // namespace
