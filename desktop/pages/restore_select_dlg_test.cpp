// The restore destination dialog: its two choices, the missing-media messages, its picture.
#include <QtCore/QDir>
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>

#include "desktop/pages/restore_select_dlg.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/vyk_button.h"

using namespace velmo::desktop;

class RestoreSelectDlgTest : public QObject
{
    Q_OBJECT

  private slots:
    // An answer of -1 means that the click was refused, which goes with a message and a dialog
    // that stays open.
    void formerPlacesNeedEveryMedium_data()
    {
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("all there") << QStringList{} << kRestoreToFormerPlaces << "";
        QTest::newRow("one missing")
            << QStringList{"/media/ann/E"} << -1 << "Volume: </media/ann/E> does not exist.";
        QTest::newRow("two missing")
            << QStringList{"/media/ann/E", "/mnt/f"} << -1 << "Some volumes do not exist.";
    }

    void formerPlacesNeedEveryMedium()
    {
        QFETCH(QStringList, missing);
        QFETCH(int, answer);
        QFETCH(QString, message);
        RestoreSelectInfo info;
        for (const QString& volume : missing)
            info.missingVolumes.push_back(volume.toStdU16String());
        FakePrompter prompter;
        CVELMORestoreSelectDlg dialog(info, prompter, "2026-12-14 12:00:00");
        dialog.show();
        // Clicks the real button instead of calling OnOverwrite, so the connection made in the
        // constructor is tested too.
        QTest::mouseClick(&dialog.OverwriteButton(), Qt::LeftButton);
        QCOMPARE(dialog.Answer(), answer);
        QCOMPARE(dialog.isVisible(), answer == -1);
        const auto shown = prompter.Messages();
        QCOMPARE(shown.empty() ? QString() : QString::fromStdU16String(shown[0].text), message);
        if (!shown.empty()) {
            QCOMPARE(shown[0].caption, std::u16string(u"Velmo"));
            // A folder still works.
            QTest::mouseClick(&dialog.NewFolderButton(), Qt::LeftButton);
            // The refusal must not have spoiled the dialog: the same one still accepts the other
            // choice.
            QCOMPARE(dialog.Answer(), kRestoreIntoFolder);
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
    }

    void captionsCarryTheSizeAndTheOpeningTimeEscaped()
    {
        RestoreSelectInfo info;
        info.totalSize = 1536;
        info.fileCount = 2;
        FakePrompter prompter;
        CVELMORestoreSelectDlg dialog(info, prompter, "2026-12-14 <b>");
        // 1536 bytes are 1.5 KB, and the test accepts the size either with two decimals or rounded
        // up. This caption has no blank after the colon, unlike the other button's below.
        QVERIFY(dialog.OverwriteButton().Markup().contains("Size:1.50 KB") ||
                dialog.OverwriteButton().Markup().contains("Size:2 KB"));
        QVERIFY(dialog.NewFolderButton().Markup().contains("Size: "));
        // The time is passed with a tag in it to show that inserted values come out as text and
        // not as markup.
        QVERIFY(dialog.NewFolderButton().Markup().contains("2026-12-14 &lt;b&gt;"));
        QTest::mouseClick(&dialog.CancelButton(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // Cancelling leaves no choice behind, so a caller can tell it from both answers.
        QCOMPARE(dialog.Answer(), -1);
    }

    // Each choice shows its glyph and, under the mouse, reads as a button.
    void choicesLookLikeButtons()
    {
        RestoreSelectInfo info;
        FakePrompter prompter;
        CVELMORestoreSelectDlg dialog(info, prompter, "2026-12-14 12:00:00");
        dialog.show();
        // The hover below needs a window that is really on the screen, so the test waits for that
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (CVELMOButton* choice : {&dialog.OverwriteButton(), &dialog.NewFolderButton()}) {
            choice->clearFocus(); // the focused choice shows the button frame too
            const QImage idle = choice->grab().toImage();
            int glyph = 0;
            for (int y = 0; y < idle.height(); ++y)
                for (int x = 0; x < idle.width(); ++x) {
                    const QColor c = idle.pixelColor(x, y);
                    // Counts clearly green pixels: (40, 160, 60) is one, while white is not, since
                    // its red is above 100. More than 100 of them are taken as proof that the
                    // glyph was drawn.
                    glyph += c.green() > 120 && c.red() < 100 && c.blue() < 100 ? 1 : 0;
                }
            QVERIFY2(glyph > 100, qPrintable(QString::number(glyph)));
            QCOMPARE(idle.pixelColor(0, 0), QColor(Qt::white));
            QTest::mouseMove(choice, choice->rect().center());
            // The hover reaches the button through the event loop, so the corner pixel is grabbed
            // again until it changes from white to the frame's colour.
            QTRY_COMPARE(choice->grab().toImage().pixelColor(0, 0), QColor(0x3C, 0x7F, 0xB1));
        }
    }

    void picture()
    {
        RestoreSelectInfo info;
        // Starting with 5.0 makes the whole product a double; as plain ints, 5368709120 would
        // overflow.
        info.totalSize = 5.0 * 1024 * 1024 * 1024;
        FakePrompter prompter;
        CVELMORestoreSelectDlg dialog(info, prompter, "2026-12-14 12:00:00");
        dialog.show();
        // Saving does not create folders, so the path is made first; mkpath also succeeds when it
        // already exists.
        QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
        QVERIFY(dialog.grab().save(VELMO_PAGES_BINARY_DIR "/screenshots/restore_select.png"));
    }
};

// Widgets need a full QApplication, which this main creates, unlike the guiless one.
QTEST_MAIN(RestoreSelectDlgTest)
#include "restore_select_dlg_test.moc"
