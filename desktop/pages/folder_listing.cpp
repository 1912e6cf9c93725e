/*
 * Walks the folder of one backup record, builds a display row with totals for its regular files,
 * and writes a file choice back to the record. ListFolderFiles keeps the folders still to read on
 * a stack and passes over excluded subfolders, links and entries it cannot read. Rows go to
 * onBatch in groups or, without it, into the listing. StoreFileSelection takes such a listing and
 * uses its totals only when it is complete.
 */
#include "desktop/pages/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <utility>

#include <QtCore/QMimeDatabase>
#include <QtCore/QString>

#include "desktop/shell/value_format.h"

namespace velmo::desktop
{

namespace
{

constexpr size_t kBatchRows = 100;

std::u16string DateText(time_t seconds)
{
    tm local{};
    char text[32] = {};
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return {};
    return QString::fromLatin1(text).toStdU16String();
}

// A name the rest of the program can carry: valid UTF-8 only.
bool ToText(const char* name, std::u16string& text)
{
    // Decoding replaces invalid bytes with a substitute character, so encoding again gives other
    // bytes and the name is refused. Such a name could not be turned back into a path that opens.
    const QByteArray bytes(name);
    const QString decoded = QString::fromUtf8(bytes);
    if (decoded.toUtf8() != bytes)
        return false;
    text = decoded.toStdU16String();
    return true;
}

// The shell core's type name, without its icon: icon themes belong to the UI thread.
std::u16string TypeName(const std::u16string& name)
{
    // Matching by extension works from the name alone, so no file is opened for its type.
    static const QMimeDatabase database;
    return database.mimeTypeForFile(QString::fromStdU16String(name), QMimeDatabase::MatchExtension)
        .comment()
        .toStdU16String();
}

std::string Local(const std::u16string& path)
{
    return QString::fromStdU16String(path).toStdString();
}

} // namespace

FolderListing ListFolderFiles(const CBackupFolderInfo& record,
                              const std::function<bool()>& keepGoing,
                              const std::function<void(std::vector<FileRow>)>& onBatch)
{
    FolderListing listing;
    std::vector<FileRow> batch;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::u16string> folders{record.m_strFolderPath};
    int sinceCheck = 0;
    while (!folders.empty() && listing.complete) {
        const std::u16string folder = std::move(folders.back());
        folders.pop_back();
        const int fd = ::open(Local(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat self {
        };
        // A folder already seen under the same device and inode is skipped, so one reachable by
        // two paths is counted once. After fdopendir succeeds, closedir also closes fd; in the
        // other cases fd is closed here.
        DIR* dir = ::fstat(fd, &self) == 0 && seen.emplace(self.st_dev, self.st_ino).second
                       ? ::fdopendir(fd)
                       : nullptr;
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        // The root already ends with a slash; "//a" would not match the key "/a" in the
        // exclusions.
        const std::u16string prefix = folder.ends_with(u'/') ? folder : folder + u'/';
        while (const dirent* entry = ::readdir(dir)) {
            const std::string raw = entry->d_name;
            std::u16string name;
            if (raw == "." || raw == ".." || !ToText(entry->d_name, name))
                continue;
            struct stat info {
            };
            // Links are not followed, so a link is neither a folder nor a regular file below and
            // drops out.
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const std::u16string path = prefix + name;
            if (S_ISDIR(info.st_mode)) {
                // An excluded folder is not put on the stack, which leaves out everything below it
                // too.
                if (!record.m_subfolders.contains(path))
                    folders.push_back(path);
                continue;
            }
            if (!S_ISREG(info.st_mode))
                continue;
            FileRow row;
            row.name = name;
            row.fullPath = path;
            row.folder = folder;
            row.typeName = TypeName(name);
            row.kilobytes = static_cast<double>(info.st_size) / 1024.0;
            row.sizeText = Util_FormatSizeKBText(row.kilobytes);
            row.dateText = DateText(info.st_mtim.tv_sec);
            // Flag 2 selects every file and flag 1 only those in m_unCheckFiles, which holds the
            // chosen files despite its name. With any other flag nothing is selected.
            row.checked = record.m_dwCheckFlag == 2 ||
                          (record.m_dwCheckFlag == 1 && record.m_unCheckFiles.contains(path));
            ++listing.totalFiles;
            listing.totalKilobytes += row.kilobytes;
            if (row.checked) {
                ++listing.selectedFiles;
                listing.selectedKilobytes += row.kilobytes;
            }
            if (!onBatch) {
                listing.rows.push_back(std::move(row));
            } else {
                batch.push_back(std::move(row));
                // The exchange hands the full batch over and leaves an empty one. With 250 files
                // the callback gets 100, 100 and, after the loop, 50 rows.
                if (batch.size() == kBatchRows)
                    onBatch(std::exchange(batch, {}));
            }
            // Counts regular files across folders, so keepGoing is asked after every tenth. The
            // break still passes through closedir, and rows gathered so far are still delivered.
            if (++sinceCheck == 10) {
                sinceCheck = 0;
                if (keepGoing && !keepGoing()) {
                    listing.complete = false;
                    break;
                }
            }
        }
        ::closedir(dir);
    }
    if (!batch.empty() && onBatch)
        onBatch(std::move(batch));
    return listing;
}

} // namespace velmo::desktop

namespace velmo::desktop
{

void StoreFileSelection(CBackupFolderInfo& record, uint32_t checkFlag, const FolderListing& listing)
{
    // A partly listed folder: all or nothing needs no file list, but the chosen files of a
    // partly checked one are known only from the record.
    if (!listing.complete && checkFlag == 1)
        return;
    record.m_dwCheckFlag = checkFlag;
    record.m_dwFilterRuleFlag = 0;
    record.m_strFilterRule = u"*.*";
    record.m_unCheckFiles.clear();
    // The totals cover only part of the folder here, so the old file count stays, and the size
    // changes only when nothing is selected.
    if (!listing.complete) {
        if (checkFlag == 0)
            record.m_ullFileSize = 0;
        return;
    }
    record.m_dwFileCount = listing.totalFiles;
    // The size is kept in ten-thousandths of a kilobyte, cut to a whole number: 1536 bytes are 1.5
    // KB and give 15000.
    record.m_ullFileSize = static_cast<uint64_t>(listing.selectedKilobytes * 10000);
    if (checkFlag != 1)
        return;
    // ListFolderFiles leaves rows empty when it had a batch callback, so for flag 1 the listing
    // must hold the rows by now.
    for (const FileRow& row : listing.rows)
        if (row.checked)
            record.InsertUnCheckFile(row.fullPath);
}

} // namespace velmo::desktop
