#pragma once

#include <sys/types.h>

#include <cstdint>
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

// The new files a restore's placing made beside their targets, kept with the restore's resume
// state. The name a new file is made under holds that file until it is exchanged into place,
// and the user's old file after: what a stop leaves there is told apart by this record alone,
// never by its content. A file is recorded as soon as it is made, the records are made durable
// before any file is exchanged into its place, and a file's record goes once the names it
// changed are durable. A record names the target, the restore's root and its user, so that what
// a stopped run left is found again without its list. The last record of a target is the one
// that counts; one read back after a stop may name a file long in place, whose new-file name
// then holds nothing. Used by the placing threads at once.
class PlacingLedger
{
  public:
    struct Entry {
        PlacingFileId file;
        std::u16string root; // reached as a restore reaches its root (RestorePaths::root)
        uint32_t caller = 0; // the user the restore runs for
        std::u16string targetPath;
    };

    // The ledger in the file at path, with what a stopped run recorded there.
    explicit PlacingLedger(std::string path);
    ~PlacingLedger();
    PlacingLedger(const PlacingLedger&) = delete;
    PlacingLedger& operator=(const PlacingLedger&) = delete;

    // Records entry.file as the new file made for entry.targetPath. Written at once, so that a
    // kill after the call finds it; durable after the next Sync. False when it could not be
    // written.
    bool Record(const Entry& entry);
    // Makes every record written so far durable; false when that failed.
    bool Sync();
    // The file recorded last for the target.
    std::optional<PlacingFileId> OwnFileOf(const std::u16string& targetPath) const;
    // The target's new file is done with and every name it changed is durable: its record may
    // go.
    void Done(const std::u16string& targetPath);
    // The records held now, the last of each target.
    std::vector<Entry> Entries() const;
    // Forgets every record and removes the file: no new file may be on its way.
    void Clear();

    // From this size on the file is written anew with only the records still held.
    static constexpr uint64_t kRewriteFrom = 1u << 20;

  private:
    void Load();
    bool OpenForAppend();
    // Writes the records held into a new file that then takes the ledger's name.
    bool Rewrite();

    const std::string m_path;
    std::mutex m_syncLock; // one sync at a time, taken before m_lock
    mutable std::mutex m_lock;
    std::map<std::u16string, Entry> m_entries; // by target
    int m_fd = -1;                             // open for appending, -1 until needed
    uint64_t m_fileBytes = 0;
    bool m_unsynced = false;       // records written since the last sync
    bool m_nameUnsynced = false;   // the file's name made or replaced since the last sync
};
