#include "operations/placing_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/fd_io.h"

namespace
{

// The file: this mark, then records. A record: its body's length and CRC-32, then the body, which
// begins with its kind. A made or written record holds device, inode, user, the root's and the
// target's lengths in UTF-16 units, for a written one the file's size and modification time,
// then the two texts; a done record the target's length and the target.
constexpr char kMark[8] = {'V', 'e', 'l', 'm', 'o', 'P', 'L', '2'};
constexpr size_t kHeadBytes = 8;
constexpr uint32_t kMostBodyBytes = 1u << 16;
constexpr uint8_t kMade = 1;
constexpr uint8_t kWritten = 2;
constexpr uint8_t kDone = 3;
constexpr size_t kOwnFixedBytes = 1 + 8 + 8 + 4 + 4 + 4;
constexpr size_t kStateBytes = 8 + 8 + 4;
constexpr size_t kDoneFixedBytes = 1 + 4;
// Far beyond what the rewrites let it grow to.
constexpr uint64_t kMostFileBytes = uint64_t{1} << 30;

void Put(std::string& out, const void* data, size_t size)
{
    out.append(static_cast<const char*>(data), size);
}

std::string Framed(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    const auto check = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    std::string record;
    Put(record, &length, 4);
    Put(record, &check, 4);
    return record + body;
}

std::string EncodeOwn(const PlacingLedger::Entry& entry)
{
    std::string body;
    const uint8_t kind = entry.written ? kWritten : kMade;
    const auto rootUnits = static_cast<uint32_t>(entry.root.size());
    const auto targetUnits = static_cast<uint32_t>(entry.targetPath.size());
    Put(body, &kind, 1);
    Put(body, &entry.file.device, 8);
    Put(body, &entry.file.inode, 8);
    Put(body, &entry.caller, 4);
    Put(body, &rootUnits, 4);
    Put(body, &targetUnits, 4);
    if (entry.written) {
        Put(body, &entry.written->size, 8);
        Put(body, &entry.written->modifiedSeconds, 8);
        Put(body, &entry.written->modifiedNanoseconds, 4);
    }
    Put(body, entry.root.data(), entry.root.size() * 2);
    Put(body, entry.targetPath.data(), entry.targetPath.size() * 2);
    return Framed(body);
}

std::string EncodeDone(const std::u16string& target)
{
    std::string body;
    const uint8_t kind = kDone;
    const auto targetUnits = static_cast<uint32_t>(target.size());
    Put(body, &kind, 1);
    Put(body, &targetUnits, 4);
    Put(body, target.data(), target.size() * 2);
    return Framed(body);
}

// The record at text[at], moving at past it; false at the end or at a damaged record. done
// tells a done record, which fills only the entry's target.
bool Decode(const std::string& text, size_t& at, PlacingLedger::Entry& entry, bool& done)
{
    uint32_t length = 0, check = 0;
    if (text.size() - at < kHeadBytes)
        return false;
    std::memcpy(&length, text.data() + at, 4);
    std::memcpy(&check, text.data() + at + 4, 4);
    if (length < kDoneFixedBytes || length > kMostBodyBytes ||
        text.size() - at - kHeadBytes < length)
        return false;
    const char* body = text.data() + at + kHeadBytes;
    if (crc32(0, reinterpret_cast<const Bytef*>(body), length) != check)
        return false;
    const auto kind = static_cast<uint8_t>(body[0]);
    uint32_t rootUnits = 0, targetUnits = 0;
    size_t texts = 0;
    entry = PlacingLedger::Entry();
    done = kind == kDone;
    if (done) {
        std::memcpy(&targetUnits, body + 1, 4);
        texts = kDoneFixedBytes;
    } else if (kind == kMade || kind == kWritten) {
        texts = kOwnFixedBytes + (kind == kWritten ? kStateBytes : 0);
        if (length < texts)
            return false;
        std::memcpy(&entry.file.device, body + 1, 8);
        std::memcpy(&entry.file.inode, body + 9, 8);
        std::memcpy(&entry.caller, body + 17, 4);
        std::memcpy(&rootUnits, body + 21, 4);
        std::memcpy(&targetUnits, body + 25, 4);
        if (kind == kWritten) {
            PlacingFileState state;
            std::memcpy(&state.size, body + kOwnFixedBytes, 8);
            std::memcpy(&state.modifiedSeconds, body + kOwnFixedBytes + 8, 8);
            std::memcpy(&state.modifiedNanoseconds, body + kOwnFixedBytes + 16, 4);
            entry.written = state;
        }
    } else {
        return false;
    }
    if (texts + (uint64_t{rootUnits} + targetUnits) * 2 != length)
        return false;
    entry.root.resize(rootUnits);
    entry.targetPath.resize(targetUnits);
    std::memcpy(entry.root.data(), body + texts, rootUnits * 2u);
    std::memcpy(entry.targetPath.data(), body + texts + rootUnits * 2u, targetUnits * 2u);
    at += kHeadBytes + length;
    return true;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string Reason(int error)
{
    if (error == EISDIR)
        return "a folder stands at its name";
    return std::strerror(error);
}

// What the user should know of files a dropped record named.
constexpr char kTreatedAsYours[] =
    " A file beside a restored file that it no longer names is treated as yours: it goes to the "
    "trash, never deleted.";

} // namespace

PlacingLedger::PlacingLedger(std::string path, Report report)
    : m_path(std::move(path)), m_report(std::move(report))
{
    const std::string line = Load();
    if (!line.empty() && m_report)
        m_report(line);
}

PlacingLedger::~PlacingLedger()
{
    if (m_fd >= 0)
        close(m_fd);
}

std::string PlacingLedger::Load()
{
    const std::string named = "The restore's record of its own files, " + m_path + ", ";
    const int fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return {};
    struct stat info {
    };
    std::string text;
    int error = fd < 0 ? errno : 0;
    if (error == 0 && fstat(fd, &info) != 0)
        error = errno;
    else if (error == 0 && S_ISDIR(info.st_mode))
        error = EISDIR;
    else if (error == 0 && static_cast<uint64_t>(info.st_size) > kMostFileBytes)
        error = EFBIG;
    if (error == 0) {
        text.resize(static_cast<size_t>(info.st_size));
        if (!velmo::platform::ReadAllAt(fd, text.data(), text.size(), 0))
            error = errno != 0 ? errno : EIO;
    }
    if (error != 0) {
        if (fd >= 0)
            close(fd);
        // Nothing of it can be trusted or appended to: the next record writes it anew.
        m_rewrite = true;
        return named + "cannot be read: " + Reason(error) +
               "; it is written anew with the next file restored." + kTreatedAsYours;
    }
    size_t good = 0;
    size_t kept = 0;
    const bool ownForm =
        text.size() >= sizeof kMark && std::memcmp(text.data(), kMark, sizeof kMark) == 0;
    if (ownForm) {
        good = sizeof kMark;
        Entry entry;
        bool done = false;
        for (size_t at = good; Decode(text, at, entry, done); good = at, ++kept) {
            if (done)
                m_entries.erase(entry.targetPath);
            else
                m_entries[entry.targetPath] = entry;
        }
    }
    std::string line;
    if (good < text.size()) {
        const std::string dropped = std::to_string(text.size() - good) + " bytes";
        if (ownForm)
            line = named + "was damaged: its last " + dropped +
                   ", from the first record that fails its check on, were dropped; the " +
                   std::to_string(kept) + " records before it are kept.";
        else
            line = named +
                   "is not in the form this version writes (an earlier version's, or "
                   "damaged): its " +
                   dropped + " were dropped.";
        line += kTreatedAsYours;
        // Cut back before anything is appended, and durably: a record written after damage
        // would never be read.
        if (ftruncate(fd, static_cast<off_t>(good)) != 0 || fsync(fd) != 0) {
            line += " It cannot be cut back (" + Reason(errno) +
                    "): it is written anew with the next file restored.";
            m_rewrite = true;
        }
    }
    close(fd);
    m_fileBytes = good;
    return line;
}

bool PlacingLedger::OpenForAppend(std::string* why)
{
    if (m_fd >= 0)
        return true;
    m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        if (why != nullptr)
            *why = "the restore's record of its own files, " + m_path +
                   ", cannot be written: " + Reason(errno);
        return false;
    }
    struct stat info {
    };
    // Not what was read or written (gone, replaced): written anew, never appended to.
    if (fstat(m_fd, &info) != 0 || static_cast<uint64_t>(info.st_size) != m_fileBytes) {
        close(m_fd);
        m_fd = -1;
        m_rewrite = true;
        return true;
    }
    // Its name may be new: synced with the records.
    m_nameUnsynced = true;
    return true;
}

bool PlacingLedger::Append(const std::string& records, std::string* why)
{
    if (!m_rewrite && !OpenForAppend(why))
        return false;
    if (m_rewrite)
        return false; // the caller writes the file anew
    std::string out = m_fileBytes == 0 ? std::string(kMark, sizeof kMark) : std::string();
    for (const std::u16string& target : m_doneUnwritten)
        out += EncodeDone(target);
    out += records;
    // One write: records of threads writing at once never mix.
    if (!velmo::platform::WriteAll(m_fd, out.data(), out.size())) {
        const int error = errno;
        // Nothing is ever appended after a record cut short.
        if (ftruncate(m_fd, static_cast<off_t>(m_fileBytes)) != 0) {
            close(m_fd);
            m_fd = -1;
            m_rewrite = true;
        }
        if (why != nullptr)
            *why = "the restore's record of its own files, " + m_path +
                   ", cannot be written: " + Reason(error);
        return false;
    }
    m_fileBytes += out.size();
    m_doneUnwritten.clear();
    m_unsynced = true;
    return true;
}

bool PlacingLedger::Write(const std::string& records, const std::function<void()>& change,
                          std::string* why)
{
    if (Append(records, why)) {
        change();
        return true;
    }
    if (!m_rewrite)
        return false;
    const std::map<std::u16string, Entry> before = m_entries;
    change();
    std::string error;
    if (Rewrite(&error))
        return true;
    if (why != nullptr)
        *why = "the restore's record of its own files cannot be written anew (" + error + ")";
    m_entries = before;
    return false;
}

bool PlacingLedger::Record(const Entry& entry, std::string* why)
{
    const std::string record = EncodeOwn(entry);
    std::lock_guard<std::mutex> guard(m_lock);
    return Write(
        record, [&] { m_entries[entry.targetPath] = entry; }, why);
}

bool PlacingLedger::RecordWritten(const std::vector<WrittenFile>& files, std::string* why)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string records;
    std::vector<const WrittenFile*> recorded;
    for (const WrittenFile& file : files) {
        const auto found = m_entries.find(file.targetPath);
        if (found == m_entries.end() || !(found->second.file == file.file))
            continue;
        Entry entry = found->second;
        entry.written = file.state;
        records += EncodeOwn(entry);
        recorded.push_back(&file);
    }
    if (records.empty())
        return true;
    return Write(
        records,
        [&] {
            for (const WrittenFile* file : recorded)
                m_entries[file->targetPath].written = file->state;
        },
        why);
}

bool PlacingLedger::Sync(std::string* why)
{
    // The sync runs outside the lock: records go on being written meanwhile, each made by a
    // placing thread that has just made its file and waits for nothing else.
    std::lock_guard<std::mutex> one(m_syncLock);
    int fd = -1;
    bool name = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_unsynced)
            fd = m_fd >= 0 ? fcntl(m_fd, F_DUPFD_CLOEXEC, 0)
                           : open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_unsynced && fd < 0) {
            if (why != nullptr)
                *why = "the restore's record of its own files, " + m_path +
                       ", cannot be made durable: " + Reason(errno);
            return false;
        }
        name = m_nameUnsynced;
        m_unsynced = false;
        m_nameUnsynced = false;
    }
    int error = 0;
    if (fd >= 0 && fsync(fd) != 0)
        error = errno;
    if (fd >= 0)
        close(fd);
    if (error == 0 && name) {
        const int folder = open(FolderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || fsync(folder) != 0)
            error = errno;
        if (folder >= 0)
            close(folder);
    }
    if (error == 0)
        return true;
    if (why != nullptr)
        *why = "the restore's record of its own files, " + m_path +
               ", cannot be made durable: " + Reason(error);
    std::lock_guard<std::mutex> guard(m_lock);
    m_unsynced = true;
    m_nameUnsynced = m_nameUnsynced || name;
    return false;
}

std::optional<PlacingFileId> PlacingLedger::OwnFileOf(const std::u16string& targetPath) const
{
    const std::optional<Entry> entry = RecordOf(targetPath);
    if (!entry)
        return std::nullopt;
    return entry->file;
}

std::optional<PlacingLedger::Entry> PlacingLedger::RecordOf(const std::u16string& targetPath) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_entries.find(targetPath);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

void PlacingLedger::Done(const std::vector<std::u16string>& targetPaths)
{
    std::string line;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::string marks;
        std::vector<std::u16string> done;
        for (const std::u16string& target : targetPaths)
            if (m_entries.erase(target) != 0) {
                marks += EncodeDone(target);
                done.push_back(target);
            }
        if (done.empty())
            return;
        // Marks the disk refuses go in front of the next record: until then a later load finds
        // the records, whose files are in place and no longer under the new files' names.
        if (!m_rewrite && !Append(marks, nullptr) && !m_rewrite)
            m_doneUnwritten.insert(m_doneUnwritten.end(), done.begin(), done.end());
        if (m_fileBytes >= m_rewriteFrom) {
            std::string why;
            if (Rewrite(&why)) {
                m_rewriteFrom = kRewriteFrom;
            } else {
                // Tried again only once it has grown as much again, not for every file.
                m_rewriteFrom = m_fileBytes + kRewriteFrom;
                if (!m_rewriteFailureTold)
                    line = "The restore's record of its own files cannot be written anew to "
                           "keep it small (" +
                           why + "); it grows until the restore ends.";
                m_rewriteFailureTold = true;
            }
        }
    }
    if (!line.empty() && m_report)
        m_report(line);
}

bool PlacingLedger::Rewrite(std::string* error)
{
    // What is held now is small: the files on their way, at most a few batches.
    struct stat info {
    };
    if (lstat(m_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (error != nullptr)
            *error = m_path + ": " + Reason(EISDIR);
        return false;
    }
    std::string text(kMark, sizeof kMark);
    for (const auto& [target, entry] : m_entries)
        text += EncodeOwn(entry);
    // Written whole and synced before it takes the name, and the name synced: a stop leaves
    // the old records or the new ones, and a record written after is never lost with the name.
    if (!velmo::platform::WriteFileAtomically(m_path, text, 0600, error))
        return false;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_fileBytes = text.size();
    m_rewrite = false;
    m_doneUnwritten.clear();
    m_unsynced = false;
    if (!OpenForAppend(nullptr))
        return true;        // opened again by the next record
    m_nameUnsynced = false; // the rewrite synced it
    return true;
}

std::vector<PlacingLedger::Entry> PlacingLedger::Entries() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Entry> entries;
    for (const auto& [target, entry] : m_entries)
        entries.push_back(entry);
    return entries;
}

void PlacingLedger::Clear()
{
    std::string line;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.clear();
        m_doneUnwritten.clear();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        m_fileBytes = 0;
        m_unsynced = false;
        m_nameUnsynced = false;
        m_rewrite = false;
        m_rewriteFrom = kRewriteFrom;
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
            line = "The restore's record of its own files, " + m_path +
                   ", cannot be removed: " + Reason(errno) + ".";
            m_rewrite = true;
        }
    }
    if (!line.empty() && m_report)
        m_report(line);
}
