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

// Shares |room| among the member columns (values sorted, narrowest first): each gets what shows
// the same number of its values whole, as many as the room holds; then one more value of any
// column whole while one fits, the cheapest first; then the rest alike up to each one's widest
// value. Answers the room left over.
int64_t ShareAmong(std::vector<int>& widths, const std::vector<std::vector<int>>& sorted,
                   const std::vector<bool>& members, int64_t room)
{
    const size_t count = widths.size();
    size_t most = 0;
    for (size_t c = 0; c < count; ++c)
        if (members[c])
            most = std::max(most, sorted[c].size());
    // What shows the k narrowest values of a column whole.
    const auto needed = [&](size_t c, size_t k) {
        if (k == 0 || sorted[c].empty())
            return widths[c];
        return std::max(widths[c], sorted[c][std::min(k, sorted[c].size()) - 1]);
    };
    const auto cost = [&](size_t k) {
        int64_t sum = 0;
        for (size_t c = 0; c < count; ++c)
            if (members[c])
                sum += needed(c, k) - widths[c];
        return sum;
    };
    // The cost grows with k.
    size_t low = 0, high = most;
    while (low < high) {
        const size_t middle = low + (high - low + 1) / 2;
        if (cost(middle) <= room)
            low = middle;
        else
            high = middle - 1;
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
            asks[c] = needed(c, most) - widths[c];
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

} // namespace

std::vector<int> ShareColumnWidths(const std::vector<ColumnNeed>& columns, int available)
{
    const size_t count = columns.size();
    std::vector<int> widths(count), proportions(count);
    // The long columns' values, narrowest first.
    std::vector<std::vector<int>> sorted(count);
    int64_t room = available;
    for (size_t c = 0; c < count; ++c) {
        const ColumnNeed& column = columns[c];
        int width = std::max(column.caption, column.least);
        for (const int value : column.values)
            if (!column.isLong || value <= column.wholeUpTo)
                width = std::max(width, value);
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
    // (the failures among results, read in their tips) take what those leave.
    std::vector<bool> first(count), then(count);
    for (size_t c = 0; c < count; ++c) {
        first[c] = columns[c].isLong && columns[c].wholeUpTo == 0;
        then[c] = columns[c].isLong && columns[c].wholeUpTo != 0;
    }
    room = ShareAmong(widths, sorted, first, room);
    room = ShareAmong(widths, sorted, then, room);
    if (room > 0)
        FillInProportion(widths, proportions, available);
    return widths;
}

} // namespace velmo::desktop
