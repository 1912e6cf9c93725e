// VelmoGUI: the desktop program. The sign-in, update and main-window steps are filled in by
// their own code; until then the program signs nobody in and ends after its start-up.
#include <memory>

#include <QtWidgets/QApplication>

#include "desktop/shell/data_exchange_client.h"
#include "desktop/shell/look.h"
#include "desktop/shell/qt_seams.h"
#include "desktop/shell/velmo_gui_app.h"

namespace
{

using namespace velmo::desktop;

class PendingSteps : public StartupSteps
{
  public:
    int RunSignInDialog(CVELMOGUIApp&) override { return kIdCancel; }
    int SilentSignIn(CVELMOGUIApp&) override { return 4; }
    int RunUpdateOffer(CVELMOGUIApp&, const std::u16string&, const std::u16string&) override
    {
        return kIdCancel;
    }
    void RunMainWindow(CVELMOGUIApp&) override {}
};

} // namespace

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
    PendingSteps steps;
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
