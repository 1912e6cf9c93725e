// Reads fuzzed machine, restore-point and file lists as the service would send them to the
// desktop program: no reader may make more entries than the list holds.
#include "catalogue/key_lists.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CPropertyBag list;
    if (!list.ParseBuffer(data, size))
        return 0;
    std::vector<CMachineInfo> machines;
    Util_ParseMachineList(list, machines);
    std::vector<CDBTimeStampInfo> timestamps;
    Util_ParseTimestampList(timestamps, list);
    std::vector<std::unique_ptr<CRestoreBackupData>> points;
    Util_ParseTimestampFileList(list, points);
    size_t files = 0;
    for (const auto& point : points)
        files += point->Files().Count();
    if (machines.size() > list.GetCount() || timestamps.size() > list.GetCount() ||
        points.size() + files > list.GetCount())
        std::abort();
    return 0;
}
