#include "desktop/pages/shell_steps.h"

#include <QtCore/QEventLoop>

#include "desktop/pages/installer_launcher.h"
#include "desktop/pages/options_pages.h"
#include "desktop/pages/update_dialogs.h"
#include "desktop/shell/login_dlg.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

int ShellSteps::RunSignInDialog(CVELMOGUIApp& app)
{
    CVELMOLoginDlg dialog(app);
    return app.Environment().prompter.RunModal(dialog);
}

int ShellSteps::SilentSignIn(CVELMOGUIApp& app)
{
    // A refusal (4) brings up the sign-in dialog through the application's own step.
    CVELMOLoginDlg dialog(app);
    return dialog.SilentSignIn();
}

int ShellSteps::RunUpdateOffer(CVELMOGUIApp& app, const std::u16string&,
                               const std::u16string& version, bool required)
{
    // The service fetches the package from the address it was given at sign-in; the offer
    // only names the version.
    UpdateFolderLauncher launcher(UpdateFolder(), app.Environment().urlOpener);
    CVelmoCheckUpdateDlg offer(app, launcher, !required, version);
    return app.Environment().prompter.RunModal(offer);
}

void ShellSteps::RunMainWindow(CVELMOGUIApp& app)
{
    OptionsPages pages(app);
    // The restore page's "DownloadThread" keeps m_bRestoreRequestIdle, which the window's exit
    // waits for; the pages stop and join their threads when they go, after the window.
    pages.Create(app);
    CVELMOGUIDlg window(app, pages);
    pages.switchAfterSave = [&app, &window](int page) {
        app.m_nCurPage = -1;
        if (page == 5)
            window.ReLogin();
        else
            window.SwitchPage(page);
    };
    pages.SetWindow(&window);
    app.AttachMainWindow(&window);
    // Only now are the service's events heard: the running job's state that the page asks for
    // comes back as one, and a desktop started in the middle of a run would miss it otherwise.
    pages.RefreshProgress();
    window.show();
    window.SwitchPage(0);
    QEventLoop loop;
    QObject::connect(&window, &CVELMOGUIDlg::ended, &loop, &QEventLoop::quit);
    if (!window.Ended())
        loop.exec();
    app.DetachMainWindow();
}

} // namespace velmo::desktop
