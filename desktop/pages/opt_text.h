/*
 * Keeps the option pages' texts in one macro table and expands it twice: first into a named
 * constant for each row, then into an array of the same entries. Pages pass a constant to OptText
 * or OptText16, which look the text up through UiText and return it as a QString or a UTF-16
 * string. A new text needs only a new row. Rows are joined by backslashes before comments are
 * removed, so a // comment inside the table would swallow the rows after it.
 */
#pragma once

#include <QtCore/QString>

#include "desktop/shell/ui_text.h"
#include "desktop/shell/window_texts.h"

// The option pages' texts, section "OptPageDlg" of the language file, with their built-in
// English; those the proxy dialog shares are the shell's (wintext).
namespace velmo::desktop
{

// X(key, built-in text)
#define VELMO_OPT_TEXTS(X)                                                                         \
    X(IDC_WARNING_OK, u"Apply")                                                                    \
    X(IDC_WARNING_VELMO, u"Velmo")                                                                 \
    X(IDS_WARNING_STATIC1, u"Would you like to apply your changes?")                               \
    X(IDC_WARNING_CANCEL, u"Discard")                                                              \
    X(IDD_OPTSCH, u"Scheduling")                                                                   \
    X(IDC_OPTSCH_CHECK1, u"Enable scheduled backups at")                                           \
    X(IDC_GROUP_RECUR, u"Recurrence")                                                              \
    X(IDC_RADIO_DAY_DAY, u"Daily")                                                                 \
    X(IDC_RADIO_WEEK, u"Weekly")                                                                   \
    X(IDC_RADIO_MONTH, u"Monthly")                                                                 \
    X(IDC_WARNING_DAY_1, u"Some months have fewer than")                                           \
    X(IDC_WARNING_DAY_2,                                                                           \
      u"days, for these months, the occurrence will fall on the last day of month.")               \
    X(IDC_WARNING_NOT_VAILD, u"The recurrence pattern is not vaild.")                              \
    X(IDC_RADIO_DAY, u"Every")                                                                     \
    X(IDC_STATIC_DAY, u"day(s)")                                                                   \
    X(IDC_RADIO_DAY_WEEK, u"Every weekday")                                                        \
    X(IDC_WEEK_STATIC1, u"Recur every")                                                            \
    X(IDC_WEEK_STATIC2, u"week(s) of a month on:")                                                 \
    X(IDC_SUNDAY, u"Sunday")                                                                       \
    X(IDC_MONDAY, u"Monday")                                                                       \
    X(IDC_TUESDAY, u"Tuesday")                                                                     \
    X(IDC_WEDNESDAY, u"Wednesday")                                                                 \
    X(IDC_THURSDAY, u"Thursday")                                                                   \
    X(IDC_FRIDAY, u"Friday")                                                                       \
    X(IDC_SATURDAY, u"Saturday")                                                                   \
    X(IDC_MONTH_STATIC1, u"of every")                                                              \
    X(IDC_MONTH_STATIC2, u"month(s)")                                                              \
    X(IDC_MONTH_RADIO1, u"Day")                                                                    \
    X(IDC_MONTH_RADIO2, u"The")                                                                    \
    X(FIRST, u"first")                                                                             \
    X(SECOND, u"second")                                                                           \
    X(THIRD, u"third")                                                                             \
    X(FOURTH, u"fourth")                                                                           \
    X(LAST, u"last")                                                                               \
    X(DAY, u"day")                                                                                 \
    X(WEEKDAY, u"weekday")                                                                         \
    X(WEEKEND, u"weekend")                                                                         \
    X(IDD_OPTPFM, u"Performance")                                                                  \
    X(IDC_OPTPFM_CHECK1, u"Backup Bandwidth Throttling")                                           \
    X(IDC_OPTPFM_RATE, u"rate")                                                                    \
    X(IDC_OPTPFM_CHECK2, u"Restore Bandwidth Throttling")                                          \
    X(IDC_OPTPFM_RADIO1, u"Always Throttle")                                                       \
    X(IDC_OPTPFM_RADIO2, u"Throttle between")                                                      \
    X(IDD_OPTADV, u"Advanced")                                                                     \
    X(IDC_CHECK_AUTOUPDATE, u"Automatically Check for Updates")                                    \
    X(IDC_OPTADV_CHECK3, u"Show status when a backup successfully completes")                      \
    X(IDC_OPTADV_CHECK6, u"Enable support for backing up open files")                              \
    X(IDC_OPTADV_CHECK8, u"Show all protected operating system files")                             \
    X(IDC_OPTADV_CHECK10,                                                                          \
      u"Ignore original file path if choose \"Select restore folder\"during restore")              \
    X(IDC_OPTADV_LOCKFILE, u"Skip locked files during backup")

namespace opttext
{
// Turns a row into a constant whose name and key string share one spelling. X(IDC_RADIO_WEEK,
// u"Weekly") becomes IDC_RADIO_WEEK{u"OptPageDlg", u"IDC_RADIO_WEEK", u"Weekly"}. The empty u"" in
// front of #key makes the joined literal UTF-16, since # alone yields a narrow string. The
// semicolon belongs to the macro because the table puts nothing between its rows. Renaming a key
// changes the string used for the lookup as well as the C++ name.
#define VELMO_DECLARE_OPT_TEXT(key, text)                                                          \
    inline constexpr UiTextEntry key{u"OptPageDlg", u"" #key, text};
// Being inline, each constant is a single object across all sources that include this header, so
// its address can be kept, as the scheduling tab does in its array of radio texts. The nested
// namespace keeps short names such as DAY, FIRST and LAST out of velmo::desktop. A key listed
// twice fails to compile as a redefinition.
VELMO_OPT_TEXTS(VELMO_DECLARE_OPT_TEXT)
#undef VELMO_DECLARE_OPT_TEXT

// Keys the pages share with another default: the group box reads "Proxy:" without a file,
// and the daily and weekly dialogs ask for the invalid-pattern key with a trailing blank,
// which the lookup matches with the monthly dialog's.
inline constexpr UiTextEntry kProxyGroupBox{u"OptPageDlg", u"IDC_Proxy_Group", u"Proxy:"};
// Written by hand because the table cannot produce it: a key there must be a C++ identifier, and #
// drops blanks at the end of its argument. The blank before the closing quote is part of the key,
// so it must survive any tidying.
inline constexpr UiTextEntry kNotValidDailyWeekly{u"OptPageDlg", u"IDC_WARNING_NOT_VAILD ",
                                                  u"The recurrence pattern is not vaild."};
} // namespace opttext

// Names the constant made by the first expansion, so the array has to come after it. The comma
// left behind the last row is allowed in an initializer list.
#define VELMO_LIST_OPT_TEXT(key, text) opttext::key,
// Holds copies of the entries in table order, so an element's address differs from that of the
// constant it came from. The two entries written by hand above are not in it; code that walks this
// array does not meet the proxy group box or the key with the trailing blank.
inline constexpr UiTextEntry kAllOptTexts[] = {VELMO_OPT_TEXTS(VELMO_LIST_OPT_TEXT)};
#undef VELMO_LIST_OPT_TEXT

// For Qt widgets, which take a QString. Nothing is cached here: each call asks UiText again, and a
// widget keeps the string it was given until someone sets a new one.
inline QString OptText(const UiTextEntry& entry)
{
    return QString::fromStdU16String(UiText(entry));
}

// For texts that are joined or passed on as UTF-16, such as the prompter's messages. The
// short-month warning puts two of these around the day number, adding the blanks itself, because
// neither text has one at the joint.
inline std::u16string OptText16(const UiTextEntry& entry)
{
    return UiText(entry);
}

} // namespace velmo::desktop
