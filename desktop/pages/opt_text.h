#pragma once

#include <QtCore/QString>

#include "desktop/shell/ui_text.h"

// The option pages' texts, section "OptPageDlg" of the language file, with their built-in
// English.
namespace velmo::desktop
{

inline QString OptText(std::u16string_view key, std::u16string_view defaultText)
{
    return QString::fromStdU16String(
        Util_GetUIText(u"OptPageDlg", key, defaultText, LanguageFilePath()));
}

inline std::u16string OptText16(std::u16string_view key, std::u16string_view defaultText)
{
    return Util_GetUIText(u"OptPageDlg", key, defaultText, LanguageFilePath());
}

} // namespace velmo::desktop
