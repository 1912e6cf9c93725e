#pragma once

#include "desktop/shell/startup_steps.h"

// The start-up steps of the running program: the sign-in dialog, the silent sign-in and the
// main window with the pages.
namespace velmo::desktop
{

class ShellSteps : public StartupSteps
{
  public:
    int RunSignInDialog(CVELMOGUIApp& app) override;
    int SilentSignIn(CVELMOGUIApp& app) override;
    // The update offer comes with the update dialogs; until then nothing is offered.
    int RunUpdateOffer(CVELMOGUIApp& app, const std::u16string& downloadUrl,
                       const std::u16string& version) override;
    void RunMainWindow(CVELMOGUIApp& app) override;
};

} // namespace velmo::desktop
