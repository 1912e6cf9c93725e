#pragma once

#include <string>
#include <string_view>

// Every visible text of the desktop program is looked up in English.ini in the program folder,
// by section and key, with the built-in English text as its default. Each text is declared once
// in VELMO_UI_TEXTS below; English.ini beside the program holds every entry.
namespace velmo::desktop
{

struct UiTextEntry {
    std::u16string_view section;
    std::u16string_view key;
    std::u16string_view text;
};

// X(section, key, built-in text)
#define VELMO_UI_TEXTS(X)                                                                          \
    X(VelmoGUIAPP, IDS_SIZE_BYTE, u"bytes")                                                        \
    X(VelmoGUIAPP, IDS_SIZE_KB, u"KB")                                                             \
    X(VelmoGUIAPP, IDS_SIZE_MB, u"MB")                                                             \
    X(VelmoGUIAPP, IDS_SIZE_GB, u"GB")                                                             \
    X(VelmoGUIAPP, IDS_SIZE_TB, u"TB")                                                             \
    X(VelmoGUIAPP, IDS_TIME_NO, u"0 second")                                                       \
    X(VelmoGUIAPP, IDS_TIME_SEC, u"seconds")                                                       \
    X(VelmoGUIAPP, IDS_TIME_MIN, u"minutes")                                                       \
    X(VelmoGUIAPP, IDS_TIME_HOURS, u"hours")                                                       \
    X(VelmoGUIAPP, IDS_UCONNECT_SERVER, u"Can not connect to COM server. Restart Velmo client.")   \
    X(VelmoGUIAPP, IDS_INSTANCE_LOCK_FAILED,                                                       \
      u"Velmo cannot start: its lock file in the runtime folder cannot be opened.")                \
    X(StatusDialog, IDC_STATUS_FILE_ERROR, u"History data is corrupted .")                         \
    X(StatusDialog, IDS_ACCOUNT_TYPE_FREE, u"Free Trial")                                          \
    X(StatusDialog, IDS_ACCOUNT_TYPE_PREPAID, u"Pre Pay")                                          \
    X(StatusDialog, IDS_PAY_AS_YOU_GO, u"Pay As You Go")                                           \
    X(LoginDlg, IDD_LOGIN_DIALOG, u"Velmo")

namespace uitext
{
#define VELMO_DECLARE_UI_TEXT(section, key, text)                                                  \
    inline constexpr UiTextEntry key{u"" #section, u"" #key, text};
VELMO_UI_TEXTS(VELMO_DECLARE_UI_TEXT)
#undef VELMO_DECLARE_UI_TEXT
} // namespace uitext

#define VELMO_LIST_UI_TEXT(section, key, text) uitext::key,
inline constexpr UiTextEntry kAllUiTexts[] = {VELMO_UI_TEXTS(VELMO_LIST_UI_TEXT)};
#undef VELMO_LIST_UI_TEXT

// The language file: ProgramDir()/English.ini.
std::string LanguageFilePath();

// The text of section/key in the file at path; a missing file, section or key gives the
// default, an empty value the empty text. A value in matching quotes loses them (so blanks at its
// ends are kept). Values are cut at 259 units.
std::u16string Util_GetUIText(std::u16string_view section, std::u16string_view key,
                              std::u16string_view defaultText, const std::string& path);
// The entry's text from the program's language file.
std::u16string UiText(const UiTextEntry& entry);

} // namespace velmo::desktop
