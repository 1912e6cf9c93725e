// The catalogue slots of the control interface across a change of zone: restore points kept by
// moment, listed to the desktop program as run-time values of the zone in force and named back
// by them; a file's modify time sent as the server's UTC text.

#include "service/control_slots.h"

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/key_lists.h"
#include "foundation/property_bag.h"
#include "platform/hresult.h"
#include "service/global.h"

namespace {

constexpr uint64_t kPoint = 1767323045;    // 2026-01-02 03:04:05 UTC
constexpr uint64_t kModified = 1767175200; // 2025-12-31 10:00:00 UTC

TEST(ControlSlotsTest, RestorePointsFollowTheZoneInForceAndAreNamedBackByIt)
{
    char pattern[] = "/tmp/velmo-slots-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    for (const char* name : {"VELMO_DATA_DIR", "VELMO_REGISTRY", "VELMO_EVENTLOG"})
        ::setenv(name, (folder + "/" + name).c_str(), 1);
    ::setenv("VELMO_PROGRAM_DIR", folder.c_str(), 1);
    RequestCounters counters;
    Global global(counters, nullptr);
    {
        std::lock_guard lock(global.m_dataBase.GetCatalogueLock());
        CDBFileTableSetting& catalogue = global.m_dataBase.GetCatalogue();
        catalogue.InsertMachine(u"Desk", u"{G}");
        CDBTimeStampInfo point;
        point.m_ullTimeStamp = kPoint;
        point.m_dwFileNumber = 1;
        catalogue.FindMachine(u"{G}")->InsertTimeStamp(point);
        CDBFileInfo file;
        file.m_ullTimeStamp = kPoint;
        file.m_strFullPath = u"\\home\\ann\\a.txt";
        file.m_ullLastModifyTime = kModified;
        catalogue.FindMachine(u"{G}")->FindTimeStamp(kPoint)->AddFile(file);
    }
    ControlLinks links;
    std::vector<uint64_t> asked;
    links.queryFileList = [&](const std::u16string&, uint64_t time, int32_t) {
        asked.push_back(time);
    };
    ControlSlots slots(global, links);

    // The desktop program takes the UTC fields read as local time, as for every time of the
    // service (worked out apart: the zone's offset on that date).
    const struct {
        const char* zone;
        int64_t offset;
    } zones[] = {{"America/Los_Angeles", -8 * 3600}, {"Asia/Tokyo", 9 * 3600}, {"UTC", 0}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        ::setenv("TZ", z.zone, 1);
        ::tzset();
        const auto [listResult, listKind, listBytes] = slots.GetAllTimestampInfo("{G}");
        ASSERT_EQ(listResult, S_OK);
        CPropertyBag list;
        ASSERT_TRUE(list.ParseBuffer(listBytes.data(), listBytes.size()));
        uint32_t count = 0;
        ASSERT_TRUE(list.GetU32(u"VELMOFILEDCOUNT", count));
        ASSERT_EQ(count, 1u) << "one point";
        uint64_t listed = 0;
        ASSERT_TRUE(list.GetU64(u"TIMESTAMP1", listed));
        EXPECT_EQ(static_cast<int64_t>(listed), static_cast<int64_t>(kPoint) - z.offset);

        // Named by that value, the point's files are on hand: nothing is asked of the server.
        EXPECT_EQ(std::get<0>(slots.RequestFilesListForOneTimestamp(
                      "{G}", static_cast<int64_t>(listed), 0, 100)),
                  S_OK);
        EXPECT_TRUE(asked.empty());
        const auto [result, kind, total, bytes] =
            slots.GetFilesListForOneTimestamp("{G}", static_cast<int64_t>(listed), 0, 100);
        ASSERT_EQ(result, S_OK);
        EXPECT_EQ(total, 1);
        CPropertyBag files;
        ASSERT_TRUE(files.ParseBuffer(bytes.data(), bytes.size()));
        std::u16string modified;
        ASSERT_TRUE(files.GetText(u"LASTMODIFYTIME1_1", modified));
        EXPECT_EQ(modified, u"2025-12-31 10:00:00");
    }
    std::filesystem::remove_all(folder);
}

} // namespace
