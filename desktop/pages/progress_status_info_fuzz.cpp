// Feeds arbitrary bytes, parsed as an exchange list, to the progress reader: it must never read
// past a value, and reading the same list twice must give the same record.
#include <cstdlib>

#include "desktop/pages/progress_status_info.h"
#include "foundation/property_bag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CPropertyBag list;
    if (!list.ParseBuffer(data, size))
        return 0;
    velmo::desktop::ProgressStatusInfo first;
    const bool complete = first.ReadFromList(list);
    velmo::desktop::ProgressStatusInfo second = first;
    if (second.ReadFromList(list) != complete ||
        second.m_strCurBackupFile != first.m_strCurBackupFile ||
        second.m_ullRemainingTime != first.m_ullRemainingTime ||
        second.m_dwBackupStatus != first.m_dwBackupStatus)
        std::abort();
    return 0;
}
