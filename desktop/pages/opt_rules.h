#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The rules of the option pages that need no window: texts shown and stored, checks of typed
// patterns, and the sheet's record of which pages hold invalid input.
namespace velmo::desktop
{

// Page bits of the options sheet.
inline constexpr int kBitDaily = 1;
inline constexpr int kBitWeekly = 2;
inline constexpr int kBitMonthly = 4;
inline constexpr int kBitScheduling = 8;
inline constexpr int kBitPerformance = 16;
inline constexpr int kBitAdvanced = 32;

// Which pages hold invalid input; answers whether Apply is enabled after each report.
class ApplyStateMask
{
  public:
    // (1, bit) a change, (0, bit) invalid input, (0, 0) disables Apply and keeps the mask.
    bool Set(int valid, int pageBit);
    uint32_t Mask() const { return m_mask; }

  private:
    uint32_t m_mask = 0;
};

// One leading "0" goes, then a second while two characters remain: "007" -> "7", "05" -> "5".
std::u16string StripLeadingZeros(std::u16string text);

// A pattern count: digits only, not empty, not all zeros; when maxValue is set the number
// must lie in 1..maxValue.
bool PatternTextValid(const std::u16string& text, std::optional<int> maxValue = std::nullopt);

// The slider label of a rate in KB/s: "Don't backup", "%d KB/s" or "%.2f MB/s".
std::u16string RateText(int kbPerSecond);

// The time pickers' display format: blanks that centre "HH:mm" in a picker of that width.
std::u16string PickerFormat(int widthPixels);

struct ClockTime {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
};
// "H:M:S", optionally after a "Y-M-D " date; nullopt when not three numbers in range.
std::optional<ClockTime> ParseClockTime(const std::u16string& text);
// "%H:%M:%S".
std::u16string FormatClockTime(const ClockTime& time);

} // namespace velmo::desktop
