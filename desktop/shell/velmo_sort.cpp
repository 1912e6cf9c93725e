/*
 * Turns cell texts into typed keys and orders rows by them. SortKeyOf picks a reader by kind and
 * fills the matching key field, and CompareSortKeys must then be given the same kind to look at
 * that field. VelmoSortCompare does this for a single pair of texts, while VelmoSortClass::Sort
 * builds the keys of all rows first, sorts them and hands the row ids in their new order to the
 * list. Texts that cannot be read never fail a sort; they share one place ahead of the readable
 * ones when ascending.
 */
#include "desktop/shell/velmo_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "desktop/shell/report_rows.h"
#include "desktop/shell/ui_text.h"

namespace velmo::desktop
{

namespace
{

// Numbers accept either case, sizes just the capital form; "n/a" as a size falls through to the
// number reading and gives 0.
bool IsNotAvailable(std::u16string_view text, bool ignoreCase)
{
    if (text.size() != 3)
        return false;
    if (!ignoreCase)
        return text == u"N/A";
    return (text[0] == u'N' || text[0] == u'n') && text[1] == u'/' &&
           (text[2] == u'A' || text[2] == u'a');
}

// Kind 1: "N/A" is -1; otherwise the text's digits read as one number. Texts without a digit
// are unreadable. Digit runs too long for 64 bits saturate.
std::optional<int64_t> NumberOf(std::u16string_view text)
{
    if (IsNotAvailable(text, true))
        return -1;
    bool any = false;
    int64_t value = 0;
    for (const char16_t c : text) {
        // Skipping other characters lets grouped numbers through: "1,234" reads as 1234. Signs and
        // decimal points are dropped too, so "1.5" reads as 15.
        if (c < u'0' || c > u'9')
            continue;
        any = true;
        const int digit = c - u'0';
        // The test comes before the multiplication, since signed overflow is undefined. At
        // 922337203685477580 a further 7 still fits and gives INT64_MAX, while an 8 saturates.
        // Once there, the value stays there.
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    if (!any)
        return std::nullopt;
    return value;
}

// Reads the texts the lists show by hand: a date reader per text is far too slow for lists of
// many rows.
class TextReader
{
  public:
    // The reader keeps a view, so the characters must outlive it.
    explicit TextReader(std::u16string_view text) : m_text(text) {}

    bool AtEnd() const { return m_at == m_text.size(); }
    bool Take(char16_t c)
    {
        if (AtEnd() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }
    // From |least| to |most| decimal digits.
    std::optional<int64_t> Digits(size_t least, size_t most)
    {
        int64_t value = 0;
        size_t count = 0;
        // Stops after |most| digits and leaves the rest in place, so the caller's next Take fails
        // on them: with at most 2, "123:" leaves "3:". Digits taken before a failure are not given
        // back; callers give up at that point. Their limit of 9 digits or fewer keeps the value
        // from overflowing.
        while (count < most && !AtEnd() && m_text[m_at] >= u'0' && m_text[m_at] <= u'9') {
            value = value * 10 + (m_text[m_at] - u'0');
            ++m_at;
            ++count;
        }
        if (count < least)
            return std::nullopt;
        return value;
    }

  private:
    std::u16string_view m_text;
    size_t m_at = 0;
};

bool IsLeapYear(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // January and February count as the end of the year before, which puts the leap day last in a
    // year starting in March. For 1970-01-01 the year becomes 1969, era 4, year of era 369 and day
    // of year 306. The day of era is 135080, and 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // belongs to era -1 as its year 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// "yyyy-M-d", then " H:m:s" or nothing; each field but the year of one or two digits. The
// moment is the calendar's, as written: a list's times are its local times, and a time the
// clock skipped or showed twice keeps its place among the others.
std::optional<int64_t> CalendarMomentOf(std::u16string_view text)
{
    TextReader reader(text);
    const auto year = reader.Digits(4, 4);
    if (!year || !reader.Take(u'-'))
        return std::nullopt;
    const auto month = reader.Digits(1, 2);
    if (!month || !reader.Take(u'-'))
        return std::nullopt;
    const auto day = reader.Digits(1, 2);
    // The month's range must be settled here, as it indexes kDays below.
    if (!day || *month < 1 || *month > 12 || *day < 1)
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets 29 days in 2024 and 2000 but 28 in 1900, so "1900-02-29" is unreadable.
    const int64_t days = kDays[*month - 1] + (*month == 2 && IsLeapYear(*year) ? 1 : 0);
    if (*day > days)
        return std::nullopt;
    int64_t seconds = 0;
    if (!reader.AtEnd()) {
        if (!reader.Take(u' '))
            return std::nullopt;
        const auto hour = reader.Digits(1, 2);
        if (!hour || !reader.Take(u':'))
            return std::nullopt;
        const auto minute = reader.Digits(1, 2);
        if (!minute || !reader.Take(u':'))
            return std::nullopt;
        const auto second = reader.Digits(1, 2);
        // AtEnd rejects anything after the seconds, so a text with a trailing word does not pass
        // as a date.
        if (!second || !reader.AtEnd() || *hour > 23 || *minute > 59 || *second > 59)
            return std::nullopt;
        seconds = *hour * 3600 + *minute * 60 + *second;
    }
    // 1970-01-02 01:00:00 gives 1 * 86400 + 3600 = 90000.
    return DaysFromCivil(*year, *month, *day) * 86400 + seconds;
}

// A time alone ("01:02:05", a run's duration) reads as that time on the date reader's day 0,
// 30 December 1899, before every date; hours past a day go on counting.
std::optional<int64_t> TimeAloneOf(std::u16string_view text)
{
    TextReader reader(text);
    // Nine digits of hours times 3600 stay far inside 64 bits.
    const auto hours = reader.Digits(1, 9);
    if (!hours || !reader.Take(u':'))
        return std::nullopt;
    const auto sixty = [&reader]() -> std::optional<int64_t> {
        const auto value = reader.Digits(1, 2);
        if (!value || *value > 59)
            return std::nullopt;
        return value;
    };
    const auto minutes = sixty();
    if (!minutes)
        return std::nullopt;
    int64_t seconds = 0;
    // The seconds may be missing, so "1:02" reads like "1:02:00", but a colon with nothing valid
    // after it makes the text unreadable.
    if (reader.Take(u':')) {
        const auto read = sixty();
        if (!read)
            return std::nullopt;
        seconds = *read;
    }
    if (!reader.AtEnd())
        return std::nullopt;
    constexpr int64_t kDayZero = -2209161600; // 1899-12-30 00:00:00
    // "25:00:00" adds 90000 seconds to day zero and gives -2209071600, an hour past the next
    // midnight.
    return kDayZero + *hours * 3600 + *minutes * 60 + seconds;
}

std::optional<int64_t> DateOf(std::u16string_view text)
{
    const auto blank = [](char16_t c) { return QChar::isSpace(c); };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    // No text fits both forms, as the first needs a dash after the year and the second a colon
    // after the hours.
    if (const std::optional<int64_t> moment = CalendarMomentOf(text))
        return moment;
    return TimeAloneOf(text);
}

double KilobytesOf(std::u16string_view text, const SizeUnits& units)
{
    // -1 places it below a size of 0.
    if (IsNotAvailable(text, false))
        return -1;
    // atof's reading of the leading number: its characters are ASCII.
    std::string narrow;
    for (const char16_t c : text) {
        if (c >= 0x80)
            break;
        narrow += char(c);
    }
    // A text with no leading number gives 0, so a size is always readable.
    double number = std::atof(narrow.c_str());
    if (std::isnan(number)) // "nan" would break the order
        number = 0;
    const auto has = [&](const std::u16string& unit) {
        return text.find(unit) != std::u16string_view::npos;
    };
    // The first unit found wins. The blank in front of each unit keeps a short one from matching
    // inside a longer one: " B" is not in "5 MB". With " MB" as mega, "1.5 MB" becomes 1536.
    // Without a known unit the number counts as kilobytes.
    if (has(units.byte))
        return number / 1024;
    if (has(units.kilo))
        return number;
    if (has(units.mega))
        return number * 1024;
    if (has(units.giga))
        return number * 1024 * 1024;
    if (has(units.tera))
        return number * 1024 * 1024 * 1024;
    return number;
}

template <typename T> int Order(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

SizeUnits SizeUnits::FromLanguageFile()
{
    return {u" " + UiText(uitext::IDS_SIZE_BYTE), u" " + UiText(uitext::IDS_SIZE_KB),
            u" " + UiText(uitext::IDS_SIZE_MB), u" " + UiText(uitext::IDS_SIZE_GB),
            u" " + UiText(uitext::IDS_SIZE_TB)};
}

SortKey SortKeyOf(std::u16string_view text, int kind, const SizeUnits& units)
{
    SortKey key;
    switch (kind) {
    case kSortNumber:
    case kSortDate: {
        const std::optional<int64_t> value = kind == kSortNumber ? NumberOf(text) : DateOf(text);
        key.readable = value.has_value();
        key.whole = value.value_or(0);
        break;
    }
    case kSortText:
        key.readable = true;
        // fromUtf16 copies the characters, so the key may outlive the text it was read from.
        key.text = QString::fromUtf16(text.data(), qsizetype(text.size()));
        break;
    case kSortSize:
        key.readable = true;
        key.real = KilobytesOf(text, units);
        break;
    // An unknown kind leaves the key unreadable.
    default:
        break;
    }
    return key;
}

int CompareSortKeys(const SortKey& a, const SortKey& b, int kind)
{
    if (!a.readable || !b.readable)
        return Order(a.readable, b.readable);
    switch (kind) {
    case kSortNumber:
    case kSortDate:
        return Order(a.whole, b.whole);
    case kSortText:
        // QString's result can be any int; reducing it to -1, 0 or 1 makes it safe to negate or to
        // multiply by a sign.
        return Order(a.text.compare(b.text, Qt::CaseInsensitive), 0);
    case kSortSize:
        return Order(a.real, b.real);
    default:
        return 0;
    }
}

double SizeTextToKilobytes(const std::u16string& text)
{
    return KilobytesOf(text, SizeUnits::FromLanguageFile());
}

int VelmoSortCompare(const std::u16string& a, const std::u16string& b, int param)
{
    const int kind = std::abs(param);
    if (kind < kSortNumber || kind > kSortSize)
        return 0;
    const SizeUnits units = kind == kSortSize ? SizeUnits::FromLanguageFile() : SizeUnits{};
    const int order = CompareSortKeys(SortKeyOf(a, kind, units), SortKeyOf(b, kind, units), kind);
    // -3 compares dates in descending order, which also moves unreadable texts behind the readable
    // ones.
    return param < 0 ? -order : order;
}

VelmoSortClass::VelmoSortClass(ReportRows* rows, int column) : m_rows(rows), m_column(column) {}

SortKey VelmoSortClass::ReadKey(std::u16string_view text, int kind, const SizeUnits& units) const
{
    return SortKeyOf(text, kind, units);
}

bool VelmoSortClass::Sort(bool ascending, int kind)
{
    if (m_rows == nullptr)
        return false;
    const int column = m_column;
    const int count = m_rows->Count();
    // Each row's key, made once.
    struct Entry {
        SortKey key;
        uint32_t id;
    };
    std::vector<Entry> entries(static_cast<size_t>(count));
    bool rowsGiveKeys = false;
    // One row with a number of its own is enough to switch the whole column to given numbers, and
    // the scan stops there. If no row gives one, the texts are read.
    for (int i = 0; m_rows->IsKeyColumn(column) && i < count && !rowsGiveKeys; ++i)
        rowsGiveKeys = m_rows->Key(i, column).has_value();
    // Given numbers go into the key's whole field, so they compare as numbers even when the
    // column's kind is size or date.
    const int compared = rowsGiveKeys ? kSortNumber : kind;
    const SizeUnits units = kind == kSortSize ? SizeUnits::FromLanguageFile() : SizeUnits{};
    for (int i = 0; i < count; ++i) {
        Entry& entry = entries[size_t(i)];
        entry.id = m_rows->Id(i);
        if (rowsGiveKeys) {
            // A row without a number of its own reads as unreadable.
            const std::optional<int64_t> given = m_rows->Key(i, column);
            entry.key.readable = given.has_value();
            entry.key.whole = given.value_or(0);
        } else {
            // Subclasses may replace this reading, but must fill the field that CompareSortKeys
            // looks at for the kind.
            entry.key = ReadKey(m_rows->TextView(i, column), kind, units);
        }
    }
    // An unknown kind skips the sort, and Reorder then receives the ids in their present order.
    if (kind >= kSortNumber && kind <= kSortSize) {
        const int sign = ascending ? 1 : -1;
        // The sign flips the comparison instead of reversing the result, so equal rows keep their
        // earlier order in both directions.
        std::stable_sort(entries.begin(), entries.end(),
                         [compared, sign](const Entry& a, const Entry& b) {
                             return CompareSortKeys(a.key, b.key, compared) * sign < 0;
                         });
    }
    std::vector<uint32_t> ids;
    ids.reserve(entries.size());
    for (const Entry& entry : entries)
        ids.push_back(entry.id);
    // With the ids collected the keys have served their purpose, and their texts go before the
    // list does its own work.
    entries = {};
    m_rows->Reorder(ids);
    return true;
}

} // namespace velmo::desktop
