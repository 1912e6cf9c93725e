// How a list's columns share its width, on widths given by hand: short columns whole first, each
// long one its readable share, then alike in the number of values they cut, the rest in equal
// parts.
#include <numeric>

#include <QtTest/QtTest>

#include "desktop/pages/column_share.h"

using namespace velmo::desktop;

namespace
{

ColumnNeed Short(std::vector<int> values, int caption = 40, int proportion = 100)
{
    ColumnNeed need;
    need.caption = caption;
    need.values = std::move(values);
    need.proportion = proportion;
    return need;
}

ColumnNeed Long(std::vector<int> values, int caption = 40, int proportion = 100)
{
    ColumnNeed need = Short(std::move(values), caption, proportion);
    need.isLong = true;
    return need;
}

struct Case {
    const char* name;
    std::vector<ColumnNeed> columns;
    int available;
    std::vector<int> widths;
    bool fills = true; // false: the list scrolls sideways
};

void ExpectWidths(std::initializer_list<Case> cases)
{
    for (const Case& c : cases) {
        const std::vector<int> widths = ShareColumnWidths(c.columns, c.available);
        QString shown;
        for (const int width : widths)
            shown += QString::number(width) + ' ';
        QVERIFY2(widths == c.widths, qPrintable(QString("%1: %2").arg(c.name, shown)));
        if (c.fills)
            QCOMPARE(std::accumulate(widths.begin(), widths.end(), 0), c.available);
    }
}

} // namespace

class ColumnShareTest : public QObject
{
    Q_OBJECT

  private slots:
    void widthsByHand()
    {
        ColumnNeed result = Long({90, 330});
        result.wholeUpTo = 100;
        ColumnNeed time = Short({});
        time.least = 130;
        ColumnNeed resultInNarrowList = Long({80});
        resultInNarrowList.wholeUpTo = 90;
        ExpectWidths({
            // Nothing listed: captions, then the laid-out proportions fill the list.
            {"empty", {Short({}, 40, 100), Long({}, 50, 200)}, 300, {100, 200}},
            // All whole; the spare room in the laid-out proportions.
            {"all fit", {Short({30, 50}, 40, 100), Long({80, 120}, 40, 200)}, 400, {133, 267}},
            // A named widest text holds without a row.
            {"named time", {Long({}), time}, 300, {150, 150}},
            // A type ("unknown") stays whole however much the names and folders want.
            {"short first", {Short({60}), Long({500}), Long({600})}, 400, {60, 170, 170}},
            // One long folder name: the short folder's name and path still show whole; the long
            // one is cut in both alike.
            {"one long row",
             {Long({110, 780}), Short({60}), Short({70}), Long({210, 880})},
             760,
             {265, 60, 70, 365}},
            // Short names whole beside a path that cannot be: the path takes all the rest.
            {"name whole, path cut", {Long({60, 58}), Long({500, 520})}, 400, {60, 340}},
            // Where the next path cannot be whole, the next name still is.
            {"one more name", {Long({100, 150}), Long({250, 800})}, 430, {150, 280}},
            // Columns of unlike counts cut the same number of their values, not show the same
            // number whole: each cuts its two widest, then the cheaper next value goes in.
            {"unlike counts",
             {Long({10, 20, 30, 40}, 0), Long({10, 20, 30, 40, 50, 60}, 0)},
             70,
             {30, 40}},
            // The usual result whole, the longer failure cut; name and path whole.
            {"usual result",
             {Long({60}), Long({300}), Short({50}), result},
             500,
             {60, 300, 50, 90}},
            // The longer failure takes what the name and the path leave.
            {"failure after paths",
             {Long({60}), Long({200}), Short({50}), result},
             500,
             {60, 200, 50, 190}},
            // Too narrow even for the short column: the long one gives up to its caption.
            {"too narrow", {Short({100}), resultInNarrowList}, 150, {100, 50}, false},
        });
    }

    // Each long column gets its readable share before more values of another show whole: a
    // folder of alike long paths beside names of every length, long names beside a folder
    // that alone would fit whole; alike in text where the room is short; a column narrower than
    // its share is whole and leaves the rest.
    void eachLongColumnReads()
    {
        const auto readable = [](ColumnNeed need) {
            need.readable = 140;
            return need;
        };
        // 20 characters of 6 pixels and an ellipsis, and what the cells show beside the text.
        const auto besideText = [](ColumnNeed need, int beside) {
            need.besideText = beside;
            need.readable = 131 + beside;
            return need;
        };
        // What 20 characters of the column's own values take.
        const auto ownText = [](ColumnNeed need, int text) {
            need.readable = text;
            return need;
        };
        ExpectWidths({
            {"one folder",
             {readable(Long({100, 150, 200, 250, 300})), readable(Long({420, 420, 420, 420, 420}))},
             480,
             {300, 180}},
            {"long names", {readable(Long({800, 820})), readable(Long({330}))}, 420, {210, 210}},
            {"short room", {readable(Long({400})), readable(Long({500}))}, 200, {100, 100}},
            {"a short name", {readable(Long({60})), readable(Long({500}))}, 400, {60, 340}},
            {"beside a short column",
             {readable(Long({500})), Short({90}), readable(Long({20, 600}))},
             470,
             {190, 90, 190}},
            // Where the room is short, each shows as much text as the other, a check box and
            // an icon beside a name's text on top.
            {"beside a check box",
             {besideText(Long({300}), 50), besideText(Long({300}), 8)},
             266,
             {154, 112}},
            // As many characters as the other where the room is short: names of digits take
            // twice the room of a folder's letters.
            {"digits beside letters",
             {ownText(Long({500}), 200), ownText(Long({500}), 100)},
             150,
             {100, 50}},
        });
    }

    // Many rows: the long columns show as many of their values whole as the room allows, the
    // same number in each, whatever order the rows came in.
    void manyRowsAlike()
    {
        std::vector<int> names, paths;
        for (int i = 0; i < 100; ++i) {
            names.push_back(50 + (i * 37) % 100 * 5);  // 50 .. 545
            paths.push_back(150 + (i * 53) % 100 * 5); // 150 .. 645
        }
        const std::vector<int> widths =
            ShareColumnWidths({Long(names), Short({80}), Long(paths)}, 80 + 40 + 40 + 600);
        const auto wholeIn = [&](const std::vector<int>& values, int width) {
            return std::count_if(values.begin(), values.end(), [&](int v) { return v <= width; });
        };
        QCOMPARE(widths[1], 80);
        QCOMPARE(widths[0] + widths[1] + widths[2], 760);
        // 600 beyond the captions: the 49 narrowest of each (up to 290 and 390) whole.
        QCOMPARE(wholeIn(names, widths[0]), 49);
        QCOMPARE(wholeIn(paths, widths[2]), 49);
    }
};

QTEST_MAIN(ColumnShareTest)
#include "column_share_test.moc"
