#pragma once

// Helpers of the whole-service tests that run backups and restores (header only, test code):
// the real VelmoService as a child process on a private bus, signed in to the loopback server
// (in the test process), a tree of files, the restore lists the desktop program passes, and the
// checks of a run's history and of the files it put in place.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/backup_folder_info.h"
#include "catalogue/key_lists.h"
#include "catalogue/resume_files_test_bytes.h"
#include "foundation/property_bag.h"
#include "platform/utf16.h"
#include "server/login_test_server.h"
#include "tests/e2e/private_bus.h"
#include "tests/e2e/service_test_support.h"
#include "tests/e2e/velmo_control_client.h"

namespace e2e
{

using Bytes = std::vector<uint8_t>;
using RunClock = std::chrono::steady_clock;

// One file of the test's tree.
struct TreeFile {
    std::string path;    // absolute
    std::string name;    // unique in the tree
    std::string content; // as backed up
};

// One row of the history as the control interface gives it.
struct Segment {
    uint32_t id = 0;
    std::string key;
    uint32_t kind = 0, fileCount = 0, status = 0;
};

inline CPropertyBag ListOf(const Bytes& blob)
{
    CPropertyBag list;
    EXPECT_TRUE(list.ParseBuffer(blob.data(), blob.size()));
    return list;
}

// The folder selection the desktop program sends for one whole folder.
inline Bytes TreeFolderList(const std::string& path)
{
    CBackupFolderInfo info;
    info.m_strGUID = u"{F-1}";
    info.m_strName = u"tree";
    info.m_strFolderPath = velmo::platform::ToUtf16(path);
    info.m_dwCheckFlag = 2;
    CPropertyBag list;
    Util_BuildFolderList({info}, list);
    EXPECT_TRUE(list.Serialize());
    return Bytes(list.GetBlob(), list.GetBlob() + list.GetTotalSize());
}

// The restore list the desktop program passes: into destination, or back (empty destination).
inline Bytes RestoreList(const std::vector<testserver::FileVersion>& files,
                         const std::string& destination)
{
    using namespace framedbytes;
    using velmo::platform::ToUtf16;
    Bytes bytes = Block({F32(static_cast<uint32_t>(files.size())),
                         F32(destination.empty() ? 1 : 0), FText(ToUtf16(destination))});
    for (const testserver::FileVersion& v : files)
        Append(bytes, Block({FText(ToUtf16(v.path)), FText(u"2026-01-01 00:00:00"),
                             FText(ToUtf16(v.versionValue)),
                             F32(static_cast<uint32_t>(v.backupFileSize)),
                             FText(ToUtf16(v.signature)), FText(ToUtf16(v.zipPassword)),
                             F32(static_cast<uint32_t>(v.assetSize))}));
    return bytes;
}

inline int SealedFile(const Bytes& bytes)
{
    const int fd = ::memfd_create("restore-list", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    return fd;
}

inline double SecondsSince(RunClock::time_point from)
{
    return std::chrono::duration<double>(RunClock::now() - from).count();
}

template <typename Predicate>
bool WaitUntil(Predicate predicate, RunClock::duration bound,
               RunClock::duration poll = std::chrono::milliseconds(50))
{
    const auto end = RunClock::now() + bound;
    while (!predicate()) {
        if (RunClock::now() > end)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Calls until the service stops answering S_FALSE; the last answer.
template <typename Call> auto UntilAnswered(Call call)
{
    const auto end = RunClock::now() + 3 * kWaitBound;
    auto answer = call();
    while (std::get<0>(answer) == S_FALSE && RunClock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer = call();
    }
    return answer;
}

// A restore's temporary names: the download ("<name>.<8 hex>.Velmo") and the unpacked file
// (".<name>.<8 hex>.part").
inline bool IsRestoreTemporary(const std::string& name)
{
    const auto endsWith = [&](const std::string& tail) {
        return name.size() > tail.size() &&
               name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith(".Velmo") || (name[0] == '.' && endsWith(".part"));
}

// Every regular file under folder, by path.
inline std::set<std::string> FilesUnder(const std::string& folder)
{
    std::set<std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->is_regular_file())
            files.insert(it->path().string());
    return files;
}

// The service, its bus and the loopback server of one test, and what the test asks of them as
// the desktop program would.
class ServiceRunTest : public ::testing::Test
{
  protected:
    static constexpr char kEmail[] = "ann@example.com";
    static constexpr char kPassword[] = "right horse";

    // The bus, the program folder, the loopback server with ann's account at bandwidth (bytes
    // per second) and the registry naming it.
    void StartBusAndServer(int bandwidth)
    {
        ASSERT_TRUE(m_bus.Running());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address().c_str(), 1);
        std::filesystem::create_directories(m_folder / "program");
        testserver::AccountConfig account = signin_test::Account(kEmail, kPassword);
        account.quota = uint64_t{8} << 30;
        account.bandwidth = bandwidth;
        m_server = std::make_unique<signin_test::LoopbackServer>(std::vector{std::move(account)});
        ASSERT_TRUE(m_server->Started()) << m_server->Error();
        const std::u16string host = m_server->SharedHost();
        std::ofstream(m_folder / "registry")
            << "VelmoRegistry 1\n[SOFTWARE\\Velmo\\Server]\nServerName=sz:"
            << std::string(host.begin(), host.end()) << "\n";
    }
    void TearDown() override
    {
        m_client.reset();
        m_service.reset();
    }

    std::map<std::string, std::string> Environment() const
    {
        auto environment = ServiceEnvironment(m_folder, m_notify.Path(), m_bus.Address());
        environment["VELMO_CA_FILE"] = signin_test::SharedCas().serverCa;
        environment.insert(m_moreEnvironment.begin(), m_moreEnvironment.end());
        return environment;
    }
    std::string OutputPath(int start) const
    {
        return m_folder / ("output-" + std::to_string(start));
    }

    // Starts the service and connects to it as a desktop program that does not sign in; false
    // when it never got ready.
    bool StartService()
    {
        m_client.reset();
        m_notify.Forget();
        m_service = std::make_unique<ServiceProcess>(std::vector<std::string>{}, Environment(),
                                                     OutputPath(++m_starts), m_binds);
        EXPECT_TRUE(m_service->Started());
        if (!WaitUntil([&] { return m_notify.WaitFor("READY=1"); }, 3 * kWaitBound)) {
            ADD_FAILURE() << "start " << m_starts << " never got ready";
            return false;
        }
        m_client = ControlClient::Connect();
        return true;
    }

    // Starts the service and signs in as the desktop program does after its start; the resume
    // kind of the sign-in result (0 nothing to resume, 1 a backup, 2 a restore), -1 on failure.
    int StartSignedIn()
    {
        if (!StartService())
            return -1;
        EXPECT_EQ(m_client->SignIn(kEmail, kPassword, 30000, 1), std::make_tuple(S_OK, 1));
        const auto [hr, mask, record, flag] =
            UntilAnswered([&] { return m_client->GetSignInResult(); });
        if (hr != S_OK || std::get<0>(record) != 1.0) {
            ADD_FAILURE() << "start " << m_starts << ": the sign-in failed";
            return -1;
        }
        return std::get<6>(record);
    }

    // Stops the service with the signal; a SIGTERM must end it cleanly within the bound.
    void Stop(int signal)
    {
        const auto asked = RunClock::now();
        m_service->Signal(signal);
        const std::optional<int> code = m_service->Wait();
        if (signal == SIGTERM) {
            EXPECT_EQ(code, 0) << "a SIGTERM at start " << m_starts << " did not end the service";
            m_longestTermMs = std::max<int64_t>(
                m_longestTermMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     RunClock::now() - asked)
                                     .count());
        }
        m_client.reset();
        m_service.reset();
    }

    std::vector<Segment> Segments()
    {
        std::vector<Segment> segments;
        const auto [hr, count, rows] = m_client->ReadSummaryHisData();
        for (const auto& row : rows)
            segments.push_back({std::get<0>(row), std::get<1>(row), std::get<2>(row),
                                std::get<5>(row), std::get<8>(row)});
        return segments;
    }
    // The runs whose rows were not there before, oldest first.
    std::vector<Segment> SegmentsSince(const std::set<std::string>& before)
    {
        std::vector<Segment> segments;
        for (const Segment& segment : Segments())
            if (before.count(segment.key) == 0)
                segments.push_back(segment);
        std::sort(segments.begin(), segments.end(),
                  [](const Segment& a, const Segment& b) { return a.id < b.id; });
        return segments;
    }
    std::set<std::string> SegmentKeys()
    {
        std::set<std::string> keys;
        for (const Segment& segment : Segments())
            keys.insert(segment.key);
        return keys;
    }
    // A run of the kind ended: a row of its kind that was not there before, finished.
    bool Finished(bool backup, const std::set<std::string>& before)
    {
        for (const Segment& segment : Segments())
            if (before.count(segment.key) == 0 && (segment.status == 3 || segment.status == 4) &&
                (segment.kind == 2) == !backup)
                return true;
        return false;
    }

    // The progress counters of the kind: complete, failed, total files.
    std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> Counters(bool backup)
    {
        const auto [hr, blob, a, b, c] = m_client->NotifyProgressCartInfo(backup ? 0 : 1);
        if (hr != S_OK)
            return std::nullopt;
        const CPropertyBag list = ListOf(blob);
        uint32_t complete = 0, failed = 0, total = 0;
        list.GetU32(backup ? u"TOTALBACKUPCOMPLETEFILECOUNT" : u"RESTORECOMPLETEFILECOUNT",
                    complete);
        list.GetU32(backup ? u"TOTALBACKUPFAILEDFILECOUNT" : u"RESTOREFAILEDFILECOUNT", failed);
        list.GetU32(backup ? u"TOTALBACKUPFILECOUNT" : u"TOTALRESTOREFILECOUNT", total);
        return std::make_tuple(complete, failed, total);
    }

    // The server's file versions of this computer, the newest of each path, and its GUID.
    std::vector<testserver::FileVersion> ServedFiles(std::string& guid)
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        std::map<std::string, testserver::FileVersion> newest;
        for (const testserver::Machine* machine : store.MachinesOf(kEmail)) {
            guid = machine->guid;
            for (const testserver::FileVersion& file : machine->files)
                newest[file.path] = file;
        }
        std::vector<testserver::FileVersion> files;
        for (const auto& [path, file] : newest)
            files.push_back(file);
        return files;
    }

    // The tree: small files of 1 to smallMostBytes bytes spread over folders "d0" to
    // "d<folders - 1>", then one large file; none compresses. The large one is the last.
    void MakeTree(uint64_t seed, int smallFiles, size_t smallMostBytes, size_t largeBytes,
                  int folders)
    {
        std::mt19937_64 random(seed);
        const std::string tree = m_folder / "tree";
        for (int i = 0; i <= smallFiles; ++i) {
            const size_t size = i == smallFiles ? largeBytes : 1 + random() % smallMostBytes;
            TreeFile file;
            file.name = (i == smallFiles ? "large" : "s" + std::to_string(i)) + ".bin";
            const std::string folder = tree + "/d" + std::to_string(i % folders);
            file.path = folder + "/" + file.name;
            file.content.resize(size);
            for (char& byte : file.content)
                byte = static_cast<char>(random() >> 24);
            std::filesystem::create_directories(folder);
            std::ofstream(file.path, std::ios::binary) << file.content;
            m_files.push_back(std::move(file));
        }
    }

    // Bytes the backup's uploads in flight have sent (its progress snapshot).
    uint64_t InFlightBytes()
    {
        const auto [hr, blob, a, b, c] = m_client->NotifyProgressCartInfo(0);
        uint64_t sent = 0;
        if (hr == S_OK)
            ListOf(blob).GetU64(u"CURBACKUPZIPFILESIZE", sent);
        return sent;
    }

    // Whether the backup's progress snapshot, as the desktop program reads it, says that the
    // service waits for the server.
    bool SnapshotSaysWaiting()
    {
        const auto [hr, blob, a, b, c] = m_client->NotifyProgressCartInfo(0);
        uint32_t waiting = 0;
        return hr == S_OK && ListOf(blob).GetU32(u"WAITINGFORSERVER", waiting) && waiting == 1;
    }

    // How much of the upload of the file at path the server holds: received blocks of all.
    std::pair<size_t, size_t> UploadReceived(const std::string& path)
    {
        testserver::BackupStore& store = m_server->Server().Store();
        std::lock_guard<std::mutex> guard(store.Mutex());
        for (const testserver::Machine* machine : store.MachinesOf(kEmail))
            for (const testserver::Upload* upload : store.UploadsOf(machine->guid))
                if (upload->version.path == path)
                    return {upload->ReceivedCount(), upload->totalBlocks};
        return {0, 0};
    }

    // Every file of the tree has a version on the server.
    void ExpectEveryFileServed()
    {
        std::string guid;
        std::set<std::string> served;
        for (const testserver::FileVersion& file : ServedFiles(guid))
            served.insert(file.path);
        std::vector<std::string> unsent;
        for (const TreeFile& file : m_files)
            if (served.count(file.path) == 0)
                unsent.push_back(file.path);
        EXPECT_TRUE(unsent.empty()) << unsent.size()
                                    << " tree files the server has no version of, e.g. "
                                    << unsent.front();
    }

    void StartBackup()
    {
        ASSERT_EQ(m_client->AddNewFolder(0, TreeFolderList(m_folder / "tree")), S_OK);
        ASSERT_EQ(std::get<0>(m_client->StartBackUp(0, 0, 0)), S_OK);
    }

    // Restores every file the open restore point lists, into destination or back (empty).
    void StartRestore(const std::string& destination)
    {
        std::string guid;
        StartRestore(destination, ServedFiles(guid));
    }

    // Restores the given files of the open restore point, into destination or back (empty).
    void StartRestore(const std::string& destination,
                      const std::vector<testserver::FileVersion>& files)
    {
        std::string guid;
        ServedFiles(guid);
        ASSERT_EQ(files.size(), m_files.size());
        if (!destination.empty())
            std::filesystem::create_directories(destination);
        std::tuple<int32_t, int32_t> started{E_FAIL, 1};
        // The backup may still be closing its run: a start refused for that is asked again.
        WaitUntil(
            [&] {
                const int list = SealedFile(RestoreList(files, destination));
                started = m_client->StartRestoreJobsForLotOfFiles(guid, "desk",
                                                                  sdbus::UnixFd(list));
                ::close(list);
                return started != std::make_tuple(S_FALSE, 0) &&
                       started != std::make_tuple(S_OK, 1);
            },
            3 * kWaitBound);
        ASSERT_EQ(started, std::make_tuple(S_OK, 0));
    }

    // The history of one run: its segments (each start or resume to its stop or end), the last
    // one finished with no failed file and counting the whole run (a resumed run goes on from the
    // counts it had), and each file of the run (names) listed exactly once, successfully; no
    // other.
    void ExpectHistory(bool backup, const std::vector<Segment>& segments, const char* what,
                       const std::set<std::string>& names)
    {
        SCOPED_TRACE(what);
        ASSERT_FALSE(segments.empty());
        std::map<std::string, int> listed;
        for (const Segment& segment : segments) {
            EXPECT_EQ(segment.kind, backup ? 0u : 2u) << segment.key;
            const auto [hr, mask, count, details] = UntilAnswered(
                [&] { return m_client->QueryHistoryDetail(segment.key, backup); });
            EXPECT_EQ(hr, S_OK) << segment.key;
            for (const auto& detail : details) {
                ++listed[std::get<1>(detail)];
                EXPECT_EQ(std::get<5>(detail), 0u) << std::get<1>(detail) << " in " << segment.key;
            }
        }
        EXPECT_EQ(segments.back().status, 3u) << "the last segment " << segments.back().key;
        for (size_t i = 0; i + 1 < segments.size(); ++i)
            EXPECT_TRUE(segments[i].status == 0 || segments[i].status == 1)
                << segments[i].key << " status " << segments[i].status;
        EXPECT_EQ(segments.back().fileCount, names.size()) << "files the run counts";
        size_t missing = 0, twice = 0;
        for (const std::string& name : names) {
            const int n = listed.count(name) ? listed.at(name) : 0;
            missing += n == 0;
            twice += n > 1;
        }
        EXPECT_EQ(missing, 0u) << "files with no history row";
        EXPECT_EQ(twice, 0u) << "files with more than one history row";
        EXPECT_EQ(listed.size(), names.size() - missing) << "history rows of other files";
    }
    // The same of a run of the whole tree.
    void ExpectHistory(bool backup, const std::vector<Segment>& segments, const char* what)
    {
        std::set<std::string> names;
        for (const TreeFile& file : m_files)
            names.insert(file.name);
        ExpectHistory(backup, segments, what, names);
    }

    // The tree's files as backed up, by path.
    std::map<std::string, std::string> Originals() const
    {
        std::map<std::string, std::string> originals;
        for (const TreeFile& file : m_files)
            originals[file.path] = file.content;
        return originals;
    }

    // Every file of files byte for byte under root (prefixed to each path), and nothing else.
    void ExpectExactly(const std::string& root, const std::map<std::string, std::string>& files,
                       const char* what)
    {
        SCOPED_TRACE(what);
        size_t wrong = 0;
        for (const auto& [path, content] : files)
            if (ReadText(root + path) != content || !std::filesystem::exists(root + path)) {
                if (++wrong <= 10)
                    ADD_FAILURE() << "not as it should be: " << root + path;
            }
        EXPECT_EQ(wrong, 0u) << "files not byte-identical";
        std::vector<std::string> temporary, other;
        for (const std::string& path : FilesUnder(root.empty() ? m_folder / "tree" : root)) {
            if (IsRestoreTemporary(std::filesystem::path(path).filename().string()))
                temporary.push_back(path);
            else if (files.count(path.substr(root.size())) == 0)
                other.push_back(path);
        }
        EXPECT_TRUE(temporary.empty()) << temporary.size() << " temporary files left, e.g. "
                                       << temporary.front();
        EXPECT_TRUE(other.empty()) << other.size() << " files nobody put there, e.g. "
                                   << other.front();
    }

    // The service's event records that hold text.
    size_t EventCount(const std::string& text)
    {
        size_t count = 0;
        for (const std::string& line : Lines(ReadText(m_folder / "events")))
            count += line.find(text) != std::string::npos;
        return count;
    }

    // What the service wrote: its last outputs, its event records and its logs.
    void PrintLogs()
    {
        auto print = [](const std::string& title, const std::string& text) {
            constexpr size_t kTail = 16 * 1024;
            std::cerr << "---- " << title << " ----\n"
                      << (text.size() > kTail ? text.substr(text.size() - kTail) : text) << "\n";
        };
        for (int start = std::max(1, m_starts - 1); start <= m_starts; ++start)
            print(OutputPath(start), ReadText(OutputPath(start)));
        print("service events", ReadText(m_folder / "events"));
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(m_folder / "data", ec), end;
             !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().parent_path().filename() == "log")
                print(it->path().string(), ReadText(it->path()));
    }

    TempFolder m_folder;
    PrivateBus m_bus{m_folder.Path()};
    NotifySocket m_notify{m_folder / "notify"};
    std::unique_ptr<signin_test::LoopbackServer> m_server;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<ControlClient> m_client;
    std::vector<TreeFile> m_files;
    // The service's environment beyond the test's folders (its zone, say).
    std::map<std::string, std::string> m_moreEnvironment;
    // Files the service sees in place of others (its resolver's, say).
    std::vector<BindMount> m_binds;
    int m_starts = 0;
    int64_t m_longestTermMs = 0;
};

} // namespace e2e
