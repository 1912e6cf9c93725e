#include "operations/restore_trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/fd_io.h"
#include "server/restore_folder.h"

namespace
{

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kNameMax = 255;

std::atomic<void (*)(PlacingPoint)> g_placingPointHook{nullptr};

std::string HomeFromPasswd(uint32_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

// The path the kernel holds for the open folder: no link in it.
std::string RealPathOf(int fd)
{
    char buffer[8192];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer || buffer[0] != '/')
        return {};
    return std::string(buffer, static_cast<size_t>(length));
}

// Opens name below parent, making it (0700, the owner's) when missing. A trash folder that
// someone else owns is not used.
OwnedFd OpenOwnersFolder(int parent, const std::string& name, uid_t uid, gid_t gid, bool mustOwn)
{
    OwnedFd folder(openat(parent, name.c_str(), kFolderFlags));
    if (!folder.Valid() && errno == ENOENT) {
        if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            return {};
        folder.Reset(openat(parent, name.c_str(), kFolderFlags));
        struct stat made {
        };
        if (folder.Valid() && fstat(folder.Get(), &made) == 0 && made.st_uid == 0 && uid != 0) {
            (void)fchown(folder.Get(), uid, gid);
            (void)fchmod(folder.Get(), 0700);
        }
    }
    struct stat info {
    };
    if (!folder.Valid() || fstat(folder.Get(), &info) != 0 || (mustOwn && info.st_uid != uid))
        return {};
    return folder;
}

// Percent-encoded as the trash info's Path key wants it; "/" stays.
std::string EscapePath(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' || byte == '_' ||
            byte == '.' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// The name in the trash: the file's own with the suffix, cut (at a whole character) so that
// its ".trashinfo" still fits the name limit.
std::string TrashName(const std::string& name, const std::string& suffix)
{
    const size_t room = kNameMax - std::string(".trashinfo").size() - suffix.size();
    std::string base = name;
    if (base.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.resize(cut);
    }
    return base + suffix;
}

// Names tried in the trash for one file, whatever the trash holds: a name that thousands of
// files share (README.md, copyright) must cost no more than one met for the first time.
constexpr unsigned kTrashNameAttempts = 10;

// The suffix of the attempt's name: none; then the file's inode number, which no other live
// file of the file system has, and which a resume finds again for the same file; then, should
// even that be taken, random ones.
std::string TrashSuffix(unsigned attempt, ino_t inode)
{
    char text[40];
    if (attempt == 0)
        return {};
    if (attempt == 1) {
        std::snprintf(text, sizeof text, ".%llx", static_cast<unsigned long long>(inode));
        return text;
    }
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = static_cast<uint32_t>(std::time(nullptr)) * 2654435761u + attempt;
    std::snprintf(text, sizeof text, ".%llx.%08x", static_cast<unsigned long long>(inode), random);
    return text;
}

// Whether the trash's info file names the path and stands alone: a run that stopped between
// writing it and moving its file in left it so, and the file it reserved the name for is
// still to come.
bool InfoAwaitsItsFile(int info, int files, const std::string& infoName,
                       const std::string& trashName, const std::string& pathLine)
{
    struct stat held {
    };
    if (fstatat(files, trashName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    OwnedFd fd(openat(info, infoName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid() || fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_size > 65536)
        return false;
    std::string text(static_cast<size_t>(held.st_size), '\0');
    return velmo::platform::ReadAllAt(fd.Get(), text.data(), text.size(), 0) &&
           text.find(pathLine) != std::string::npos;
}

bool WriteInfo(int fd, const std::string& text, uid_t uid, gid_t gid)
{
    return velmo::platform::WriteAll(fd, text.data(), text.size()) && fchown(fd, uid, gid) == 0 &&
           fsync(fd) == 0;
}

// A file's info, written and synced once and then given the first free name: only the name
// that is used costs a write and a sync.
class PendingInfo
{
  public:
    PendingInfo(int info, const std::string& text, uid_t uid, gid_t gid)
        : m_info(info), m_text(text), m_uid(uid), m_gid(gid)
    {
    }

    // Makes the info under infoName, whole or not at all: written unnamed, then linked, which
    // fails with EEXIST when the name is taken. 0, or the errno. Where the file system makes no
    // unnamed files it is made under its name at once, and a stop while it is written leaves it
    // short.
    int MakeAs(const std::string& infoName)
    {
        if (!m_unnamed.Valid() && m_unnamedWorks) {
            m_unnamed.Reset(openat(m_info, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (!m_unnamed.Valid()) {
                if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                    return errno;
                m_unnamedWorks = false;
            } else if (!WriteInfo(m_unnamed.Get(), m_text, m_uid, m_gid)) {
                m_unnamed.Reset();
                return errno != 0 ? errno : EIO;
            }
        }
        if (m_unnamed.Valid()) {
            const std::string self = "/proc/self/fd/" + std::to_string(m_unnamed.Get());
            if (linkat(AT_FDCWD, self.c_str(), m_info, infoName.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return errno;
            // Linked once, it cannot be linked again after its name goes: the next name, if one
            // is needed, gets a new one.
            m_unnamed.Reset();
            return 0;
        }
        OwnedFd named(openat(m_info, infoName.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!named.Valid())
            return errno;
        if (!WriteInfo(named.Get(), m_text, m_uid, m_gid)) {
            const int error = errno != 0 ? errno : EIO;
            unlinkat(m_info, infoName.c_str(), 0);
            return error;
        }
        return 0;
    }

  private:
    int m_info;
    const std::string& m_text;
    uid_t m_uid;
    gid_t m_gid;
    OwnedFd m_unnamed;
    bool m_unnamedWorks = true;
};

// Moves name of the folder into the trash as the file the info path names. The info file comes
// first, made exclusively: that reserves the name against every other program that trashes
// files, whose move may replace what is under that name. A stop before the move leaves the info
// alone, and the file at its name in the folder, where the resume finds it: the info is then
// taken over, the file moved in under it, or removed when the file cannot come to this trash.
bool TrashInto(int trash, int folder, const std::string& name, const std::string& infoPath,
               ino_t inode, uid_t uid, gid_t gid)
{
    const std::string shownName = infoPath.substr(infoPath.rfind('/') + 1);
    OwnedFd files = OpenOwnersFolder(trash, "files", uid, gid, true);
    OwnedFd info = OpenOwnersFolder(trash, "info", uid, gid, true);
    if (!files.Valid() || !info.Valid())
        return false;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string pathLine = "\nPath=" + EscapePath(infoPath) + "\n";
    const std::string text = "[Trash Info]" + pathLine + "DeletionDate=" + date + "\n";
    PendingInfo pending(info.Get(), text, uid, gid);
    for (unsigned attempt = 0; attempt < kTrashNameAttempts; ++attempt) {
        const std::string trashName = TrashName(shownName, TrashSuffix(attempt, inode));
        const std::string infoName = trashName + ".trashinfo";
        // A name whose info is there is taken; only a free one is written for.
        struct stat held {
        };
        const int made = fstatat(info.Get(), infoName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0
                             ? EEXIST
                             : pending.MakeAs(infoName);
        if (made == EEXIST) {
            if (InfoAwaitsItsFile(info.Get(), files.Get(), infoName, trashName, pathLine)) {
                if (renameat2(folder, name.c_str(), files.Get(), trashName.c_str(),
                              RENAME_NOREPLACE) == 0)
                    return true;
                // Not to this trash (another file system): the info would stay without it.
                if (errno != EEXIST) {
                    unlinkat(info.Get(), infoName.c_str(), 0);
                    return false;
                }
            }
            continue;
        }
        if (made != 0)
            return false;
        Util_ReachPlacingPoint(PlacingPoint::TrashInfoWritten);
        if (renameat2(folder, name.c_str(), files.Get(), trashName.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        const int error = errno;
        unlinkat(info.Get(), infoName.c_str(), 0);
        if (error != EEXIST)
            return false;
    }
    return false;
}

// The top folder of the file system the folder is on, reached from "/" without links.
OwnedFd TopFolderOf(const std::string& realFolder, dev_t device, std::string& topPath)
{
    OwnedFd current(open("/", kFolderFlags));
    topPath = "/";
    struct stat info {
    };
    if (!current.Valid() || fstat(current.Get(), &info) != 0)
        return {};
    if (info.st_dev == device)
        return current;
    size_t start = 1;
    while (start < realFolder.size()) {
        size_t end = realFolder.find('/', start);
        if (end == std::string::npos)
            end = realFolder.size();
        const std::string part = realFolder.substr(start, end - start);
        current.Reset(openat(current.Get(), part.c_str(), kFolderFlags));
        if (!current.Valid() || fstat(current.Get(), &info) != 0)
            return {};
        topPath = realFolder.substr(0, end);
        if (info.st_dev == device)
            return current;
        start = end + 1;
    }
    return {};
}

} // namespace

void Util_SetPlacingPointHook(void (*hook)(PlacingPoint))
{
    g_placingPointHook = hook;
}

void Util_ReachPlacingPoint(PlacingPoint point)
{
    if (void (*hook)(PlacingPoint) = g_placingPointHook.load())
        hook(point);
}

bool Util_MoveToOwnersTrash(int folder, const std::string& name, const std::string& originalPath,
                            const TrashHomeLookup& homeOf)
{
    struct stat file {
    };
    if (fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode))
        return false;
    const uid_t uid = file.st_uid;
    const gid_t gid = file.st_gid;
    const std::string realFolder = RealPathOf(folder);
    if (realFolder.empty())
        return false;

    // The home trash takes every file of the home's file system, wherever it lies there; a top
    // folder's trash only those of other file systems.
    const std::string home = homeOf ? homeOf(uid) : HomeFromPasswd(uid);
    if (!home.empty() && home[0] == '/') {
        OwnedFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat homeInfo {
        };
        if (homeFd.Valid() && fstat(homeFd.Get(), &homeInfo) == 0 &&
            homeInfo.st_dev == file.st_dev) {
            OwnedFd local = OpenOwnersFolder(homeFd.Get(), ".local", uid, gid, false);
            OwnedFd share =
                local.Valid() ? OpenOwnersFolder(local.Get(), "share", uid, gid, false) : OwnedFd();
            OwnedFd trash =
                share.Valid() ? OpenOwnersFolder(share.Get(), "Trash", uid, gid, true) : OwnedFd();
            if (trash.Valid() &&
                TrashInto(trash.Get(), folder, name, originalPath, file.st_ino, uid, gid))
                return true;
        }
    }

    std::string topPath;
    OwnedFd top = TopFolderOf(realFolder, file.st_dev, topPath);
    if (!top.Valid())
        return false;
    OwnedFd trash = OpenOwnersFolder(top.Get(), ".Trash-" + std::to_string(uid), uid, gid, true);
    if (!trash.Valid())
        return false;
    // Below a top folder the path is kept relative to it, so the trash still works when the
    // file system is mounted elsewhere.
    const std::string shownName = originalPath.substr(originalPath.rfind('/') + 1);
    const std::string full = (realFolder == "/" ? "" : realFolder) + "/" + shownName;
    const std::string relative = topPath == "/" ? full.substr(1) : full.substr(topPath.size() + 1);
    return TrashInto(trash.Get(), folder, name, relative, file.st_ino, uid, gid);
}
