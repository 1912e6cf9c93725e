#include "server/restore_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/path_beneath.h"
#include "platform/utf16.h"
#include "server/restore_paths.h"

namespace
{

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of an absolute path; false for a relative path or an empty, "." or ".."
// component (one trailing "/" is allowed).
bool SplitAbsolute(const std::string& path, std::vector<std::string>& parts)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::string_view rest(path);
    rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// Empties and removes name below parent as far as no file is in the way.
bool RemoveEmptyBelow(int parent, const std::string& name)
{
    OwnedFd folder(openat(parent, name.c_str(), kFolderFlags));
    if (!folder.Valid())
        return errno == ENOENT;
    const int listFd = dup(folder.Get());
    if (listFd < 0)
        return false;
    DIR* listing = fdopendir(listFd);
    if (listing == nullptr) {
        close(listFd);
        return false;
    }
    std::vector<std::string> subfolders;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view child(entry->d_name);
        if (child == "." || child == "..")
            continue;
        struct stat info {
        };
        if (fstatat(folder.Get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            subfolders.emplace_back(child);
    }
    closedir(listing);
    for (const std::string& child : subfolders)
        RemoveEmptyBelow(folder.Get(), child);
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Makes name below parent unless it is there, owned by the parent's owner and group, and opens
// it without following a link.
int OpenOrMakeBelow(int parent, const std::string& name, bool create, bool* made = nullptr)
{
    int next = openat(parent, name.c_str(), kFolderFlags);
    if (next >= 0 || errno != ENOENT || !create)
        return next;
    struct stat owner {
    };
    if (fstat(parent, &owner) != 0)
        return -1;
    // Closed until it has its owner: a private parent must not lend an open child.
    if (mkdirat(parent, name.c_str(), 0700) != 0) {
        if (errno != EEXIST)
            return -1;
    } else if (made != nullptr) {
        *made = true;
    }
    next = openat(parent, name.c_str(), kFolderFlags);
    // The new folder belongs to whoever owns the folder it is in, with that folder's access:
    // a restore into a private folder stays private, a shared one keeps its setgid group.
    if (next >= 0) {
        (void)fchown(next, owner.st_uid, owner.st_gid);
        (void)fchmod(next, owner.st_mode & (S_ISGID | S_ISVTX | 0777));
    }
    return next;
}

// As many links as the kernel's own walk follows before it gives up.
constexpr int kMostLinks = 40;

// The text of the link held by an O_PATH descriptor (the link itself, not a name that may be
// swapped meanwhile).
bool ReadLinkText(int link, std::string& text)
{
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link, "", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
        return false;
    buffer.resize(static_cast<size_t>(length));
    text = std::move(buffer);
    return true;
}

// The root as named, one component at a time from "/": a link on the way is followed only
// when root or the restore's user owns it, so nobody else can send the restore elsewhere by
// putting a link at a folder whose parent he owns. Its missing levels are made when create
// (not those a link's text names).
OwnedFd OpenRoot(const std::string& root, uid_t caller, bool create, RootLinkRefusal* refusal)
{
    std::vector<std::string> named;
    if (!SplitAbsolute(root, named)) {
        errno = EINVAL;
        return {};
    }
    struct Step {
        std::string name;
        bool named; // of the root as named, not of a link's text
    };
    std::deque<Step> steps;
    for (std::string& name : named)
        steps.push_back({std::move(name), true});
    OwnedFd current(open("/", kFolderFlags));
    std::string reached; // the path current stands for; empty for "/"
    int links = 0;
    while (current.Valid() && !steps.empty()) {
        const Step step = std::move(steps.front());
        steps.pop_front();
        if (step.name.empty() || step.name == ".")
            continue;
        if (step.name == "..") {
            current.Reset(openat(current.Get(), "..", kFolderFlags));
            reached.erase(std::min(reached.size(), reached.rfind('/')));
            continue;
        }
        int next = openat(current.Get(), step.name.c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT && create && step.named)
            next = OpenOrMakeBelow(current.Get(), step.name, true);
        if (next >= 0) {
            current.Reset(next);
            reached += "/" + step.name;
            continue;
        }
        if (errno != ELOOP && errno != ENOTDIR)
            return {};
        OwnedFd link(openat(current.Get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {
        };
        if (!link.Valid() || fstat(link.Get(), &info) != 0)
            return {};
        if (!S_ISLNK(info.st_mode)) {
            errno = ENOTDIR;
            return {};
        }
        if (info.st_uid != 0 && info.st_uid != caller) {
            if (refusal != nullptr) {
                refusal->link = reached + "/" + step.name;
                refusal->owner = info.st_uid;
            }
            errno = EPERM;
            return {};
        }
        std::string text;
        if (++links > kMostLinks) {
            errno = ELOOP;
            return {};
        }
        if (!ReadLinkText(link.Get(), text))
            return {};
        // The link's text comes next, then the rest of the path.
        std::vector<std::string> parts;
        for (size_t start = 0; start <= text.size();) {
            const size_t slash = std::min(text.find('/', start), text.size());
            parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        for (auto part = parts.rbegin(); part != parts.rend(); ++part)
            steps.push_front({std::move(*part), false});
        if (text.front() == '/') {
            current.Reset(open("/", kFolderFlags));
            reached.clear();
        }
    }
    return current;
}

} // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int OwnedFd::Release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void OwnedFd::Reset(int fd)
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
}

OwnedFd OpenFolderNoFollow(const std::string& path, bool create)
{
    std::vector<std::string> parts;
    if (!SplitAbsolute(path, parts))
        return {};
    OwnedFd current(open("/", kFolderFlags));
    for (const std::string& part : parts) {
        if (!current.Valid())
            return {};
        current.Reset(OpenOrMakeBelow(current.Get(), part, create));
    }
    return current;
}

OwnedFd OpenRestoreFolder(const std::u16string& root, uid_t caller, const std::u16string& folder,
                          bool create, std::u16string* madeTop, RootLinkRefusal* refusal)
{
    std::string relative;
    if (!Util_PathBelowRoot(root, folder, relative))
        return {};
    std::string rootBytes = velmo::platform::ToUtf8(root);
    while (rootBytes.size() > 1 && rootBytes.back() == '/')
        rootBytes.pop_back();
    std::vector<std::string> rootParts;
    std::vector<std::string> parts;
    if (!SplitAbsolute(rootBytes, rootParts) || !SplitAbsolute("/" + relative, parts))
        return {};
    OwnedFd current = OpenRoot(rootBytes, caller, create, refusal);
    // Most folders of a restore are there already: one call reaches them.
    if (current.Valid() && !parts.empty()) {
        OwnedFd reached(velmo::platform::OpenBeneathAtOnce(current.Get(), relative, kFolderFlags));
        if (reached.Valid())
            return reached;
    }
    if (!create)
        return current.Valid() ? OwnedFd(velmo::platform::OpenDirBeneath(current.Get(), relative))
                               : OwnedFd();
    std::string reached = rootBytes == "/" ? std::string() : rootBytes;
    for (const std::string& part : parts) {
        if (!current.Valid())
            return {};
        reached += "/" + part;
        bool made = false;
        current.Reset(OpenOrMakeBelow(current.Get(), part, create, &made));
        if (made && madeTop != nullptr && madeTop->empty())
            *madeTop = velmo::platform::ToUtf16(reached);
    }
    return current;
}

bool Util_SplitFilePath(const std::u16string& path, std::u16string& folder, std::string& name)
{
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos || slash + 1 >= path.size())
        return false;
    folder = slash == 0 ? u"/" : path.substr(0, slash);
    name = velmo::platform::ToUtf8(path.substr(slash + 1));
    return name != "." && name != "..";
}

bool RemoveEmptyFolderTree(const std::u16string& root, uid_t caller, const std::u16string& path)
{
    std::u16string parentPath;
    std::string name;
    if (!Util_SplitFilePath(path, parentPath, name))
        return false;
    OwnedFd parent = OpenRestoreFolder(root, caller, parentPath, false);
    if (!parent.Valid())
        return false;
    return RemoveEmptyBelow(parent.Get(), name);
}

bool Util_RemoveFileNoFollow(const std::u16string& root, uid_t caller, const std::u16string& path)
{
    std::u16string folderPath;
    std::string name;
    if (!Util_SplitFilePath(path, folderPath, name))
        return false;
    OwnedFd folder = OpenRestoreFolder(root, caller, folderPath, false);
    return folder.Valid() && (unlinkat(folder.Get(), name.c_str(), 0) == 0 || errno == ENOENT);
}

namespace
{

// The syncs asked for and made per folder (device, inode), while any is asked for.
struct FolderSyncs {
    uint64_t asked = 0;     // calls so far
    uint64_t covered = 0;   // calls whose names the last good sync covered
    bool running = false;   // a sync is under way
    size_t waiting = 0;     // calls not yet returned
};

std::mutex g_folderSyncLock;
std::condition_variable g_folderSyncDone;
std::map<std::pair<dev_t, ino_t>, FolderSyncs> g_folderSyncs; // g_folderSyncLock

} // namespace

bool SyncFolderShared(int folder, const std::function<int(int)>& sync)
{
    struct stat info {
    };
    if (fstat(folder, &info) != 0)
        return false;
    const auto key = std::make_pair(info.st_dev, info.st_ino);
    std::unique_lock<std::mutex> lock(g_folderSyncLock);
    FolderSyncs& syncs = g_folderSyncs[key];
    const uint64_t mine = ++syncs.asked;
    ++syncs.waiting;
    bool ok = false;
    for (;;) {
        if (syncs.covered >= mine) {
            ok = true;
            break;
        }
        if (!syncs.running) {
            // Every call made so far renamed before it asked: one sync covers them all.
            syncs.running = true;
            const uint64_t upTo = syncs.asked;
            lock.unlock();
            const int result = sync ? sync(folder) : ::fsync(folder);
            lock.lock();
            syncs.running = false;
            if (result == 0)
                syncs.covered = std::max(syncs.covered, upTo);
            g_folderSyncDone.notify_all();
            if (result != 0)
                break;
            continue;
        }
        g_folderSyncDone.wait(lock);
    }
    if (--syncs.waiting == 0 && !syncs.running)
        g_folderSyncs.erase(key);
    return ok;
}
