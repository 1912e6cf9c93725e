#include "operations/restore_trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "operations/no_replace_move.h"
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

// The mount a folder is reached through, and the folder there. A rename works only within one
// mount, even between two mounts of one file system (a bind mount), so the device number
// alone cannot tell where a file can go.
struct Mount {
    uint64_t id = 0; // 0 where the kernel tells none: then the device decides
    dev_t device = 0;
    ino_t inode = 0;
};

bool SameMount(const Mount& a, const Mount& b)
{
    return a.id != 0 && b.id != 0 ? a.id == b.id : a.device == b.device;
}

// The mount id in the descriptor's fdinfo, for kernels whose statx does not give it.
uint64_t MountIdFromFdinfo(int fd)
{
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    OwnedFd info(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[512];
    const ssize_t length = info.Valid() ? read(info.Get(), text, sizeof text - 1) : -1;
    if (length <= 0)
        return 0;
    text[length] = '\0';
    const char* at = std::strstr(text, "mnt_id:");
    return at == nullptr ? 0 : std::strtoull(at + 7, nullptr, 10);
}

bool MountOf(int folder, Mount& mount)
{
    struct statx info {
    };
    if (statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &info) !=
        0)
        return false;
    mount.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    mount.inode = info.stx_ino;
    mount.id = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : MountIdFromFdinfo(folder);
    return true;
}

// The top folder of the mount that the folder is reached through (its mount point, where the
// mount's own trash lies), and how many folders below it the folder is.
OwnedFd TopOfMount(int folder, const Mount& mount, size_t& depth)
{
    depth = 0;
    OwnedFd current(openat(folder, ".", kFolderFlags));
    Mount here = mount;
    while (current.Valid() && depth < 4096) {
        OwnedFd parent(openat(current.Get(), "..", kFolderFlags));
        Mount above;
        if (!parent.Valid() || !MountOf(parent.Get(), above))
            return {};
        // Above a mount's top lies another mount; above the root, the root itself.
        if (!SameMount(above, mount) || (above.device == here.device && above.inode == here.inode))
            return current;
        current = std::move(parent);
        here = above;
        ++depth;
    }
    return {};
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    return (folder == "/" ? "" : folder) + "/" + name;
}

// Why a trash folder's open failed (the open follows no link).
std::string CannotOpen(const std::string& path, int error)
{
    if (error == ELOOP || error == ENOTDIR)
        return path + " is a link or not a folder";
    return path + " cannot be opened: " + std::strerror(error);
}

// What a trash folder must be before files go into it.
enum class Must {
    BeFolder,      // a folder, not a link (on the way to the home trash)
    BeOwners,      // and the owner's
    BeOwnersAlone, // and no one else may write in it
};

// The folders opened on the way into one trash. Those made on the way (0700, the owner's) are
// removed again, when still empty, where the trash takes nothing: no trash is left made for
// nothing.
class TrashWay
{
  public:
    // base: the path of the folder the way starts from.
    TrashWay(std::string base, uid_t uid, gid_t gid)
        : m_base(std::move(base)), m_uid(uid), m_gid(gid)
    {
    }
    TrashWay(const TrashWay&) = delete;
    TrashWay& operator=(const TrashWay&) = delete;

    // Opens name below parent (a folder of the way, or one that outlives it), making it when
    // missing and make is set. -1 when it cannot be used; why then says why, and stays empty
    // where only a folder not to be made is missing.
    int Open(int parent, const std::string& name, Must must, bool make, std::string& why)
    {
        const std::string path = JoinPath(PathOf(parent), name);
        OwnedFd folder(openat(parent, name.c_str(), kFolderFlags));
        if (!folder.Valid() && errno == ENOENT) {
            if (!make)
                return -1;
            const bool made = mkdirat(parent, name.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                why = path + " cannot be made: " + std::strerror(errno);
                return -1;
            }
            folder.Reset(openat(parent, name.c_str(), kFolderFlags));
            if (made) {
                m_made.emplace_back(parent, name);
                struct stat info {
                };
                if (folder.Valid() && fstat(folder.Get(), &info) == 0 && info.st_uid == 0 &&
                    m_uid != 0) {
                    (void)fchown(folder.Get(), m_uid, m_gid);
                    (void)fchmod(folder.Get(), 0700);
                }
            }
        }
        struct stat info {
        };
        if (!folder.Valid()) {
            why = CannotOpen(path, errno);
            return -1;
        }
        if (fstat(folder.Get(), &info) != 0) {
            why = path + " cannot be looked at: " + std::strerror(errno);
            return -1;
        }
        if (must != Must::BeFolder && info.st_uid != m_uid) {
            why = path + " belongs to user " + std::to_string(info.st_uid) + ", not to user " +
                  std::to_string(m_uid);
            return -1;
        }
        if (must == Must::BeOwnersAlone && (info.st_mode & 022) != 0) {
            why = path + " may be written by other users";
            return -1;
        }
        m_held.emplace_back(std::move(folder), path);
        return m_held.back().first.Get();
    }

    // The path of a folder of the way, or of the one it starts from.
    const std::string& PathOf(int folder) const
    {
        for (const auto& held : m_held)
            if (held.first.Get() == folder)
                return held.second;
        return m_base;
    }

    void RemoveMade()
    {
        for (auto made = m_made.rbegin(); made != m_made.rend(); ++made)
            unlinkat(made->first, made->second.c_str(), AT_REMOVEDIR);
        m_made.clear();
    }

  private:
    std::string m_base;
    uid_t m_uid;
    gid_t m_gid;
    std::vector<std::pair<OwnedFd, std::string>> m_held;
    std::vector<std::pair<int, std::string>> m_made; // parent and name, in the order made
};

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
// file of the file system has; then, should even that be taken, that number with a count. Each
// is the same for the same file every time, so a resume finds the name that a stopped run
// reserved for it, whichever that was.
std::string TrashSuffix(unsigned attempt, ino_t inode)
{
    char text[48];
    if (attempt == 0)
        return {};
    if (attempt == 1)
        std::snprintf(text, sizeof text, ".%llx", static_cast<unsigned long long>(inode));
    else
        std::snprintf(text, sizeof text, ".%llx.%u", static_cast<unsigned long long>(inode),
                      attempt);
    return text;
}

// Whether the trash's info file names the path.
bool InfoNamesPath(int info, const std::string& infoName, const std::string& pathLine)
{
    struct stat held {
    };
    OwnedFd fd(openat(info, infoName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid() || fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_size > 65536)
        return false;
    std::string text(static_cast<size_t>(held.st_size), '\0');
    return velmo::platform::ReadAllAt(fd.Get(), text.data(), text.size(), 0) &&
           text.find(pathLine) != std::string::npos;
}

// What the trash holds under a name whose info names the path: nothing yet (a run that stopped
// between writing the info and moving its file in left it so, and the file it reserved the
// name for is still to come), the very file (a move by link and removal that stopped between
// the two), or another file.
enum class Reserved { ForThisFile, HoldsThisFile, Other };

Reserved WhatTheNameHolds(int info, int files, const std::string& infoName,
                          const std::string& trashName, const std::string& pathLine,
                          const struct stat& file)
{
    struct stat held {
    };
    const bool empty =
        fstatat(files, trashName.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    const bool same = !empty && held.st_dev == file.st_dev && held.st_ino == file.st_ino;
    if ((!empty && !same) || !InfoNamesPath(info, infoName, pathLine))
        return Reserved::Other;
    return empty ? Reserved::ForThisFile : Reserved::HoldsThisFile;
}

bool WriteInfo(int fd, const std::string& text, uid_t uid, gid_t gid)
{
    return velmo::platform::WriteAll(fd, text.data(), text.size()) &&
           (fchown(fd, uid, gid) == 0 || Util_FileSystemRefusesOwners(errno)) && fsync(fd) == 0;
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

// Tells where the file went, when asked.
void Tell(TrashedFile* where, const TrashWay& way, int files, int info, const std::string& name,
          const std::string& infoName)
{
    if (where == nullptr)
        return;
    where->files.Reset(fcntl(files, F_DUPFD_CLOEXEC, 0));
    where->info.Reset(fcntl(info, F_DUPFD_CLOEXEC, 0));
    where->name = name;
    where->infoName = infoName;
    where->path = JoinPath(way.PathOf(files), name);
}

// Moves name of the folder into the trash as the file the info path names. The info file comes
// first, made exclusively: that reserves the name against every other program that trashes
// files, whose move may replace what is under that name. A stop before the move leaves the info
// alone, and the file at its name in the folder, where the resume finds it: the info is then
// taken over, the file moved in under it, or removed when the file cannot come to this trash.
// A stop inside a move by link and removal leaves the file under both names: the resume removes
// the folder's.
bool TrashInto(TrashWay& way, int trash, int folder, const std::string& name,
               const std::string& infoPath, const struct stat& file, std::string& why,
               TrashedFile* where)
{
    const std::string shownName = infoPath.substr(infoPath.rfind('/') + 1);
    const int files = way.Open(trash, "files", Must::BeOwners, true, why);
    const int info = files < 0 ? -1 : way.Open(trash, "info", Must::BeOwners, true, why);
    if (info < 0)
        return false;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string pathLine = "\nPath=" + EscapePath(infoPath) + "\n";
    const std::string text = "[Trash Info]" + pathLine + "DeletionDate=" + date + "\n";
    PendingInfo pending(info, text, file.st_uid, file.st_gid);
    for (unsigned attempt = 0; attempt < kTrashNameAttempts; ++attempt) {
        const std::string trashName = TrashName(shownName, TrashSuffix(attempt, file.st_ino));
        const std::string infoName = trashName + ".trashinfo";
        // A name whose info is there is taken; only a free one is written for.
        struct stat held {
        };
        const int made = fstatat(info, infoName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0
                             ? EEXIST
                             : pending.MakeAs(infoName);
        if (made == EEXIST) {
            const Reserved reserved =
                WhatTheNameHolds(info, files, infoName, trashName, pathLine, file);
            if (reserved == Reserved::HoldsThisFile && unlinkat(folder, name.c_str(), 0) == 0) {
                Tell(where, way, files, info, trashName, infoName);
                return true;
            }
            if (reserved == Reserved::ForThisFile) {
                const int moved = Util_MoveNoReplace(folder, name, files, trashName);
                if (moved == 0) {
                    Tell(where, way, files, info, trashName, infoName);
                    return true;
                }
                // Not to this trash (another mount): the info would stay without it.
                if (moved != EEXIST) {
                    why = "the move into " + way.PathOf(files) + " failed: " + std::strerror(moved);
                    unlinkat(info, infoName.c_str(), 0);
                    return false;
                }
            }
            continue;
        }
        if (made != 0) {
            why = "no info can be written in " + way.PathOf(info) + ": " + std::strerror(made);
            return false;
        }
        Util_ReachPlacingPoint(PlacingPoint::TrashInfoWritten);
        const int moved = Util_MoveNoReplace(folder, name, files, trashName);
        if (moved == 0) {
            Tell(where, way, files, info, trashName, infoName);
            return true;
        }
        unlinkat(info, infoName.c_str(), 0);
        if (moved != EEXIST) {
            why = "the move into " + way.PathOf(files) + " failed: " + std::strerror(moved);
            return false;
        }
    }
    why = way.PathOf(files) + " holds every name tried for the file";
    return false;
}

// The home trash of the file's owner, where it lies on the mount: folders that are missing on
// the way are made only then.
bool IntoHomeTrash(int folder, const std::string& name, const Mount& mount,
                   const std::string& originalPath, const struct stat& file,
                   const std::string& home, std::string& why, TrashedFile* where)
{
    OwnedFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Mount deepest;
    if (!homeFd.Valid() || !MountOf(homeFd.Get(), deepest)) {
        why = "the home folder " + home + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    TrashWay way(home, file.st_uid, file.st_gid);
    const struct {
        const char* name;
        Must must;
    } steps[] = {{".local", Must::BeFolder}, {"share", Must::BeFolder}, {"Trash", Must::BeOwners}};
    int at = homeFd.Get();
    size_t step = 0;
    for (; step < std::size(steps); ++step) {
        const int next = way.Open(at, steps[step].name, steps[step].must, false, why);
        if (next < 0) {
            if (!why.empty())
                return false;
            break;
        }
        at = next;
        if (!MountOf(at, deepest)) {
            why = way.PathOf(at) + " cannot be looked at: " + std::strerror(errno);
            return false;
        }
    }
    // The trash's mount is the one its deepest folder there already is on.
    if (!SameMount(deepest, mount)) {
        why = "the home trash " + JoinPath(home, ".local/share/Trash") +
              " is on another mount than the file";
        return false;
    }
    for (; step < std::size(steps) && at >= 0; ++step)
        at = way.Open(at, steps[step].name, steps[step].must, true, why);
    if (at >= 0 && TrashInto(way, at, folder, name, originalPath, file, why, where))
        return true;
    way.RemoveMade();
    return false;
}

// The trash at the top folder of the file's mount: an administrator's ".Trash" (a sticky folder,
// not a link) with a folder of the owner's uid in it, else ".Trash-<uid>". The info's path is
// relative to the top, so the trash still serves when the file system is mounted elsewhere.
bool IntoTopTrash(int folder, const std::string& name, const Mount& mount,
                  const std::string& originalPath, const struct stat& file,
                  std::vector<std::string>& reasons, TrashedFile* where)
{
    const std::string realFolder = RealPathOf(folder);
    size_t depth = 0;
    OwnedFd top = TopOfMount(folder, mount, depth);
    // The top's path and the folder's below it, from the path the kernel holds for the folder.
    std::vector<std::string> parts;
    for (size_t start = 1; start < realFolder.size();) {
        const size_t end = std::min(realFolder.find('/', start), realFolder.size());
        parts.push_back(realFolder.substr(start, end - start));
        start = end + 1;
    }
    if (!top.Valid() || realFolder.empty() || depth > parts.size()) {
        reasons.push_back("the top folder of the mount " + realFolder + " is on cannot be reached");
        return false;
    }
    std::string topPath = "/";
    std::string relative;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i < parts.size() - depth)
            topPath = JoinPath(topPath, parts[i]);
        else
            relative += parts[i] + "/";
    }
    relative += originalPath.substr(originalPath.rfind('/') + 1);

    const std::string uidText = std::to_string(file.st_uid);
    std::string why;
    OwnedFd shared(openat(top.Get(), ".Trash", kFolderFlags));
    struct stat sharedInfo {
    };
    const bool sharedSeen = shared.Valid() && fstat(shared.Get(), &sharedInfo) == 0;
    const int sharedError = errno;
    if (sharedSeen) {
        if ((sharedInfo.st_mode & S_ISVTX) == 0) {
            reasons.push_back(JoinPath(topPath, ".Trash") + " is not sticky");
        } else {
            TrashWay way(JoinPath(topPath, ".Trash"), file.st_uid, file.st_gid);
            const int trash = way.Open(shared.Get(), uidText, Must::BeOwnersAlone, true, why);
            if (trash >= 0 && TrashInto(way, trash, folder, name, relative, file, why, where))
                return true;
            way.RemoveMade();
            reasons.push_back(why);
        }
    } else if (sharedError != ENOENT) {
        reasons.push_back(CannotOpen(JoinPath(topPath, ".Trash"), sharedError));
    }
    TrashWay way(topPath, file.st_uid, file.st_gid);
    why.clear();
    const int trash = way.Open(top.Get(), ".Trash-" + uidText, Must::BeOwnersAlone, true, why);
    if (trash >= 0 && TrashInto(way, trash, folder, name, relative, file, why, where))
        return true;
    way.RemoveMade();
    reasons.push_back(why);
    return false;
}

} // namespace

bool Util_FileSystemRefusesOwners(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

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
                            const TrashHomeLookup& homeOf, std::string* why, TrashedFile* where)
{
    std::vector<std::string> reasons;
    struct stat file {
    };
    Mount mount;
    if (fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        reasons.push_back(std::string("it cannot be looked at: ") + std::strerror(errno));
    } else if (!S_ISREG(file.st_mode) && !S_ISLNK(file.st_mode)) {
        reasons.push_back("it is neither a file nor a link");
    } else if (!MountOf(folder, mount)) {
        reasons.push_back(std::string("its folder cannot be looked at: ") + std::strerror(errno));
    } else {
        // The home trash takes every file on its mount, wherever it lies there; the top
        // folder's trash those of other mounts, and those the home trash refuses.
        const std::string home = homeOf ? homeOf(file.st_uid) : HomeFromPasswd(file.st_uid);
        std::string reason;
        if (home.empty() || home[0] != '/')
            reasons.push_back("user " + std::to_string(file.st_uid) + " has no home folder");
        else if (IntoHomeTrash(folder, name, mount, originalPath, file, home, reason, where))
            return true;
        else
            reasons.push_back(reason);
        if (IntoTopTrash(folder, name, mount, originalPath, file, reasons, where))
            return true;
    }
    if (why != nullptr) {
        why->clear();
        for (const std::string& reason : reasons)
            *why += (why->empty() ? "" : "; ") + reason;
    }
    return false;
}

bool Util_TakeBackFromTrash(TrashedFile& trashed, int folder, const std::string& name)
{
    if (!trashed.files.Valid() ||
        Util_MoveNoReplace(trashed.files.Get(), trashed.name, folder, name) != 0)
        return false;
    unlinkat(trashed.info.Get(), trashed.infoName.c_str(), 0);
    return true;
}
