#include "operations/restore_links.h"

#include "operations/restore_manager.h"

RestoreDownloadLinks MakeRestoreDownloadLinks(CRestoreManager& manager)
{
    RestoreDownloadLinks links;
    links.storeRestoreJobs = [&manager](uint32_t, const std::u16string&, int32_t blockIndex,
                                        const CDownloadJob& job) {
        return manager.StoreRestoreJobs(blockIndex, job);
    };
    links.restoreInOneFolder = [&manager] { return manager.RestoreInOneFolder(); };
    links.raisePathTooLong = [&manager] { manager.RaisePathTooLong(); };
    links.pathPromptArmed = [&manager] { return manager.PathPromptArmed(); };
    links.setNoPermissionToWrite = [&manager] { manager.SetNoPermissionToWrite(); };
    links.setNoEnoughSpace = [&manager] { manager.SetNoEnoughSpace(); };
    links.pathQuestionUnanswered = [&manager] { manager.PathQuestionUnanswered(); };
    links.followPackage = [&manager](const CDownloadJob& job, OwnedFd package,
                                     std::shared_ptr<WrittenPackage> written) {
        manager.FollowPackage(job, std::move(package), std::move(written));
    };
    return links;
}

uint32_t RestoreSignInLink::StateWord()
{
    return static_cast<uint32_t>(m_manager.GetRestoreStatus());
}

void RestoreSignInLink::MarkPaused()
{
    m_manager.MarkRestartedBySignIn();
}

ResumeCounters RestoreSignInLink::LiveFigures()
{
    // The done size holds the running files' shares already.
    std::u16string currentFilePath;
    int32_t state = 0;
    uint64_t currentFileSize = 0, compressedSize = 0, currentDoneSize = 0;
    uint32_t stoppedCount = 0, failedCount = 0;
    ResumeCounters figures;
    m_manager.GetRestoreStatistics(currentFilePath, state, figures.totalSize, figures.successSize,
                                   currentFileSize, compressedSize, currentDoneSize,
                                   figures.totalCount, figures.successCount, stoppedCount,
                                   failedCount);
    return figures;
}

void RestoreSignInLink::Restart(const std::string&)
{
    // On the command thread, as a resume: a long batch hands its jobs out for as long as its
    // files download, which the sign-in does not wait for. The machine comes from the resume
    // state of the interrupted batch.
    m_manager.PostCommand(kRestoreCommandResume);
}
