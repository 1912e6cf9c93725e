#pragma once

#include <QtCore/QHash>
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

// The icons of file names, looked up once per file type (the name's extension, in any case):
// a look-up asks the type database and the icon theme, which read files. Window thread only.
class FileTypeIcons
{
  public:
    // |fallback| stands for types the icon theme has no icon for.
    explicit FileTypeIcons(QIcon fallback = {}) : m_fallback(std::move(fallback)) {}
    QIcon IconFor(QStringView fileName);

  private:
    QIcon m_fallback;
    QHash<QString, QIcon> m_icons;
};

} // namespace velmo::desktop
