#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/network_records.h"

// Reads a file-list document ("files" / "file-list" / "file") into items, appending. Each
// file's children are read in order (version-value, filefullpath, folder, lastmodifytime,
// backupfilesize, assetsize, signature, zip-passwd), each found only after the one before; a
// missing child leaves its field empty or 0. "/" in a path becomes "\". A malformed time or
// number leaves its field 0. True when the document held "file-list" inside "files".
bool Util_ParseFileListXml(std::u16string_view text,
                           std::vector<std::unique_ptr<CFileItem>>& items);
