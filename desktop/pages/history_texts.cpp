/*
 * Turns the stored records of runs and files into the texts of the history page's two lists.
 * Stored times are UTC texts: they are read into a moment, shifted to the local zone and printed
 * again, and a time that cannot be read gives an empty text. Kinds and states are numbers that
 * index tables of interface texts, checked against the table's size first. For long file lists
 * DetailRowMaker prepares its result texts once and remembers the last time it converted; as Make
 * changes these members without a lock, one maker must not be shared between threads.
 */
#include "desktop/pages/history_texts.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "desktop/pages/page_texts.h"
#include "desktop/shell/value_format.h"
#include "platform/config_utils.h"

namespace velmo::desktop
{

namespace
{

// Copies char by char without decoding, which is right for ASCII only; the callers here pass
// digits, times and the like.
std::u16string Widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// A null answer means the pair has no text, and the row then shows the kind's prefix alone. Kinds
// 0 and 1 share their texts; only a restore, kind 2, differs.
const UiTextEntry* StatusText(uint32_t kind, uint32_t status)
{
    const bool restore = kind == 2;
    switch (status) {
    case 0:
        return &pagetext::IDS_DETAIL_RESULT_SUCCEEDED;
    case 1:
        return &pagetext::IDS_DETAIL_RESULT_FAILED;
    case 2:
        return &pagetext::IDS_DETAIL_RESULT_TERMINATION;
    case 3:
        return restore ? nullptr : &pagetext::IDS_DETAIL_RESULT_NOSPACE;
    case 4:
        return restore ? nullptr : &pagetext::IDS_DETAIL_RESULT_NOSTORAGE;
    case 5:
        return restore ? nullptr : &pagetext::IDS_DETAIL_RESULT_NETWORK;
    case 6:
        return &pagetext::IDS_DETAIL_RESULT_DISCARD;
    case 7:
        return &pagetext::IDS_DETAIL_RESULT_EXCEPTION;
    case 8: // the file was in use, or kept changing while it was read: it was not backed up
        return &pagetext::IDS_DETAIL_RESULT_FAILED;
    case 9:
        return &pagetext::IDS_DETAIL_RESULT_CANCELLED;
    case 10:
        return restore ? &pagetext::IDS_DETAIL_RESULT_FILELONG
                       : &pagetext::IDS_DETAIL_RESULT_BACKUP_FL;
    case 11:
        return restore ? &pagetext::IDS_DETAIL_RESULT_FAILED : nullptr;
    case 12: // refused before packing: its package would pass what a transfer can carry
        return restore ? nullptr : &pagetext::IDS_DETAIL_RESULT_TOO_LARGE;
    default:
        return nullptr;
    }
}

} // namespace

// The stored texts are UTC: read the six numbers as a UTC moment (the shared time-text reader
// takes them as local time, which shifts every run by the zone's offset).
std::optional<int64_t> UtcTextToTime(const std::u16string& text)
{
    const std::string narrow(text.begin(), text.end());
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Catches anything behind the seconds: "2024-01-01 10:00:00Z" fills seven fields, not six, and
    // is refused.
    char tail = 0;
    if (std::sscanf(narrow.c_str(), "%d-%d-%d %d:%d:%d%c", &year, &month, &day, &hour, &minute,
                    &second, &tail) != 6)
        return std::nullopt;
    // The day is checked against 31 whatever the month; timegm carries a surplus over, so
    // 2024-02-30 is read as March 1.
    if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the parts as UTC; mktime would apply the machine's zone.
    return static_cast<int64_t>(timegm(&parts));
}

std::u16string LocalTimeText(const std::u16string& utcText)
{
    const std::optional<int64_t> utc = UtcTextToTime(utcText);
    if (!utc)
        return {};
    const std::optional<int64_t> local = Util_UtcToLocalTime(*utc);
    if (!local)
        return {};
    // The local moment is kept as seconds of a UTC-like calendar; print it as such.
    const time_t seconds = static_cast<time_t>(*local);
    std::tm parts{};
    // The zone's offset is already in the seconds, so localtime_r would add it twice: 12:00 UTC in
    // a zone two hours ahead would show as 16:00 and not 14:00.
    if (gmtime_r(&seconds, &parts) == nullptr)
        return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return Widen(text);
}

// Hours are not wrapped into days: 360000 seconds give "100:00:00".
std::u16string HmsText(uint64_t seconds)
{
    char text[48];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
    return Widen(text);
}

std::array<std::u16string, 6> SummaryRowTexts(const CSummaryFileData& run)
{
    std::array<std::u16string, 6> cells;
    cells[0] = LocalTimeText(run.m_strTimeKey);
    // The order is that of m_dwKind: backup, scheduled backup, restore. A kind beyond the table
    // leaves the cell empty.
    static const UiTextEntry* const kKinds[] = {
        &pagetext::IDS_SUM_BACKUP, &pagetext::IDS_SUM_SCHEDULE, &pagetext::IDS_SUM_RESTORE};
    if (run.m_dwKind < 3)
        cells[1] = UiText(*kKinds[run.m_dwKind]);
    cells[2] = HmsText(run.m_dwElapsed / 1000);
    // One answer decides both cells, so count and size are shown together or both read N/A.
    const bool ended = ShowsTotals(run);
    cells[3] = ended ? Widen(std::to_string(run.m_dwFileCount)) : u"N/A";
    cells[4] = ended ? Util_FormatSizeText(run.m_ullSize) : u"N/A";
    // Indexed by m_dwStatus, 0 to 4; the entries must keep this order, and a new state needs the
    // bound below raised too.
    static const UiTextEntry* const kStates[] = {
        &pagetext::IDS_TOTALSTATE_SHUTDOWN, &pagetext::IDS_TOTALSTATE_USER_PAUSED,
        &pagetext::IDS_TOTALSTATE_CANCELLED, &pagetext::IDS_TOTALSTATE_COMPLETED,
        &pagetext::IDS_TOTALSTATE_ERROR};
    if (run.m_dwStatus < 5)
        cells[5] = UiText(*kStates[run.m_dwStatus]);
    return cells;
}

// Joins each kind's prefix with each result once, so that a row later costs a table lookup and no
// search for texts.
DetailRowMaker::DetailRowMaker()
{
    static const UiTextEntry* const kPrefixes[] = {&pagetext::IDS_DETAIL_BACKUP,
                                                   &pagetext::IDS_DETAIL_SECHEDULE,
                                                   &pagetext::IDS_DETAIL_RESTORE};
    for (uint32_t kind = 0; kind < kKinds; ++kind) {
        const std::u16string prefix = UiText(*kPrefixes[kind]);
        // Runs up to and including kStatuses: Make sends each larger code to that last column.
        for (uint32_t status = 0; status <= kStatuses; ++status) {
            m_results[kind][status] = prefix;
            if (const UiTextEntry* text = StatusText(kind, status))
                m_results[kind][status] += UiText(*text);
        }
    }
}

DetailRow DetailRowMaker::Make(const CHistoryFileData& file)
{
    // Neighbouring files often share a second, so the time is converted only when its text
    // changes. All three members have to change together, or a row would get another file's time.
    if (m_time != file.m_strTime) {
        m_time = file.m_strTime;
        m_shownTime = LocalTimeText(file.m_strTime);
        m_moment = UtcTextToTime(file.m_strTime);
    }
    DetailRow row;
    row.cells[0] = file.m_strFileName;
    row.cells[1] = file.m_strFolder;
    // Divided as a double to keep the fraction: 1536 bytes are passed on as 1.5.
    row.cells[2] = Util_FormatSizeKBText(static_cast<double>(file.m_ullFileSize) / 1024);
    row.cells[3] = m_shownTime;
    if (file.m_dwKind < kKinds)
        row.cells[4] = m_results[file.m_dwKind][std::min(file.m_dwResultCode, kStatuses)];
    // The size and the moment go along as values, since texts sort wrongly: in the repeated hour
    // of a clock change 02:45 can come before 02:15.
    row.bytes = file.m_ullFileSize;
    row.moment = m_moment;
    return row;
}

// Builds the whole table for a single row; for many files keep one DetailRowMaker.
std::array<std::u16string, 5> DetailRowTexts(const CHistoryFileData& file)
{
    return DetailRowMaker().Make(file).cells;
}

// Gives 18 texts, the three kinds with each of six results that read alike for all kinds. Results
// worded for only some kinds are left out. Prefix and result are joined as in DetailRowMaker, so
// the texts equal those in the rows.
std::vector<std::u16string> UsualDetailResults()
{
    std::vector<std::u16string> results;
    for (const UiTextEntry* kind : {&pagetext::IDS_DETAIL_BACKUP, &pagetext::IDS_DETAIL_SECHEDULE,
                                    &pagetext::IDS_DETAIL_RESTORE})
        for (const UiTextEntry* result :
             {&pagetext::IDS_DETAIL_RESULT_SUCCEEDED, &pagetext::IDS_DETAIL_RESULT_FAILED,
              &pagetext::IDS_DETAIL_RESULT_TERMINATION, &pagetext::IDS_DETAIL_RESULT_DISCARD,
              &pagetext::IDS_DETAIL_RESULT_EXCEPTION, &pagetext::IDS_DETAIL_RESULT_CANCELLED})
            results.push_back(UiText(*kind) + UiText(*result));
    return results;
}

} // namespace velmo::desktop
