#include "operations/restore_trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

bool IsBelow(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    return path == folder || path.rfind(folder + "/", 0) == 0;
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

// The name in the trash: the file's own, with ".2", ".3" ... on a clash, cut (at a whole
// character) so that its ".trashinfo" still fits the name limit.
std::string TrashName(const std::string& name, unsigned attempt)
{
    const std::string suffix = attempt == 0 ? "" : "." + std::to_string(attempt + 1);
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

// Makes the info under its name, whole or not at all: written unnamed, then linked, which fails
// with EEXIST when the name is taken. 0, or the errno. Where the file system makes no unnamed
// files it is made under its name at once, and a stop while it is written leaves it short.
int MakeInfo(int info, const std::string& infoName, const std::string& text, uid_t uid, gid_t gid)
{
    OwnedFd unnamed(openat(info, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.Valid()) {
        if (!WriteInfo(unnamed.Get(), text, uid, gid))
            return errno != 0 ? errno : EIO;
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed.Get());
        return linkat(AT_FDCWD, self.c_str(), info, infoName.c_str(), AT_SYMLINK_FOLLOW) == 0
                   ? 0
                   : errno;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
    OwnedFd named(
        openat(info, infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!named.Valid())
        return errno;
    if (!WriteInfo(named.Get(), text, uid, gid)) {
        const int error = errno != 0 ? errno : EIO;
        unlinkat(info, infoName.c_str(), 0);
        return error;
    }
    return 0;
}

// Moves name of the folder into the trash as the file the info path names. The info file comes
// first, made exclusively: that reserves the name against every other program that trashes
// files, whose move may replace what is under that name. A stop before the move leaves the info
// alone, and the file at its name in the folder, where the resume finds it: the info is then
// taken over, the file moved in under it.
bool TrashInto(int trash, int folder, const std::string& name, const std::string& infoPath,
               uid_t uid, gid_t gid)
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
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string trashName = TrashName(shownName, attempt);
        const std::string infoName = trashName + ".trashinfo";
        const int made = MakeInfo(info.Get(), infoName, text, uid, gid);
        if (made == EEXIST) {
            if (InfoAwaitsItsFile(info.Get(), files.Get(), infoName, trashName, pathLine) &&
                renameat2(folder, name.c_str(), files.Get(), trashName.c_str(), RENAME_NOREPLACE) ==
                    0)
                return true;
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

    const std::string home = homeOf ? homeOf(uid) : HomeFromPasswd(uid);
    if (!home.empty() && home[0] == '/') {
        OwnedFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string realHome = homeFd.Valid() ? RealPathOf(homeFd.Get()) : std::string();
        if (!realHome.empty() && IsBelow(realFolder, realHome)) {
            OwnedFd local = OpenOwnersFolder(homeFd.Get(), ".local", uid, gid, false);
            OwnedFd share =
                local.Valid() ? OpenOwnersFolder(local.Get(), "share", uid, gid, false) : OwnedFd();
            OwnedFd trash =
                share.Valid() ? OpenOwnersFolder(share.Get(), "Trash", uid, gid, true) : OwnedFd();
            if (trash.Valid() && TrashInto(trash.Get(), folder, name, originalPath, uid, gid))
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
    return TrashInto(trash.Get(), folder, name, relative, uid, gid);
}
