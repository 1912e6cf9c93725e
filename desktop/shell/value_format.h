#pragma once

#include <cstdint>
#include <string>

// The sizes, durations and version numbers the desktop program shows, with the unit texts of
// the language file.
namespace velmo::desktop
{

// Up to three decimals, cut (not rounded) to three significant places: "1.23 KB".
std::u16string Util_FormatSizeText(uint64_t bytes);
// As Util_FormatSizeText with up to two decimals: "1.50 KB".
std::u16string Util_FormatSizeTextTwoDecimals(uint64_t bytes);
// Whole kilobytes, any visible fraction rounding up, with thousands separators: "1,235 KB".
std::u16string Util_FormatSizeKBText(double kilobytes);
// "5 minutes 12 seconds", "2 hours 0 minutes" (seconds dropped past an hour).
std::u16string Util_FormatDurationText(uint64_t seconds);
// A time the service hands over (its clock scale: the UTC calendar fields read as local time)
// as the local wall-clock time in strftime's format; empty when the zone cannot place it.
std::u16string Util_FormatServiceTime(int64_t serviceTime,
                                      const char* format = "%Y-%m-%d %H:%M:%S");
// x*1000000 + y*10000 + z as "x.y.z".
std::u16string Util_FormatVersionNumber(uint32_t version);

} // namespace velmo::desktop
