// A passthrough FUSE file system over a folder, for tests of what the service does on file
// systems that lack what the kernel's own offer: rename flags (exchange, no-replace), owners,
// hard links. Each is refused only when asked:
//
//   velmo-testfs [--no-rename-flags] [--no-chown] [--no-link] [--owner=UID:GID] FOLDER MOUNTPOINT
//
//   --no-rename-flags  a rename with flags fails with EINVAL, as bindfs and sshfs answer
//   --no-chown         no owner changes: the kernel answers ENOSYS, as on fusefat
//   --no-link          hard links fail with EPERM, as on FAT file systems
//   --owner=UID:GID    every file shows this owner and group, as a FAT file system shows
//                      its mount's
//
// It runs in the foreground, one request at a time, until the mount goes. Inode numbers are
// the folder's own, so a file keeps its number across renames and links.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Settings {
    std::string folder;
    bool noRenameFlags = false;
    bool noChown = false;
    bool noLink = false;
    bool oneOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
};
Settings g_settings;

std::string Full(const char* path)
{
    return g_settings.folder + path;
}

int Result(int value)
{
    return value < 0 ? -errno : value;
}

void Shown(struct stat* info)
{
    if (g_settings.oneOwner) {
        info->st_uid = g_settings.uid;
        info->st_gid = g_settings.gid;
    }
}

void* Init(struct fuse_conn_info*, struct fuse_config* config)
{
    config->use_ino = 1;
    config->readdir_ino = 1;
    // A removed open file goes at once, as on a kernel file system, never to a hidden name.
    config->hard_remove = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int GetAttr(const char* path, struct stat* info, struct fuse_file_info* file)
{
    const int result = file != nullptr ? fstat(static_cast<int>(file->fh), info)
                                       : lstat(Full(path).c_str(), info);
    if (result < 0)
        return -errno;
    Shown(info);
    return 0;
}

int ReadLink(const char* path, char* buffer, size_t size)
{
    const ssize_t length = readlink(Full(path).c_str(), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

int MakeFolder(const char* path, mode_t mode)
{
    return Result(mkdir(Full(path).c_str(), mode));
}

int Unlink(const char* path)
{
    return Result(unlink(Full(path).c_str()));
}

int RemoveFolder(const char* path)
{
    return Result(rmdir(Full(path).c_str()));
}

int SymLink(const char* target, const char* path)
{
    return Result(symlink(target, Full(path).c_str()));
}

int Rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0 && g_settings.noRenameFlags)
        return -EINVAL;
    return Result(renameat2(AT_FDCWD, Full(from).c_str(), AT_FDCWD, Full(to).c_str(), flags));
}

int Link(const char* from, const char* to)
{
    if (g_settings.noLink)
        return -EPERM;
    return Result(link(Full(from).c_str(), Full(to).c_str()));
}

int ChangeMode(const char* path, mode_t mode, struct fuse_file_info* file)
{
    return Result(file != nullptr ? fchmod(static_cast<int>(file->fh), mode)
                                  : chmod(Full(path).c_str(), mode));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* file)
{
    return Result(file != nullptr ? fchown(static_cast<int>(file->fh), uid, gid)
                                  : lchown(Full(path).c_str(), uid, gid));
}

int Truncate(const char* path, off_t size, struct fuse_file_info* file)
{
    return Result(file != nullptr ? ftruncate(static_cast<int>(file->fh), size)
                                  : truncate(Full(path).c_str(), size));
}

int SetTimes(const char* path, const struct timespec times[2], struct fuse_file_info* file)
{
    return Result(file != nullptr ? futimens(static_cast<int>(file->fh), times)
                                  : utimensat(AT_FDCWD, Full(path).c_str(), times,
                                              AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, struct fuse_file_info* file)
{
    const int fd = open(Full(path).c_str(), file->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int Create(const char* path, mode_t mode, struct fuse_file_info* file)
{
    const int fd = open(Full(path).c_str(), file->flags, mode);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    const ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    const ssize_t put = pwrite(static_cast<int>(file->fh), buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int StatFs(const char* path, struct statvfs* info)
{
    return Result(statvfs(Full(path).c_str(), info));
}

int Release(const char*, struct fuse_file_info* file)
{
    close(static_cast<int>(file->fh));
    return 0;
}

int Sync(const char*, int dataOnly, struct fuse_file_info* file)
{
    const int fd = static_cast<int>(file->fh);
    return Result(dataOnly != 0 ? fdatasync(fd) : fsync(fd));
}

int ReadFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t,
               struct fuse_file_info*, enum fuse_readdir_flags)
{
    DIR* folder = opendir(Full(path).c_str());
    if (folder == nullptr)
        return -errno;
    while (const struct dirent* entry = readdir(folder)) {
        struct stat info {
        };
        info.st_ino = entry->d_ino;
        info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &info, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    closedir(folder);
    return 0;
}

bool ParseOwner(const char* text)
{
    unsigned uid = 0, gid = 0;
    if (std::sscanf(text, "%u:%u", &uid, &gid) != 2)
        return false;
    g_settings.oneOwner = true;
    g_settings.uid = uid;
    g_settings.gid = gid;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The test that started it may end at once: the mount then goes with this process.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--no-rename-flags")
            g_settings.noRenameFlags = true;
        else if (argument == "--no-chown")
            g_settings.noChown = true;
        else if (argument == "--no-link")
            g_settings.noLink = true;
        else if (argument.rfind("--owner=", 0) == 0 && ParseOwner(argv[i] + 8))
            continue;
        else if (argument.rfind("--", 0) != 0)
            places.push_back(argument);
        else {
            std::fprintf(stderr, "velmo-testfs: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (places.size() != 2) {
        std::fprintf(stderr, "usage: velmo-testfs [--no-rename-flags] [--no-chown] [--no-link] "
                             "[--owner=UID:GID] FOLDER MOUNTPOINT\n");
        return 2;
    }
    char* real = realpath(places[0].c_str(), nullptr);
    if (real == nullptr) {
        std::perror(places[0].c_str());
        return 2;
    }
    g_settings.folder = real;
    std::free(real);
    if (g_settings.folder == "/")
        g_settings.folder.clear();

    struct fuse_operations operations {
    };
    operations.init = Init;
    operations.getattr = GetAttr;
    operations.readlink = ReadLink;
    operations.mkdir = MakeFolder;
    operations.unlink = Unlink;
    operations.rmdir = RemoveFolder;
    operations.symlink = SymLink;
    operations.rename = Rename;
    operations.link = Link;
    operations.chmod = ChangeMode;
    // Without the operation the kernel's fchown gets ENOSYS.
    if (!g_settings.noChown)
        operations.chown = ChangeOwner;
    operations.truncate = Truncate;
    operations.utimens = SetTimes;
    operations.open = Open;
    operations.create = Create;
    operations.read = Read;
    operations.write = Write;
    operations.statfs = StatFs;
    operations.release = Release;
    operations.fsync = Sync;
    operations.readdir = ReadFolder;

    std::vector<std::string> fuseArguments{argv[0], "-f", "-s", "-o",
                                           "fsname=velmo-testfs,subtype=velmo-testfs",
                                           places[1]};
    std::vector<char*> pointers;
    for (std::string& argument : fuseArguments)
        pointers.push_back(argument.data());
    return fuse_main(static_cast<int>(pointers.size()), pointers.data(), &operations, nullptr);
}
