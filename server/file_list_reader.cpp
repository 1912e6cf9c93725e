/*
 * Walks a file-list document with one cursor and turns each file element into a heap-allocated
 * record appended to the caller's list. The cursor's position is the shared state: every field
 * read moves on from where the last match left it.
 */
#include "server/file_list_reader.h"

#include "server/protocol_values.h"
#include "server/reply_cursor.h"
#include "server/reply_fields.h"

bool Util_ParseFileListXml(std::u16string_view text, std::vector<std::unique_ptr<CFileItem>>& items)
{
    XmlCursor cursor;
    if (!cursor.Load(text) || !cursor.FindElem("files") || !cursor.IntoElem() ||
        !cursor.FindElem("file-list") || !cursor.IntoElem())
        return false;
    while (cursor.FindElem("file")) {
        auto item = std::make_unique<CFileItem>();
        if (cursor.IntoElem()) {
            // Each child is looked for after the one found before it; unreadable values stay 0.
            ReadText(cursor, "version-value", item->m_strVersionValue);
            // Going through a local keeps a missing path empty, while one that is present but
            // empty still gets converted.
            std::u16string path;
            if (ReadText(cursor, "filefullpath", path) == FieldRead::Found)
                item->m_strFileFullPath = Util_SlashToBackslash(path);
            ReadText(cursor, "folder", item->m_strFolderId);
            ReadTime(cursor, "lastmodifytime", item->m_lastModifyTime);
            ReadU64(cursor, "backupfilesize", item->m_backupFileSize);
            ReadU64(cursor, "assetsize", item->m_assetSize);
            ReadText(cursor, "signature", item->m_strSignature);
            ReadText(cursor, "zip-passwd", item->m_strZipPassword);
            // Back to the file's own level, so the next search finds its sibling.
            cursor.OutOfElem();
        }
        items.push_back(std::move(item));
    }
    return true;
}
