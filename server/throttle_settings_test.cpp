/*
 * Checks how throttle settings are read from an ini file and turned into a transfer rate. Load
 * writes a temporary file and makes its contents the current settings, which the rate helpers then
 * use. The window and ComputeThrottleRate tests pass in their own settings and times instead.
 * Settings, session rate source and running transfer counts outlive a single test, so the tests
 * that change them for the rate helpers put them back before they end.
 */
#include "server/throttle_settings.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/time_util.h"
#include "server/protocol_values.h"

namespace
{

int64_t At(const char16_t* localTime)
{
    std::optional<int64_t> time = Util_TextToTime64(localTime);
    EXPECT_TRUE(time.has_value());
    // EXPECT_TRUE does not end the test, so a text that fails to parse is recorded as a failure
    // and goes on as 0.
    return time.value_or(0);
}

// Writes an Options.ini and reads the throttle settings from it.
ThrottleSettings Load(const std::string& text)
{
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's file.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("throttle_" + std::to_string(::getpid()) + ".ini");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path) << text;
    EXPECT_EQ(Util_ReadThrottleSettings(path.string()), 1);
    std::filesystem::remove(path);
    return CurrentThrottleSettings();
}

TEST(ThrottleSettings, ReadsKeysWithTheirDefaults)
{
    ThrottleSettings none = Load("");
    EXPECT_EQ(none.backupThrottling, 0u);
    EXPECT_EQ(none.restoreThrottling, 0u);
    EXPECT_EQ(none.backupBandwidth, 1000u);
    EXPECT_EQ(none.restoreBandwidth, 1000u);
    EXPECT_EQ(none.alwaysThrottle, 0u);
    // A missing StartTime or EndTime gives 09:00 or 17:00, placed on the fixed day 2011-01-05.
    EXPECT_EQ(none.windowStart, At(u"2011-01-05 09:00:00"));
    EXPECT_EQ(none.windowEnd, At(u"2011-01-05 17:00:00"));

    ThrottleSettings set = Load("[performance]\n"
                                "EnableBackupThrottling=false\n"
                                "EnableRestoreThrottling=\n"
                                "AlwaysThrottle=FALSE\n"
                                "BackupBandWidth=102400\n"
                                "RestoreBandWidth=abc\n"
                                "StartTime=08:30:15\n"
                                "EndTime=\n");
    EXPECT_EQ(set.backupThrottling, 1u); // only the exact text "FALSE" is false
    // A key that is present but empty counts as true, while a missing key leaves the flag at 0.
    EXPECT_EQ(set.restoreThrottling, 1u);
    EXPECT_EQ(set.alwaysThrottle, 0u);
    EXPECT_EQ(set.backupBandwidth, 102400u);
    // Text that is not a number reads as 0; the default of 1000 is for a missing key.
    EXPECT_EQ(set.restoreBandwidth, 0u);
    EXPECT_EQ(set.windowStart, At(u"2011-01-05 08:30:15"));
    // An empty time falls back to its default, unlike an empty flag.
    EXPECT_EQ(set.windowEnd, At(u"2011-01-05 17:00:00"));
}

TEST(ThrottleSettings, WindowCountsWholeMinutes)
{
    const int64_t start = At(u"2011-01-05 09:00:00");
    const int64_t end = At(u"2011-01-05 17:00:00");
    // Seconds are ignored on both sides: 08:59:59 belongs to the minute before the start, and
    // 17:00:59 still belongs to the end minute 17:00, so the window closes at 17:01:00.
    EXPECT_EQ(Util_IsInThrottleWindow(start, end, At(u"2011-01-05 08:59:59")), 0);
    EXPECT_EQ(Util_IsInThrottleWindow(start, end, At(u"2011-01-05 09:00:00")), 1);
    EXPECT_EQ(Util_IsInThrottleWindow(start, end, At(u"2011-01-05 17:00:59")), 1);
    EXPECT_EQ(Util_IsInThrottleWindow(start, end, At(u"2011-01-05 17:01:00")), 0);
    // A window that crosses midnight never applies.
    EXPECT_EQ(Util_IsInThrottleWindow(At(u"2011-01-05 22:00:00"), At(u"2011-01-05 06:00:00"),
                                      At(u"2011-01-05 23:00:00")),
              0);
}

TEST(ThrottleSettings, RatePerDirectionAndTime)
{
    // The windows lie on 2011-01-05 and the cases run on 2024-03-04, so these results hold only if
    // the time of day alone is compared.
    ThrottleSettings on;
    on.backupThrottling = 1;
    on.restoreThrottling = 1;
    on.backupBandwidth = 102400;
    on.restoreBandwidth = 30000;
    on.windowStart = At(u"2011-01-05 09:00:00");
    on.windowEnd = At(u"2011-01-05 17:00:00");
    ThrottleSettings always = on;
    always.alwaysThrottle = 1;
    ThrottleSettings overnight = on;
    overnight.windowStart = At(u"2011-01-05 22:00:00");
    overnight.windowEnd = At(u"2011-01-05 06:00:00");
    ThrottleSettings defaultBandwidth = on;
    defaultBandwidth.backupBandwidth = 1000;

    const auto up = TransferDirection::Upload;
    const auto down = TransferDirection::Download;
    struct Case {
        const char* name;
        // A reference is enough, as the settings objects above live until the end of the test.
        const ThrottleSettings& settings;
        // Selects the limit that can apply: true the backup limit, false the restore limit. It
        // slows a transfer only when direction matches, so true with a download gives the
        // unlimited 349525.
        bool uploads;
        TransferDirection direction;
        uint32_t session;
        const char16_t* now;
        uint32_t rate;
    };
    const ThrottleSettings off;
    // Each rate is a third of the bandwidth in force, rounded down: 102400 / 3 = 34133, 1000 / 3 =
    // 333. With both a session rate and a limit the smaller one counts, so 3000 against 102400
    // gives 1000. Throttling that is enabled but outside its window gives 0, not the 349525 of
    // disabled throttling.
    const Case cases[] = {
        {"off, no session rate", off, true, up, 0, u"2024-03-04 12:00:00", 349525},
        {"off, session rate", off, true, up, 90000, u"2024-03-04 12:00:00", 30000},
        {"before the window", on, true, up, 0, u"2024-03-04 08:59:00", 0},
        {"window opens", on, true, up, 0, u"2024-03-04 09:00:00", 34133},
        {"last window minute", on, true, up, 0, u"2024-03-04 17:00:59", 34133},
        {"session below the limit", on, true, up, 3000, u"2024-03-04 12:00:00", 1000},
        {"backup limit spares a download", on, true, down, 0, u"2024-03-04 12:00:00", 349525},
        {"restore limit", on, false, down, 0, u"2024-03-04 12:00:00", 10000},
        {"restore limit spares an upload", on, false, up, 0, u"2024-03-04 12:00:00", 349525},
        {"overnight window", overnight, true, up, 0, u"2024-03-04 23:00:00", 0},
        {"always throttle", always, true, up, 0, u"2024-03-04 23:00:00", 34133},
        {"default bandwidth", defaultBandwidth, true, up, 0, u"2024-03-04 12:00:00", 333},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComputeThrottleRate(c.settings, c.uploads, c.direction, c.session, At(c.now)),
                  c.rate)
            << c.name;
}

TEST(ThrottleSettings, RateHelpersUseTheSessionSource)
{
    Load("[Performance]\nEnableBackupThrottling=TRUE\nAlwaysThrottle=TRUE\n"
         "BackupBandWidth=60000\n");
    SetSessionRateSource([] { return uint32_t{30000}; });
    uint32_t piece = 0;
    uint32_t rate = 0;
    EXPECT_EQ(Util_GetUploadRate(piece, rate, TransferDirection::Upload), 1);
    EXPECT_EQ(piece, 4096u);
    // The session rate of 30000 is below the backup limit of 60000, so the result is 30000 / 3.
    EXPECT_EQ(rate, 10000u);
    EXPECT_EQ(Util_GetDownloadRate(piece, rate, TransferDirection::Download), 1);
    // Restore throttling is off here, so the download is held by the session rate alone.
    EXPECT_EQ(rate, 10000u);
    SetSessionRateSource(nullptr);
    EXPECT_EQ(Util_GetUploadRate(piece, rate, TransferDirection::Upload), 1);
    // Without a session source the backup limit decides: 60000 / 3.
    EXPECT_EQ(rate, 20000u);
    Load("");
}

// Eight transfers at a third of the rate each would take 8/3 of what the user allowed, and a lone
// one held to an eighth would waste most of it: each running transfer takes a third, or its
// share when more than three run, and only transfers of its own side count.
TEST(ThrottleSettings, RunningTransfersShareTheirSidesRate)
{
    struct ShareCase {
        uint32_t rate;
        uint32_t count;
        uint32_t share;
    };
    // The share is rate x 3 / count once count exceeds three: 349525 x 3 / 8 = 131071. For a rate
    // of 2 that would round down to 0, so it is raised to 1, while a rate of 0 stays 0.
    const ShareCase shares[] = {
        {349525, 3, 349525}, {349525, 1, 349525}, {349525, 0, 349525},
        {349525, 8, 131071}, {0, 8, 0},           {2, 8, 1},
    };
    for (const ShareCase& c : shares)
        EXPECT_EQ(TransferShareOf(c.rate, c.count), c.share) << c.rate << " / " << c.count;

    const auto rateOf = [](TransferDirection direction) {
        uint32_t piece = 0;
        uint32_t rate = 0;
        if (direction == TransferDirection::Upload)
            EXPECT_EQ(Util_GetUploadRate(piece, rate, direction), 1);
        else
            EXPECT_EQ(Util_GetDownloadRate(piece, rate, direction), 1);
        return rate;
    };
    Load("[Performance]\nEnableBackupThrottling=TRUE\nEnableRestoreThrottling=TRUE\n"
         "AlwaysThrottle=TRUE\nBackupBandWidth=240000\nRestoreBandWidth=240000\n");
    for (TransferDirection side : {TransferDirection::Upload, TransferDirection::Download}) {
        const TransferDirection other = side == TransferDirection::Upload
                                            ? TransferDirection::Download
                                            : TransferDirection::Upload;
        EXPECT_EQ(RunningTransfers(side), 0u);
        // With no transfer registered the side still gets a full third, 240000 / 3.
        EXPECT_EQ(rateOf(side), 80000u);
        {
            // The object's lifetime is the registration: the count rises here and falls again at
            // the closing brace.
            RunningTransfer alone(side);
            EXPECT_EQ(RunningTransfers(side), 1u);
            EXPECT_EQ(rateOf(side), 80000u);
            std::vector<std::unique_ptr<RunningTransfer>> more;
            for (int i = 0; i < 7; ++i)
                more.push_back(std::make_unique<RunningTransfer>(side));
            EXPECT_EQ(rateOf(side), 30000u); // 8 x 30000 = the 240000 allowed
            // The other side has nothing running, so the eight transfers here leave its rate
            // alone.
            EXPECT_EQ(rateOf(other), 80000u);
        }
        EXPECT_EQ(RunningTransfers(side), 0u);
        EXPECT_EQ(rateOf(side), 80000u);
    }
    Load("");
}

} // namespace
