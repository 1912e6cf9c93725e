/*
 * Keeps the page's texts in one macro table and expands it twice: once into a named constant per
 * row, once into an array of them all. A row added to the table therefore reaches both without
 * further edits. Both helper macros are undefined after use, while the table macro stays defined
 * for whoever includes the header.
 */
#pragma once

#include "desktop/shell/ui_text.h"

// The texts of the backup-set page (section, key, built-in text).
namespace velmo::desktop
{

// X(section, key, built-in text)
#define VELMO_BUSETS_TEXTS(X)                                                                      \
    X(BackupDialog, IDC_BTN_CHOOSE_FOLDER, u"Select folders...")                                   \
    X(BackupDialog, IDC_BACKUPBTN_BACKUP, u"Start Backup")                                         \
    X(BackupDialog, IDC_BACKUPBTN_SCHEDULE, u"Scheduled Backup")                                   \
    X(BackupDialog, IDS_FLODER_NAME, u"Folder Name")                                               \
    X(BackupDialog, IDS_FLOFER_FILES, u"Files")                                                    \
    X(BackupDialog, IDS_FLOFER_SIZES, u"Size")                                                     \
    X(BackupDialog, IDS_FLOFER_PATH, u"Path")                                                      \
    X(BackupDialog, IDS_FILE_NAME, u"File Name")                                                   \
    X(BackupDialog, IDS_FILE_FOLDER, u"In Folder")                                                 \
    X(BackupDialog, IDS_FILE_SIZE, u"Size")                                                        \
    X(BackupDialog, IDS_FILE_TYPE, u"Type")                                                        \
    X(BackupDialog, IDS_FILE_DATE, u"Date Modified")                                               \
    X(BackupDialog, IDC_BACKUP_REFRESH, u"Refresh")                                                \
    X(BackupDialog, IDS_SAVE_CHANGE, u"Saving changes...")                                         \
    X(BackupDialog, IDS_BACKUPDLG_ERROR, u"Error")                                                 \
    X(BackupDialog, IDS_SELECTION_NOT_SAVED,                                                       \
      u"Your backup selection could not be saved. It is kept here and will be sent again when "    \
      u"you leave this page.")

namespace busetstext
{
// The key serves as both the C++ identifier and the lookup string: the IDC_BACKUP_REFRESH row
// becomes a constant of that name holding u"BackupDialog", u"IDC_BACKUP_REFRESH" and u"Refresh".
// The empty u"" joins with the stringized name to make it a UTF-16 literal. A key must not also be
// a macro, or the declared name would be replaced.
#define VELMO_DECLARE_UI_TEXT(section, key, text)                                                  \
    inline constexpr UiTextEntry key{u"" #section, u"" #key, text};
// Each row brings its own semicolon, so none follows here. A repeated key fails to compile as a
// redefinition.
VELMO_BUSETS_TEXTS(VELMO_DECLARE_UI_TEXT)
#undef VELMO_DECLARE_UI_TEXT
} // namespace busetstext

#define VELMO_LIST_BUSETS_TEXT(section, key, text) busetstext::key,
inline constexpr UiTextEntry kAllBusetsTexts[] = {VELMO_BUSETS_TEXTS(VELMO_LIST_BUSETS_TEXT)};
#undef VELMO_LIST_BUSETS_TEXT

} // namespace velmo::desktop
