/*
 * Turns byte, file and time counts into the bar's position and the texts around it. Percent
 * computes the whole-number share for the bars, and the builders on top of it differ in whether
 * they take 0.99 of it. The functions keep no state, so what was shown before is the caller's to
 * remember.
 */
#include "desktop/pages/status_display.h"

#include "catalogue/key_lists.h"
#include "desktop/pages/page_texts.h"
#include "desktop/pages/progress_status_info.h"
#include "desktop/shell/value_format.h"

namespace velmo::desktop
{

namespace
{

std::u16string Number(uint32_t value)
{
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

uint64_t Percent(uint64_t done, uint64_t total)
{
    // A total of 0 is divided by 1 instead, so 0 of 0 gives 0 per cent.
    const uint64_t divisor = total == 0 ? 1 : total;
    // Done is clamped to the total before it gets here; the wide product keeps huge sizes exact.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / divisor);
}

} // namespace

BarView BackupBar(uint64_t shownDone, uint64_t shownTotal)
{
    BarView view;
    // Both steps cut off fractions: 50 of 200 is 25 per cent, 24.75 after the factor, and 24 on
    // the bar.
    const auto position =
        static_cast<int64_t>(static_cast<double>(Percent(shownDone, shownTotal)) * 0.99);
    // A job that has barely begun still shows a sliver: 0 and 1 per cent both end as 1.
    view.position = position <= 0 ? 1 : static_cast<int>(position);
    view.caption =
        Util_FormatSizeText(static_cast<uint64_t>(static_cast<double>(shownDone) * 0.99)) + u"/" +
        Util_FormatSizeText(shownTotal);
    return view;
}

BarView RestoreBar(uint64_t shownDone, uint64_t restoreTotal)
{
    BarView view;
    const uint64_t percent = Percent(shownDone, restoreTotal);
    view.position = percent == 0 ? 1 : static_cast<int>(percent);
    view.caption = Util_FormatSizeText(shownDone) + u"/" + Util_FormatSizeText(restoreTotal);
    return view;
}

BarView EndedBackupBar(uint64_t shownDone, uint64_t total)
{
    return RestoreBar(shownDone, total);
}

std::u16string CountLine(uint32_t done, uint32_t total)
{
    return Number(done) + u" / " + Number(total) + u" " + UiText(pagetext::IDC_STATUS_FILECOUNT);
}

std::u16string SpeedValue(uint64_t speed)
{
    if (speed == ProgressStatusInfo::kSpeedUnknown)
        return {};
    return Util_FormatSizeText(speed) + UiText(pagetext::IDS_SPEED_SEC);
}

std::u16string RemainingValue(uint64_t speed, uint64_t seconds)
{
    return speed == 0 || seconds == 0 ? u"N/A" : Util_FormatDurationText(seconds);
}

std::u16string BackupRemainingValue(uint64_t speed, uint64_t seconds, uint32_t scanningStatus)
{
    // 0: a service that does not tell; its estimate stands.
    const bool counting = scanningStatus != 0 && scanningStatus != kScanningStatusEnded;
    // Passing 0 seconds while the scan counts reuses the "N/A" branch of RemainingValue.
    return RemainingValue(speed, counting ? 0 : seconds);
}

} // namespace velmo::desktop
