// VelmoGUI: the desktop program: start-up, sign-in and the main window with its pages.
#include <memory>

#include <QtWidgets/QApplication>

#include "desktop/pages/shell_steps.h"
#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/look.h"
#include "desktop/shell/qt_seams.h"
#include "desktop/shell/velmo_gui_app.h"

using namespace velmo::desktop;

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    ApplyLook(application);

    QtPrompter prompter;
    QtScheduler scheduler;
    SystemClock clock;
    QtUrlOpener urlOpener;
    QtTrayIcon trayIcon;
    ShellSteps steps;
    ShellEnvironment environment{prompter, scheduler, clock, urlOpener, trayIcon,
                                 steps,    {},        true,  {},        "VelmoGUI"};
    environment.connectService = [] {
        auto client = std::make_shared<CDataExchangeClient>();
        client->Connect();
        return std::shared_ptr<ServiceApi>(client);
    };
    CVELMOGUIApp app(std::move(environment));
    app.InitInstance();
    return app.ExitInstance();
}
