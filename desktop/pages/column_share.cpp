#include "desktop/pages/column_share.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velmo::desktop
{

namespace
{

// Widens the columns to |total| in all, in the proportions given, keeping each at least at its
// width: a column that needs more than its share keeps its width, the others share the rest.
void FillInProportion(std::vector<int>& widths, const std::vector<int>& proportions, int total)
{
    std::vector<bool> fixed(widths.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        int64_t left = total, parts = 0;
        for (size_t c = 0; c < widths.size(); ++c) {
            if (fixed[c])
                left -= widths[c];
            else
                parts += proportions[c];
        }
        if (parts <= 0)
            return;
        for (size_t c = 0; c < widths.size(); ++c)
            if (!fixed[c] && left * proportions[c] / parts < widths[c]) {
                fixed[c] = true;
                changed = true;
            }
    }
    int64_t left = total, parts = 0;
    size_t last = widths.size();
    for (size_t c = 0; c < widths.size(); ++c) {
        if (fixed[c]) {
            left -= widths[c];
        } else {
            parts += proportions[c];
            last = c;
        }
    }
    if (last == widths.size())
        return;
    int64_t given = 0;
    for (size_t c = 0; c < widths.size(); ++c)
        if (!fixed[c]) {
            widths[c] = int(left * proportions[c] / parts);
            given += widths[c];
        }
    widths[last] += int(left - given);
}

// Gives each column up to what it asks, out of |room|, in equal parts: the smaller asks whole,
// the larger ones cut alike; the last takes the rounding's few pixels.
void ShareAlike(std::vector<int>& widths, const std::vector<int>& asks, int64_t room)
{
    std::vector<size_t> order;
    for (size_t c = 0; c < asks.size(); ++c)
        if (asks[c] > 0)
            order.push_back(c);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return asks[a] < asks[b]; });
    for (size_t i = 0; i < order.size() && room > 0; ++i) {
        const size_t c = order[i];
        const int64_t share = room / int64_t(order.size() - i);
        const int64_t given = std::min<int64_t>(asks[c], i + 1 == order.size() ? room : share);
        widths[c] += int(given);
        room -= given;
    }
}

// Raises the member columns towards their readable shares out of |room|, each up to its widest
// value: where the room does not hold them all, to one share of each one's readable text, so
// that each shows as many characters of its values as the others, whatever its cells show
// beside their text (a check box, an icon) and however wide its characters are (digits are
// wider than letters). Answers the room left over.
int64_t RaiseTowards(std::vector<int>& widths, const std::vector<int>& readable,
                     const std::vector<int>& beside, const std::vector<int>& widest,
                     const std::vector<bool>& members, int64_t room)
{
    // The share of the readable text, in 65536ths: each column's width at it.
    constexpr int64_t kWhole = 65536;
    const auto target = [&](size_t c, int64_t level) {
        const int64_t text = readable[c] - beside[c];
        return std::max<int64_t>(
            widths[c], std::min<int64_t>({widest[c], readable[c],
                                          beside[c] + (text * level + kWhole - 1) / kWhole}));
    };
    const auto used = [&](int64_t level) {
        int64_t sum = 0;
        for (size_t c = 0; c < widths.size(); ++c)
            if (members[c])
                sum += target(c, level) - widths[c];
        return sum;
    };
    int64_t low = 0, high = kWhole;
    while (low < high) {
        const int64_t middle = low + (high - low + 1) / 2;
        if (used(middle) <= room)
            low = middle;
        else
            high = middle - 1;
    }
    room -= used(low);
    for (size_t c = 0; c < widths.size(); ++c)
        if (members[c]) {
            const int64_t full = target(c, std::min(low + 1, kWhole));
            widths[c] = int(target(c, low));
            // The rounding's few pixels, one each to those still short.
            if (room > 0 && widths[c] < full) {
                ++widths[c];
                --room;
            }
        }
    return room;
}

// Shares |room| among the member columns (values sorted, narrowest first): each gets what cuts
// the same number of its values, as few as the room holds; then one more value of any column
// whole while one fits, the cheapest first; then the rest alike up to each one's widest value.
// Answers the room left over.
int64_t ShareAmong(std::vector<int>& widths, const std::vector<std::vector<int>>& sorted,
                   const std::vector<bool>& members, int64_t room)
{
    const size_t count = widths.size();
    size_t most = 0;
    for (size_t c = 0; c < count; ++c)
        if (members[c])
            most = std::max(most, sorted[c].size());
    // What cuts at most |cut| of a column's values: its values not listed are no wider than
    // those listed, so cutting all of these asks for nothing more.
    const auto needed = [&](size_t c, size_t cut) {
        const std::vector<int>& values = sorted[c];
        if (cut >= values.size())
            return widths[c];
        return std::max(widths[c], values[values.size() - 1 - cut]);
    };
    const auto cost = [&](size_t cut) {
        int64_t sum = 0;
        for (size_t c = 0; c < count; ++c)
            if (members[c])
                sum += needed(c, cut) - widths[c];
        return sum;
    };
    // The cost falls as more are cut, to nothing when all listed are.
    size_t low = 0, high = most;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (cost(middle) <= room)
            high = middle;
        else
            low = middle + 1;
    }
    room -= cost(low);
    for (size_t c = 0; c < count; ++c)
        if (members[c])
            widths[c] = needed(c, low);
    // One more value whole where the room still holds one, the cheapest first.
    for (;;) {
        size_t best = count;
        int bestCost = 0;
        for (size_t c = 0; c < count; ++c) {
            if (!members[c])
                continue;
            const auto next = std::upper_bound(sorted[c].begin(), sorted[c].end(), widths[c]);
            if (next == sorted[c].end() || *next - widths[c] > room)
                continue;
            if (best == count || *next - widths[c] < bestCost) {
                best = c;
                bestCost = *next - widths[c];
            }
        }
        if (best == count)
            break;
        widths[best] += bestCost;
        room -= bestCost;
    }
    std::vector<int> asks(count, 0);
    int64_t asked = 0;
    for (size_t c = 0; c < count; ++c)
        if (members[c]) {
            asks[c] = needed(c, 0) - widths[c];
            asked += asks[c];
        }
    if (asked > room) {
        ShareAlike(widths, asks, room);
        return 0;
    }
    for (size_t c = 0; c < count; ++c)
        widths[c] += asks[c];
    return room - asked;
}

// What every column shows whole: its caption, its named text, a short column's values and a
// long one's usual values.
int WholeWidth(const ColumnNeed& column)
{
    int width = std::max(column.caption, column.least);
    for (const int value : column.values)
        if (!column.isLong || value <= column.wholeUpTo)
            width = std::max(width, value);
    return width;
}

} // namespace

int ReadableWidth(const std::vector<ColumnNeed>& columns)
{
    int64_t total = 0;
    for (const ColumnNeed& column : columns) {
        const int whole = WholeWidth(column);
        int share = whole;
        if (column.isLong) {
            int widest = whole;
            for (const int value : column.values)
                widest = std::max(widest, value);
            share = std::max(whole, std::min(column.readable, widest));
        }
        total += share;
    }
    return int(std::min<int64_t>(total, INT32_MAX));
}

std::vector<int> ShareColumnWidths(const std::vector<ColumnNeed>& columns, int available)
{
    const size_t count = columns.size();
    std::vector<int> widths(count), proportions(count);
    // The long columns' values, narrowest first.
    std::vector<std::vector<int>> sorted(count);
    int64_t room = available;
    for (size_t c = 0; c < count; ++c) {
        const ColumnNeed& column = columns[c];
        const int width = WholeWidth(column);
        if (column.isLong) {
            sorted[c] = column.values;
            if (!std::is_sorted(sorted[c].begin(), sorted[c].end()))
                std::sort(sorted[c].begin(), sorted[c].end());
        }
        widths[c] = width;
        proportions[c] = std::max(1, column.proportion);
        room -= width;
    }

    if (room < 0) {
        // Too narrow for the captions and short values: the long columns give up to their
        // captions, in proportion to what they have above them; the rest scrolls sideways.
        int64_t spare = 0;
        for (size_t c = 0; c < count; ++c)
            if (columns[c].isLong)
                spare += widths[c] - columns[c].caption;
        const int64_t cut = std::min(-room, spare);
        for (size_t c = 0; c < count && spare > 0; ++c)
            if (columns[c].isLong)
                widths[c] -= int(cut * (widths[c] - columns[c].caption) / spare);
        return widths;
    }

    // Names and paths first; the longer values of the columns that show their usual ones whole
    // (the failures among results, read from their start and in their tips) take what those
    // leave, at each step.
    std::vector<bool> first(count), then(count);
    for (size_t c = 0; c < count; ++c) {
        first[c] = columns[c].isLong && columns[c].wholeUpTo == 0;
        then[c] = columns[c].isLong && columns[c].wholeUpTo != 0;
    }
    // Each long column reads before more values of another show whole: its readable share, or
    // its widest value when that is less; all to one width of text where the room is short.
    std::vector<int> readable(count), beside(count), widest(count);
    for (size_t c = 0; c < count; ++c) {
        readable[c] = columns[c].readable;
        beside[c] = std::clamp(columns[c].besideText, 0, columns[c].readable);
        widest[c] = sorted[c].empty() ? widths[c] : std::max(widths[c], sorted[c].back());
    }
    room = RaiseTowards(widths, readable, beside, widest, first, room);
    room = RaiseTowards(widths, readable, beside, widest, then, room);
    room = ShareAmong(widths, sorted, first, room);
    room = ShareAmong(widths, sorted, then, room);
    if (room > 0)
        FillInProportion(widths, proportions, available);
    return widths;
}

} // namespace velmo::desktop
