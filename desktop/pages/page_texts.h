/*
 * Declares the display texts of several dialogs as compile-time constants, all from a single macro
 * table. Each row gives a section, a key and the English text, and the one expansion at the end
 * turns it into an entry in pagetext. Code refers to an entry by its key alone and passes it to a
 * lookup such as UiQText, as the test helper does when it finds a button by its caption. Blanks
 * inside the quotes belong to the text: IDS_UPDATE_REQUIRED begins and ends with one, so text can
 * follow directly.
 */
#pragma once

#include "desktop/shell/ui_text.h"

// The texts of the status and history pages and the update dialogs, declared as the shell's
// texts are (section, key, built-in text).
namespace velmo::desktop
{

// X(section, key, built-in text)
#define VELMO_PAGE_TEXTS(X)                                                                        \
    X(StatusDialog, IDC_BTN_STATUS_SETTING, u"Backup")                                             \
    X(StatusDialog, IDC_BTN_STATUS_RESTORE, u"Restore")                                            \
    X(StatusDialog, IDC_BTN_STATUS_ABOUT, u"About")                                                \
    X(StatusDialog, IDC_BTN_STATUS_SUPPORT, u"Support")                                            \
    X(StatusDialog, IDC_BTN_STATUS_OPTIONS, u"Options")                                            \
    X(StatusDialog, IDC_BTN_HISTORY, u"History")                                                   \
    X(StatusDialog, IDC_STATUS_CURSTATE_BACKUP, u"Backing up:")                                    \
    X(StatusDialog, IDC_STATUS_RESUME_BACKUP, u"Resuming:")                                        \
    X(StatusDialog, IDC_STATUS_CURSTATE_RESTORE, u"Restoring:")                                    \
    X(StatusDialog, IDC_STATUS_SPEED_AREA, u"Speed:")                                              \
    X(StatusDialog, IDC_STATUS_REMAINING_TIME, u"Time remaining:")                                 \
    X(StatusDialog, IDC_STATUS_CALCULATING, u"Calculating...")                                     \
    X(StatusDialog, IDC_STATUS_CANCEL, u"Cancelling...:")                                          \
    X(StatusDialog, IDC_STATUS_CURSTATE, u"Pausing...:")                                           \
    X(StatusDialog, IDC_STATUS_CURSTATE_PAUSE, u"Paused:")                                         \
    X(StatusDialog, IDC_STATUS_FILECOUNT, u"files")                                                \
    X(StatusDialog, IDS_SPEED_SEC, u"/sec")                                                        \
    X(StatusDialog, IDC_NO_SPACE, u"Not enough space available.")                                  \
    X(StatusDialog, IDS_ADAPTER_DISCONNECTED, u"Waiting for an Internet connection...")            \
    X(StatusDialog, IDS_SERVER_WAIT, u"Unable to connect to Velmo server. Waiting for it...")      \
    X(StatusDialog, IDS_CANCEL_NOT_RECORDED,                                                       \
      u"The backup was not cancelled: the service could not record the cancel. The backup "       \
      u"goes on; please try again.")                                                               \
    X(StatusDialog, IDS_BACKUP_NOFILES, u"Specify at least one file to backup.")                   \
    X(StatusDialog, IDS_BACKUP_NOFILES_TITLE, u"Velmo Warning")                                    \
    X(StatusDialog, IDC_STATUS_FILE_BROKEN,                                                        \
      u"Data is corrupted .The current backup cannot be continued.")                               \
    X(BackupDialog, IDS_VELMO_ERROR, u"Velmo")                                                     \
    X(BackupDialog, IDS_DOWNLOAD_RESULT,                                                           \
      u"A file path is too long to restore, you can skip this file or cancel the current "         \
      u"restore.")                                                                                 \
    X(BackupDialog, IDS_ERROR_OVERWRITE,                                                           \
      u"Can not overwrite the destination path. Please check whether you have permission to "      \
      u"write!")                                                                                   \
    X(BackupDialog, IDS_UPDATE_ERROR,                                                              \
      u"The update could not be downloaded. Please try again later.")                              \
    X(UpgradeDialog, IDS_DOWNLOAD_SKIP, u"Skip")                                                   \
    X(UpgradeDialog, IDS_DOWNLOAD_CANCEL, u"Cancel")                                               \
    X(HistoryDialog, IDS_SUM_TIME, u"Time")                                                        \
    X(HistoryDialog, IDS_SUM_TYPE, u"Action")                                                      \
    X(HistoryDialog, IDS_SUM_FILE, u"Files")                                                       \
    X(HistoryDialog, IDS_SUM_SIZE, u"Size")                                                        \
    X(HistoryDialog, IDS_DETIAL_RESULT, u"Result")                                                 \
    X(HistoryDialog, IDS_DETIAL_FILE_NAME, u"File Name")                                           \
    X(HistoryDialog, IDS_DETIAL_PATH, u"Path")                                                     \
    X(HistoryDialog, IDS_DETIAL_SIZE, u"Size")                                                     \
    X(HistoryDialog, IDS_DETIAL_TIME, u"Backup / Restore Time")                                    \
    X(HistoryDialog, IDS_SUM_BACKUP, u"Backup")                                                    \
    X(HistoryDialog, IDS_SUM_SCHEDULE, u"Scheduled Backup")                                        \
    X(HistoryDialog, IDS_SUM_RESTORE, u"Restore")                                                  \
    X(HistoryDialog, IDS_TOTALSTATE_SHUTDOWN, u"Shutdown")                                         \
    X(HistoryDialog, IDS_TOTALSTATE_USER_PAUSED, u"User Paused")                                   \
    X(HistoryDialog, IDS_TOTALSTATE_CANCELLED, u"User Cancelled")                                  \
    X(HistoryDialog, IDS_TOTALSTATE_COMPLETED, u"Completed")                                       \
    X(HistoryDialog, IDS_TOTALSTATE_ERROR, u"Incompleted")                                         \
    X(HistoryDialog, IDS_DETAIL_BACKUP, u"Backup:")                                                \
    X(HistoryDialog, IDS_DETAIL_SECHEDULE, u"Scheduled Backup:")                                   \
    X(HistoryDialog, IDS_DETAIL_RESTORE, u"Restore:")                                              \
    X(HistoryDialog, IDS_DETAIL_RESULT_SUCCEEDED, u"Success")                                      \
    X(HistoryDialog, IDS_DETAIL_RESULT_FAILED, u"Failure")                                         \
    X(HistoryDialog, IDS_DETAIL_RESULT_TERMINATION, u"Termination")                                \
    X(HistoryDialog, IDS_DETAIL_RESULT_NOSPACE, u"Failure - not enough local disk space")          \
    X(HistoryDialog, IDS_DETAIL_RESULT_NOSTORAGE, u"Failure - not enough cloud storage space")     \
    X(HistoryDialog, IDS_DETAIL_RESULT_NETWORK, u"Failure - interrupted network connection")       \
    X(HistoryDialog, IDS_DETAIL_RESULT_DISCARD, u"Discard")                                        \
    X(HistoryDialog, IDS_DETAIL_RESULT_EXCEPTION, u"Exception")                                    \
    X(HistoryDialog, IDS_DETAIL_RESULT_CANCELLED, u"Cancelled")                                    \
    X(HistoryDialog, IDS_DETAIL_RESULT_BACKUP_FL, u"Failure - file path too long")                 \
    X(HistoryDialog, IDS_DETAIL_RESULT_FILELONG, u"Failed restore because path is too long")       \
    X(HistoryDialog, IDS_DETAIL_RESULT_TOO_LARGE,                                                  \
      u"Failure - file too large: its compressed copy would be 4 GB or larger")                    \
    X(HistoryDialog, IDC_BTN_HIS_CHEAR, u"Clear History Data")                                     \
    X(HistoryDialog, IDS_CHEAR_HIS, u"Clear all history data?")                                    \
    X(HistoryDialog, IDS_CHEAR_HIS_TITLE, u"Velmo Warning")                                        \
    X(OptPageDlg, IDD_DIALOG_UPDATE, u"Check for Updates")                                         \
    X(OptPageDlg, IDC_UPDATE_NOTIFIER, u"Update")                                                  \
    X(OptPageDlg, IDC_CANCEL, u"Skip")                                                             \
    X(OptPageDlg, IDS_UPDATE_REQUIRED,                                                             \
      u" You must update your Velmo client to change to Version ")                                 \
    X(OptPageDlg, IDS_UPDATE_CAN, u"There is an update available: Version")                        \
    X(OptPageDlg, IDS_VELMO_UPDATE, u"Velmo Login")                                                \
    X(UpdatesDialog, IDS_UPDATING, u"Updating...")                                                 \
    X(UpdatesDialog, IDD_DIALOG_UPDATES, u"Velmo Update")                                          \
    X(UpdatesDialog, IDC_UPDATES_HIDE, u"Hide")                                                    \
    X(UpdatesDialog, IDC_UPDATES_CANCEL, u"Cancel")                                                \
    X(UpdatesDialog, IDC_UPDATE_SENTENCES, u"Velmo is updating to version .")                      \
    X(UpdatesDialog, IDC_UPDATES_STATE1, u"Preparing update...")

namespace pagetext
{
// Here the section comes from the row, where the option texts fix it to one name. X(HistoryDialog,
// IDS_SUM_SIZE, u"Size") becomes IDS_SUM_SIZE{u"HistoryDialog", u"IDS_SUM_SIZE", u"Size"}. Both
// names are turned into strings exactly as spelled, so odd spellings such as IDS_CHEAR_HIS are
// part of the lookup key, and correcting one would change which key is looked up. The section is
// used only as a string and need not name any C++ type. Long texts may be split into several
// literals, which the compiler joins into one; commas inside the quotes do not split the macro's
// arguments.
#define VELMO_DECLARE_PAGE_TEXT(section, key, text)                                                \
    inline constexpr UiTextEntry key{u"" #section, u"" #key, text};
// The section is not part of the constant's name, so a key must be unique over the whole table:
// the same key under two sections would be defined twice and fail to compile. Equal texts are no
// problem, since "Backup" stands under both IDC_BTN_STATUS_SETTING and IDS_SUM_BACKUP and each can
// be translated on its own. The last row of the table has no backslash, so a row added after it
// needs one put on the row before. Unlike the option texts, these are not gathered into an array
// here.
VELMO_PAGE_TEXTS(VELMO_DECLARE_PAGE_TEXT)
#undef VELMO_DECLARE_PAGE_TEXT
} // namespace pagetext

} // namespace velmo::desktop
