#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A file by its device and inode number.
struct PlacingFileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const PlacingFileId&) const = default;
};

// A file's size and modification time.
struct PlacingFileState {
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    uint32_t modifiedNanoseconds = 0;
    bool operator==(const PlacingFileState&) const = default;
};

// The new files a restore's placing made beside their targets, kept with the restore's resume
// state. The name a new file is made under holds that file until it is exchanged into place,
// and the user's old file after: what a stop leaves there is told apart by this record alone,
// never by its content. A file is recorded as soon as it is made and again as written whole (a
// batch's files together), the records are made durable before any file is exchanged into its
// place, and a file's record is marked done in the file once the names it changed are durable,
// so a later load never acts on it. A record names the target, the restore's root and its user, so
// that what a stopped run left is found again without its list.
//
// Each record carries a checksum. A load that meets a record failing it (a write cut short by a
// stop or a full disk, a damaged disk) keeps the records before it and cuts the file back to
// them before anything is appended, and tells the event log once; a write that fails is cut back
// the same way. A file in another form (an earlier version's) is dropped whole: what it named
// counts as the user's, which only ever goes to the trash. Used by the placing threads at once.
class PlacingLedger
{
  public:
    struct Entry {
        PlacingFileId file;
        std::u16string root; // reached as a restore reaches its root (RestorePaths::root)
        uint32_t caller = 0; // the user the restore runs for
        std::u16string targetPath;
        // The file as it was once written whole; none while it is being written. A file under
        // the new file's name that no longer is so (the restored file edited in its place and
        // exchanged out again) is the user's.
        std::optional<PlacingFileState> written;
    };

    // Takes the lines the ledger has for the event log; each names the ledger's file.
    using Report = std::function<void(const std::string&)>;

    // The ledger in the file at path, with what a stopped run recorded there.
    explicit PlacingLedger(std::string path, Report report = {});
    ~PlacingLedger();
    PlacingLedger(const PlacingLedger&) = delete;
    PlacingLedger& operator=(const PlacingLedger&) = delete;

    // Records entry.file as the new file made for entry.targetPath (with entry.written when it is
    // written whole already). Written at once, so that a kill after the call finds it; durable
    // after the next Sync. False when it could not be written, the file then as it was before;
    // why gets why, naming the file.
    bool Record(const Entry& entry, std::string* why = nullptr);

    // A file recorded as made, now written whole.
    struct WrittenFile {
        std::u16string targetPath;
        PlacingFileId file;
        PlacingFileState state;
    };
    // Records each file as written whole, all in one write (a batch's files), where the target's
    // record still names that file. False as Record is.
    bool RecordWritten(const std::vector<WrittenFile>& files, std::string* why = nullptr);
    // Makes every record written so far durable; false when that failed, why saying why.
    bool Sync(std::string* why = nullptr);
    // The file recorded last for the target.
    std::optional<PlacingFileId> OwnFileOf(const std::u16string& targetPath) const;
    std::optional<Entry> RecordOf(const std::u16string& targetPath) const;
    // The targets' new files are done with and every name they changed is durable: their records
    // are marked done in the file, in one write (a mark a full disk refused goes with the next
    // record written).
    void Done(const std::vector<std::u16string>& targetPaths);
    void Done(const std::u16string& targetPath) { Done(std::vector<std::u16string>{targetPath}); }
    // The records held now, the last of each target.
    std::vector<Entry> Entries() const;
    // Forgets every record and removes the file: no new file may be on its way.
    void Clear();

    const std::string& Path() const { return m_path; }

    // From this size on the file is written anew with only the records still held.
    static constexpr uint64_t kRewriteFrom = 1u << 20;

  private:
    // The event-log line of the load, if any.
    std::string Load();
    bool OpenForAppend(std::string* why);
    // Appends the records after the done marks still unwritten, in one write; a write that fails
    // is cut back to where it began. m_lock held.
    bool Append(const std::string& records, std::string* why);
    // Appends the records, or where the file cannot be appended to, writes it anew with the held
    // ones changed as change changes them (kept only when that succeeds). m_lock held.
    bool Write(const std::string& records, const std::function<void()>& change, std::string* why);
    // Writes the records held into a new file that then takes the ledger's name; error names
    // the file and the reason it could not. m_lock held.
    bool Rewrite(std::string* error);

    const std::string m_path;
    const Report m_report;
    std::mutex m_syncLock; // one sync at a time, taken before m_lock
    mutable std::mutex m_lock;
    std::map<std::u16string, Entry> m_entries; // by target
    std::vector<std::u16string> m_doneUnwritten; // done marks a failed write left for the next
    int m_fd = -1;                               // open for appending, -1 until needed
    uint64_t m_fileBytes = 0;                    // whole records written, the file's length
    bool m_rewrite = false; // the file is not as written: written anew before any append
    uint64_t m_rewriteFrom = kRewriteFrom;
    bool m_rewriteFailureTold = false;
    bool m_unsynced = false;     // records written since the last sync
    bool m_nameUnsynced = false; // the file's name made or replaced since the last sync
};
