/*
 * Turns the stored bandwidth options into the pace at which a request body is sent. A read of the
 * options fills one process-wide record; each rate request copies that record and the session-rate
 * source, computes a rate for the current time, and divides it further when many transfers of that
 * side run. One mutex guards the record and the source, while the running-transfer counters are
 * atomics kept up by RunningTransfer objects. Until the options are first read, both throttling
 * flags are 0 and the session rate alone counts.
 */
#include "server/throttle_settings.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>

#include "foundation/time_util.h"
#include "platform/ini_file.h"
#include "platform/locations.h"
#include "server/protocol_values.h"

namespace
{

std::mutex g_lock; // settings and the session-rate source
ThrottleSettings g_settings;
std::function<uint32_t()> g_sessionRate;
std::atomic<uint32_t> g_runningDownloads{0};
std::atomic<uint32_t> g_runningUploads{0};

std::atomic<uint32_t>& RunningCount(TransferDirection direction)
{
    return direction == TransferDirection::Upload ? g_runningUploads : g_runningDownloads;
}

constexpr size_t kMaxTextLength = 255;

// A missing key gives the default, but a key present with empty text stays empty, so callers that
// need a value check for that themselves.
std::u16string ReadText(const velmo::platform::IniDocument& ini, std::u16string_view key,
                        std::u16string_view defaultValue)
{
    std::optional<std::u16string> value = ini.Get(u"Performance", key);
    std::u16string text = value ? *value : std::u16string(defaultValue);
    if (text.size() > kMaxTextLength)
        text.resize(kMaxTextLength);
    return text;
}

uint32_t ReadFlag(const velmo::platform::IniDocument& ini, std::u16string_view key)
{
    // The comparison is exact: a missing key or the text FALSE gives 0, and any other text gives
    // 1.
    return ReadText(ini, key, u"FALSE") == u"FALSE" ? 0 : 1;
}

uint32_t ReadNumber(const velmo::platform::IniDocument& ini, std::u16string_view key,
                    uint32_t defaultValue)
{
    std::optional<std::u16string> value = ini.Get(u"Performance", key);
    if (!value || value->empty())
        return defaultValue;
    return static_cast<uint32_t>(velmo::platform::IniTextToInt(*value));
}

// The date in the result is a fixed one; TodayAt later keeps only the hour, minute and second.
int64_t ReadWindowTime(const velmo::platform::IniDocument& ini, std::u16string_view key,
                       std::u16string_view defaultValue)
{
    std::u16string text = ReadText(ini, key, defaultValue);
    if (text.empty())
        text = std::u16string(defaultValue);
    int64_t time = 0;
    // An unreadable stored time falls back to the default rather than to an empty window.
    if (!Util_ParseTimeOfDay(text, time))
        Util_ParseTimeOfDay(defaultValue, time);
    return time;
}

bool LocalTime(int64_t time, std::tm& out)
{
    std::time_t value = static_cast<std::time_t>(time);
    return localtime_r(&value, &out) != nullptr;
}

int MinuteOfDay(int64_t time)
{
    std::tm local{};
    // A failed conversion gives -61, below every real minute (0 to 1439), so a now that can't be
    // converted lies outside a valid window.
    if (!LocalTime(time, local))
        return -1 * 60 - 1;
    return local.tm_hour * 60 + local.tm_min;
}

// The stored window time's time of day on the local date of now.
int64_t TodayAt(int64_t stored, int64_t now)
{
    std::tm at{};
    std::tm today{};
    if (!LocalTime(stored, at) || !LocalTime(now, today))
        return 0;
    today.tm_hour = at.tm_hour;
    today.tm_min = at.tm_min;
    today.tm_sec = at.tm_sec;
    // Lets mktime work out whether summer time holds at the window time; the flag copied from now
    // could be wrong on a day the clocks change.
    today.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&today));
}

int GetRate(uint32_t& pieceLength, uint32_t& rate, bool limitsUploads, TransferDirection direction)
{
    ThrottleSettings settings;
    std::function<uint32_t()> source;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        settings = g_settings;
        source = g_sessionRate;
    }
    // Called after g_lock is released: the source takes a lock of its own, and one that came back
    // into this code would block on the non-recursive mutex.
    uint32_t sessionRate = source ? source() : 0;
    pieceLength = kThrottlePieceLength;
    rate = ComputeThrottleRate(settings, limitsUploads, direction, sessionRate,
                               static_cast<int64_t>(std::time(nullptr)));
    // Only the bulk of a transfer shares its side's rate with the others running.
    if (limitsUploads == (direction == TransferDirection::Upload))
        rate = TransferShareOf(rate, RunningTransfers(direction));
    return 1;
}

} // namespace

int Util_ReadThrottleSettings()
{
    return Util_ReadThrottleSettings(
        velmo::platform::OptionsIniPath());
}

int Util_ReadThrottleSettings(const std::string& iniPath)
{
    velmo::platform::IniDocument ini = velmo::platform::LoadIniFile(iniPath);
    ThrottleSettings settings;
    settings.backupThrottling = ReadFlag(ini, u"EnableBackupThrottling");
    settings.restoreThrottling = ReadFlag(ini, u"EnableRestoreThrottling");
    settings.backupBandwidth = ReadNumber(ini, u"BackupBandWidth", 1000);
    settings.restoreBandwidth = ReadNumber(ini, u"RestoreBandWidth", 1000);
    settings.alwaysThrottle = ReadFlag(ini, u"AlwaysThrottle");
    settings.windowStart = ReadWindowTime(ini, u"StartTime", u"09:00:00");
    settings.windowEnd = ReadWindowTime(ini, u"EndTime", u"17:00:00");
    // The file is read and parsed before locking, and the record is replaced whole, so a reader
    // never sees old and new values mixed.
    std::lock_guard<std::mutex> lock(g_lock);
    g_settings = settings;
    return 1;
}

ThrottleSettings CurrentThrottleSettings()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_settings;
}

bool Util_ParseTimeOfDay(std::u16string_view timeOfDay, int64_t& time)
{
    std::u16string text = u"2011-01-05 ";
    text += timeOfDay;
    std::optional<int64_t> parsed = Util_TextToTime64(text);
    if (!parsed)
        return false;
    time = *parsed;
    return true;
}

int Util_IsInThrottleWindow(int64_t start, int64_t end, int64_t now)
{
    int startMinute = MinuteOfDay(start);
    int endMinute = MinuteOfDay(end);
    int nowMinute = MinuteOfDay(now);
    // Both ends are inclusive: for 09:00 to 17:00 (540 to 1020), 17:00:59 is still inside and
    // 17:01 is outside.
    return (startMinute <= nowMinute && nowMinute <= endMinute) ? 1 : 0;
}

// A transfer counts towards its own share only if this object exists before it asks for its rate.
RunningTransfer::RunningTransfer(TransferDirection direction) : m_direction(direction)
{
    ++RunningCount(m_direction);
}

RunningTransfer::~RunningTransfer()
{
    --RunningCount(m_direction);
}

uint32_t RunningTransfers(TransferDirection direction)
{
    return RunningCount(direction).load();
}

uint32_t TransferShareOf(uint32_t rate, uint32_t count)
{
    if (count <= 3 || rate == 0)
        return rate;
    // Never 0: that would mean no pauses at all.
    return std::max<uint32_t>(static_cast<uint32_t>(uint64_t{rate} * 3 / count), 1);
}

// A rate request that already copied the previous source may still call it after this returns, so
// what that source uses must outlive such calls.
void SetSessionRateSource(std::function<uint32_t()> source)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_sessionRate = std::move(source);
}

uint32_t ComputeThrottleRate(const ThrottleSettings& settings, bool limitsUploads,
                             TransferDirection direction, uint32_t sessionRate, int64_t now)
{
    const uint32_t base = sessionRate != 0 ? sessionRate : kDefaultSessionRate;
    const bool enabled =
        limitsUploads ? settings.backupThrottling != 0 : settings.restoreThrottling != 0;
    const bool limitedWay = limitsUploads ? direction == TransferDirection::Upload
                                          : direction == TransferDirection::Download;
    uint32_t rate = base;
    if (enabled && limitedWay) {
        const uint32_t bandwidth =
            limitsUploads ? settings.backupBandwidth : settings.restoreBandwidth;
        const bool applies = settings.alwaysThrottle != 0 ||
                             Util_IsInThrottleWindow(TodayAt(settings.windowStart, now),
                                                     TodayAt(settings.windowEnd, now), now) == 1;
        // Outside the window an enabled limit gives 0, so no pauses, whereas with throttling off
        // the rate stays at the base. Inside it, a bandwidth of 1000 under the default base of
        // 1048576 gives 1000, then 333 after the division.
        rate = applies ? std::min(base, bandwidth) : 0;
    }
    return rate / 3;
}

int Util_GetUploadRate(uint32_t& pieceLength, uint32_t& rate, TransferDirection direction)
{
    // An exchange going the other way gets neither the bandwidth limit nor a share, just a third
    // of the base: 349525 when the session gives no rate.
    return GetRate(pieceLength, rate, true, direction);
}

int Util_GetDownloadRate(uint32_t& pieceLength, uint32_t& rate, TransferDirection direction)
{
    return GetRate(pieceLength, rate, false, direction);
}
