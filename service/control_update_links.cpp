/*
 * Fills three entries of the links with lambdas that hold the download manager by reference, so
 * the manager must outlive every use of them.
 */
#include "service/control_update_links.h"

#include "server/update_download.h"

void LinkUpdateDownload(ControlLinks& links, CDownloadFileManager& download,
                        std::function<std::string()> packagePath)
{
    links.startUpdateDownload = [&download, packagePath](const std::u16string& version,
                                                         std::string& path) {
        path = packagePath ? packagePath() : std::string();
        download.SetDownloadJob(version);
        return download.StartUp() != 0;
    };
    links.stopUpdateDownload = [&download] { download.SetCancelFlag(); };
    links.progress.download = [&download](UpdateDownloadStatus& status) {
        UpdateDownloadStatus read;
        read.status = -1; // untouched without a job
        download.GetDownloadStatus(read);
        // Still -1 means GetDownloadStatus wrote nothing: the caller's snapshot is then left as it
        // was.
        if (read.status == -1)
            return false;
        status = read;
        return true;
    };
}
