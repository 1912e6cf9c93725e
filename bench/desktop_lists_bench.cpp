// The desktop program beside large lists, through the real service: the loopback server holds
// a computer whose newest restore point has many files (beside an older one of 20), the
// service's history a run of as many files and one more, and the backup set a folder of as many
// files on disk. VelmoGUI runs offscreen in this process, signed in through its own dialog, and
// is driven by clicks as the user gives them. Each configuration runs in a process of its own,
// so that its memory is its own:
//
//   rss_idle_mb      resident memory after the idle wait, no page opened
//   rss_busets_mb    the Backup Sets folder's files shown
//   rss_open_mb      then the history's run shown: both lists opened
//   rss_left_mb      after leaving them for the status page
//   *_anon_mb        the same figure's anonymous part (the heap), heap_left_*_mb the main heap's
//                    bytes in use, free and mapped apart after leaving
//   restore_open_ms  from the click on Restore to the newest point's files drawn
//   restore_open_held_ms  the longest the window's event loop was held meanwhile
//   restore_click_ms, restore_click_held_ms  the same from a click on that point's row, after
//                    the older point was shown
//   rss_restore_mb, rss_restore_left_mb  with the restore list shown, and after leaving it
//
// at display scale 1 and 2 (QT_SCALE_FACTOR), for a point of 20 files and of --files; the load
// of the machine is printed with each run.
//
//   velmo_bench_desktop_lists [--files=100000] [--idle=40] [--scale=1|2]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "bench/history_run.h"
#include "bench/offscreen_desktop.h"
#include "catalogue/backup_folder_info.h"
#include "catalogue/history_manager.h"
#include "catalogue/key_lists.h"
#include "desktop/pages/busets_page.h"
#include "desktop/pages/history_page.h"
#include "desktop/pages/page_harness.h"
#include "desktop/pages/restore_page.h"
#include "desktop/pages/velmo_gui_program.h"
#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/login_dlg.h"
#include "desktop/shell/main_window.h"
#include "foundation/property_bag.h"
#include "platform/registry_store.h"
#include "tests/e2e/private_bus.h"
#include "tests/e2e/service_test_support.h"
#include "tools/testserver/state_codec.h"
#include "tools/testserver/store_state.h"

using namespace velmo::desktop;
namespace fs = std::filesystem;

namespace
{

constexpr char kEmail[] = "bench@velmo.test";
constexpr char kPassword[] = "a long bench password";
constexpr char kMachine[] = "6F1C2A9E-3B4D-4E5F-8A7B-9C0D1E2F3A4B";
constexpr char kOlderPoint[] = "2024-03-01 09:15:00";
constexpr char kNewerPoint[] = "2024-03-02 09:15:00";
constexpr char16_t kRunKey[] = u"2024-03-03 18:40:12";
constexpr qint64 kBoundMs = 600000;

std::u16string U(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Resident memory in MB: all of it (VmRSS), or the part of one kind ("RssAnon:", the heap and
// the like; "RssFile:", mapped files such as libraries and the type database).
double ResidentMb(const char* kind = "VmRSS:")
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(kind, 0) == 0)
            return std::atof(line.c_str() + std::strlen(kind)) / 1024.0;
    return 0;
}

std::string Load()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The window's event loop as a user feels it: the longest time between two turns of a 5 ms
// timer.
class HoldWatch
{
  public:
    HoldWatch()
    {
        m_since.start();
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_timer.start(5);
    }
    qint64 LongestMs() const { return std::max(m_longest, m_since.elapsed()); }

  private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

bool Until(const std::function<bool()>& done, qint64 boundMs = kBoundMs)
{
    QElapsedTimer bound;
    bound.start();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (bound.elapsed() > boundMs)
            return false;
    }
    return true;
}

void Wait(int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// ---- What the services hold ----

// The loopback server's saved state: the account's computer with an older point of 20 files
// and a newer one of |files|, in folders as a camera and a music library leave them.
void WriteServerState(const fs::path& folder, int files)
{
    testserver::StoreState state;
    state.userIds[kEmail] = "1001";
    state.usedSpace[kEmail] = 0;
    state.nextUserId = 1002;
    testserver::Machine machine;
    machine.guid = kMachine;
    machine.email = kEmail;
    machine.name = "workstation";
    machine.backupSetGuid = "{B-1}";
    machine.backupSetName = "bench";
    machine.restorePoints = {{kOlderPoint, 1, true}, {kNewerPoint, 2, true}};
    const auto add = [&](const std::string& point, int count, const std::string& stem) {
        for (int i = 0; i < count; ++i) {
            testserver::FileVersion version;
            version.path = "/home/someone/Pictures/" + stem + "/holiday " +
                           std::to_string(2000 + i % 24) + "/disc-" + std::to_string(i % 37) +
                           "/IMG_" + std::to_string(100000 + i) + (i % 4 == 0 ? ".jpg" : ".txt");
            version.versionValue = "1";
            version.folderId = "{F-1}";
            char signature[33];
            std::snprintf(signature, sizeof signature, "%032x", i * 2654435761u);
            version.signature = signature;
            version.zipPassword = "zp";
            version.lastModifyTime = "2024-02-11 08:30:00";
            version.backupTime = point;
            version.backupFileSize = 1000 + uint64_t(i) * 7919 % 50000000;
            version.assetSize = version.backupFileSize;
            version.package = "p" + std::to_string(i);
            machine.files.push_back(std::move(version));
            state.usedSpace[kEmail] += machine.files.back().assetSize;
        }
    };
    add(kOlderPoint, 20, "older");
    add(kNewerPoint, files, "newer");
    machine.nextVersion = 2;
    state.machines[kMachine] = std::move(machine);
    fs::create_directories(folder);
    std::ofstream(folder / "state.xml", std::ios::binary) << testserver::SnapshotDocument(state, 0);
}

// A folder of |files| small files, in a hundred subfolders.
void MakeFolder(const fs::path& folder, int files)
{
    for (int i = 0; i < files; ++i) {
        const fs::path sub = folder / ("album-" + std::to_string(i % 100));
        if (i < 100)
            fs::create_directories(sub);
        std::ofstream(sub / ("gamma-image-" + std::to_string(2024000000 + i) + ".txt")) << i;
    }
}

Bytes FolderSelection(const std::string& path)
{
    CBackupFolderInfo info;
    info.m_strGUID = u"{F-1}";
    info.m_strName = U(fs::path(path).filename().string());
    info.m_strFolderPath = U(path);
    info.m_dwCheckFlag = 2;
    CPropertyBag list;
    Util_BuildFolderList({info}, list);
    list.Serialize();
    return Bytes(list.GetBlob(), list.GetBlob() + list.GetTotalSize());
}

// ---- One configuration, in its own process ----

struct Child {
    int files = 20;
    int idleSeconds = 40;
    bool big = false;
    std::string folder; // of the backup set's files, made by the parent
    std::string tls;    // the test CA's files, made by the parent
    std::string serverState; // the loopback server's saved state, made by the parent
    std::string history;     // the service's data folder with the history, made by the parent
    std::map<std::string, double> figures;
    std::vector<std::string> failures;
};

class Scenario
{
  public:
    explicit Scenario(Child& child) : m_child(child) {}

    int OnModal(QDialog& dialog)
    {
        if (auto* login = qobject_cast<CVELMOLoginDlg*>(&dialog))
            return SignIn(*login);
        m_child.failures.push_back("an unexpected dialog: " + dialog.windowTitle().toStdString());
        return kIdCancel;
    }

    static CVELMOGUIDlg* MainWindow()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<CVELMOGUIDlg*>(widget))
                return window;
        return nullptr;
    }

    void Run(CVELMOGUIDlg& window)
    {
        Wait(m_child.idleSeconds * 1000);
        m_child.figures["rss_idle_mb"] = ResidentMb();
        m_child.figures["rss_idle_anon_mb"] = ResidentMb("RssAnon:");
        if (m_child.big) {
            OpenBothLists(window);
            RestoreList(window);
        }
        window.ExitWithoutPrompt();
    }

  private:
    int SignIn(CVELMOLoginDlg& dialog)
    {
        dialog.show();
        QTest::keyClicks(dialog.EmailEdit(), QString::fromLatin1(kEmail));
        QTest::keyClicks(dialog.PasswordEdit(), QString::fromLatin1(kPassword));
        dialog.activateWindow();
        if (!QTest::qWaitForWindowActive(&dialog))
            return kIdCancel;
        dialog.PasswordEdit()->setFocus();
        QTest::keyClick(dialog.windowHandle(), Qt::Key_Return);
        const bool signedIn = Until([&] { return dialog.result() == QDialog::Accepted; }, 120000);
        dialog.hide();
        if (!signedIn)
            m_child.failures.push_back("the sign-in did not end");
        return signedIn ? kIdOk : kIdCancel;
    }

    bool Check(bool ok, const std::string& what)
    {
        if (!ok)
            m_child.failures.push_back(what);
        return ok;
    }

    // The backup set's folder of many files, then the history's run of as many: both lists
    // filled, then left for the status page.
    void OpenBothLists(CVELMOGUIDlg& window)
    {
        ClickToPage(window, 1);
        auto* busets = window.findChild<CVELMOBUSetsPageDlg*>();
        if (!Check(busets != nullptr && busets->isVisible(), "the backup-set page did not show"))
            return;
        CVELMOListCtrl& folders = busets->FolderList();
        QTest::mouseClick(folders.viewport(), Qt::LeftButton, {}, folders.CellRect(0, 3).center());
        QElapsedTimer listed;
        listed.start();
        if (!Check(Until([&] {
                       return busets->FileList().RowCount() == m_child.files &&
                              busets->GetLoadingFlag() == 0;
                   }),
                   "the folder's files were not listed"))
            return;
        m_child.figures["busets_listed_ms"] = double(listed.elapsed());
        busets->FileList().viewport()->repaint();
        m_child.figures["rss_busets_mb"] = ResidentMb();

        ClickToPage(window, 4);
        auto* history = window.findChild<CVELMOHisPageDlg*>();
        if (!Check(Until([&] { return history != nullptr && history->isVisible(); }, 60000),
                   "the history page did not show"))
            return;
        if (!Check(Until([&] {
                       return history->Detail().RowCount() == m_child.files + 1 &&
                              !history->Loading();
                   }),
                   "the history's run was not shown"))
            return;
        history->Detail().viewport()->repaint();
        Wait(2000);
        m_child.figures["rss_open_mb"] = ResidentMb();
        ClickToPage(window, 0);
        Wait(3000);
        m_child.figures["rss_left_mb"] = ResidentMb();
        m_child.figures["rss_left_anon_mb"] = ResidentMb("RssAnon:");
        {
            const struct mallinfo2 info = mallinfo2();
            m_child.figures["heap_left_used_mb"] = double(info.uordblks) / 1048576;
            m_child.figures["heap_left_free_mb"] = double(info.fordblks) / 1048576;
            m_child.figures["heap_left_mmap_mb"] = double(info.hblkhd) / 1048576;
        }
    }

    // Until the restore page shows every file of its current point, usable, and draws them.
    bool RestoreDrawn(CVELMORestoreDlg& page, int files)
    {
        const bool done = Until([&] {
            return page.FileList().RowCount() == files && !page.QueryBusy() &&
                   page.FileList().isEnabled();
        });
        page.FileList().viewport()->repaint();
        return done;
    }

    void RestoreList(CVELMOGUIDlg& window)
    {
        auto* page = window.findChild<CVELMORestoreDlg*>();
        if (!Check(page != nullptr, "no restore page"))
            return;
        {
            HoldWatch held;
            QElapsedTimer timer;
            timer.start();
            ClickToPage(window, 2);
            if (!Check(RestoreDrawn(*page, m_child.files), "the newest point was not drawn"))
                return;
            m_child.figures["restore_open_ms"] = double(timer.elapsed());
            m_child.figures["restore_open_held_ms"] = double(held.LongestMs());
        }
        CVELMOListCtrl& points = page->RestorePoints();
        const auto click = [&](int files) {
            for (int row = 0; row < points.RowCount(); ++row)
                if (points.Text(row, 2) == QString::number(files)) {
                    QTest::mouseClick(points.viewport(), Qt::LeftButton, {},
                                      points.CellRect(row, 1).center());
                    return true;
                }
            return false;
        };
        if (!Check(click(20) && RestoreDrawn(*page, 20), "the older point was not drawn"))
            return;
        {
            HoldWatch held;
            QElapsedTimer timer;
            timer.start();
            if (!Check(click(m_child.files) && RestoreDrawn(*page, m_child.files),
                       "the newest point was not drawn again"))
                return;
            m_child.figures["restore_click_ms"] = double(timer.elapsed());
            m_child.figures["restore_click_held_ms"] = double(held.LongestMs());
        }
        Wait(2000);
        m_child.figures["rss_restore_mb"] = ResidentMb();
        ClickToPage(window, 0);
        Wait(3000);
        m_child.figures["rss_restore_left_mb"] = ResidentMb();
        m_child.figures["rss_restore_left_anon_mb"] = ResidentMb("RssAnon:");
    }

    Child& m_child;
};

// The server's process, started on a free port; its port, or 0.
int StartServer(QProcess& server, const e2e::TempFolder& folder, const std::string& tls)
{
    server.setStandardOutputFile(QString::fromStdString(folder / "testserver.out"));
    server.setStandardErrorFile(QString::fromStdString(folder / "testserver.err"));
    server.start(QStringLiteral(VELMO_TESTSERVER_EXE),
                 {"--data", QString::fromStdString(folder / "server"), "--cert",
                  QString::fromStdString(tls + "/server.pem"), "--key",
                  QString::fromStdString(tls + "/server.key"), "--port", "0", "--account",
                  QString::fromLatin1(kEmail) + ':' + QString::fromLatin1(kPassword)});
    if (!server.waitForStarted(20000))
        return 0;
    int port = 0;
    Until(
        [&] {
            const std::string out = e2e::ReadText(folder / "testserver.out");
            const size_t at = out.find(" port=");
            if (at != std::string::npos)
                port = std::atoi(out.c_str() + at + 6);
            return port > 0 || server.state() == QProcess::NotRunning;
        },
        120000);
    return port;
}

int RunChild(int argc, char** argv, Child& child)
{
    // As VelmoGUI's main() sets it, before any thread exists.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 1);
    UseOffscreenDesktop();
    e2e::TempFolder folder;
    const std::string home = folder / "home";
    for (const char* sub : {"home", "runtime", "program", "data"})
        fs::create_directories(folder / sub);
    fs::permissions(folder / "runtime", fs::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    fs::create_directories(folder / "server");
    fs::copy_file(child.serverState, fs::path(folder / "server") / "state.xml");
    if (child.big)
        fs::copy(child.history, folder / "data", fs::copy_options::recursive);
    QApplication application(argc, argv);
    e2e::PrivateBus bus(folder.Path());
    if (!bus.Running())
        return 1;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    QProcess server;
    const int port = StartServer(server, folder, child.tls);
    if (port == 0) {
        std::fprintf(stderr, "the loopback server did not start\n");
        return 1;
    }
    velmo::platform::RegistryStore registry(folder / "registry");
    registry.WriteString("SOFTWARE\\Velmo\\Server", "ServerName",
                         "127.0.0.1:" + std::to_string(port));
    registry.WriteString("SOFTWARE\\Velmo\\SignIn", "LocalMachineGUID", kMachine);
    registry.WriteDword("SOFTWARE\\Velmo\\Config", "First run Flag", 1);
    e2e::NotifySocket notify(folder / "notify");
    auto environment = e2e::ServiceEnvironment(folder, notify.Path(), bus.Address());
    environment["VELMO_CA_FILE"] = child.tls + "/ca.pem";
    e2e::ServiceProcess service({}, environment, folder / "output");
    if (!service.Started() || !notify.WaitFor("READY=1")) {
        std::fprintf(stderr, "the service did not start:\n%s\n",
                     e2e::ReadText(folder / "output").c_str());
        return 1;
    }
    {
        // The backup set, as the chooser would have saved it.
        CDataExchangeClient client;
        if (client.Connect() != 0 ||
            !client.AddNewFolder(1, FolderSelection(child.big ? child.folder : home)).Ok()) {
            std::fprintf(stderr, "the backup set was not saved\n");
            return 1;
        }
    }

    FakePrompter prompter;
    FakeUrlOpener urls;
    Scenario scenario(child);
    prompter.onModal = [&](QDialog& dialog) { return scenario.OnModal(dialog); };
    QTimer shown;
    shown.setInterval(100);
    QObject::connect(&shown, &QTimer::timeout, [&] {
        CVELMOGUIDlg* window = Scenario::MainWindow();
        if (window == nullptr || !window->isVisible())
            return;
        shown.stop();
        scenario.Run(*window);
    });
    shown.start();
    RunVelmoGUI(application, {prompter, urls, false, ""});
    service.Signal(SIGTERM);
    service.Wait();
    server.terminate();
    server.waitForFinished(20000);

    for (const auto& [name, value] : child.figures)
        std::printf("%s %.0f\n", name.c_str(), value);
    for (const std::string& failure : child.failures)
        std::printf("failed %s\n", failure.c_str());
    return child.failures.empty() ? 0 : 1;
}

// ---- The parent: one process per configuration ----

std::string RunConfiguration(const std::string& self, const std::vector<std::string>& arguments,
                             int scale)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "QT_SCALE_FACTOR=", 16) != 0)
            environment.emplace_back(*entry);
    environment.push_back("QT_SCALE_FACTOR=" + std::to_string(scale));
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; spawned == 0 && (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, size_t(got));
    ::close(pipeFds[0]);
    if (spawned == 0)
        ::waitpid(pid, nullptr, 0);
    return output;
}

int RunParent(int files, int idleSeconds, const std::vector<int>& scales)
{
    e2e::TempFolder shared;
    const std::string folder = shared / "Camera roll";
    QElapsedTimer made;
    made.start();
    MakeFolder(folder, files);
    std::fprintf(stderr, "a folder of %d files made in %lld ms\n", files,
                 static_cast<long long>(made.elapsed()));
    const std::string tls = shared / "tls";
    QProcess ca;
    ca.start(QStringLiteral("sh"),
             {QStringLiteral(VELMO_TESTSERVER_CA_SCRIPT), QString::fromStdString(tls)});
    if (!ca.waitForFinished(60000) || ca.exitCode() != 0) {
        std::fprintf(stderr, "the test CA was not made\n");
        return 1;
    }
    const std::string self = fs::read_symlink("/proc/self/exe");
    int status = 0;
    // The server's states and the history are made here, so that no child holds their memory.
    for (const int pointFiles : {20, files})
        WriteServerState(shared / ("server-" + std::to_string(pointFiles)), pointFiles);
    const std::string history = shared / "history";
    {
        CHistoryManager manager(history);
        if (!WriteBackupRun(manager, kRunKey, files + 1)) {
            std::fprintf(stderr, "the history was not written\n");
            return 1;
        }
    }
    for (const int scale : scales)
        for (const int pointFiles : {20, files}) {
            const std::string before = Load();
            const std::string state =
                shared / ("server-" + std::to_string(pointFiles)) + "/state.xml";
            const std::string output =
                RunConfiguration(self,
                                 {"--child", "--files=" + std::to_string(pointFiles),
                                  "--idle=" + std::to_string(idleSeconds), "--folder=" + folder,
                                  "--tls=" + tls, "--server-state=" + state, "--history=" + history,
                                  pointFiles == 20 ? "--small" : "--big"},
                                 scale);
            std::printf("scale %d, point of %d files (load before %s, after %s)\n", scale,
                        pointFiles, before.c_str(), Load().c_str());
            std::istringstream lines(output);
            for (std::string line; std::getline(lines, line);) {
                std::printf("  %s\n", line.c_str());
                status |= line.rfind("failed", 0) == 0 ? 1 : 0;
            }
            std::fflush(stdout);
        }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    Child child;
    bool isChild = false;
    int files = 100000;
    std::vector<int> scales{1, 2};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&](const char* name) {
            return argument.rfind(name, 0) == 0 ? argument.substr(std::strlen(name))
                                                : std::string();
        };
        if (argument == "--child")
            isChild = true;
        else if (argument == "--big")
            child.big = true;
        else if (!value("--files=").empty())
            files = std::atoi(value("--files=").c_str());
        else if (!value("--idle=").empty())
            child.idleSeconds = std::atoi(value("--idle=").c_str());
        else if (!value("--folder=").empty())
            child.folder = value("--folder=");
        else if (!value("--tls=").empty())
            child.tls = value("--tls=");
        else if (!value("--server-state=").empty())
            child.serverState = value("--server-state=");
        else if (!value("--history=").empty())
            child.history = value("--history=");
        else if (!value("--scale=").empty())
            scales = {std::atoi(value("--scale=").c_str())};
    }
    if (!isChild)
        return RunParent(files, child.idleSeconds, scales);
    child.files = files;
    return RunChild(argc, argv, child);
}
