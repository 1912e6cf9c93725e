/*
 * Holds the window-free logic behind the option pages: small conversions and checks on text, which
 * keep no state, and one mask that remembers pages with invalid input between calls.
 */
#include "desktop/pages/opt_rules.h"

#include <cstdio>

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace velmo::desktop
{

// A set bit marks a page with invalid input. After Set(0, 8), a change on another page, Set(1,
// 16), still returns false because bit 8 remains; Set(1, 8) clears it and returns true.
bool ApplyStateMask::Set(int valid, int pageBit)
{
    if (valid == 0 && pageBit == 0)
        return false;
    if (valid != 0)
        m_mask &= ~static_cast<uint32_t>(pageBit);
    else
        m_mask |= static_cast<uint32_t>(pageBit);
    return valid != 0 && m_mask == 0;
}

// Removes at most two zeros, so "000" becomes "0" and "0005" becomes "05". A lone "0" becomes
// empty.
std::u16string StripLeadingZeros(std::u16string text)
{
    if (!text.empty() && text[0] == u'0')
        text.erase(0, 1);
    if (text.size() >= 2 && text[0] == u'0')
        text.erase(0, 1);
    return text;
}

bool PatternTextValid(const std::u16string& text, std::optional<int> maxValue)
{
    if (text.empty())
        return false;
    long value = 0;
    // Signs, blanks and non-ASCII digits fail here. Digits past the bound are still checked but no
    // longer added, so value stays below 1000000.
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
        // The edits hold at most three digits; the bound only keeps the sum small.
        if (value < 100000)
            value = value * 10 + (c - u'0');
    }
    if (value == 0)
        return false;
    return !maxValue || value <= *maxValue;
}

// 1023 gives "1023 KB/s" and 1536 gives "1.50 MB/s".
std::u16string RateText(int kbPerSecond)
{
    char buffer[32];
    if (kbPerSecond == 0)
        return u"Don't backup";
    if (kbPerSecond < 1024)
        std::snprintf(buffer, sizeof buffer, "%d KB/s", kbPerSecond);
    else
        std::snprintf(buffer, sizeof buffer, "%.2f MB/s",
                      static_cast<double>(static_cast<float>(kbPerSecond) / 1024.0f));
    return QString::fromLatin1(buffer).toStdU16String();
}

std::u16string PickerFormat(int widthPixels)
{
    // A width of 100 gives n = 5 and six blanks; below 32 pixels n is not positive and no blank is
    // added.
    const int n = (widthPixels - 16) / 16;
    return (n > 0 ? std::u16string(static_cast<size_t>(n + 1), u' ') : std::u16string()) + u"HH:mm";
}

std::optional<ClockTime> ParseClockTime(const std::u16string& text)
{
    QString clock = QString::fromStdU16String(text).trimmed();
    // Whatever stands before the last blank is dropped unchecked. "8:05" has two parts and fails,
    // as does "8::05" with its empty one.
    const qsizetype blank = clock.lastIndexOf(QLatin1Char(' '));
    if (blank >= 0)
        clock = clock.mid(blank + 1);
    const QStringList parts = clock.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return std::nullopt;
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    if (numbers[0] < 0 || numbers[0] > 23 || numbers[1] < 0 || numbers[1] > 59 || numbers[2] < 0 ||
        numbers[2] > 59)
        return std::nullopt;
    return ClockTime{numbers[0], numbers[1], numbers[2]};
}

std::u16string FormatClockTime(const ClockTime& time)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hours, time.minutes, time.seconds);
    return QString::fromLatin1(buffer).toStdU16String();
}

} // namespace velmo::desktop
