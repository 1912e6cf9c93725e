/*
 * Opens, creates and removes folders and files by absolute path without following a symbolic link
 * in any component. A path is split first, then walked from "/" one descriptor at a time, each
 * name being opened relative to the folder before it. Both removals open the parent this way and
 * act on the last name relative to its descriptor, so renaming a folder above meanwhile does not
 * redirect them.
 */
#include "operations/restore_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/utf16.h"

namespace
{

// O_NOFOLLOW guards just the last component of a path, which is why folders are opened one name at
// a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of an absolute path; false for a relative path or an empty, "." or ".."
// component (one trailing "/" is allowed).
bool SplitAbsolute(const std::string& path, std::vector<std::string>& parts)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::string_view rest(path);
    rest.remove_prefix(1);
    // "/" leaves nothing here and succeeds with no parts, so callers that need a name must check
    // for that.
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
    // A folder that is already gone counts as removed; a link or a plain file in its place does
    // not.
    if (!folder.Valid())
        return errno == ENOENT;
    // closedir closes the descriptor the listing was given, so it gets a duplicate and folder
    // stays open for the recursion.
    const int listFd = dup(folder.Get());
    if (listFd < 0)
        return false;
    DIR* listing = fdopendir(listFd);
    if (listing == nullptr) {
        close(listFd);
        return false;
    }
    // Names are gathered first, so nothing is removed while the listing is being read.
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
    // Results are ignored: a subfolder that stays makes the removal below fail, since AT_REMOVEDIR
    // takes an empty folder only.
    for (const std::string& child : subfolders)
        RemoveEmptyBelow(folder.Get(), child);
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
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
        int next = openat(current.Get(), part.c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT && create) {
            struct stat parent {
            };
            if (fstat(current.Get(), &parent) != 0)
                return {};
            // EEXIST means the name appeared since the failed open; the second open still rejects
            // it if it is a link or no folder.
            if (mkdirat(current.Get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return {};
            next = openat(current.Get(), part.c_str(), kFolderFlags);
            // The new folder belongs to whoever owns the folder it is in, not to the service.
            if (next >= 0) {
                (void)fchown(next, parent.st_uid, parent.st_gid);
                (void)fchmod(next, 0755);
            }
        }
        // Closes the parent only after the child is open. A failed open stores -1, which ends the
        // walk or is returned as an invalid descriptor.
        current.Reset(next);
    }
    return current;
}

bool RemoveEmptyFolderTree(const std::string& path)
{
    std::vector<std::string> parts;
    if (!SplitAbsolute(path, parts) || parts.empty())
        return false;
    const std::string name = parts.back();
    parts.pop_back();
    std::string parentPath = "/";
    for (const std::string& part : parts)
        parentPath += part + "/";
    OwnedFd parent = OpenFolderNoFollow(parentPath, false);
    if (!parent.Valid())
        return false;
    return RemoveEmptyBelow(parent.Get(), name);
}

bool Util_RemoveFileNoFollow(const std::u16string& path)
{
    const std::string bytes = velmo::platform::ToUtf8(path);
    const size_t slash = bytes.rfind('/');
    // Needs a slash with a name after it: "name" and "/a/" are both refused.
    if (slash == std::string::npos || slash + 1 >= bytes.size())
        return false;
    OwnedFd folder = OpenFolderNoFollow(slash == 0 ? "/" : bytes.substr(0, slash), false);
    // A file already gone counts as removed, but a parent that cannot be opened gives false, even
    // when it is missing.
    return folder.Valid() &&
           (unlinkat(folder.Get(), bytes.substr(slash + 1).c_str(), 0) == 0 || errno == ENOENT);
}
