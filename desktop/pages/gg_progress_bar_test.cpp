// The progress bar's modes, its marquee sweep and its caption colours, on grabbed pictures.
#include <QtTest/QtTest>

#include "desktop/pages/gg_progress_bar.h"

using velmo::desktop::CGGProgressBar;
using velmo::desktop::MarqueePhase;

class GGProgressBarTest : public QObject
{
    Q_OBJECT

  private slots:
    // The widths sit on both sides of each change of the step: 53 gives -20 / 20 = -1, 54 to 92
    // give 0 and 93 gives 20 / 20 = 1. For 10, -63 / 20 is cut towards zero to -3.
    void marqueeStep_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("step");
        QTest::newRow("53") << 53 << -1;
        QTest::newRow("54") << 54 << 0;
        QTest::newRow("92") << 92 << 0;
        QTest::newRow("93") << 93 << 1;
        QTest::newRow("status page") << 457 << 19;
        QTest::newRow("10") << 10 << -3;
    }

    void marqueeStep()
    {
        QFETCH(int, width);
        QFETCH(int, step);
        QCOMPARE(CGGProgressBar::MarqueeStep(width), step);
    }

    void marqueeSweepsTwentyOutEighteenBack()
    {
        // A phase of its own, so the test neither depends on the shared position nor moves it.
        MarqueePhase phase;
        QList<int> frames;
        // 40 calls cover 21 frames out, 18 back and the first frame of the next sweep.
        for (int i = 0; i < 40; ++i)
            frames << phase.NextFrame();
        QList<int> expected;
        for (int i = 0; i <= 20; ++i)
            expected << i;
        for (int i = 19; i >= 2; --i)
            expected << i;
        expected << 0;
        QCOMPARE(frames, expected);
    }

    // Goes through the modes on one bar, as each setter has to undo what the mode before it left
    // on.
    void modesAndTheMarqueeTimer()
    {
        CGGProgressBar bar;
        QCOMPARE(bar.Percent(), 0);
        bar.StartMarquee();
        QVERIFY(bar.MarqueeRunning() && bar.MarqueeTimerActive());
        bar.SetStatusText(u"Network is down");
        QVERIFY(bar.TextMode());
        QVERIFY(!bar.MarqueeRunning());
        QVERIFY(!bar.MarqueeTimerActive()); // the marquee's timer ends with it
        bar.StartMarquee();
        QVERIFY(!bar.TextMode() && bar.MarqueeTimerActive());
        bar.SetRangeAndText(u"0 %", 0);
        QCOMPARE(bar.Percent(), 1);
        QVERIFY(!bar.MarqueeRunning() && !bar.MarqueeTimerActive());
    }

    // The parent's colour must show in the middle of the bar, which proves that paintEvent
    // returned before it filled anything.
    void aBarNeverGivenAPercentPaintsNothing()
    {
        QWidget parent;
        parent.setStyleSheet("background: rgb(10, 200, 10)");
        parent.resize(300, 40);
        CGGProgressBar bar(&parent);
        bar.setGeometry(0, 0, 300, 20);
        const QImage image = parent.grab().toImage();
        QCOMPARE(image.pixelColor(150, 10), QColor(10, 200, 10));
    }

    void captionChangesColourWhereTheFillEnds()
    {
        CGGProgressBar bar;
        bar.resize(300, 20);
        // No update is needed after this call, because grab renders the widget itself.
        bar.SetRangeAndText(u"MMMMMM", 95);
        const QImage image = bar.grab().toImage();
        image.save(VELMO_PAGES_BINARY_DIR "/bar_caption.png");
        // Fill end: (297 - 2) * 95 / 100 + 2 = 282; the caption ends 7 pixels before the right.
        bool white = false, grey = false;
        for (int y = 3; y < 19; ++y) {
            // Exact colours are compared, so one pixel fully covered by a letter is enough on each
            // side; the blended edges of letters do not count.
            for (int x = 230; x < 282; ++x)
                white |= image.pixelColor(x, y) == QColor(255, 255, 255);
            for (int x = 284; x < 291; ++x)
                grey |= image.pixelColor(x, y) == QColor(117, 117, 117);
        }
        QVERIFY(white);
        QVERIFY(grey);
        // Column 50 lies in the fill, far left of the right-aligned caption, so only the gradient
        // is measured.
        const QColor fill = image.pixelColor(50, 10);
        QVERIFY(fill.red() > 54 && fill.red() < 156); // inside the gradient
        // The gradient runs from light at the top to dark at the bottom.
        QCOMPARE(image.pixelColor(50, 3).red() > image.pixelColor(50, 18).red(), true);
        // The bar is narrowed by one pixel on the left, so the frame is in column 1, not 0.
        QCOMPARE(image.pixelColor(1, 10), QColor(147, 147, 147)); // outer frame
    }
};

// Widgets need a full QApplication, so the variant without a GUI would not do here.
QTEST_MAIN(GGProgressBarTest)
#include "gg_progress_bar_test.moc"
