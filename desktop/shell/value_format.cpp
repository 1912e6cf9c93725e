/*
 * Turns sizes, durations, version numbers and service times into UTF-16 text for display. Numbers
 * are first printed as narrow text, then trimmed or grouped as characters and widened; unit words
 * come from UiText. The functions keep no state between calls.
 */
#include "desktop/shell/value_format.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "desktop/shell/ui_text.h"
#include "platform/config_utils.h"

namespace velmo::desktop
{

namespace
{

// Widens char by char without decoding, so the text must be ASCII, as printed numbers are.
std::u16string Widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::string Print(const char* format, double value)
{
    // The largest double takes 309 digits before the point, so "%.4f" fits with room to spare.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The shared size rule; format prints the number, zeros is ".000" or ".00".
std::u16string FormatSize(uint64_t count, const char* format, const char* zeros)
{
    if (count == 0)
        return u"0 " + UiText(uitext::IDS_SIZE_BYTE);
    const double b = static_cast<double>(count);
    const double k = 1024.0;
    double number = b;
    const UiTextEntry* unit = &uitext::IDS_SIZE_TB;
    // Units change at 1000, not 1024, of the smaller one, to keep the number short: 1000 bytes
    // become 0.977 and show as "0.97 KB".
    if (b < 1000.0) {
        unit = &uitext::IDS_SIZE_BYTE;
    } else if (b < 1000.0 * k) {
        number = b / k;
        unit = &uitext::IDS_SIZE_KB;
    } else if (b < 1000.0 * k * k) {
        number = b / (k * k);
        unit = &uitext::IDS_SIZE_MB;
    } else if (b < 1000.0 * k * k * k) {
        number = b / (k * k * k);
        unit = &uitext::IDS_SIZE_GB;
    } else {
        number = b / (k * k * k * k);
    }
    std::string text = Print(format, number);
    const size_t point = text.find('.');
    // Trimming works on the printed text: "1.500" becomes "1.50", "12.345" becomes "12.3",
    // "10.000" becomes "10" and "976.562" becomes "976". Four or more digits before the point,
    // which TB can reach, leave the text as printed.
    const bool whole = text.find(zeros) != std::string::npos;
    if (point == 1)
        text.resize(whole ? 1 : 4);
    else if (point == 2)
        text.resize(whole ? 2 : 4);
    else if (point == 3)
        text.resize(3);
    return Widen(text) + u" " + UiText(*unit);
}

} // namespace

std::u16string Util_FormatSizeText(uint64_t bytes)
{
    // The zeros must match the decimals of the format, or whole numbers are not recognised.
    return FormatSize(bytes, "%4.3f", ".000");
}

std::u16string Util_FormatSizeTextTwoDecimals(uint64_t bytes)
{
    return FormatSize(bytes, "%4.2f", ".00");
}

std::u16string Util_FormatSizeKBText(double kilobytes)
{
    if (kilobytes == 0)
        return u"0 " + UiText(uitext::IDS_SIZE_KB);
    // A fraction too small for four decimals counts as none. Otherwise one is added and the
    // decimals cut off: 1234.5 becomes 1235.5 and shows as 1,235.
    const bool exact = Print("%.4f", kilobytes).find(".0000") != std::string::npos;
    const double g = exact ? kilobytes : kilobytes + 1;
    std::string whole = Print("%.4f", g);
    whole.resize(whole.find('.'));
    const size_t n = whole.size();
    if (g >= 1000 && n >= 4 && n <= 12) {
        // Counting from the end by the original length stays right because each comma goes in left
        // of the last: 1234567 becomes 1234,567, then 1,234,567.
        for (size_t cut = 3; cut < n; cut += 3)
            whole.insert(n - cut, ",");
    }
    return Widen(whole) + u" " + UiText(uitext::IDS_SIZE_KB);
}

std::u16string Util_FormatDurationText(uint64_t seconds)
{
    const auto number = [](uint64_t n) { return Widen(std::to_string(n)) + u" "; };
    if (seconds == 0)
        return UiText(uitext::IDS_TIME_NO);
    if (seconds < 60)
        return number(seconds) + UiText(uitext::IDS_TIME_SEC);
    if (seconds < 3600) {
        std::u16string text = number(seconds / 60) + UiText(uitext::IDS_TIME_MIN);
        if (seconds % 60 != 0)
            text += u" " + number(seconds % 60) + UiText(uitext::IDS_TIME_SEC);
        return text;
    }
    // The test is on the rest, not on its minutes, so 7230 seconds give "2 hours 0 minutes" but
    // 7200 give "2 hours".
    const uint64_t rest = seconds % 3600;
    std::u16string text = number(seconds / 3600) + UiText(uitext::IDS_TIME_HOURS);
    if (rest != 0)
        text += u" " + number(rest / 60) + UiText(uitext::IDS_TIME_MIN);
    return text;
}

std::u16string Util_FormatVersionNumber(uint32_t version)
{
    // Parts are not padded: 1020345 gives "1.2.345".
    return Widen(std::to_string(version / 1000000) + "." + std::to_string((version / 10000) % 100) +
                 "." + std::to_string(version % 10000));
}

std::u16string Util_FormatServiceTime(int64_t serviceTime, const char* format)
{
    // Moved back to a true moment, the time shows in the zone's local time.
    const time_t moment =
        static_cast<time_t>(::Util_UtcToLocalTime(serviceTime).value_or(serviceTime));
    std::tm parts{};
    if (localtime_r(&moment, &parts) == nullptr)
        return {};
    char text[64];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty text.
    const size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::u16string(text, text + length);
}

} // namespace velmo::desktop
