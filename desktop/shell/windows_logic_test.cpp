// The window pieces' rules without a main window: the list sorter, the header's check-box zone,
// the proxy rules, the button images, the bubble's slide and the status bar.
#include <random>

#include <QtCore/QDir>
#include <QtTest/QtTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QTreeWidget>

#include "desktop/shell/bubble_dlg.h"
#include "desktop/shell/button_images.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/proxy_rules.h"
#include "desktop/shell/report_rows.h"
#include "desktop/shell/status_bar.h"
#include "desktop/shell/text_pool.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "desktop/shell/velmo_sort.h"
#include "desktop/shell/vyk_button.h"
#include "desktop/shell/window_texts.h"
#include "desktop/shell/windows_test_harness.h"
#include "platform/ini_file.h"

using namespace velmo::desktop;

namespace
{

// Reduces a comparison to -1, 0 or 1, so that tests depend on the sign of the result and not on
// its size.
int Sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// A sorter that counts the keys it reads from the cells' texts.
class CountingSorter : public VelmoSortClass
{
  public:
    using VelmoSortClass::VelmoSortClass;
    // Mutable because ReadKey is const. It starts at 0 with each new sorter, so a test makes a
    // fresh sorter for each sort it measures.
    mutable int reads = 0;

  protected:
    // Hands the text on unchanged, so the order is that of the real sorter and counting is the one
    // thing added.
    SortKey ReadKey(std::u16string_view text, int kind, const SizeUnits& units) const override
    {
        ++reads;
        return VelmoSortClass::ReadKey(text, kind, units);
    }
};

// Stands in for the window that owns the header: the test sets busy by hand, and each SelectAll
// call leaves its state in the list, so both the number of calls and their values can be checked.
class CountingOwner : public HeaderCheckOwner
{
  public:
    int BusyFlag() const override { return busy; }
    void SelectAll(int state) override { states.push_back(state); }
    int busy = 0;
    std::vector<int> states;
};

} // namespace

// Qt Test runs each private slot as a test, except the special names: init runs before each test,
// and a slot ending in _data fills the table whose rows the slot of the same name then fetches by
// column name.
class WindowsLogicTest : public QObject
{
    Q_OBJECT

  private slots:
    // Runs before each data row too, so the variable holds this value at the start of every case.
    void init() { qputenv("VELMO_PROGRAM_DIR", VELMO_SHELL_BINARY_DIR); }

    // The size of param picks the kind of key (1 number, 2 text, 3 date or duration, 4 size) and a
    // negative param reverses the order. The expected value is the sign of a compared with b.
    void sortKinds_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("param");
        QTest::addColumn<int>("expected");
        QTest::newRow("1,234 KB > 999 KB") << "1,234 KB"
                                           << "999 KB" << 1 << 1;
        QTest::newRow("N/A < 0") << "N/A"
                                 << "0" << 1 << -1;
        QTest::newRow("n/a < 0") << "n/a"
                                 << "0" << 1 << -1;
        // A number key is made of the digits alone, so the point is skipped just as the comma in
        // "1,234 KB" is, and both texts read as 10.
        QTest::newRow("same digits") << "1.0"
                                     << "10" << 1 << 0;
        QTest::newRow("no digit first") << "abc"
                                        << "5" << 1 << -1;
        // 2^32 + 1 against 2^32: keys clamped to 32 bits would come out equal.
        QTest::newRow("beyond 32 bits") << "4294967297"
                                        << "4294967296" << 1 << 1;
        QTest::newRow("text ignores case") << "apple"
                                           << "Banana" << 2 << -1;
        QTest::newRow("1.5 MB > 900 KB") << "1.5 MB"
                                         << "900 KB" << 4 << 1;
        QTest::newRow("N/A < 0 bytes") << "N/A"
                                       << "0 bytes" << 4 << -1;
        // Fixes the unit factor: with 1000 bytes to the KB the two would be equal, so a KB has to
        // count for more than that.
        QTest::newRow("bytes < KB") << "1000 bytes"
                                    << "1 KB" << 4 << -1;
        QTest::newRow("dates 1 s apart") << "2024-01-01 10:00:00"
                                         << "2024-01-01 10:00:01" << 3 << -1;
        QTest::newRow("same date") << "2024-01-01 10:00:00"
                                   << "2024-01-01 10:00:00" << 3 << 0;
        QTest::newRow("durations") << "00:10:00"
                                   << "01:00:00" << 3 << -1;
        QTest::newRow("seconds of a duration") << "00:00:05"
                                               << "00:00:04" << 3 << 1;
        QTest::newRow("duration past a day") << "100:00:00"
                                             << "23:59:59" << 3 << 1;
        // Plain seconds would get this wrong: the time is 86399 seconds, while the date is second
        // 0 of the Unix epoch. Times and dates are therefore ordered as two groups, times first.
        QTest::newRow("a time before any date") << "23:59:59"
                                                << "1970-01-01 00:00:00" << 3 << -1;
        // Minute 60 makes the text unreadable, and unreadable texts come first. Counted as 7200
        // seconds it would wrongly follow the one-second duration.
        QTest::newRow("no such minute") << "01:60:00"
                                        << "00:00:01" << 3 << -1;
        QTest::newRow("unreadable date first") << "soon"
                                               << "2024-01-01 10:00:00" << 3 << -1;
        QTest::newRow("descending") << "1.5 MB"
                                    << "900 KB" << -4 << -1;
        QTest::newRow("descending number") << "1,234 KB"
                                           << "999 KB" << -1 << -1;
        // Params outside 1 to 4, here 0 and 5, make any two texts compare equal instead of
        // failing.
        QTest::newRow("kind 0") << "1"
                                << "2" << 0 << 0;
        QTest::newRow("kind 5") << "1"
                                << "2" << 5 << 0;
    }
    void sortKinds()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, param);
        QFETCH(int, expected);
        QCOMPARE(Sign(VelmoSortCompare(a.toStdU16String(), b.toStdU16String(), param)), expected);
        // Swapping the arguments must swap the sign, and an equal pair must stay equal, so each
        // row tests the comparison in both directions.
        QCOMPARE(Sign(VelmoSortCompare(b.toStdU16String(), a.toStdU16String(), param)), -expected);
    }

    // Every kind must be a strict weak order, or sorting may crash or loop.
    void sortIsStrictWeakOrder()
    {
        // A fixed seed, with plain remainders instead of a library distribution, gives the same
        // texts on every run, so a failure can be repeated.
        std::mt19937 random(7);
        // One to three parts are joined, giving readable and broken texts alike: "999" and " KB"
        // make a size, "2024-01-01 10:00:0" and "9" make a full date, "x" and "N/A" make neither.
        // The empty part allows empty texts.
        const std::vector<std::u16string> parts = {
            u"N/A", u"n/a", u"0",   u"12",     u"1,234", u"999",
            u"1.5", u" KB", u" MB", u" bytes", u"x",     u"2024-01-01 10:00:0",
            u"9",   u" GB", u""};
        std::vector<std::u16string> texts;
        for (int i = 0; i < 80; ++i) {
            std::u16string text;
            const int n = static_cast<int>(random() % 3) + 1;
            for (int j = 0; j < n; ++j)
                text += parts[random() % parts.size()];
            texts.push_back(text);
        }
        const size_t n = texts.size();
        for (int kind : {1, 2, 3, 4, -1, -4}) {
            // The results are tabled first: 80 texts need 6400 comparisons for each kind, while
            // the loops below look at 512000 triples.
            std::vector<std::vector<bool>> lt(n, std::vector<bool>(n));
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j)
                    lt[i][j] = VelmoSortCompare(texts[i], texts[j], kind) < 0;
            // Checks the laws std::sort relies on: no text comes before itself, no two come before
            // each other, and if x comes before y and y before z, then x comes before z.
            for (size_t x = 0; x < n; ++x) {
                QVERIFY(!lt[x][x]);
                for (size_t y = 0; y < n; ++y) {
                    if (lt[x][y])
                        QVERIFY(!lt[y][x]);
                    for (size_t z = 0; z < n; ++z) {
                        if (lt[x][y] && lt[y][z])
                            QVERIFY(lt[x][z]);
                        // Incomparability is transitive.
                        if (!lt[x][y] && !lt[y][x] && !lt[y][z] && !lt[z][y])
                            QVERIFY(!lt[x][z] && !lt[z][x]);
                    }
                }
            }
        }
    }

    void sorterSortsAList()
    {
        ReportRows list;
        list.SetColumns({"Size"});
        for (const char16_t* size : {u"900 KB", u"N/A", u"1.5 MB", u"0 bytes"})
            list.Append({size});
        VelmoSortClass sorter(&list, 0);
        QVERIFY(sorter.Sort(false, kSortSize));
        QStringList order;
        for (int i = 0; i < list.Count(); ++i)
            order << list.Text(i, 0);
        // False sorts downwards, so 1.5 MB leads although 900 is the larger figure, and N/A, which
        // ranks below 0 bytes, ends up last.
        QCOMPARE(order, QStringList({"1.5 MB", "900 KB", "0 bytes", "N/A"}));
        // Without a list Sort answers false and does nothing else.
        QVERIFY(!VelmoSortClass(nullptr, 0).Sort(true, 1));
    }

    // Rows keep their texts however many come and however often they change: texts longer
    // than the pool's blocks, the empty text, one repeated from the row above, and cells set
    // again and again until the texts are packed anew.
    void packedRowsKeepTheirTexts()
    {
        TextPool pool;
        std::vector<std::pair<TextPool::Ref, std::u16string>> kept;
        // Every seventh text has 5000 + i characters, up to 7996; the others have 0 to 12, so
        // empty texts turn up among them as well, for example at i = 13.
        for (int i = 0; i < 3000; ++i) {
            const std::u16string text(size_t(i % 7 == 0 ? 5000 + i : i % 13),
                                      char16_t(u'a' + i % 26));
            kept.emplace_back(pool.Add(text), text);
        }
        // A text over the limit is cut, not refused: the last 10 characters are lost and the first
        // kLongestText remain.
        const std::u16string huge(TextPool::kLongestText + 10, u'x');
        kept.emplace_back(pool.Add(huge), huge.substr(0, TextPool::kLongestText));
        // The views are taken after the last Add, so every ref has to stay valid while the pool
        // grows.
        for (const auto& [ref, text] : kept)
            QVERIFY(pool.View(ref) == text);
        QVERIFY(pool.View(TextPool::kEmpty).empty());

        ReportRows rows;
        rows.SetColumns({"Name", "Count"});
        ReportBatch batch;
        for (int i = 0; i < 5; ++i)
            batch.Add({u"/home/someone/a folder", QString::number(i).toStdU16String()});
        rows.Append(batch);
        // Each of the five rows is set 800 times. The last value of row r comes from round 3995 +
        // r, so row 2 ends with "3997/27979".
        for (int round = 0; round < 4000; ++round)
            rows.SetText(round % 5, 1, QString("%1/%2").arg(round).arg(round * 7).toStdU16String());
        QVERIFY(VelmoSortClass(&rows, 1).Sort(false, kSortText));
        // The downward sort puts the row with Id 4, holding "3999/27993", on top. This check shows
        // that the rows really moved, so the loop below has to find each text through its Id and
        // not its position.
        QVERIFY(rows.Id(0) != 0);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(rows.Text(i, 0), QString("/home/someone/a folder"));
            const int round = 3995 + int(rows.Id(i));
            QCOMPARE(rows.Text(i, 1), QString("%1/%2").arg(round).arg(round * 7));
        }
    }

    // A sort reads each row's key from its text once, whatever the kind, not at every
    // comparison; rows that give their own keys are not read at all.
    void aSortReadsEachKeyOnce()
    {
        // Sorting 2000 rows takes roughly 2000 times 11 comparisons, so keys read while comparing
        // would push the count far above 2000.
        constexpr int kRows = 2000;
        std::minstd_rand random(7);
        for (const int kind : {kSortNumber, kSortText, kSortDate, kSortSize}) {
            ReportRows list;
            list.SetColumns({"Value"});
            ReportBatch rows;
            for (int i = 0; i < kRows; ++i) {
                const int n = int(random() % 100000);
                const QString text =
                    kind == kSortDate   ? QString("2024-03-%1 10:%2:00").arg(n % 28 + 1).arg(n % 60)
                    : kind == kSortSize ? QString("%1 KB").arg(n)
                    : kind == kSortText ? QString("file-%1.txt").arg(n)
                                        : QString::number(n);
                rows.Add({text.toStdU16String()});
            }
            list.Append(rows);
            CountingSorter sorter(&list, 0);
            QVERIFY(sorter.Sort(true, kind));
            QCOMPARE(sorter.reads, kRows);
        }
        ReportRows given;
        given.SetColumns({"Size"});
        given.SetKeyColumns({0});
        ReportBatch rows;
        // Every text is the same, so the keys alone can decide the order. They run down from 2000
        // to 1, and the upward sort must bring key 1 to the top.
        for (int i = 0; i < kRows; ++i)
            rows.SetKey(rows.Add({u"1 KB"}), 0, kRows - i);
        given.Append(rows);
        CountingSorter sorter(&given, 0);
        QVERIFY(sorter.Sort(true, kSortSize));
        QCOMPARE(sorter.reads, 0);
        QCOMPARE(*given.Key(0, 0), int64_t(1));
    }

    void headerZone_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("hit");
        // A 24-pixel header: y from 5 to 19 counts (strictly within 8 of 12).
        QTest::newRow("x 4") << 4 << 12 << 100 << false;
        QTest::newRow("x 5") << 5 << 12 << 100 << true;
        QTest::newRow("x 17") << 17 << 12 << 100 << true;
        QTest::newRow("x 18") << 18 << 12 << 100 << false;
        QTest::newRow("y 4") << 10 << 4 << 100 << false;
        QTest::newRow("y 5") << 10 << 5 << 100 << true;
        QTest::newRow("y 19") << 10 << 19 << 100 << true;
        QTest::newRow("y 20") << 10 << 20 << 100 << false;
        // The same point misses at width 17 and hits at 18: a column narrower than the box and its
        // margins has no zone at all.
        QTest::newRow("width 17") << 10 << 12 << 17 << false;
        QTest::newRow("width 18") << 10 << 12 << 18 << true;
    }
    void headerZone()
    {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, width);
        QFETCH(bool, hit);
        QCOMPARE(InSelectAllZone(x, y, width, 24), hit);
    }

    void headerClickFlipsAndAsksOwner()
    {
        QTreeWidget list;
        list.setColumnCount(2);
        auto* header = new CVELMOHeaderCtrl(&list);
        list.setHeader(header);
        list.resize(300, 200);
        list.show();
        // Wide enough for the check-box zone, which needs at least 18 pixels; the click at x 10
        // then falls inside its range of 5 to 17.
        header->resizeSection(0, 100);
        CountingOwner owner;
        header->SetCheckBoxMode(CVELMOHeaderCtrl::kModeRestoreFiles, &owner);
        const QPoint box(10, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, box);
        // The click leaves the box cleared and hands that same state, 0, to the owner exactly
        // once.
        QCOMPARE(header->CheckState(), 0);
        QCOMPARE(owner.states, std::vector<int>({0}));
        owner.busy = 1; // files still loading: nothing happens
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, box);
        QCOMPARE(header->CheckState(), 0);
        QCOMPARE(owner.states.size(), size_t(1));
        list.setHeaderLabels({"Name", "Size"});
        new QTreeWidgetItem(&list, QStringList() << "a.txt"
                                                 << "1.5 MB");
        // The caption of a column of right-aligned cells stays left.
        header->AlignColumnRight(1);
        QVERIFY(header->IsColumnRight(1));
        // QPixmap::save does not create directories, so the folder has to exist first. The picture
        // is there to look at; the test checks no more than that it was written.
        QDir().mkpath(VELMO_SHELL_BINARY_DIR "/screenshots");
        QVERIFY(list.grab().save(VELMO_SHELL_BINARY_DIR "/screenshots/header.png"));
    }

    void ports_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("expected"); // -1 invalid
        QTest::newRow("65535") << "65535" << 65535;
        QTest::newRow("65536") << "65536" << -1;
        QTest::newRow("80a") << "80a" << -1;
        // This is 2^32 + 80, which would pass as port 80 if the value wrapped at 32 bits.
        QTest::newRow("4294967376") << "4294967376" << -1;
        // An empty text parses as 0 and not as an error; a blank port is reported by
        // CheckProxyFields instead.
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("sign") << "-1" << -1;
    }
    void ports()
    {
        QFETCH(QString, port);
        QFETCH(int, expected);
        const std::optional<int> parsed = ParsePort(port.toStdU16String());
        // -1 can stand for "no value" because a real port is never negative and the text "-1" is
        // itself refused.
        QCOMPARE(parsed.value_or(-1), expected);
    }

    // An empty lower or upper value means that variable is left unset, and an empty address means
    // that no proxy is expected.
    void proxyFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("lower");
        QTest::addColumn<QByteArray>("upper");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::newRow("host:3128")
            << QByteArray("proxy.example:3128") << QByteArray() << "proxy.example"
            << "3128";
        // Scheme, login and trailing slash are dropped and the host is put in lower case.
        QTest::newRow("scheme, login, case")
            << QByteArray("http://u:p@Host.Example:81/") << QByteArray() << "host.example"
            << "81";
        // Without a port 8080 is assumed.
        QTest::newRow("host alone") << QByteArray("host") << QByteArray() << "host"
                                    << "8080";
        QTest::newRow("upper-case name") << QByteArray() << QByteArray("up:9000") << "up"
                                         << "9000";
        // In a list by scheme the http entry is taken, whatever the case of its name, and the
        // https one is passed over.
        QTest::newRow("http= entry")
            << QByteArray("HTTP=Host:8000;https=other:1") << QByteArray() << "host"
            << "8000";
        QTest::newRow("nothing") << QByteArray() << QByteArray() << ""
                                 << "";
    }
    void proxyFromEnvironment()
    {
        QFETCH(QByteArray, lower);
        QFETCH(QByteArray, upper);
        QFETCH(QString, address);
        QFETCH(QString, port);
        // Clears what the machine or an earlier row has set. A failed check returns before the
        // clean-up at the end, so that alone would not be enough.
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
        if (!lower.isEmpty())
            qputenv("http_proxy", lower);
        if (!upper.isEmpty())
            qputenv("HTTP_PROXY", upper);
        const auto proxy = ProxyFromEnvironment();
        const auto split = proxy ? SplitProxyString(*proxy) : std::nullopt;
        // Both steps may answer nothing, and either way the result must be "no proxy" exactly in
        // the rows without an address.
        QCOMPARE(split.has_value(), !address.isEmpty());
        if (split) {
            QCOMPARE(QString::fromStdU16String(split->address), address);
            QCOMPARE(QString::fromStdU16String(split->port), port);
        }
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
    }

    void proxyBlankFieldsInOrder()
    {
        using P = ProxyFieldProblem;
        // Each line fills one more field, which shows the order of the checks: when several fields
        // are blank, the first of address, port, user and password is the one reported.
        QCOMPARE(CheckProxyFields(true, u"", u"", u"", u""), P::BlankAddress);
        QCOMPARE(CheckProxyFields(true, u"h", u"", u"", u""), P::BlankPort);
        QCOMPARE(CheckProxyFields(true, u"h", u"1", u"", u""), P::BlankUser);
        QCOMPARE(CheckProxyFields(true, u"h", u"1", u"u", u""), P::BlankPassword);
        // A password the service keeps is never shown: blank then leaves it as it is.
        QCOMPARE(CheckProxyFields(true, u"h", u"1", u"u", u"", true), P::None);
        // A kept password excuses a blank password but not a blank user.
        QCOMPARE(CheckProxyFields(true, u"h", u"1", u"", u"", true), P::BlankUser);
        // With the first argument false, blank user and password are accepted.
        QCOMPARE(CheckProxyFields(false, u"h", u"1", u"", u""), P::None);
    }

    void greyAndDarkPixels()
    {
        QImage image(3, 1, QImage::Format_ARGB32);
        image.setPixel(0, 0, qRgb(200, 100, 50)); // an ordinary pixel
        image.setPixel(1, 0, qRgb(255, 0, 255));  // the transparent colour
        image.setPixel(2, 0, qRgb(0, 0, 0));      // black
        // 0.299*200 + 0.587*100 + 0.114*50 = 124.2; 200 - 50, 100 - 25, 50 - 12.5
        const QImage grey = MakeGreyBitmap(image, qRgb(255, 0, 255));
        QCOMPARE(grey.pixel(0, 0), qRgb(124, 124, 124));
        QCOMPARE(grey.pixel(1, 0), qRgb(255, 0, 255));
        const QImage dark = MakeDarkBitmap(image, qRgb(255, 0, 255));
        // Each channel keeps three quarters of its value and the fraction is cut: 50 gives 37.5,
        // stored as 37.
        QCOMPARE(dark.pixel(0, 0), qRgb(150, 75, 37));
        QCOMPARE(dark.pixel(1, 0), qRgb(255, 0, 255));
        // Icons keep black and their alpha; the magenta pixel is greyed like any other.
        QImage icon = image;
        icon.setPixel(0, 0, qRgba(200, 100, 50, 128));
        const QImage greyIcon = MakeGreyIcon(icon);
        QCOMPARE(qAlpha(greyIcon.pixel(0, 0)), 128);
        QCOMPARE(qRed(greyIcon.pixel(0, 0)), 124);
        // Icons have no transparent colour, so magenta is weighted as usual: 0.299 * 255 + 0.114 *
        // 255 = 105.3, stored as 105.
        QCOMPARE(greyIcon.pixel(1, 0), qRgb(105, 105, 105));
        QCOMPARE(greyIcon.pixel(2, 0), qRgb(0, 0, 0));
        QCOMPARE(MakeDarkIcon(icon).pixel(2, 0), qRgb(0, 0, 0));
        // A factor above 1 leaves the colour as it is; multiplying would take red to 300, beyond
        // what a channel holds.
        QCOMPARE(DarkenColor(qRgb(200, 100, 50), 1.5), qRgb(200, 100, 50));
    }

    void buttonImageByStateAndPressShift()
    {
        CVykButton button;
        button.resize(40, 40);
        QImage in(10, 10, QImage::Format_ARGB32);
        in.fill(qRgb(10, 200, 10));
        // The empty out image together with kOutGrey makes the button derive its own grey copy of
        // the in image.
        button.SetIcon(in, {}, CVykButton::kOutGrey);
        // Away: the grey out image; pressed: the coloured in image, shifted by the press shift.
        QCOMPARE(button.CurrentImage().toImage().pixel(0, 0) & 0xffffff,
                 static_cast<QRgb>(qRgb(GreyLevel(qRgb(10, 200, 10)), GreyLevel(qRgb(10, 200, 10)),
                                        GreyLevel(qRgb(10, 200, 10))) &
                                   0xffffff));
        // Taken before the button goes down, as the reference for each shift below. The shift must
        // not add up from one style to the next.
        const QRect away = button.ImageRect();
        button.setDown(true);
        QCOMPARE(button.CurrentImage().toImage().pixel(0, 0), qRgb(10, 200, 10));
        QCOMPARE(button.ImageRect(), away.translated(1, 1));
        QCOMPARE(button.SetPressShift(1), 0);
        QCOMPARE(button.ImageRect(), away.translated(0, 2));
        QCOMPARE(button.SetPressShift(2), 0);
        QCOMPARE(button.ImageRect(), away);
        QCOMPARE(button.SetPressShift(3), 6);
        // Only an in image: the same image in every state.
        button.SetIcon(in);
        button.setDown(false);
        QCOMPARE(button.CurrentImage().toImage().pixel(0, 0), qRgb(10, 200, 10));
    }

    void bubbleSlides_data()
    {
        QTest::addColumn<int>("height");
        // Counts the 40 ms ticks until the bubble stands still. At height 45 the step is 3, so 15
        // steps follow the first tick; at height 10 it is 1, so 10 steps follow.
        QTest::addColumn<int>("inTicks");
        QTest::addColumn<int>("lastTop");
        // The work area ends at 700; steps are h / 15, at least 1.
        QTest::newRow("45 high") << 45 << 16 << 700 - 45;
        QTest::newRow("10 high") << 10 << 11 << 700 - 10;
    }
    void bubbleSlides()
    {
        QFETCH(int, height);
        QFETCH(int, inTicks);
        QFETCH(int, lastTop);
        FakeClock clock;
        // Time moves only through Advance, so the 5 seconds of the stay cost no real waiting and
        // each position can be checked at an exact tick.
        FakeScheduler scheduler(clock);
        int clicks = 0;
        // The bubble is still read after it has hidden itself, so it must not be deleted directly
        // inside a scheduler tick.
        auto* bubble = new VelmoBubbleDLG(0, 1, scheduler, [&] { ++clicks; });
        bubble->setFixedSize(200, height);
        const QRect work(0, 0, 1000, 700);
        bubble->Start(work, 768);
        QCOMPARE(bubble->x(), 1000 - 200 - 8);
        QCOMPARE(bubble->y(), 700 + height);
        scheduler.Advance(40);
        QCOMPARE(bubble->y(), 700); // first tick: just below the work area
        scheduler.Advance(40 * (inTicks - 1));
        QCOMPARE(bubble->y(), lastTop);
        // One millisecond short of the 5000 ms stay; the next Advance(1) completes it.
        scheduler.Advance(4999);
        QCOMPARE(bubble->y(), lastTop); // the stay
        scheduler.Advance(1);
        QCOMPARE(bubble->y(), 700 - height); // slide-out starts where it stood
        scheduler.Advance(40);
        QVERIFY(bubble->y() > 700 - height);
        // 200 ticks are more than either height needs to slide out. After that the bubble must be
        // hidden and have no timer left.
        scheduler.Advance(40 * 200);
        QVERIFY(bubble->isHidden());
        QCOMPARE(scheduler.RunningCount(), size_t(0));
        QCOMPARE(VelmoBubbleDLG::TextFor(0, 0), QString("Backup Cancelled!"));
        QCOMPARE(VelmoBubbleDLG::TextFor(2, 1), QString("Restore Completed!"));
        // The 10-pixel row leaves the notice no room below the caption: click it directly.
        bubble->Button()->click();
        QCOMPARE(clicks, 1);
    }

    // The bubble carries its caption and a close box that closes it without opening anything.
    void bubbleCaptionAndCloseBox()
    {
        FakeClock clock;
        FakeScheduler scheduler(clock);
        int clicks = 0;
        QPointer<VelmoBubbleDLG> bubble = new VelmoBubbleDLG(2, 1, scheduler, [&] { ++clicks; });
        bubble->Start(QRect(0, 0, 1000, 700), 768);
        // 40 ticks, or 1600 ms, end the slide-in but fall well inside the 5000 ms stay, so the
        // bubble is standing still when it is inspected and clicked.
        scheduler.Advance(40 * 40);
        QCOMPARE(bubble->Caption()->text(), QString("Velmo"));
        QVERIFY(bubble->Caption()->isVisible() && bubble->CloseBox()->isVisible());
        QVERIFY(bubble->Caption()->geometry().bottom() < bubble->Button()->geometry().top());
        QDir().mkpath(VELMO_SHELL_BINARY_DIR "/screenshots");
        QVERIFY(bubble->grab().save(VELMO_SHELL_BINARY_DIR "/screenshots/bubble.png"));
        QTest::mouseClick(bubble->CloseBox(), Qt::LeftButton);
        // Waits with the event loop running, because the bubble goes away some time after the
        // click; QPointer turns null once it is destroyed.
        QTRY_VERIFY(bubble.isNull());
        QCOMPARE(clicks, 0);
        // Closing during the stay must also stop the bubble's timers, or a later tick would call
        // into a destroyed object.
        QCOMPARE(scheduler.RunningCount(), size_t(0));
    }

    void statusBarZones()
    {
        const int w = 795;
        // The checks sit on both sides of the edges: the schedule text is hot from 353 to 450 and
        // takes clicks up to 476, while the account text is hot up to 769 but takes clicks only up
        // to 754.
        QVERIFY(!InScheduleHoverZone(352, w));
        QVERIFY(InScheduleHoverZone(353, w));
        QVERIFY(InScheduleHoverZone(450, w));
        QVERIFY(!InScheduleHoverZone(451, w));
        QVERIFY(InScheduleClickZone(476, w));
        QVERIFY(!InScheduleClickZone(477, w));
        QVERIFY(!InAccountHoverZone(648, w));
        QVERIFY(InAccountHoverZone(769, w));
        QVERIFY(!InAccountHoverZone(770, w));
        QVERIFY(InAccountClickZone(754, w));
        QVERIFY(!InAccountClickZone(755, w));
    }

    void statusBarColoursAndEscaping()
    {
        // The limits belong to the higher level: 80 % is already a warning and 90 % already
        // critical.
        QCOMPARE(StorageRun(7999, 10000), ValueRun::Normal); // 79.99 %
        QCOMPARE(StorageRun(8000, 10000), ValueRun::StorageWarning);
        QCOMPARE(StorageRun(9000, 10000), ValueRun::StorageCritical);
        // A total of 0 gives Normal, with no share worked out from it.
        QCOMPARE(StorageRun(5, 0), ValueRun::Normal);
        CVelmoStatusBar bar(795);
        // The panes show rich text, so markup in an account type has to be escaped or it would
        // format the pane instead of being displayed.
        bar.SetAccountType(u"<b>x</b>");
        QVERIFY(bar.Pane(2)->text().contains("&lt;b&gt;x&lt;/b&gt;"));
        QVERIFY(!bar.Pane(2)->text().contains("<b>"));
        bar.UpdateStorageSpaceText(9000, 10000);
        QVERIFY(bar.Pane(0)->text().contains("#FF0032"));
        bar.UpdateNextScheduleText(0, false);
        QVERIFY(bar.Pane(1)->text().contains("No Scheduled Backups"));
        QVERIFY(bar.Pane(1)->text().contains("underline"));
        // Integer arithmetic from left to right: 795 * 8 / 30 is 212, and 795 * 13 / 30 + 7 is 344
        // + 7 = 351.
        QCOMPARE(bar.Pane(0)->width(), 795 * 8 / 30);
        QCOMPARE(bar.Pane(1)->width(), 795 * 13 / 30 + 7);
    }

    void scheduleTextIsLocal()
    {
        // Only the first 16 characters of the local text count, which in a form like 2024-01-01
        // 10:00:00 ends at the minutes.
        for (const ZoneCase& c : kZoneCases)
            QCOMPARE(QString::fromStdU16String(ScheduleText(ServiceTimeOf(c))),
                     LocalTextIn(c).left(16));
    }

    // The fallback is "(missing)" and not the built-in text, otherwise a key absent from the file
    // would pass unnoticed. Blanks matter in " Port should not be blank", which starts with one.
    void everyWindowTextIsInEnglishIni()
    {
        const std::string path = std::string(VELMO_SOURCE_DIR) + "/desktop/English.ini";
        // Read as the program reads it, so blanks at a text's ends must survive the file.
        for (const UiTextEntry& entry : kAllWindowTexts)
            QCOMPARE(QString::fromStdU16String(
                         Util_GetUIText(entry.section, entry.key, u"(missing)", path)),
                     QString::fromStdU16String(std::u16string(entry.text)));
    }
};

// Creates the QApplication that the widgets above need and runs the slots. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(WindowsLogicTest)
#include "windows_logic_test.moc"
