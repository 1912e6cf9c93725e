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

} // namespace velmo::desktop
