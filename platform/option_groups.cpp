/*
 * Reads and writes the three option groups as typed records over an INI file. A reader loads the
 * file once into a GroupReader, which cuts long values and fills in defaults, and the function
 * then clamps or converts single fields. A writer turns the whole record into one list of changes
 * and passes it to WriteIniChanges in a single call. The two directions aren't mirror images:
 * bandwidths and the performance times come back in another form than they were written, and
 * clamps apply on reading only.
 */
#include "platform/option_groups.h"

#include "platform/ini_file.h"
#include "platform/locations.h"

#include <cstdio>
#include <vector>

using velmo::platform::IniChange;
using velmo::platform::IniDocument;
using velmo::platform::OptionFlagFromText;

namespace
{

// Values are read into 256-character buffers: longer ones end after 255 characters.
constexpr std::size_t kMaxValueChars = 255;

// Limits a value to 255 UTF-16 code units, not visible characters.
std::u16string Cut(std::u16string text)
{
    if (text.size() <= kMaxValueChars)
        return text;
    std::size_t keep = kMaxValueChars;
    // Never leave half of a surrogate pair behind.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
        --keep;
    // A 300-unit text is normally cut to 255 units, but to 254 when the unit at index 254 is the
    // first half of a surrogate pair.
    text.resize(keep);
    return text;
}

// Holds the document parsed in the constructor, so the values one reader function fetches come
// from the same load of the file, even if the file is rewritten meanwhile. The getters differ in
// how they treat a missing key and an empty value, so the choice of getter is part of each
// option's meaning.
class GroupReader
{
  public:
    explicit GroupReader(const std::string& path) : m_doc(velmo::platform::LoadIniFile(path)) {}

    std::optional<std::u16string> Value(std::u16string_view section, std::u16string_view key)
    {
        // An empty optional means the key is missing, while a key with nothing after the "=" gives
        // an empty text. The getters below depend on that difference.
        auto value = m_doc.Get(section, key);
        if (value)
            *value = Cut(std::move(*value));
        return value;
    }

    // Missing key: the default. Empty value: the empty text.
    std::u16string Text(std::u16string_view section, std::u16string_view key,
                        std::u16string_view defaultValue)
    {
        auto value = Value(section, key);
        return value ? *value : std::u16string(defaultValue);
    }

    // Missing key or empty value: the default.
    std::u16string TextOrDefault(std::u16string_view section, std::u16string_view key,
                                 std::u16string_view defaultValue)
    {
        auto value = Value(section, key);
        return value && !value->empty() ? *value : std::u16string(defaultValue);
    }

    std::int32_t Number(std::u16string_view section, std::u16string_view key,
                        std::int32_t defaultValue)
    {
        auto value = Value(section, key);
        // An empty value takes the default and never reaches the conversion, so "BackupBandWidth="
        // acts like a missing line.
        return value && !value->empty() ? velmo::platform::IniTextToInt(*value) : defaultValue;
    }

    std::int32_t Flag(std::u16string_view section, std::u16string_view key)
    {
        // A missing key becomes "FALSE" and reads as 0. A key that is present but empty stays
        // empty, which isn't "FALSE", and so reads as 1.
        return OptionFlagFromText(Text(section, key, u"FALSE"));
    }

  private:
    IniDocument m_doc;
};

std::u16string Decimal(std::int32_t number)
{
    // The text holds only digits and perhaps a minus sign, all ASCII, so widening char by char
    // gives correct UTF-16.
    std::string text = std::to_string(number);
    return std::u16string(text.begin(), text.end());
}

std::u16string FlagText(std::int32_t flag)
{
    return flag != 0 ? u"TRUE" : u"FALSE";
}

// The proxy flags have always been written with this spelling; readers accept any text but
// "FALSE" as set, so the files already out there keep working.
std::u16string ProxyFlagText(std::int32_t flag)
{
    return flag != 0 ? u"TURE" : u"FALSE";
}

// Formats the time in the process's time zone: 1700000000 gives 22:13:20 under UTC. If the
// conversion or the formatting fails, midnight is returned, so the caller still gets a well-formed
// time.
std::u16string TimeOfDay(std::time_t now)
{
    std::tm local{};
    char text[16] = {};
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(text, sizeof text, "%H:%M:%S", &local) == 0)
        return u"00:00:00";
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

constexpr std::u16string_view kScheduling = u"Secheduling";
constexpr std::u16string_view kDaily = u"DailySechedule";
constexpr std::u16string_view kWeekly = u"WeeklySechedule";
constexpr std::u16string_view kMonthly = u"MonthlySechedule";
constexpr std::u16string_view kPerformance = u"Performance";
constexpr std::u16string_view kAdvanced = u"Advanced";
// The trailing space matters: the time of day is appended directly to this text.
constexpr std::u16string_view kFixedDate = u"2011-01-05 ";

// Turns stored bytes per second into kilobytes per second. The default 1048576 gives 1024, and a
// stored 0 gives 1024 as well because it is tested before the shift.
std::int32_t Bandwidth(GroupReader& reader, std::u16string_view key)
{
    // Unsigned, so a negative value becomes a very high limit: -1024 turns into 4294966272, and
    // shifting by 10 gives 4194303.
    auto stored = static_cast<std::uint32_t>(reader.Number(kPerformance, key, 1048576));
    return stored == 0 ? 1024 : static_cast<std::int32_t>(stored >> 10);
}

} // namespace

// The comparison is case-sensitive and allows no other spelling: "false", an empty text and "TURE"
// all give 1.
std::int32_t velmo::platform::OptionFlagFromText(std::u16string_view text)
{
    return text == u"FALSE" ? 0 : 1;
}

void ReadOptionSchedulingData(const std::string& iniPath, SchedulingOptionsData& data,
                              std::time_t now)
{
    GroupReader r(iniPath);
    data.EnableSecheduled = r.Flag(kScheduling, u"EnableSecheduled");
    data.SecheduleTime = r.TextOrDefault(kScheduling, u"SecheduleTime", TimeOfDay(now));
    data.SecheduleFlag = r.Number(kScheduling, u"SecheduleFlag", 0);
    // Negative values count as above the limit.
    auto everyDays = static_cast<std::uint32_t>(r.Number(kDaily, u"EveryDays", 1));
    // 30 stays "30", while 0 and 31 become "1". So does -2, which is 4294967294 as an unsigned
    // number. The field is text, so the clamped number is turned back into decimal.
    data.EveryDays =
        Decimal(everyDays == 0 || everyDays > 30 ? 1 : static_cast<std::int32_t>(everyDays));
    data.EveryWeekday = r.Number(kDaily, u"EveryWeekday", 0);
    data.EveryWeeks = r.TextOrDefault(kWeekly, u"EveryWeeks", u"1");
    data.DayOfWeek = r.Number(kWeekly, u"DayOfWeek", 0);
    data.MonthScheduleWay = r.Number(kMonthly, u"MonthScheduleWay", 0);
    data.DayEveryMonth = r.TextOrDefault(kMonthly, u"DayEveryMonth", u"1");
    data.DayOfMonth = r.TextOrDefault(kMonthly, u"DayOfMonth", u"1");
    data.WeekEveryMonths = r.TextOrDefault(kMonthly, u"WeekEveryMonths", u"1");
    data.WeekDayOfMonth = r.Number(kMonthly, u"WeekDayOfMonth", 1);
    auto weekOfMonth = static_cast<std::uint32_t>(r.Number(kMonthly, u"WeekOfMonth", 1));
    // Out-of-range values become 0 here, not the missing-key default of 1: 4 stays 4, while 5 and
    // -1 give 0. A stored 0 passes through.
    data.WeekOfMonth = weekOfMonth > 4 ? 0 : static_cast<std::int32_t>(weekOfMonth);
}

void ReadOptionPerformanceData(const std::string& iniPath, PerformanceOptionsData& data)
{
    GroupReader r(iniPath);
    data.EnableBackupThrottling = r.Flag(kPerformance, u"EnableBackupThrottling");
    data.EnableRestoreThrottling = r.Flag(kPerformance, u"EnableRestoreThrottling");
    data.BackupBandWidth = Bandwidth(r, u"BackupBandWidth");
    data.RestoreBandWidth = Bandwidth(r, u"RestoreBandWidth");
    // The date is put in front of whatever the file holds, so the file has to hold the bare time:
    // "18:30:00" becomes "2011-01-05 18:30:00".
    data.StartTime =
        std::u16string(kFixedDate) + r.TextOrDefault(kPerformance, u"StartTime", u"09:00:00");
    data.EndTime =
        std::u16string(kFixedDate) + r.TextOrDefault(kPerformance, u"EndTime", u"17:00:00");
    data.AlwaysThrottle = r.Flag(kPerformance, u"AlwaysThrottle");
}

void ReadOptionAdvancedData(const std::string& iniPath, AdvancedOptionsData& data)
{
    GroupReader r(iniPath);
    data.ShowStatusBackupDone = r.Flag(kAdvanced, u"ShowStatusBackupDone");
    data.BckupOpenFile = r.Flag(kAdvanced, u"BckupOpenFile");
    data.ShowProtectedSysFiles = r.Flag(kAdvanced, u"ShowProtectedSysFiles");
    data.SkipLockedFile = r.Flag(kAdvanced, u"SkipLockedFile");
    data.CheckForUpdate = r.Flag(kAdvanced, u"CheckForUpdate");
    data.RestoreInOneFolder = r.Flag(kAdvanced, u"RestoreInOneFolder");
    data.EnableProxy = r.Flag(kAdvanced, u"EnableProxy");
    data.ProxyLoginFlag = r.Flag(kAdvanced, u"ProxyLoginFlag");
    data.ProxyAddress = r.Text(kAdvanced, u"ProxyAddress", u"");
    data.ProxyPort = r.Text(kAdvanced, u"ProxyPort", u"");
    // The default applies only when the key is missing. An empty stored name stays empty, so a
    // user can clear it.
    data.UserName = r.Text(kAdvanced, u"UserName", u"User");
    data.Password = r.Text(kAdvanced, u"Password", u"");
}

bool WriteOptionSchedulingData(const std::string& iniPath, const SchedulingOptionsData& data,
                               std::string* error)
{
    // The order of this list is the order in which the keys appear in a newly written file. Texts
    // go out as given without a range check: an EveryDays of "31" is stored as such and only the
    // next read turns it into "1".
    std::vector<IniChange> changes = {
        {std::u16string(kScheduling), u"EnableSecheduled", FlagText(data.EnableSecheduled)},
        {std::u16string(kScheduling), u"SecheduleTime", data.SecheduleTime},
        {std::u16string(kScheduling), u"SecheduleFlag", Decimal(data.SecheduleFlag)},
        {std::u16string(kDaily), u"EveryDays", data.EveryDays},
        {std::u16string(kDaily), u"EveryWeekday", Decimal(data.EveryWeekday)},
        {std::u16string(kWeekly), u"EveryWeeks", data.EveryWeeks},
        {std::u16string(kWeekly), u"DayOfWeek", Decimal(data.DayOfWeek)},
        {std::u16string(kMonthly), u"MonthScheduleWay", Decimal(data.MonthScheduleWay)},
        {std::u16string(kMonthly), u"DayEveryMonth", data.DayEveryMonth},
        {std::u16string(kMonthly), u"DayOfMonth", data.DayOfMonth},
        {std::u16string(kMonthly), u"WeekEveryMonths", data.WeekEveryMonths},
        {std::u16string(kMonthly), u"WeekDayOfMonth", Decimal(data.WeekDayOfMonth)},
        {std::u16string(kMonthly), u"WeekOfMonth", Decimal(data.WeekOfMonth)},
    };
    return velmo::platform::WriteIniChanges(iniPath, changes, error);
}

bool WriteOptionPerformanceData(const std::string& iniPath, const PerformanceOptionsData& data,
                                std::string* error)
{
    const std::u16string s(kPerformance);
    // Bandwidths are stored in bytes per second and times without the date, so a record from
    // ReadOptionPerformanceData must be converted before it is passed here. A bandwidth read as
    // 2048 has to be handed over as 2097152.
    std::vector<IniChange> changes = {
        {s, u"EnableBackupThrottling", FlagText(data.EnableBackupThrottling)},
        {s, u"EnableRestoreThrottling", FlagText(data.EnableRestoreThrottling)},
        {s, u"BackupBandWidth", Decimal(data.BackupBandWidth)},
        {s, u"RestoreBandWidth", Decimal(data.RestoreBandWidth)},
        {s, u"AlwaysThrottle", FlagText(data.AlwaysThrottle)},
        {s, u"StartTime", data.StartTime},
        {s, u"EndTime", data.EndTime},
    };
    return velmo::platform::WriteIniChanges(iniPath, changes, error);
}

bool WriteOptionAdvancedData(const std::string& iniPath, const AdvancedOptionsData& data,
                             std::string* error)
{
    const std::u16string s(kAdvanced);
    // The two proxy flags use their own spelling, which still reads back as 1 because only "FALSE"
    // counts as 0. The order differs from the record's field order: CheckForUpdate comes before
    // SkipLockedFile.
    std::vector<IniChange> changes = {
        {s, u"ShowStatusBackupDone", FlagText(data.ShowStatusBackupDone)},
        {s, u"BckupOpenFile", FlagText(data.BckupOpenFile)},
        {s, u"ShowProtectedSysFiles", FlagText(data.ShowProtectedSysFiles)},
        {s, u"CheckForUpdate", FlagText(data.CheckForUpdate)},
        {s, u"SkipLockedFile", FlagText(data.SkipLockedFile)},
        {s, u"RestoreInOneFolder", FlagText(data.RestoreInOneFolder)},
        {s, u"EnableProxy", ProxyFlagText(data.EnableProxy)},
        {s, u"ProxyLoginFlag", ProxyFlagText(data.ProxyLoginFlag)},
        {s, u"ProxyAddress", data.ProxyAddress},
        {s, u"ProxyPort", data.ProxyPort},
        {s, u"UserName", data.UserName},
        {s, u"Password", data.Password},
    };
    return velmo::platform::WriteIniChanges(iniPath, changes, error);
}
