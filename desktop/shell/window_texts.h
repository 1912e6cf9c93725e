/*
 * Holds the built-in English texts of the shell's windows in one X-macro list and expands that
 * list twice. The first pass turns each row into a named constant in wintext, so code can refer to
 * a text by its key; the second gathers the same constants into kAllWindowTexts, so a loop can
 * visit them. A row added to the list reaches both without a second edit, and the array keeps the
 * list's order. everyWindowTextIsInEnglishIni in windows_logic_test.cpp walks the array and
 * compares each text with desktop/English.ini, so a row and its entry in that file have to change
 * together.
 */
#pragma once

#include "desktop/shell/ui_text.h"

// The texts of the main window, its bars, the bubble, the notices and the sign-in and proxy
// dialogs, declared as the shell's other texts are (section, key, built-in text).
namespace velmo::desktop
{

// X(section, key, built-in text)
#define VELMO_WINDOW_TEXTS(X)                                                                      \
    X(StatusDialog, ID_STATUSDLG_SHOW, u"Open Velmo")                                              \
    X(StatusDialog, ID_STATUSDLG_HIDE, u"Hide Velmo")                                              \
    X(StatusDialog, ID_SYSTRAY_BACKUP, u"Backup now")                                              \
    X(StatusDialog, ID_SYSTRAY_SCHEDULE, u"Enable scheduled backups")                              \
    X(StatusDialog, ID_SYSTRAY_NO_SCHEDULE, u"Disable scheduled backups")                          \
    X(StatusDialog, ID_STATUSDLG_CLOSE, u"Exit")                                                   \
    X(StatusDialog, IDS_ABOUTBOX, u"&About Velmo...")                                              \
    X(StatusDialog, IDS__FIRSTRUN_TIP, u"Select the folders you want to backup.")                  \
    X(StatusDialog, IDS__FIRSTRUN_TIP_TITLE, u"Choose your backup folders")                        \
    X(StatusDialog, IDC_BTN_LOGOUT, u"Logout")                                                     \
    X(StatusDialog, IDS_USED_SPACE, u"Storage Space Used:")                                        \
    X(StatusDialog, IDS_SCHEDULE, u"Next Scheduled Backup:")                                       \
    X(StatusDialog, IDS_NO_SCHEDULE, u"No Scheduled Backups")                                      \
    X(StatusDialog, IDS_ACCOUNT_TYPE, u"Account Type:")                                            \
    X(StatusDialog, IDS_INACTIVE_ACCOUNT,                                                          \
      u"This account has NOT been activated.  Please click OK to re-send the activation "          \
      u"confirmation email.")                                                                      \
    X(StatusDialog, IDS_PROXY_ERROR, u"You may not be able to connect with Velmo server.")         \
    X(StatusDialog, IDC_NOTIFY_SENTENCES,                                                          \
      u"The current machine has not been bound with Velmo. Please quit and try again.")            \
    X(BackupDialog, IDS_BACKUP, u"Backup already in progress.")                                    \
    X(BackupDialog, IDS_RESTORE, u"Restore already in progress.")                                  \
    X(BackupDialog, IDS_DEF_USER_ACTION, u"Velmo is busy now!")                                    \
    X(RestoreDlg, IDS_WARNING, u"Velmo Warning")                                                   \
    X(BubbleDialog, IDS_BTN_BACKUP, u"Backup Completed!")                                          \
    X(BubbleDialog, IDS_BTN_BACKUP_CANCEL, u"Backup Cancelled!")                                   \
    X(BubbleDialog, IDS_BTN_RESTORE, u"Restore Completed!")                                        \
    X(BubbleDialog, IDS_BTN_RESTORE_CANCEL, u"Restore Cancelled!")                                 \
    X(UpgradeDialog, IDD_EXCEED_NOTIFY, u"Velmo: Upgrade now!")                                    \
    X(UpgradeDialog, IDC_UPGRADE_OK, u"OK")                                                        \
    X(UpgradeDialog, IDC_UPGRADE_Cancel, u"Cancel")                                                \
    X(UpgradeDialog, IDS_UPGRADE_USEDSPACE, u"You have <> for your account. Subscribe now!")       \
    X(UpgradeDialog, IDS_ACCOUNT_SUBSCRIBE, u"Subscribe Now")                                      \
    X(AboutDialog, IDC_ABOUT_TITLE, u"About Velmo")                                                \
    X(AboutDialog, IDC_ABOUT_APPVERSION, u"Version")                                               \
    X(AboutDialog, IDC_ABOUT_LICENSE, u"License Agreement")                                        \
    X(AboutDialog, IDC_ABOUT_COPYRIGHT, u"Copyright (C) Velmo. All rights reserved.")              \
    X(LoginDlg, IDC_CREATE, u"Sign Up")                                                            \
    X(LoginDlg, IDC_STATIC_COUNT, u"Don't have an account?")                                       \
    X(LoginDlg, IDC_LOGIN_OK, u"Login")                                                            \
    X(LoginDlg, IDC_LOGIN_CANCEL, u"Cancel")                                                       \
    X(LoginDlg, IDC_PSW_LINK, u"Forgot your password?")                                            \
    X(LoginDlg, IDC_STATIC_PSW, u"Password")                                                       \
    X(LoginDlg, IDC_STATIC_EMAIL, u"Email")                                                        \
    X(LoginDlg, IDC_PROXY_SETTING, u"Proxy Setting")                                               \
    X(LoginDlg, IDS_PROXY_TIP, u"Click here to configure your proxy.")                             \
    X(LoginDlg, IDS_GET_PWD, u"Click here to get your password.")                                  \
    X(LoginDlg, IDS_SERVICE_CLOSED, u"Cannot connect to the server. Try again later.")             \
    X(LoginDlg, IDS_USER_OR_PWD, u"Empty email or password.")                                      \
    X(LoginDlg, IDS_INVALID_USER_OR_PWD, u"Invalid email or password.")                            \
    X(LoginDlg, IDS_LOG_ERR, u"Network error.")                                                    \
    X(LoginDlg, IDS_TIME_OUT, u"Network timed out. Try again later.")                              \
    X(LoginDlg, IDS_INVALID_SERVER_NAME, u"Unable to connect to Velmo server.")                    \
    X(LoginDlg, IDS_ALREADY_REG, u"This computer is registered with another account.")             \
    X(LoginDlg, IDS_REG_COMPUTERS_LIMIT, u"No more computers can register with this account.")     \
    X(LoginDlg, IDS_SERVICE_MAINTENANCE, u"Server is in maintenance now, please try again later.") \
    X(LoginDlg, IDS_SIGNIN_REFUSED,                                                                \
      u"The backup service could not start the sign-in. Try again later.")                         \
    X(LoginDlg, IDS_SIGNIN_BUSY,                                                                   \
      u"Another sign-in is in progress on this computer. Try again later.")                        \
    X(LoginDlg, IDS_SIGNIN_WAITING, u"Another sign-in is in progress; waiting for it to end.")     \
    X(ProxySetting, IDD_PROXYSETTING, u"Proxy Setting")                                            \
    X(OptPageDlg, IDC_CHECK_PROXY, u"Use HTTP Proxy")                                              \
    X(OptPageDlg, IDC_STATIC_ADV_Port, u"Port:")                                                   \
    X(OptPageDlg, IDC_BUTTON_ADV_GETIEPROXY, u"Get from IE")                                       \
    X(OptPageDlg, IDC_CHECK_ADV_LOGINPROXY, u"Login to Proxy Server")                              \
    X(OptPageDlg, IDC_STATIC_ADV_User, u"User:")                                                   \
    X(OptPageDlg, IDC_STATIC_ADV_Password, u"Password:")                                           \
    X(OptPageDlg, IDC_Proxy_Group, u"Proxy")                                                       \
    X(OptPageDlg, IDS_OPT_INTEGER, u"Enter a number between 0 and 65535")                          \
    X(OptPageDlg, IDS_OPT_GUI, u"Velmo")                                                           \
    X(OptPageDlg, IDS_Proxy_ADDR_WARN, u"Proxy should not be blank")                               \
    X(OptPageDlg, IDS_Proxy_PORT_WARN, u" Port should not be blank")                               \
    X(OptPageDlg, IDS_Proxy_USER_WARN, u"User should not be blank")                                \
    X(OptPageDlg, IDS_Proxy_PSW_WARN, u"Password should not be blank")                             \
    X(OptPageDlg, IDS_NOT_FIND_PROXY, u"Proxy server is not available.")                           \
    X(OptPageDlg, IDS_PROXY_APPLY, u"Apply")                                                       \
    X(OptPageDlg, IDS_PROXY_CANCEL, u"Cancel")

namespace wintext
{
// The key serves twice: as the C++ name of the constant and, stringized, as the key to look up.
// The empty u"" in front joins with the plain literal that # makes, and the result is one char16_t
// literal. The section is not part of the name, so a key may stand once in the whole list, even
// under different sections; a second would redefine the constant. A macro defined earlier under
// the same name as a key would be expanded in the constant's name but not in the string.
#define VELMO_DECLARE_WINDOW_TEXT(section, key, text)                                              \
    inline constexpr UiTextEntry key{u"" #section, u"" #key, text};
// No semicolon follows because each expanded row brings its own. The first row becomes inline
// constexpr UiTextEntry ID_STATUSDLG_SHOW{u"StatusDialog", u"ID_STATUSDLG_SHOW", u"Open Velmo"}. A
// long text written as two adjacent literals is still one macro argument, since no comma stands
// between them and a comma inside a literal does not split arguments. The namespace keeps these
// many IDs out of velmo::desktop, and inline lets several source files include the header and
// share one definition of each constant.
VELMO_WINDOW_TEXTS(VELMO_DECLARE_WINDOW_TEXT)
#undef VELMO_DECLARE_WINDOW_TEXT
} // namespace wintext

// Each row adds one element and its comma; the comma after the last row is allowed in a braced
// list. Section and text go unused but must stay as parameters, because the list passes three
// arguments to whatever macro it is given. The name needs wintext:: since the array stands outside
// that namespace.
#define VELMO_LIST_WINDOW_TEXT(section, key, text) wintext::key,
// The length comes from the number of rows, so there is no count to keep in step. The constants
// must already be declared at this point, which is why this second pass comes after the first. A
// text declared by hand in wintext, without a row in the list, would not get into this array and
// so would escape the test that compares the texts with English.ini.
inline constexpr UiTextEntry kAllWindowTexts[] = {VELMO_WINDOW_TEXTS(VELMO_LIST_WINDOW_TEXT)};
#undef VELMO_LIST_WINDOW_TEXT

} // namespace velmo::desktop
