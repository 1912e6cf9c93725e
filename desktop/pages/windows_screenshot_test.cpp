// Pictures of the main window on each page and of the sign-in dialog, saved to screenshots/ in
// the build folder for a person to look at.
#include <QtCore/QDir>
#include <QtTest/QtTest>
#include <QtWidgets/QLineEdit>

#include "desktop/pages/placeholder_pages.h"
#include "desktop/shell/account_notices.h"
#include "desktop/shell/login_dlg.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/proxy_setting.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

QString ScreenshotPath(const QString& name)
{
    // Missing parent folders are made too, and a folder that already exists counts as success, so
    // each picture can repeat this call.
    QDir().mkpath(VELMO_PAGES_BINARY_DIR "/screenshots");
    return QStringLiteral(VELMO_PAGES_BINARY_DIR "/screenshots/") + name;
}

void Save(QWidget& widget, const QString& name)
{
    // The widget is rendered straight into a pixmap, so windows covering it do not matter. A
    // failed QVERIFY marks the test as failed but returns only from this helper; the test goes on
    // to its next picture.
    QVERIFY(widget.grab().save(ScreenshotPath(name)));
}

} // namespace

class WindowsScreenshotTest : public QObject
{
    Q_OBJECT

  private slots:
    void mainWindowPages()
    {
        WindowsHarness h;
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        // The sizes are byte counts as text: 8 GiB used of 10 GiB, so 80 percent.
        h.service->usedSpace = u"8589934592";
        h.service->totalSpace = u"10737418240";
        h.service->nextSchedule = 1700000000;
        h.InMainWindow([&](CVELMOGUIApp& app) {
            PlaceholderPages pages;
            CVELMOGUIDlg window(app, pages);
            window.show();
            for (int page = 0; page < 5; ++page) {
                // No page has the number -1, so the comparison below passes only if SwitchPage
                // itself set the number, even for the page the window opened on.
                app.m_nCurPage = -1;
                window.SwitchPage(page);
                QCOMPARE(app.m_nCurPage, page);
                Save(window, QStringLiteral("main_page%1.png").arg(page));
            }
        });
    }

    void signInAndNotices()
    {
        WindowsHarness h;
        h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"] = u"someone@example.com";
        // Sixty answers are ten more than the ticks advanced below, so at one question a tick the
        // sign-in is still pending when its second picture is taken.
        h.service->ScriptHr("GetSignInResult", std::vector<int32_t>(60, kS_FALSE));
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg login(app);
            login.show();
            Save(login, "sign_in.png");
            login.PasswordEdit()->setText("secret");
            login.OnOK();
            h.scheduler.Advance(50 * CVELMOLoginDlg::kTickMs);
            Save(login, "sign_in_counting.png");
            login.OnCancel();
            CProxySetting proxy(app);
            proxy.show();
            Save(proxy, "proxy_setting.png");
            app.m_bNotActivatedNotice = 1;
            CComputerdeletedDlg& notice = CComputerdeletedDlg::Instance(app);
            notice.Prepare();
            notice.show();
            Save(notice, "notice_not_activated.png");
            notice.hide();
            CUpgradeDialog upgrade(app, true);
            upgrade.show();
            Save(upgrade, "upgrade.png");
            CAboutDlg about(app);
            about.show();
            Save(about, "about.png");
        });
        // The notice comes from Instance rather than being a local like the other dialogs, so
        // leaving the lambda does not destroy it; it is released here.
        CComputerdeletedDlg::ReleaseInstance();
    }
};

// The moc file is included below because the Q_OBJECT class is defined in a source file, not in a
// header.
QTEST_MAIN(WindowsScreenshotTest)
#include "windows_screenshot_test.moc"
