#pragma once

#include <vector>

// How a report list's columns share its width, apart from any window: the short columns (sizes,
// times, types, versions, counts) show their values whole; the long ones (names, paths) each
// keep a readable share of what is left, then share the rest by what their values need, and
// are cut only when the list is too narrow for all.
namespace velmo::desktop
{

struct ColumnNeed {
    int caption = 0; // what shows the caption whole, with its check box and sort mark
    int least = 0;   // the widest text named for the column, whatever its rows hold
    bool isLong = false;
    // A long column's values up to this width show whole as a short column's do (the usual
    // results); the longer ones take only what the other long columns leave. 0: none.
    int wholeUpTo = 0;
    // The widths of its widest cells, best narrowest first. A long column's other cells are no
    // wider than the narrowest of these.
    std::vector<int> values;
    int proportion = 1; // its laid-out width: room left over widens it in this proportion
    // A long column's readable share: what about 20 characters of its own values take cut, and
    // what its cells show beside their text (margins, check box, icon), which is |besideText|.
    int readable = 0;
    int besideText = 0;
};

// The columns' widths within |available|. Every column gets at least its caption and its named
// text, a short column its widest value too. Each long column then gets its readable share, or
// its widest value when that is less; where the room does not hold them all, each the same
// share of its readable text (as many characters as the others), the narrowest first, what
// shows beside the text (a name's check box and icon) on top. Then the long columns get, alike,
// what cuts the same number of their values, as few as the room holds, and then further values
// whole while one fits, the cheapest first; what is left goes to them in equal parts, each up to
// its widest value (a column that needs less than its part is whole). The longer values of a column
// with |wholeUpTo| are served the same way after the others, at each step. Room to spare widens
// every column in the proportions laid out. When even the short columns do not fit, the long ones
// give up room down to their captions and the list scrolls sideways.
std::vector<int> ShareColumnWidths(const std::vector<ColumnNeed>& columns, int available);

// The least room in which every column reads as ShareColumnWidths lays it out where the room
// holds it: captions, named texts, short and usual values whole, and each long column's
// readable share or its widest value when that is less. A list whose user sized some columns
// gives the others no less, and scrolls sideways.
int ReadableWidth(const std::vector<ColumnNeed>& columns);

} // namespace velmo::desktop
