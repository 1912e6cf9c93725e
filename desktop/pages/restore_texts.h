/*
 * Keeps each text in one macro table that is expanded twice: once into a named constant for every
 * row, and once into an array that holds them all. Code asks for a text by its constant, while a
 * check such as the comparison with English.ini walks the array, so a new row reaches both without
 * further edits. A "<>" in a text marks where InsertAfterAngle puts a name: "Volume: <> does not
 * exist." with /media/ann/B becomes "Volume: </media/ann/B> does not exist.".
 */
#pragma once

#include "desktop/shell/ui_text.h"

// The texts of the restore request and its destination dialog (section, key, built-in text).
namespace velmo::desktop
{

// X(section, key, built-in text)
#define VELMO_RESTORE_TEXTS(X)                                                                     \
    X(RestoreDlg, IDC_RESTORE_BUTTON, u"Restore...")                                               \
    X(RestoreDlg, IDC_REFRESH_BUTTON, u"Refresh")                                                  \
    X(RestoreDlg, IDC_CANCEL_BUTTON, u"Cancel")                                                    \
    X(RestoreDlg, IDS_COMPUTER, u"Computer:")                                                      \
    X(RestoreDlg, IDS_POINT, u"Restore Point")                                                     \
    X(RestoreDlg, IDS_BACKUP_TIME, u"Backup Start Time")                                           \
    X(RestoreDlg, IDS_NUMBER_FILE, u"Files")                                                       \
    X(RestoreDlg, IDS_TOTAL_SIZE, u"Size")                                                         \
    X(RestoreDlg, IDS_RESTOREPOINT_STATUS, u"Status")                                              \
    X(RestoreDlg, IDS_RESTOREPOINT_READY, u"Ready")                                                \
    X(RestoreDlg, IDS_RESTOREPOINT_PREPARE, u"Preparing")                                          \
    X(RestoreDlg, IDS_FILE_NAME, u"File Name")                                                     \
    X(RestoreDlg, IDS_PATH, u"Path")                                                               \
    X(RestoreDlg, IDS_MODIFIED, u"Modified")                                                       \
    X(RestoreDlg, IDD_VELMO_FILE_VERSION, u"Version")                                              \
    X(RestoreDlg, IDS_NEW_FOLDER, u"New folder")                                                   \
    X(RestoreDlg, IDS_BACKUP_PROG, u"Backup already in progress.")                                 \
    X(RestoreDlg, IDS_RESTORE_PRO, u"Restore already in progress.")                                \
    X(RestoreDlg, IDS_LEAST_ONE_FILE, u"Specify at least one file to restore.")                    \
    X(RestoreDlg, IDS_NO_ENOUGH_SPACE, u"Not enough space available.")                             \
    X(RestoreDlg, IDS_RESTORE_FILE_TOO_LARGE,                                                      \
      u"Nothing was restored: the backup copy of <> is 4 GB or larger.")                           \
    X(RestoreDlg, IDS_RESTORE_PATH_TOO_LONG, u"Nothing was restored: the path of <> is too long.") \
    X(RestoreDlg, IDS_RESTORE_PATHS_LEFT_OUT,                                                      \
      u"The path of <> is too long to restore: it is left out, the other files are restored.")     \
    X(RestoreDlg, IDS_RESTORE_NOT_STARTED, u"Nothing was restored: the restore could not start.")  \
    X(RestoreDlg, IDS_FILE_LIST_FAILED,                                                            \
      u"The files of this restore point could not be listed. Choose it again to retry.")           \
    X(RestoreDlg, IDS_VOLUME_NO_EXIST, u"Volume: <> does not exist.")                              \
    X(RestoreDlg, IDS_SOME_NO_EXIST, u"Some volumes do not exist.")                                \
    X(RestoreDlg, IDS_VELMO, u"Velmo")                                                             \
    X(RestoreDlg, IDS_OVERWRITE, u"Overwrite")                                                     \
    X(RestoreDlg, IDS_XML_CONFIG,                                                                  \
      u" Replace the file in the destination folder with the file you are copying:")               \
    X(RestoreDlg, IDS_SELECT_FOLDER, u"Select folder")                                             \
    X(RestoreDlg, IDS_SELECT_NEW_FILE, u"Select a new folder to save the files:")                  \
    X(RestoreDlg, IDS_SIZE, u"Size")                                                               \
    X(RestoreDlg, IDS_DATA_MODIFY, u"Data modified")

namespace restoretext
{
// Turns a row into a constant. X(RestoreDlg, IDS_SIZE, u"Size") becomes IDS_SIZE{u"RestoreDlg",
// u"IDS_SIZE", u"Size"}: # makes a string of the name, and the u"" in front joins with it into a
// UTF-16 literal. The C++ name and the key looked up in the ini file are therefore one and the
// same, and renaming a row here means renaming it there. Being inline, each constant may be
// defined in every source file that includes this header.
#define VELMO_DECLARE_UI_TEXT(section, key, text)                                                  \
    inline constexpr UiTextEntry key{u"" #section, u"" #key, text};
// No semicolon follows, because each expanded row already ends with its own. Two rows with the
// same key would define the same constant twice and fail to compile, even if their sections
// differed.
VELMO_RESTORE_TEXTS(VELMO_DECLARE_UI_TEXT)
#undef VELMO_DECLARE_UI_TEXT
} // namespace restoretext

// The array stands outside the namespace restoretext, so each name needs its prefix. The comma
// after every row, the last one included, is allowed in a braced list.
#define VELMO_LIST_RESTORE_TEXT(section, key, text) restoretext::key,
// The entries are copied in table order and the compiler works out the length, so no count has to
// be kept up to date. The constants must come first, since the array is built from them at compile
// time.
inline constexpr UiTextEntry kAllRestoreTexts[] = {VELMO_RESTORE_TEXTS(VELMO_LIST_RESTORE_TEXT)};
#undef VELMO_LIST_RESTORE_TEXT

// The text with what is inserted just after its first "<" ("Volume: <E:> ...").
std::u16string InsertAfterAngle(std::u16string text, std::u16string_view inserted);

} // namespace velmo::desktop
