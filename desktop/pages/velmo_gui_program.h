#pragma once

#include <string>

class QApplication;

namespace velmo::desktop
{

class Prompter;
class UrlOpener;

// What the running program takes from outside: the modal prompts and the browser. Everything
// else (timers, clock, tray icon, the bus client) is the program's own.
struct ProgramSeams {
    Prompter& prompter;
    UrlOpener& urlOpener;
    bool checkSingleInstance = true;
    std::string instanceFolder;
};

// VelmoGUI's whole run on the main thread of a running application: the look, start-up,
// sign-in and the main window until the program ends. Answers the exit code.
int RunVelmoGUI(QApplication& application, ProgramSeams seams);

} // namespace velmo::desktop
