#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "operations/backup_run.h"
#include "operations/operation_events.h"

// A small tmpfs mounted at a folder for the holder's life (tests run as root); Mounted() is
// false where mounting is not allowed.
class TmpfsMount
{
  public:
    TmpfsMount(const std::string& path, const std::string& size) : m_path(path)
    {
        // A refused mount is only remembered, so a test has to ask Mounted() before relying on the
        // size limit.
        m_mounted = mount("none", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~TmpfsMount()
    {
        // MNT_DETACH takes the mount out of the tree even while a file in it is still open; a
        // plain unmount would fail as busy.
        if (m_mounted)
            umount2(m_path.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool Mounted() const { return m_mounted; }

  private:
    std::string m_path;
    bool m_mounted = false;
};

// Bytes that do not compress, the same for one seed.
inline std::string RandomBytes(size_t size, uint32_t seed)
{
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on
    // every run. Each byte is the low 8 bits of one draw.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// A temporary folder removed with its content.
class TempFolder
{
  public:
    TempFolder()
    {
        char pattern[] = "/tmp/velmo-ops-XXXXXX";
        // On failure the path stays empty, and nothing is created or thrown here.
        if (mkdtemp(pattern) != nullptr)
            m_path = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    const std::string& Path() const { return m_path; }

    // Creates missing parent folders, so "a/b/f" works in an empty folder, and replaces a file
    // already there. The returned path is the full one, and the file is closed by then.
    std::string Write(const std::string& relative, const std::string& content) const
    {
        const std::filesystem::path path = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path.string();
    }

  private:
    std::string m_path;
};

// The path an open descriptor names (empty when it names none): for read hooks that watch
// which files are read.
inline std::string PathOfDescriptor(int fd)
{
    std::error_code error;
    // The error_code form keeps a closed or invalid descriptor from throwing inside a read hook.
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? std::string() : path.string();
}

// md5sum's digest of a file, read at test time.
inline std::string Md5sum(const std::string& path)
{
    // The path is put between single quotes for the shell, so it may hold spaces but not a single
    // quote.
    const std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[64] = {};
    // The digest is the first 32 characters of the line; the file name after it is left unread. If
    // md5sum prints nothing, the result is an empty string.
    const size_t n = pipe != nullptr ? fread(buffer, 1, 32, pipe) : 0;
    if (pipe != nullptr)
        pclose(pipe);
    return std::string(buffer, n);
}

// A command's standard output.
inline std::string CommandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    // A command that could not be started gives an empty string, as does one that prints nothing.
    // Its exit status is not reported.
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    if (pipe != nullptr)
        pclose(pipe);
    return out;
}

// Records every event in order.
class RecordingEvents : public OperationEvents
{
  public:
    void StatusChanged(int kind, int32_t state) override
    {
        Add("status " + std::to_string(kind) + " " + std::to_string(state));
        // Called after the event is recorded and with the mutex released, so the hook may itself
        // call Take() and will find this state in the list.
        if (onStatus)
            onStatus(kind, state);
    }
    // Runs on the announcing thread as each state is announced; set before the run.
    std::function<void(int kind, int32_t state)> onStatus;
    void SpecialCase(int code) override { Add("special " + std::to_string(code)); }
    void ScheduleBegin() override { Add("schedule begin"); }
    void ScheduleTimeChanged() override { Add("schedule time"); }
    // The kind is left out of the text, so tests cannot tell an error record from a warning by it.
    void EventRecord(const std::string& text, int) override { Add("record " + text); }

    // Returns a copy and clears nothing: a second call gives the earlier events again, followed by
    // any new ones.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    std::vector<std::string> Specials()
    {
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start, so a record that merely contains the
        // word is not picked up.
        for (const std::string& e : Take())
            if (e.rfind("special", 0) == 0)
                out.push_back(e);
        return out;
    }

  private:
    void Add(std::string text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(text));
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

// The backup run as scan and packaging see it, recording what they hand over.
class FakeBackupRun : public BackupRun
{
  public:
    // The item is recorded even when refuseAdds makes the answer 0, so added lists what was
    // offered and not what was accepted.
    int AddOneBackupFile(const CBackupFileInfoItem& item) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        added.push_back(item);
        return refuseAdds ? 0 : 1;
    }
    int ReportPackageInfo(const CBackupFileInfoItem& item) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        reports.push_back(item);
        // Wakes WaitForReports, which checks the number of reports again.
        m_wake.notify_all();
        return 1;
    }
    void ReportRefusedEntry(const RefusedEntry& entry) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        refused.push_back(entry);
    }
    void ReportServerRefusal(const std::string& reason) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        serverRefusals.push_back(reason);
    }
    void ScanningDoneNotify() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++scanDone;
        m_wake.notify_all();
    }
    void SetBackupFolderInfo() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++folderInfoSet;
    }
    int UploadUnchangedList(UnchangedFileList files, uint64_t) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Holds the latest list only; unchangedUploads tells how many came.
        unchanged = files.ToVector();
        ++unchangedUploads;
        return 1;
    }
    int32_t GetBackupSteps() override { return steps; }
    uint64_t GetRestorePointTime() override { return restorePointTime; }
    void SetRestorePointTime(uint64_t time) override { restorePointTime = time; }
    // The first caller's time stays. With 0 stored, a call with 100 stores and returns 100, and a
    // later call with 200 still returns 100. The exchange is atomic, so threads racing here all
    // get the same value.
    uint64_t ChooseRestorePointTime(uint64_t now) override
    {
        uint64_t expected = 0;
        restorePointTime.compare_exchange_strong(expected, now);
        return restorePointTime;
    }
    void SetStartTime(uint64_t time) override { startTime = time; }
    bool IsResumeDataInconsistent() override { return inconsistent; }
    bool IsFolderFileCorrupt() override { return folderFileCorrupt; }
    // Counts only the raising calls; clearing the state leaves no trace.
    void SetNoBackupFolder(bool none) override
    {
        if (none)
            ++noBackupFolderRaised;
    }
    void SetFolderInfos(const std::vector<CBackupFolderInfo>& folders) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        folderInfos = folders;
    }
    void SetDiskSpaceLow(bool low) override { diskSpaceLow = low; }

    // Waits (bounded) until the scan has ended count times.
    bool WaitForScanDone(int count = 1)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The test is "at least", so a scan that ended before the call, or one more than asked
        // for, satisfies it at once. False means that 20 seconds passed.
        return m_wake.wait_for(guard, std::chrono::seconds(20), [&] { return scanDone >= count; });
    }
    bool WaitForReports(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_wake.wait_for(guard, std::chrono::seconds(20),
                               [&] { return reports.size() >= count; });
    }
    // Copies under the mutex, so the result stays valid while other threads go on reporting.
    std::vector<CBackupFileInfoItem> Reports()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return reports;
    }
    std::vector<CBackupFileInfoItem> Added()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return added;
    }
    std::vector<RefusedEntry> Refused()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return refused;
    }

    // These lists and counters are public for checks once the work has ended. While other threads
    // may still add to them, use the getters and waits, which take the mutex.
    std::vector<CBackupFileInfoItem> added;
    std::vector<CBackupFileInfoItem> reports;
    std::vector<RefusedEntry> refused;
    std::vector<std::string> serverRefusals;
    std::vector<CUnchangedFileEntry> unchanged;
    std::vector<CBackupFolderInfo> folderInfos;
    int scanDone = 0;
    int folderInfoSet = 0;
    int unchangedUploads = 0;
    int noBackupFolderRaised = 0;
    bool refuseAdds = false;
    // Atomic because a test may change these answers during a run and their methods take no lock.
    std::atomic<int32_t> steps{0};
    std::atomic<uint64_t> restorePointTime{0};
    std::atomic<uint64_t> startTime{0};
    std::atomic<bool> inconsistent{false};
    std::atomic<bool> folderFileCorrupt{false};
    std::atomic<bool> diskSpaceLow{false};

  private:
    std::mutex m_lock;
    // Signalled by package reports and by the end of a scan; the other calls wake nobody.
    std::condition_variable m_wake;
};
