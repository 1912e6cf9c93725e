#pragma once

#include <string>

namespace velmo::desktop
{

class CVELMOGUIApp;

// What the main window offers the application object.
class MainWindowControl
{
  public:
    virtual ~MainWindowControl() = default;
    virtual void Activate() = 0;          // restore and raise
    virtual void Exit() = 0;              // the Exit command
    virtual void ExitWithoutPrompt() = 0; // exit asking nothing
    virtual void SwitchPage(int page) = 0;
};

// The start-up steps that the sign-in, update and main-window code fill in.
class StartupSteps
{
  public:
    virtual ~StartupSteps() = default;
    // The sign-in dialog, modal: kIdOk once signed in, kIdCancel to end the program.
    virtual int RunSignInDialog(CVELMOGUIApp& app) = 0;
    // Signs in with the stored credentials: 0 signed in, 1 a required update was offered,
    // 3 the service was lost, 4 the credentials were refused, other values go on.
    virtual int SilentSignIn(CVELMOGUIApp& app) = 0;
    // The update offer, required (the sign-in was refused as too old: Update only) or available
    // (Update or Skip): kIdOk when the user took it.
    virtual int RunUpdateOffer(CVELMOGUIApp& app, const std::u16string& downloadUrl,
                               const std::u16string& version, bool required) = 0;
    // Builds the main window, attaches it (CVELMOGUIApp::AttachMainWindow), runs it until it
    // ends and detaches it.
    virtual void RunMainWindow(CVELMOGUIApp& app) = 0;
};

} // namespace velmo::desktop
