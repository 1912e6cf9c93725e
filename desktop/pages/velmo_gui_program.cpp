/*
 * Builds the program's own scheduler, clock, tray icon and start-up steps, joins them with the
 * prompts and browser passed in, and runs the application object from start-up to its exit code.
 * These objects are locals declared before the application object, so they outlive it.
 */
#include "desktop/pages/velmo_gui_program.h"

#include <memory>

#include <QtWidgets/QApplication>

#include "desktop/pages/shell_steps.h"
#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/look.h"
#include "desktop/shell/qt_seams.h"
#include "desktop/shell/remembered_sign_in.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

int RunVelmoGUI(QApplication& application, ProgramSeams seams)
{
    // The program lives in the tray: a hidden main window does not end it.
    application.setQuitOnLastWindowClosed(false);
    ApplyLook(application);

    QtScheduler scheduler;
    SystemClock clock;
    QtTrayIcon trayIcon;
    ShellSteps steps;
    ShellEnvironment environment{seams.prompter,
                                 scheduler,
                                 clock,
                                 seams.urlOpener,
                                 trayIcon,
                                 steps,
                                 {},
                                 seams.checkSingleInstance,
                                 seams.instanceFolder,
                                 "VelmoGUI"};
    environment.connectService = [] {
        // The client is told to connect before it is handed over as the plain service interface.
        auto client = std::make_shared<CDataExchangeClient>();
        client->Connect();
        return std::shared_ptr<ServiceApi>(client);
    };
    CVELMOGUIApp app(std::move(environment));
    // Set before InitInstance, so start-up already runs with the path in place.
    app.m_strSignInFile = RememberedSignInPath();
    app.InitInstance();
    return app.ExitInstance();
}

} // namespace velmo::desktop
