#pragma once

#include <QtCore/QString>
#include <QtGui/QIcon>

namespace velmo::desktop
{

struct FileTypeInfo {
    QString typeName; // "PDF document"
    QIcon icon;
};

// The type name and icon of a file, decided by its name alone: the file need not exist and
// nothing is created.
FileTypeInfo GetFileTypeInfo(const QString& path);

} // namespace velmo::desktop
