/*
 * Helpers around transfer jobs: names for status numbers, info records built from upload and
 * download jobs, and a splitter for file paths. The info constructors fill each listed member from
 * the job's member of the same name. The path splitter works from left to right, cutting off the
 * drive, then the folder, and dividing what remains at its last dot.
 */
#include "catalogue/transfer_job.h"

// Each result is a string literal, so callers need not free it. A number outside the listed cases
// gets the NOFOUND text, never null.
const char* JobStatusName(int32_t status)
{
    switch (status) {
    case DOWNLOAD_STATUS_FAILED:
        return "DOWNLOAD_STATUS_FAILED";
    case DOWNLOAD_STATUS_COMPLETED:
        return "DOWNLOAD_STATUS_COMPLETED";
    case DOWNLOAD_STATUS_PENDING:
        return "DOWNLOAD_STATUS_PENDING";
    case DOWNLOAD_STATUS_STARTING:
        return "DOWNLOAD_STATUS_STARTING";
    case DOWNLOAD_STATUS_RUNNING:
        return "DOWNLOAD_STATUS_RUNNING";
    case DOWNLOAD_STATUS_STOPPED:
        return "DOWNLOAD_STATUS_STOPPED";
    case DOWNLOAD_STATUS_INVALID:
        return "DOWNLOAD_STATUS_INVALID";
    default:
        return "DOWNLOAD_STATUS_NOFOUND";
    }
}

// A member added to both classes keeps its default here until it also joins this list.
CBackupUploadInfo::CBackupUploadInfo(const CUploadJob& job)
    : m_strPackagePath(job.m_strPackagePath), m_dwDoneBytes(job.m_dwDoneBytes),
      m_dwElapsedSeconds(job.m_dwElapsedSeconds), m_dwAssetSize(job.m_dwAssetSize),
      m_dwSavedClientUploadID(job.m_dwSavedClientUploadID), m_dwFileSizeHigh(job.m_dwFileSizeHigh),
      m_dwFileSizeLow(job.m_dwFileSizeLow), m_nResultKind(job.m_nResultKind),
      m_dwErrorCode(job.m_dwErrorCode), m_nStatus(job.m_nStatus),
      m_strSignature(job.m_strSignature), m_strFilePath(job.m_strFilePath),
      m_ullLastModifyTime(job.m_ullLastModifyTime), m_ullBackupTime(job.m_ullBackupTime),
      m_strBackupSetGUID(job.m_strBackupSetGUID), m_strUploadText(job.m_strUploadText),
      m_strZipPassword(job.m_strZipPassword), m_dwJobKey(job.m_dwJobKey),
      m_strVersionValue(job.m_strVersionValue), m_strProfile(job.m_strProfile),
      m_dwSkipMark(job.m_dwSkipMark), m_strFolderID(job.m_strFolderID),
      m_nPersistIndex(job.m_nPersistIndex), m_dwClientUploadID(job.m_dwClientUploadID),
      m_strCookie(job.m_strCookie)
{
}

CRestoreDownloadInfo::CRestoreDownloadInfo(const CDownloadJob& job)
    : m_dwFileSize(job.m_dwFileSize), m_dwDoneBytes(job.m_dwDoneBytes),
      m_dwFileSizeAsSent(job.m_dwFileSizeAsSent), m_dwFileSizeHigh(job.m_dwFileSizeHigh),
      m_strMachineGUID(job.m_strMachineGUID), m_strSourcePath(job.m_strSourcePath),
      m_nResultKind(job.m_nResultKind), m_dwErrorCode(job.m_dwErrorCode), m_nStatus(job.m_nStatus),
      m_strSignature(job.m_strSignature), m_strZipPassword(job.m_strZipPassword),
      m_strBackupSetGUID(job.m_strBackupSetGUID), m_strMachineName(job.m_strMachineName),
      m_strLastModifyTime(job.m_strLastModifyTime), m_strTargetPath(job.m_strTargetPath),
      m_strTargetFolder(job.m_strTargetFolder), m_strRestoreRoot(job.m_strRestoreRoot),
      m_dwCallerUid(job.m_dwCallerUid), m_dwJobID(job.m_dwJobID),
      m_ullAssetSize(job.m_ullAssetSize), m_dwOverwrite(job.m_dwOverwrite),
      m_dwBrokenByPause(job.m_dwBrokenByPause), m_dwResumeFlag(job.m_dwResumeFlag),
      m_dwUpdateFlag(job.m_dwUpdateFlag), m_package(job.m_package)
{
}

namespace
{

// Both slash kinds count on every platform, so a backslash inside a Linux file name splits it as
// well.
bool IsSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

bool IsAsciiLetter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

} // namespace

// For "C:\docs\a.tar.gz" the drive is "C:", the folder "\docs\", the name "a.tar" and the
// extension ".gz". Parts that are absent are not assigned, and an empty path passes through all
// steps without an index out of range.
CFilePathParts::CFilePathParts(std::u16string_view path) : m_strFullPath(path)
{
    std::u16string_view rest = path;
    // The size check comes first, as it protects both index reads. Only an ASCII letter makes a
    // drive, so "1:x" stays whole as a name.
    if (rest.size() >= 2 && rest[1] == u':' && IsAsciiLetter(rest[0])) {
        m_strDrive = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    size_t lastSeparator = std::u16string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (IsSeparator(rest[i]))
            lastSeparator = i;
    }
    if (lastSeparator != std::u16string_view::npos) {
        // The folder keeps its closing separator, so drive, folder, name and extension joined
        // together give the full path again.
        m_strDir = rest.substr(0, lastSeparator + 1);
        rest.remove_prefix(lastSeparator + 1);
    }
    // Searched only after the folder is cut off, so the dot in "/v1.2/readme" does not start an
    // extension. A name such as ".profile" becomes all extension with an empty file name, and "a."
    // gets the extension ".".
    size_t dot = rest.rfind(u'.');
    if (dot != std::u16string_view::npos) {
        m_strExt = rest.substr(dot);
        rest = rest.substr(0, dot);
    }
    m_strFileName = rest;
}
