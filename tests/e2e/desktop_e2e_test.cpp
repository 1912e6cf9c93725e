// The whole system from the desktop: VelmoGUI's own program code, in this process with the real
// bus client, signs in, backs up a folder (through a few seconds of HTTP 503 answers, which the
// status page shows as a wait for the server) and restores one file through the real
// VelmoService and the loopback backup server; started again in the middle of a long backup, it
// follows that run. Only the modal prompts, the folder dialog and the browser are scripted; every
// step leaves a screenshot in the build folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include "desktop/pages/busets_page.h"
#include "desktop/pages/choose_folder_dlg.h"
#include "desktop/pages/gg_progress_bar.h"
#include "desktop/pages/history_page.h"
#include "desktop/pages/list_cell_probe.h"
#include "desktop/pages/restore_page.h"
#include "desktop/pages/restore_select_dlg.h"
#include "desktop/pages/status_page.h"
#include "desktop/pages/velmo_gui_program.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/login_dlg.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/small_dialogs.h"
#include "desktop/shell/status_bar.h"
#include "desktop/shell/toolbar_dlg.h"
#include "desktop/shell/vyk_button.h"
#include "foundation/property_bag.h"
#include "platform/registry_store.h"
#include "tests/e2e/private_bus.h"
#include "tests/e2e/service_test_support.h"

using namespace velmo::desktop;
namespace fs = std::filesystem;

namespace
{

constexpr char kEmail[] = "desk@velmo.test";
constexpr char kPassword[] = "a long test password";
// Bounds for whole steps; the sanitizer build on a shared machine is slow.
constexpr int kStepMs = 120000;

std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// The child dies with this process, however it ends.
void TieToThisProcess(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace

class DesktopE2ETest : public QObject
{
    Q_OBJECT

  private:
    e2e::TempFolder m_folder;
    std::unique_ptr<e2e::PrivateBus> m_bus;
    std::unique_ptr<e2e::NotifySocket> m_notify;
    std::unique_ptr<e2e::ServiceProcess> m_service;
    QProcess m_server;
    FakePrompter m_prompter;
    FakeUrlOpener m_urls;
    int m_shot = 0;
    int m_serverPort = 0;
    int m_serverStarts = 0;
    int m_signInDialogs = 0;
    bool m_scenarioStarted = false;
    bool m_scenarioDone = false;
    bool m_ready = false;
    bool m_chooserSaved = false;
    bool m_destinationChosen = false;
    std::vector<QString> m_unexpectedDialogs;

    std::string Home() const { return m_folder / "home"; }
    std::string Source() const { return Home() + "/Source files"; }
    std::string Destination() const { return m_folder / "restored"; }
    // The files backed up, by name under Source().
    std::map<std::string, std::string> m_files;

    // At scale 2 the pictures carry "_x2" in their names.
    void Shot(QWidget& widget, const char* step)
    {
        const QString path = QStringLiteral(VELMO_E2E_BINARY_DIR "/desktop_e2e_%1_%2%3.png")
                                 .arg(++m_shot, 2, 10, QLatin1Char('0'))
                                 .arg(QLatin1String(step))
                                 .arg(widget.devicePixelRatioF() > 1.5 ? "_x2" : "");
        QVERIFY2(widget.grab().save(path), qPrintable(path));
    }

    void PrintLogs()
    {
        for (const MessageBoxRequest& box : m_prompter.Messages())
            qWarning("message box '%s': %s",
                     QString::fromStdU16String(box.caption).toUtf8().constData(),
                     QString::fromStdU16String(box.text).toUtf8().constData());
        PrintFile("service output", m_folder / "output");
        PrintFile("service events", m_folder / "events");
        for (int start = 1; start <= m_serverStarts; ++start)
            PrintFile("test server output",
                      m_folder / ("testserver-" + std::to_string(start) + ".out"));
        PrintFile("test server errors", m_folder / "testserver.err");
        PrintFile("service log", m_folder / "data/log/fulllog.log");
    }

    // The end of a file: where a failure shows.
    static void PrintFile(const char* title, const std::string& path)
    {
        constexpr size_t kTail = 16384;
        const std::string text = e2e::ReadText(path);
        qWarning("----- %s (%s)\n%s", title, path.c_str(),
                 text.substr(text.size() > kTail ? text.size() - kTail : 0).c_str());
    }

    // The loopback server on a free shared port (or, started again, on port), with the test
    // account; its port.
    int StartServer(int port = 0)
    {
        const std::string tls = m_folder / "tls";
        if (port == 0) {
            QProcess ca;
            TieToThisProcess(ca);
            ca.setProcessChannelMode(QProcess::MergedChannels);
            ca.setStandardOutputFile(QString::fromStdString(m_folder / "ca.out"));
            ca.start(QStringLiteral("sh"),
                     {QStringLiteral(VELMO_TESTSERVER_CA_SCRIPT), QString::fromStdString(tls)});
            if (!ca.waitForFinished(60000) || ca.exitCode() != 0)
                return 0;
        }
        const std::string out =
            m_folder / ("testserver-" + std::to_string(++m_serverStarts) + ".out");
        TieToThisProcess(m_server);
        m_server.setStandardOutputFile(QString::fromStdString(out));
        m_server.setStandardErrorFile(QString::fromStdString(m_folder / "testserver.err"),
                                      QIODevice::Append);
        m_server.start(QStringLiteral(VELMO_TESTSERVER_EXE),
                       {"--data", QString::fromStdString(m_folder / "server"), "--cert",
                        QString::fromStdString(tls + "/server.pem"), "--key",
                        QString::fromStdString(tls + "/server.key"), "--port",
                        QString::number(port), "--account",
                        QString::fromLatin1(kEmail) + ':' + QString::fromLatin1(kPassword)});
        if (!m_server.waitForStarted(20000))
            return 0;
        int served = 0;
        (void)QTest::qWaitFor(
            [&] {
                const std::string text = e2e::ReadText(out);
                const size_t at = text.find(" port=");
                if (at != std::string::npos)
                    served = std::atoi(text.c_str() + at + 6);
                return served > 0 || m_server.state() == QProcess::NotRunning;
            },
            20000);
        return served;
    }

    void StopServer()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(20000)) {
            m_server.kill();
            m_server.waitForFinished(20000);
        }
    }

    // Scripted answers to every modal dialog the program runs.
    int OnModal(QDialog& dialog)
    {
        if (auto* login = qobject_cast<CVELMOLoginDlg*>(&dialog)) {
            ++m_signInDialogs;
            return SignIn(*login);
        }
        if (auto* tip = qobject_cast<CVykMessageBox*>(&dialog))
            return AnswerFirstRunTip(*tip);
        if (auto* chooser = qobject_cast<CChooseFolderDlg*>(&dialog))
            return ChooseSource(*chooser);
        if (auto* select = qobject_cast<CVELMORestoreSelectDlg*>(&dialog))
            return ChooseDestination(*select);
        if (auto* folders = qobject_cast<QFileDialog*>(&dialog))
            return PickDestinationFolder(*folders);
        m_unexpectedDialogs.push_back(dialog.windowTitle());
        return kIdCancel;
    }

    int SignIn(CVELMOLoginDlg& dialog)
    {
        dialog.show();
        QTest::keyClicks(dialog.EmailEdit(), QString::fromLatin1(kEmail));
        QTest::keyClicks(dialog.PasswordEdit(), QString::fromLatin1(kPassword));
        Shot(dialog, "signin");
        // Enter in the password field, as the display delivers it, signs in.
        dialog.activateWindow();
        if (!QTest::qWaitForWindowActive(&dialog)) {
            qWarning("the sign-in dialog never became active");
            return kIdCancel;
        }
        dialog.PasswordEdit()->setFocus();
        QTest::keyClick(dialog.windowHandle(), Qt::Key_Return);
        const bool signedIn =
            QTest::qWaitFor([&] { return dialog.result() == QDialog::Accepted; }, kStepMs);
        dialog.hide();
        if (!signedIn) {
            qWarning("the sign-in did not end; its countdown shows '%s'",
                     qPrintable(dialog.CountdownLabel()->text()));
            return kIdCancel;
        }
        return kIdOk;
    }

    // The first-run tip sends the user to the backup-set page; the rest of the flow runs in the
    // main window's own event loop.
    int AnswerFirstRunTip(CVykMessageBox& tip)
    {
        tip.show();
        Shot(tip, "first_run_tip");
        auto* ok = tip.findChild<QPushButton*>(QStringLiteral("ok"));
        if (ok == nullptr)
            return kIdCancel;
        QTest::mouseClick(ok, Qt::LeftButton);
        tip.hide();
        QTimer::singleShot(0, this, &DesktopE2ETest::RunScenario);
        return tip.result() == QDialog::Accepted ? kIdOk : kIdCancel;
    }

    // Checks the source folder in the chooser's tree and saves.
    int ChooseSource(CChooseFolderDlg& chooser)
    {
        chooser.show();
        QTreeWidgetItem* item = chooser.ItemOf(QString::fromStdString(Source()).toStdU16String());
        if (item == nullptr) {
            qWarning("the chooser does not show %s", Source().c_str());
            return kIdCancel;
        }
        chooser.Tree().scrollToItem(item);
        item->setCheckState(0, Qt::Checked);
        Shot(chooser, "chooser");
        QTest::mouseClick(&chooser.OkButton(), Qt::LeftButton);
        chooser.hide();
        m_chooserSaved = chooser.result() == QDialog::Accepted;
        return m_chooserSaved ? kIdOk : kIdCancel;
    }

    // "Select folder" in the destination dialog; the folder dialog behind it is scripted.
    int ChooseDestination(CVELMORestoreSelectDlg& select)
    {
        select.show();
        Shot(select, "restore_destination");
        QTest::mouseClick(&select.NewFolderButton(), Qt::LeftButton);
        select.hide();
        m_destinationChosen = select.Answer() >= 0;
        return select.result() == QDialog::Accepted ? kIdOk : kIdCancel;
    }

    // The folder dialog behind "Select folder": the test's destination, made beforehand.
    int PickDestinationFolder(QFileDialog& dialog)
    {
        fs::create_directories(Destination());
        dialog.show();
        dialog.setDirectory(QString::fromStdString(Destination()));
        QTest::qWait(200);
        Shot(dialog, "restore_folder");
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        if (buttons == nullptr || buttons->button(QDialogButtonBox::Open) == nullptr)
            return kIdCancel;
        QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
        dialog.hide();
        return dialog.result() == QDialog::Accepted ? kIdOk : kIdCancel;
    }

    static CVELMOGUIDlg* MainWindow()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<CVELMOGUIDlg*>(widget))
                return window;
        return nullptr;
    }

    void RunScenario()
    {
        m_scenarioStarted = true;
        Scenario();
        m_scenarioDone = true;
        if (CVELMOGUIDlg* window = MainWindow())
            window->Exit();
    }

    // A control request to the loopback server (fault rules and the like); whether it took it.
    bool ServerControl(const std::string& query) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_serverPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "POST /control?" + query +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n";
        std::string reply;
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            char buffer[256];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                reply.append(buffer, static_cast<size_t>(got));
        }
        if (fd >= 0)
            ::close(fd);
        return reply.rfind("HTTP/1.1 200", 0) == 0;
    }

    // A visible button of the window with this text, as the user finds it.
    static QAbstractButton* ButtonByText(QWidget& root, const QString& text)
    {
        for (QAbstractButton* button : root.findChildren<QAbstractButton*>())
            if (button->text() == text && button->isVisible())
                return button;
        return nullptr;
    }

    // A navigation bar button: 4000 status, 4001 backup sets, 4002 restore, 4003 options,
    // 4004 history.
    static void ClickNavigation(CVELMOGUIDlg& window, int id)
    {
        auto* bar = window.findChild<CVELMOToolBarDlg*>();
        QVERIFY(bar != nullptr && bar->Button(id) != nullptr);
        QTest::mouseClick(bar->Button(id), Qt::LeftButton);
    }

    // The status page's state line as it changes, sampled often enough to see short states.
    class StateRecorder
    {
      public:
        explicit StateRecorder(CVELMOStatusDlg& page) : m_page(page)
        {
            m_timer.setInterval(10);
            QObject::connect(&m_timer, &QTimer::timeout, [this] { Sample(); });
            m_timer.start();
            Sample();
        }
        const QStringList& Seen() const { return m_seen; }
        bool SawAndEnded(const QString& text) const
        {
            return m_seen.contains(text) && m_page.StateText().isEmpty() &&
                   m_page.Look() == CVELMOStatusDlg::BigLook::Start;
        }

      private:
        void Sample()
        {
            const QString text = m_page.StateText();
            if (m_seen.isEmpty() || m_seen.back() != text)
                m_seen << text;
        }
        CVELMOStatusDlg& m_page;
        QTimer m_timer;
        QStringList m_seen;
    };

    // Backup and restore through the main window's pages.
    void Scenario()
    {
        CVELMOGUIDlg* window = MainWindow();
        QVERIFY(window != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), kStepMs);
        Shot(*window, "backup_set_page");

        // The folder chooser, from the backup-set page the tip led to.
        auto* status = window->findChild<CVELMOStatusDlg*>();
        QVERIFY(status != nullptr);
        StateRecorder backupStates(*status);
        QAbstractButton* choose = ButtonByText(*window, QStringLiteral("Select folders..."));
        QVERIFY2(choose != nullptr, "the backup-set page has no \"Select folders...\"");
        QTest::mouseClick(choose, Qt::LeftButton);
        QVERIFY2(m_chooserSaved, "the chooser did not save the source folder");
        auto* busets = window->findChild<CVELMOBUSetsPageDlg*>();
        QVERIFY(busets != nullptr);
        CVELMOListCtrl& folders = busets->FolderList();
        QCOMPARE(folders.RowCount(), 1);
        // A click on the folder lists its files below, through the subfolder.
        const QModelIndex pathCell = folders.Cell(0, 3);
        QTest::mouseClick(folders.viewport(), Qt::LeftButton, {},
                          folders.visualRect(pathCell).center());
        QTRY_COMPARE_WITH_TIMEOUT(busets->FileList().RowCount(), int(m_files.size()), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(busets->FileList().isEnabled(), kStepMs);
        // Sizes, types and dates whole beside a folder of a long name; a click on "Size" sorts
        // the files under its mark.
        ExpectColumnsWhole(busets->FileList(), {2, 3, 4});
        ExpectNoSpareWhileCut(busets->FileList(), {0, 1});
        ExpectCaptionClicksSortWithTheMark(busets->FileList(), 2);
        QCOMPARE(busets->FileList().Text(0, 0), QStringLiteral("big.bin"));
        Shot(*window, "backup_set_chosen");

        // The server answers 503 for the backup's first seconds: the status page says that the
        // service waits for it, and no longer once the server answers and the backup goes on.
        QAbstractButton* start = ButtonByText(*window, QStringLiteral("Start Backup"));
        QVERIFY2(start != nullptr, "the backup-set page has no \"Start Backup\"");
        QVERIFY2(ServerControl("fault=*:refuse%3D503:for%3D8000"), "no 503 from the server");
        QTest::mouseClick(start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(backupStates.Seen().contains(QStringLiteral("Backing up:")),
                                 kStepMs);
        Shot(*window, "backing_up");
        QTRY_COMPARE_WITH_TIMEOUT(status->ErrorText(),
                                  QStringLiteral("Unable to connect to Velmo server. Waiting for "
                                                 "it..."),
                                  kStepMs);
        Shot(*window, "waiting_for_server");
        QTRY_VERIFY2_WITH_TIMEOUT(backupStates.SawAndEnded(QStringLiteral("Backing up:")),
                                  qPrintable(backupStates.Seen().join(" | ")), kStepMs);
        QVERIFY(!status->ErrorShown());
        Shot(*window, "backup_done");

        // The history's newest run.
        ClickNavigation(*window, 4004);
        auto* history = window->findChild<CVELMOHisPageDlg*>();
        QVERIFY(history != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(history->Summary().RowCount() > 0, kStepMs);
        QCOMPARE(history->Summary().Text(0, 5), QStringLiteral("Completed"));
        QCOMPARE(history->Summary().Text(0, 3), QString::number(m_files.size()));
        // The run's files: sizes, times and "Backup:Success" whole, names and paths share the
        // rest.
        CVELMOListCtrl& details = history->Detail();
        QTRY_COMPARE_WITH_TIMEOUT(details.RowCount(), int(m_files.size()), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(details.isEnabled(), kStepMs);
        ExpectColumnsWhole(details, {2, 3, 4});
        QCOMPARE(details.Text(0, 4), QStringLiteral("Backup:Success"));
        ExpectNoSpareWhileCut(details, {0, 1, 4});
        ExpectCaptionClicksSortWithTheMark(details, 2);
        Shot(*window, "history");

        // The restore page: this computer, its ready point, one file.
        ClickNavigation(*window, 4002);
        auto* restore = window->findChild<CVELMORestoreDlg*>();
        QVERIFY2(restore != nullptr, "the main window has no restore page");
        QTRY_VERIFY_WITH_TIMEOUT(restore->Computers().count() > 0, kStepMs);
        QCOMPARE(restore->Computers().currentIndex(), 0);
        CVELMOListCtrl& points = restore->RestorePoints();
        QTRY_VERIFY_WITH_TIMEOUT(points.RowCount() > 0, kStepMs);
        QTRY_COMPARE_WITH_TIMEOUT(points.Text(0, 4), QStringLiteral("Ready"), kStepMs);
        QCOMPARE(points.Text(0, 2), QString::number(m_files.size()));
        const QString pointTime = points.Text(0, 1);
        QTest::mouseClick(points.viewport(), Qt::LeftButton, {}, points.CellRect(0, 1).center());
        CVELMOListCtrl& files = restore->FileList();
        QTRY_COMPARE_WITH_TIMEOUT(files.RowCount(), int(m_files.size()), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(!restore->QueryBusy(), kStepMs);
        // Sizes, times and versions whole, so are the paths but the long folder's; a click on
        // a caption sorts under its mark; sorting the points keeps the chosen one highlighted.
        ExpectColumnsWhole(files, {2, 3, 4});
        for (int i = 0; i < files.RowCount(); ++i)
            if (!files.Text(i, 1).contains(kLongFolderName))
                QVERIFY2(ShownShare(files, i, 1) == 1.0, qPrintable(files.Text(i, 1)));
        ExpectNoSpareWhileCut(files, {0, 1});
        ExpectCaptionClicksSortWithTheMark(files, 2);
        ClickCaption(points, 1);
        QCOMPARE(points.Text(points.CurrentRow(), 1), pointTime);
        QVERIFY(points.IsRowSelected(points.CurrentRow()));
        QCOMPARE(points.header()->sortIndicatorSection(), 1);
        const int row = FindRow(files, 0, QStringLiteral("big.bin"));
        QVERIFY2(row >= 0, "big.bin is not among the restore point's files");
        // The rows come checked: the header's box clears them, then big.bin alone is checked
        // (a selected row would take the others along).
        files.clearSelection();
        ClickHeaderCheckBox(files);
        ClickCheckBox(files, row);
        for (int i = 0; i < files.RowCount(); ++i)
            QCOMPARE(files.Rows().Check(i), int(i == row ? Qt::Checked : Qt::Unchecked));
        Shot(*window, "restore_page");

        StateRecorder restoreStates(*status);
        QTest::mouseClick(&restore->RestoreButton(), Qt::LeftButton);
        QVERIFY2(m_destinationChosen, "the destination dialog was not answered");
        QTRY_VERIFY_WITH_TIMEOUT(restoreStates.Seen().contains(QStringLiteral("Restoring:")),
                                 kStepMs);
        Shot(*window, "restoring");
        QTRY_VERIFY2_WITH_TIMEOUT(restoreStates.SawAndEnded(QStringLiteral("Restoring:")),
                                  qPrintable(restoreStates.Seen().join(" | ")), kStepMs);
        Shot(*window, "restore_done");

        // The restore puts the file at its full source path under the chosen folder.
        const std::string restored = Destination() + Source() + "/big.bin";
        QVERIFY2(fs::exists(restored), restored.c_str());
        QVERIFY(e2e::ReadText(restored) == m_files.at("big.bin"));
        for (const auto& [name, content] : m_files)
            QVERIFY2(name == "big.bin" || !fs::exists(Destination() + Source() + "/" + name),
                     name.c_str());
    }

    // The backup as the service reports it now, read as the status page reads it.
    static ProgressStatusInfo ServiceBackup(CDataExchangeClient& service)
    {
        ProgressStatusInfo progress;
        Bytes list;
        int32_t unused1 = 0, unused2 = 0, unused3 = 0;
        CPropertyBag bag;
        if (service.NotifyProgressCartInfo(0, list, unused1, unused2, unused3).Ok() &&
            !list.empty() && bag.ParseBuffer(list.data(), list.size()))
            progress.ReadFromList(bag);
        return progress;
    }

    // The status page's count line ("12 / 40 files"); false while it shows no count.
    static bool ShownCount(const CVELMOStatusDlg& page, uint32_t& done, uint32_t& listed)
    {
        static const QRegularExpression form(QStringLiteral("^(\\d+) / (\\d+) files$"));
        const QRegularExpressionMatch match = form.match(page.CountText());
        if (!match.hasMatch())
            return false;
        done = match.captured(1).toUInt();
        listed = match.captured(2).toUInt();
        return true;
    }

    // Whether the page shows the backup still running, as far as the service had got at
    // |before| at least, and no further than it has got now.
    static bool ShowsTheRunSince(const CVELMOStatusDlg& page, CDataExchangeClient& service,
                                 const ProgressStatusInfo& before, uint32_t& shownDone)
    {
        uint32_t listed = 0;
        if (page.StateText() != QStringLiteral("Backing up:") ||
            !ShownCount(page, shownDone, listed))
            return false;
        const ProgressStatusInfo now = ServiceBackup(service);
        return now.m_dwBackupCompleteCount < now.m_dwBackupFileCount &&
               shownDone >= before.m_dwBackupCompleteCount &&
               shownDone <= now.m_dwBackupCompleteCount && listed >= before.m_dwBackupFileCount &&
               listed <= now.m_dwBackupFileCount;
    }

    // A desktop started while the service backs up: the status page follows the run, its
    // storage figure too, and its Cancel ends the run.
    void FollowTheRunningBackup(CDataExchangeClient& service)
    {
        CVELMOGUIDlg* window = MainWindow();
        QVERIFY(window != nullptr);
        auto* status = window->findChild<CVELMOStatusDlg*>();
        auto* bar = window->findChild<CVelmoStatusBar*>();
        QVERIFY(status != nullptr && bar != nullptr);
        const QString storageAtStart = bar->Pane(0)->text();
        Shot(*window, "started_during_backup");

        uint32_t firstShown = 0;
        ProgressStatusInfo before = ServiceBackup(service);
        QTRY_VERIFY2_WITH_TIMEOUT(ShowsTheRunSince(*status, service, before, firstShown),
                                  qPrintable(status->CountText()), kStepMs);
        const std::u16string firstCaption = status->Bar().BarText();
        // The figures move on with the run.
        QTRY_VERIFY_WITH_TIMEOUT(ServiceBackup(service).m_dwBackupCompleteCount > firstShown,
                                 kStepMs);
        before = ServiceBackup(service);
        uint32_t laterShown = 0;
        QTRY_VERIFY2_WITH_TIMEOUT(ShowsTheRunSince(*status, service, before, laterShown),
                                  qPrintable(status->CountText()), kStepMs);
        QVERIFY(laterShown > firstShown);
        QTRY_VERIFY_WITH_TIMEOUT(status->Bar().BarText() != firstCaption, kStepMs);
        QTRY_VERIFY2_WITH_TIMEOUT(bar->Pane(0)->text() != storageAtStart,
                                  qPrintable(storageAtStart), kStepMs);
        QVERIFY(status->StateText() == QStringLiteral("Backing up:"));
        Shot(*window, "following_the_backup");

        // Cancel, as the user ends it; the service stops uploading at once.
        QVERIFY(ServerControl("block-delay-ms=0"));
        QAbstractButton* cancel = ButtonByText(*window, QStringLiteral("Cancel"));
        QVERIFY2(cancel != nullptr, "the status page shows no Cancel");
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(status->StateText().isEmpty() &&
                                     status->Look() == CVELMOStatusDlg::BigLook::Start,
                                 kStepMs);
        Shot(*window, "cancelled_backup");
    }

    // The program started while the server is away: the status page shows the service's run,
    // its count and that it waits for the server.
    void ShowsTheRunInTheOutage(CDataExchangeClient& service)
    {
        CVELMOGUIDlg* window = MainWindow();
        QVERIFY(window != nullptr);
        auto* status = window->findChild<CVELMOStatusDlg*>();
        QVERIFY(status != nullptr);
        uint32_t done = 0, listed = 0;
        QTRY_VERIFY2_WITH_TIMEOUT(status->StateText() == QStringLiteral("Backing up:") &&
                                      ShownCount(*status, done, listed),
                                  qPrintable(status->StateText() + " | " + status->CountText()),
                                  kStepMs);
        const ProgressStatusInfo now = ServiceBackup(service);
        QVERIFY(done <= now.m_dwBackupCompleteCount && listed <= now.m_dwBackupFileCount);
        QVERIFY(listed > 0);
        QTRY_COMPARE_WITH_TIMEOUT(
            status->ErrorText(),
            QStringLiteral("Unable to connect to Velmo server. Waiting for it..."), kStepMs);
        QVERIFY(status->CancelShown());
        Shot(*window, "started_during_outage");
    }

    // A backup of the selection started from the service, each block slowed by the server so
    // that the run lasts minutes unless cancelled (each file is one block, eight go at a time);
    // returns once some files are done.
    void StartSlowBackup(CDataExchangeClient& service)
    {
        QVERIFY(ServerControl("block-delay-ms=250"));
        int32_t started = 0;
        QVERIFY(service.StartBackUp(1, 0, 0, started).Ok());
        QTRY_VERIFY_WITH_TIMEOUT(ServiceBackup(service).m_dwBackupCompleteCount >= 10, kStepMs);
    }

    // Runs the program; once its main window shows, steps runs in it, then the program ends.
    // Whether steps passed.
    bool RunWithTheWindow(const std::function<void()>& steps)
    {
        bool passed = false;
        QTimer shown;
        shown.setInterval(100);
        connect(&shown, &QTimer::timeout, this, [&] {
            CVELMOGUIDlg* window = MainWindow();
            if (window == nullptr || !window->isVisible())
                return;
            shown.stop();
            steps();
            passed = !QTest::currentTestFailed();
            if ((window = MainWindow()) != nullptr)
                window->ExitWithoutPrompt();
        });
        shown.start();
        RunTheProgram();
        return passed;
    }

    // VelmoGUI's whole run, its dialogs answered by the script, until the program ends.
    void RunTheProgram()
    {
        m_prompter.onModal = [this](QDialog& dialog) { return OnModal(dialog); };
        // Bounds the whole run: a flow that stalls ends the program instead of hanging.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, this, [] {
            qWarning("the flow did not end in time");
            if (CVELMOGUIDlg* window = MainWindow())
                window->ExitWithoutPrompt();
        });
        watchdog.start(4 * kStepMs);

        RunVelmoGUI(*qApp, {m_prompter, m_urls, true, ""});

        QVERIFY2(watchdog.isActive(), "the flow did not end in time");
        for (const QString& title : m_unexpectedDialogs)
            qWarning("an unexpected dialog: '%s'", qPrintable(title));
        QVERIFY(m_unexpectedDialogs.empty());
    }

  private slots:
    void initTestCase()
    {
        // The program's own files: the language file and res/ of the build.
        ::setenv("VELMO_PROGRAM_DIR", VELMO_DESKTOP_PROGRAM_DIR, 1);
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            ::unsetenv(name);
        fs::create_directories(Home());
        fs::create_directories(m_folder / "runtime");
        fs::permissions(m_folder / "runtime", fs::perms::owner_all);
        ::setenv("HOME", Home().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (Home() + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Home() + "/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (Home() + "/.cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (Home() + "/.local/state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_folder / "runtime").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

        m_files = {
            {"notes.txt", "first line\nsecond line\n"},
            {"big.bin", RandomBytes(100000, 7)},
            {"Gr\xC3\xBC\xC3\x9F"
             "e \xC3\xA4.txt",
             "non-ASCII name\n"},
            {"sub/inner.txt", "inside a subfolder\n"},
            {"0_Gr\xC3\xB6\xC3\x9F"
             "e",
             "no extension\n"},
            {kLongFolderName.toStdString() + "/bericht.odt", "in a folder of a long name\n"}};
        for (const auto& [name, content] : m_files)
            WriteFile(Source() + "/" + name, content);

        m_bus = std::make_unique<e2e::PrivateBus>(m_folder.Path());
        QVERIFY(m_bus->Running());
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus->Address().c_str(), 1);

        const int port = StartServer();
        QVERIFY2(port > 0, "the loopback server did not start");
        m_serverPort = port;

        fs::create_directories(m_folder / "program");
        velmo::platform::RegistryStore registry(m_folder / "registry");
        QVERIFY(registry.WriteString("SOFTWARE\\Velmo\\Server", "ServerName",
                                     "127.0.0.1:" + std::to_string(port)));

        m_notify = std::make_unique<e2e::NotifySocket>(m_folder / "notify");
        auto environment = e2e::ServiceEnvironment(m_folder, m_notify->Path(), m_bus->Address());
        environment["VELMO_CA_FILE"] = m_folder / "tls/ca.pem";
        m_service = std::make_unique<e2e::ServiceProcess>(std::vector<std::string>{}, environment,
                                                          m_folder / "output");
        QVERIFY(m_service->Started());
        QVERIFY2(m_notify->WaitFor("READY=1"), "the service did not report readiness");
        m_ready = true;
    }

    void signInBackUpAndRestore()
    {
        RunTheProgram();
        QVERIFY2(m_scenarioStarted, "the main window's flow never began");
        QVERIFY(m_scenarioDone);
    }

    // The service backs up many files from a slow server when the desktop program starts.
    // Runs after the first test, whose folder selection it backs up again.
    void startedDuringABackupFollowsIt()
    {
        constexpr int kFiles = 2500;
        for (int i = 0; i < kFiles; ++i)
            WriteFile(Source() + "/many/file-" + std::to_string(i) + ".bin",
                      RandomBytes(2048, 1000 + static_cast<unsigned>(i)));
        CDataExchangeClient service;
        QCOMPARE(service.Connect(), 0);
        StartSlowBackup(service);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(RunWithTheWindow([&] { FollowTheRunningBackup(service); }));
    }

    // The server goes away in the middle of a backup, and then the program starts: it signs in
    // through the service's session, asking for no password, shows the run waiting for the
    // server, and follows it once the server is back.
    void startedDuringAnOutageShowsTheRunWithoutAPassword()
    {
        CDataExchangeClient service;
        QCOMPARE(service.Connect(), 0);
        StartSlowBackup(service);
        if (QTest::currentTestFailed())
            return;
        StopServer();
        QTRY_VERIFY_WITH_TIMEOUT(ServiceBackup(service).m_dwWaitingForServer == 1, kStepMs);

        const size_t boxes = m_prompter.Messages().size();
        const int dialogs = m_signInDialogs;
        QElapsedTimer startedAt;
        startedAt.start();
        const bool followed = RunWithTheWindow([&] {
            qInfo("the main window showed %.1f s after the start", startedAt.elapsed() / 1000.0);
            // Neither a sign-in dialog nor a message ("Unable to connect ...") came first.
            QCOMPARE(m_signInDialogs, dialogs);
            QCOMPARE(m_prompter.Messages().size(), boxes);
            ShowsTheRunInTheOutage(service);
            if (QTest::currentTestFailed())
                return;
            m_serverPort = StartServer(m_serverPort);
            QVERIFY2(m_serverPort > 0, "the loopback server did not start again");
            QVERIFY(ServerControl("block-delay-ms=250"));
            FollowTheRunningBackup(service);
        });
        QCOMPARE(m_signInDialogs, dialogs);
        QVERIFY(followed);
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            PrintLogs();
    }

    void cleanupTestCase()
    {
        if (!m_ready)
            PrintLogs();
        if (m_service) {
            m_service->Signal(SIGTERM);
            m_service->Wait();
        }
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(20000);
        }
        m_bus.reset();
    }
};

QTEST_MAIN(DesktopE2ETest)
#include "desktop_e2e_test.moc"
