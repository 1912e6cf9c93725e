/*
 * Takes a file's type from the extension in its name. IconFor keeps the icon found, or the
 * fallback, under the lower-case suffix, so a later name with that suffix needs no look-up.
 */
#include "desktop/shell/file_type_info.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>

namespace velmo::desktop
{

FileTypeInfo GetFileTypeInfo(const QString& path)
{
    static const QMimeDatabase database;
    const QMimeType type =
        database.mimeTypeForFile(QFileInfo(path).fileName(), QMimeDatabase::MatchExtension);
    FileTypeInfo info;
    info.typeName = type.comment();
    info.icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    return info;
}

QIcon FileTypeIcons::IconFor(QStringView fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // "Report.PDF" gives ".pdf"; "README" (no dot) and ".bashrc" (dot at 0) share the empty key.
    const QString suffix = dot > 0 ? fileName.mid(dot).toString().toLower() : QString();
    auto found = m_icons.constFind(suffix);
    if (found == m_icons.constEnd()) {
        QIcon icon = GetFileTypeInfo(fileName.toString()).icon;
        if (icon.isNull())
            icon = m_fallback;
        found = m_icons.insert(suffix, icon);
    }
    return *found;
}

} // namespace velmo::desktop
