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

// A record: its body's length and CRC-32, then the body: device, inode, user, the root's and the
// target's lengths in UTF-16 units, and the two texts. A record cut short by a stop, the last
// one, fails its check and is left out.
constexpr size_t kHeadBytes = 8;
constexpr size_t kFixedBodyBytes = 8 + 8 + 4 + 4 + 4;
constexpr uint32_t kMostBodyBytes = 1u << 16;

void Put(std::string& out, const void* data, size_t size)
{
    out.append(static_cast<const char*>(data), size);
}

std::string Encode(const PlacingLedger::Entry& entry)
{
    std::string body;
    const auto rootUnits = static_cast<uint32_t>(entry.root.size());
    const auto targetUnits = static_cast<uint32_t>(entry.targetPath.size());
    Put(body, &entry.file.device, 8);
    Put(body, &entry.file.inode, 8);
    Put(body, &entry.caller, 4);
    Put(body, &rootUnits, 4);
    Put(body, &targetUnits, 4);
    Put(body, entry.root.data(), entry.root.size() * 2);
    Put(body, entry.targetPath.data(), entry.targetPath.size() * 2);
    const auto length = static_cast<uint32_t>(body.size());
    const auto check = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    std::string record;
    Put(record, &length, 4);
    Put(record, &check, 4);
    return record + body;
}

// The record at text[at], moving at past it; false at the end or at a damaged record.
bool Decode(const std::string& text, size_t& at, PlacingLedger::Entry& entry)
{
    uint32_t length = 0, check = 0;
    if (text.size() - at < kHeadBytes)
        return false;
    std::memcpy(&length, text.data() + at, 4);
    std::memcpy(&check, text.data() + at + 4, 4);
    if (length < kFixedBodyBytes || length > kMostBodyBytes ||
        text.size() - at - kHeadBytes < length)
        return false;
    const char* body = text.data() + at + kHeadBytes;
    if (crc32(0, reinterpret_cast<const Bytef*>(body), length) != check)
        return false;
    uint32_t rootUnits = 0, targetUnits = 0;
    std::memcpy(&entry.file.device, body, 8);
    std::memcpy(&entry.file.inode, body + 8, 8);
    std::memcpy(&entry.caller, body + 16, 4);
    std::memcpy(&rootUnits, body + 20, 4);
    std::memcpy(&targetUnits, body + 24, 4);
    if (kFixedBodyBytes + (uint64_t{rootUnits} + targetUnits) * 2 != length)
        return false;
    entry.root.resize(rootUnits);
    entry.targetPath.resize(targetUnits);
    std::memcpy(entry.root.data(), body + kFixedBodyBytes, rootUnits * 2u);
    std::memcpy(entry.targetPath.data(), body + kFixedBodyBytes + rootUnits * 2u,
                targetUnits * 2u);
    at += kHeadBytes + length;
    return true;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

PlacingLedger::PlacingLedger(std::string path) : m_path(std::move(path))
{
    Load();
}

PlacingLedger::~PlacingLedger()
{
    if (m_fd >= 0)
        close(m_fd);
}

void PlacingLedger::Load()
{
    bool missing = false;
    const std::optional<std::string> text =
        velmo::platform::ReadWholeFile(m_path, size_t{1} << 30, &missing);
    if (!text)
        return;
    Entry entry;
    for (size_t at = 0; Decode(*text, at, entry);)
        m_entries[entry.targetPath] = entry;
    m_fileBytes = text->size();
}

bool PlacingLedger::OpenForAppend()
{
    if (m_fd >= 0)
        return true;
    m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return false;
    struct stat info {
    };
    if (fstat(m_fd, &info) == 0)
        m_fileBytes = static_cast<uint64_t>(info.st_size);
    // Its name may be new: synced with the records.
    m_nameUnsynced = true;
    return true;
}

bool PlacingLedger::Record(const Entry& entry)
{
    const std::string record = Encode(entry);
    std::lock_guard<std::mutex> guard(m_lock);
    if (!OpenForAppend())
        return false;
    // One write: records of threads writing at once never mix.
    if (!velmo::platform::WriteAll(m_fd, record.data(), record.size()))
        return false;
    m_fileBytes += record.size();
    m_unsynced = true;
    m_entries[entry.targetPath] = entry;
    return true;
}

bool PlacingLedger::Sync()
{
    // The sync runs outside the lock: records go on being written meanwhile, each made by a
    // placing thread that has just made its file and waits for nothing else.
    std::lock_guard<std::mutex> one(m_syncLock);
    int fd = -1;
    bool name = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_unsynced && m_fd >= 0)
            fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        if (m_unsynced && fd < 0)
            return false;
        name = m_nameUnsynced;
        m_unsynced = false;
        m_nameUnsynced = false;
    }
    bool synced = fd < 0 || fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (synced && name) {
        const int folder = open(FolderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        synced = folder >= 0 && fsync(folder) == 0;
        if (folder >= 0)
            close(folder);
    }
    if (!synced) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_unsynced = true;
        m_nameUnsynced = m_nameUnsynced || name;
    }
    return synced;
}

std::optional<PlacingFileId> PlacingLedger::OwnFileOf(const std::u16string& targetPath) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_entries.find(targetPath);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second.file;
}

void PlacingLedger::Done(const std::u16string& targetPath)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.erase(targetPath);
    if (m_fileBytes >= kRewriteFrom)
        Rewrite();
}

bool PlacingLedger::Rewrite()
{
    // What is held now is small: the files on their way, at most a few batches.
    std::string text;
    for (const auto& [target, entry] : m_entries)
        text += Encode(entry);
    // Written whole and synced before it takes the name, and the name synced: a stop leaves
    // the old records or the new ones, and a record written after is never lost with the name.
    if (!velmo::platform::WriteFileAtomically(m_path, text, 0600, nullptr))
        return false;
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_fileBytes = text.size();
    m_unsynced = false;
    if (!OpenForAppend())
        return false;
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
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.clear();
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_fileBytes = 0;
    m_unsynced = false;
    m_nameUnsynced = false;
    unlink(m_path.c_str());
}
