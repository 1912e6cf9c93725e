// VelmoGUI: the desktop program: start-up, sign-in and the main window with its pages.
#include <QtWidgets/QApplication>

#include "desktop/pages/velmo_gui_program.h"
#include "desktop/shell/qt_seams.h"

using namespace velmo::desktop;

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QtPrompter prompter;
    QtUrlOpener urlOpener;
    return RunVelmoGUI(application, {prompter, urlOpener, true, {}});
}
