#pragma once

#include <QtCore/QRect>
#include <QtCore/QString>

#include "desktop/shell/look.h"
#include "desktop/shell/ui_text.h"

// Small helpers the windows share: a control's place in dialog units, and a text as a QString.
namespace velmo::desktop
{

inline QRect DialogUnitsRect(int x, int y, int width, int height)
{
    const QSize origin = DialogUnitsToPixels(x, y);
    return QRect(QPoint(origin.width(), origin.height()), DialogUnitsToPixels(width, height));
}

inline QString UiQText(const UiTextEntry& entry)
{
    return QString::fromStdU16String(UiText(entry));
}

} // namespace velmo::desktop
