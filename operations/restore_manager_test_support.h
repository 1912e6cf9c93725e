#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "catalogue/resume_files_test_bytes.h"
#include "foundation/own_namespace_test_support.h"
#include "operations/operations_test_support.h"
#include "operations/restore_manager.h"
#include "platform/config_utils.h"
#include "platform/utf16.h"

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ends the process of InOwnMountNamespace where the kernel refuses the mounts its test needs.
[[noreturn]] inline void MountsRefusedInChild()
{
    std::fflush(stdout);
    _exit(kNamespacesRefusedExit);
}

// A mount namespace of the process's own whose mounts are all private.
inline bool EnterOwnMounts()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs body in a process of its own with a mount namespace of its own (see InOwnNamespaces):
// what it mounts is seen by no other process and goes with it.
inline NamespaceRun InOwnMountNamespace(const std::function<void()>& body)
{
    return InOwnNamespaces("VELMO_TEST_IN_OWN_MOUNT_NAMESPACE", EnterOwnMounts, body);
}

// Runs a body as InOwnMountNamespace does, in a test: the test fails with the checks that failed
// there, or is skipped where the kernel refuses the namespace or its mounts.
#define RUN_IN_OWN_MOUNT_NAMESPACE(...)                                                            \
    do {                                                                                           \
        const NamespaceRun run_ = InOwnMountNamespace(__VA_ARGS__);                                \
        if (run_ == NamespaceRun::Refused)                                                         \
            GTEST_SKIP()                                                                           \
                << "the kernel refuses a mount namespace of the test's own or its mounts";         \
        EXPECT_EQ(run_, NamespaceRun::Passed) << "checks failed in the namespace's process above"; \
    } while (false)

// Records the file at path as the new file a placing made for target below root, as the
// placing records it.
inline void RecordAsOwn(PlacingLedger& ledger, const std::string& path, const std::string& root,
                        const std::string& target)
{
    struct stat info {
    };
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    PlacingLedger::Entry entry;
    entry.file = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    entry.root = velmo::platform::ToUtf16(root);
    entry.targetPath = velmo::platform::ToUtf16(target);
    ASSERT_TRUE(ledger.Record(entry));
}

// Temporary download names (ending in ".Velmo") anywhere below the folder.
inline std::vector<std::string> RestoreLeftovers(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 6 && name.substr(name.size() - 6) == ".Velmo")
            found.push_back(entry.path().string());
    }
    return found;
}

// Polls the condition for up to 20 s.
inline bool WaitUntil(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Remembers every restore notification, special case and record.
class RestoreEvents : public OperationEvents
{
  public:
    void StatusChanged(int kind, int32_t state) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (kind == kRestoreStatus)
                m_states.push_back(state);
        }
        if (kind == kRestoreStatus && onStatus)
            onStatus(state);
    }
    // Runs on the announcing thread as each restore state is announced; set before the run.
    std::function<void(int32_t state)> onStatus;
    void SpecialCase(int code) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_special.push_back(code);
    }
    void ScheduleBegin() override {}
    void ScheduleTimeChanged() override {}
    void EventRecord(const std::string& text, int) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(text);
    }
    std::vector<int32_t> States()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_states;
    }
    std::vector<int> Special()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_special;
    }
    std::vector<std::string> Records()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }
    int32_t Last()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_states.empty() ? -1 : m_states.back();
    }

  private:
    std::mutex m_lock;
    std::vector<int32_t> m_states;
    std::vector<int> m_special;
    std::vector<std::string> m_records;
};

// The transfer side as the tests drive it: jobs are held until the test reports their end
// through the job's own callback, as the engine would.
class FakeRestoreTransfer : public RestoreTransferSide
{
  public:
    int EnQueueMultiDownloadJobs(CDownloadJob& job, int) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_refuse || m_jobs.size() >= m_capacity)
            return 0;
        job.m_dwJobID = ++m_nextId;
        job.m_nStatus = DOWNLOAD_STATUS_PENDING;
        m_jobs[job.m_dwJobID] = job;
        m_order.push_back(job.m_dwJobID);
        m_paths.push_back(job.m_strSourcePath);
        m_mostHeld = std::max(m_mostHeld, m_jobs.size());
        return 1;
    }
    int DeQueueMultiDownloadJobs(const std::vector<uint32_t>& ids) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_dequeued.insert(m_dequeued.end(), ids.begin(), ids.end());
        return 1;
    }
    int BreakMultiDownloadJobs(const std::vector<uint32_t>& ids) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_broken.insert(m_broken.end(), ids.begin(), ids.end());
        for (uint32_t id : ids)
            if (m_jobs.count(id) != 0)
                m_jobs[id].m_dwBrokenByPause = 1;
        return 1;
    }
    void GetRunningDownloads(std::vector<CDownloadJob>& jobs) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_runningAsked;
        jobs = m_running;
    }
    // How often the running downloads were copied for the progress.
    int RunningAsked()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_runningAsked;
    }
    void SetRunning(std::vector<CDownloadJob> jobs)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = std::move(jobs);
    }

    // Reports the job's end (and forgets it).
    void Report(uint32_t id, int32_t status, uint32_t error = 0)
    {
        CDownloadJob job;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            job = m_jobs.at(id);
            m_jobs.erase(id);
        }
        job.m_nStatus = status;
        job.m_dwErrorCode = error;
        job.m_pDownloadCallBackFunc(job);
    }
    CDownloadJob Job(uint32_t id)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_jobs.at(id);
    }
    std::vector<uint32_t> Order()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_order;
    }
    // The source paths of every job handed out, in order.
    std::vector<std::u16string> Paths()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_paths;
    }
    // The most jobs held at once.
    size_t MostHeld()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_mostHeld;
    }
    std::vector<uint32_t> Held()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<uint32_t> ids;
        for (const auto& entry : m_jobs)
            ids.push_back(entry.first);
        return ids;
    }
    std::vector<uint32_t> Dequeued()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_dequeued;
    }
    std::vector<uint32_t> Broken()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_broken;
    }
    void SetCapacity(size_t capacity)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_capacity = capacity;
    }
    void SetRefuse(bool refuse)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_refuse = refuse;
    }

  private:
    std::mutex m_lock;
    std::map<uint32_t, CDownloadJob> m_jobs;
    std::vector<uint32_t> m_order;
    std::vector<std::u16string> m_paths;
    size_t m_mostHeld = 0;
    std::vector<uint32_t> m_dequeued;
    std::vector<uint32_t> m_broken;
    std::vector<CDownloadJob> m_running;
    int m_runningAsked = 0;
    uint32_t m_nextId = 0;
    size_t m_capacity = 1000000;
    bool m_refuse = false;
};

// One file of a restore list.
struct ListedFile {
    std::u16string sourcePath;
    std::string content;
    std::string password = "pw";
    // Listed as a file of 4 GiB or more: this high half of its size after its seven fields.
    uint32_t sizeHigh = 0;
};

// A data folder, registry, program folder and destination, with the manager over them.
class RestoreRig
{
  public:
    // progressReportMs 0: every progress report is handled, as the tests look at each.
    // syncs: how placed files are made durable (empty: the system's syncs).
    explicit RestoreRig(uint32_t progressReportMs = 0, PlacingSyncs syncs = {})
    {
        std::filesystem::create_directories(Data());
        std::filesystem::create_directories(Program());
        std::filesystem::create_directories(Destination());
        persist = std::make_unique<PersistManager>(Data(), Registry());
        history = std::make_unique<CHistoryManager>(Data());
        RestoreManagerLinks links;
        links.transfer = &transfer;
        links.persist = persist.get();
        links.history = history.get();
        links.registryPath = Registry();
        links.programFolder = Program() + "/";
        links.backupStateWord = [this] { return backupState.load(); };
        links.backupGivenUp = [this] { ++backupGivenUp; };
        links.session = [](RestoreSession& s) {
            s.sessionId = 42;
            s.sessionSecret = u"secret";
            s.userId = u"user";
            return true;
        };
        links.clearLocalCatalogue = [this] { ++catalogueCleared; };
        links.selectedFolders = [this] {
            std::lock_guard<std::mutex> guard(m_selectedLock);
            return selected;
        };
        // Replaced files go to a trash inside the test's folder.
        links.trashHomeOf = [this](uint32_t) {
            if (onTrash)
                onTrash();
            return m_root.Path();
        };
        // This computer's backed-up folders are its selection unless a test names others.
        links.backedUpFolders = [this](const std::u16string& machineGuid) {
            foldersAskedFor.push_back(machineGuid);
            if (!backedUp.empty())
                return backedUp;
            std::lock_guard<std::mutex> guard(m_selectedLock);
            return selected;
        };
        // A clock that moves one second a call, so no two keys ever meet, unless stopped.
        links.utcNowText = [this] {
            const int n = clockStopped ? m_clockCalls.load() : ++m_clockCalls;
            char text[32];
            std::snprintf(text, sizeof text, "2026-12-14 %02d:%02d:%02d", n / 3600, n / 60 % 60,
                          n % 60);
            return velmo::platform::ToUtf16(text);
        };
        links.progressReportMs = progressReportMs;
        links.placingSyncs = std::move(syncs);
        m_links = links;
        manager = std::make_unique<CRestoreManager>(events, std::move(links));
        PersistOperationHooks hooks;
        hooks.restoreCurrentFileDoneSize = [this] { return manager->CurrentFileDoneSize(); };
        persist->SetOperationHooks(std::move(hooks));
        manager->StartUp();
    }
    ~RestoreRig() { manager->ShutDown(); }

    // The service started again after a stop: a new manager over the same places.
    void Restart()
    {
        manager->ShutDown();
        manager = std::make_unique<CRestoreManager>(events, m_links);
        manager->StartUp();
    }

    // Runs as a placed file replaces one (set before the file is reported).
    std::function<void()> onTrash;

    std::string Data() const { return m_root.Path() + "/data"; }
    std::string Program() const { return m_root.Path() + "/program"; }
    std::string Destination() const { return m_root.Path() + "/dest"; }
    std::string Registry() const { return m_root.Path() + "/registry"; }
    const TempFolder& Root() const { return m_root; }

    void SetOption(const std::string& value)
    {
        std::ofstream(Program() + "/Options.ini")
            << "[Advanced]\nRestoreInOneFolder=" << value << "\n";
    }

    // Writes the list as the control interface stores it: record 0, then one per file.
    void WriteList(const std::vector<ListedFile>& files, const std::u16string& destination)
    {
        using namespace framedbytes;
        m_files = files;
        Bytes bytes = Block({F32(static_cast<uint32_t>(files.size())),
                             F32(destination.empty() ? 1 : 0), FText(destination)});
        std::map<std::string, std::string> sums; // one digest per content
        for (const ListedFile& f : files) {
            std::string& sum = sums[f.content];
            if (sum.empty())
                sum = Md5sum(m_root.Write("md5-input", f.content));
            if (f.sizeHigh == 0)
                Append(bytes, Block({FText(f.sourcePath), FText(u"2026-01-02 03:04:05"),
                                     FText(u"v1"), F32(static_cast<uint32_t>(f.content.size())),
                                     FText(velmo::platform::ToUtf16(sum)),
                                     FText(velmo::platform::ToUtf16(f.password)), F32(77)}));
            else
                Append(bytes, Block({FText(f.sourcePath), FText(u"2026-01-02 03:04:05"),
                                     FText(u"v1"), F32(static_cast<uint32_t>(f.content.size())),
                                     FText(velmo::platform::ToUtf16(sum)),
                                     FText(velmo::platform::ToUtf16(f.password)), F32(77),
                                     F32(f.sizeHigh), F32(0)}));
        }
        WriteFile(persist->RestoreListPath(), bytes);
    }

    // Puts the job's package at its temporary path (zip -P) and reports it completed.
    void Complete(uint32_t id)
    {
        const CDownloadJob job = transfer.Job(id);
        std::string content;
        for (const ListedFile& f : m_files)
            if (f.sourcePath == job.m_strSourcePath)
                content = f.content;
        const std::string source = m_root.Write("pkg-src/" + std::to_string(id) + "/file", content);
        const std::string temp = velmo::platform::ToUtf8(job.m_strTempPath);
        const std::string command =
            "zip -q -j -P '" + velmo::platform::ToUtf8(job.m_strZipPassword) + "' '" + temp +
            ".zip' '" + source + "' && mv '" + temp + ".zip' '" + temp + "'";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << command;
        transfer.Report(id, DOWNLOAD_STATUS_COMPLETED);
    }

    std::vector<CSummaryFileData> Summaries()
    {
        std::vector<CSummaryFileData> rows;
        history->ReadSummaryData(rows);
        return rows;
    }
    std::vector<CHistoryFileData> Details(const std::u16string& key)
    {
        std::vector<CHistoryFileData> rows;
        history->ReadDetailData(key, 0, 0, rows);
        return rows;
    }
    uint32_t RegistryValue(const char* key, const char* name)
    {
        return velmo::platform::ReadRegDword(velmo::platform::RegistryStore(Registry()),
                                             velmo::platform::ToUtf16(key),
                                             velmo::platform::ToUtf16(name));
    }
    bool WaitForState(int32_t state)
    {
        return WaitUntil([&] { return events.Last() == state; });
    }
    // Where the manager records the placing's own new files.
    std::string LedgerPath() const { return Data() + "/placing_persist.dat"; }
    // Records the file at path as the new file a stopped run made for target (below the
    // destination), as its placing would have; for a manager started after.
    void RecordAsOwn(const std::string& path, const std::string& target)
    {
        PlacingLedger ledger(LedgerPath());
        ::RecordAsOwn(ledger, path, Destination(), target);
    }

    TempFolder m_root;
    RestoreEvents events;
    FakeRestoreTransfer transfer;
    std::unique_ptr<PersistManager> persist;
    std::unique_ptr<CHistoryManager> history;
    std::atomic<int32_t> backupState{0};
    std::atomic<int> backupGivenUp{0};
    std::atomic<int> catalogueCleared{0};
    std::vector<std::u16string> selected; // set before the start
    std::mutex m_selectedLock;
    // What the computer's backup selection names, and the computers it was asked for.
    std::vector<std::u16string> backedUp;
    std::vector<std::u16string> foldersAskedFor;
    std::unique_ptr<CRestoreManager> manager;
    // Every time asked for is the same second.
    std::atomic<bool> clockStopped{false};

  private:
    std::vector<ListedFile> m_files;
    std::atomic<int> m_clockCalls{0};
    RestoreManagerLinks m_links;
};
