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
    // The offer, and once taken the download's progress; a downloaded installer goes to the
    // desktop only from the service's update folder.
    int RunUpdateOffer(CVELMOGUIApp& app, const std::u16string& downloadUrl,
                       const std::u16string& version, bool required) override;
    void RunMainWindow(CVELMOGUIApp& app) override;
};

} // namespace velmo::desktop
