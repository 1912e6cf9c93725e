// Reads fuzzed folder lists as the desktop program would send them: the reader must stay
// inside the list, never make more folders than the list has entries, and what it read must
// write and read back to the same folders.
#include "catalogue/key_lists.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CPropertyBag list;
    if (!list.ParseBuffer(data, size))
        return 0;
    std::vector<CBackupFolderInfo> folders;
    Util_ParseFolderList(folders, list);
    if (folders.size() > list.GetCount())
        std::abort();

    CPropertyBag written;
    Util_BuildFolderList(folders, written);
    std::vector<CBackupFolderInfo> again;
    Util_ParseFolderList(again, written);
    if (again != folders)
        std::abort();
    return 0;
}
