// VelmoGUI: the desktop program: start-up, sign-in and the main window with its pages.
#include <malloc.h>

#include <cstdlib>

#include <QtWidgets/QApplication>

#include "desktop/pages/velmo_gui_program.h"
#include "desktop/shell/qt_seams.h"

using namespace velmo::desktop;

int main(int argc, char** argv)
{
    // One heap for all its threads, before any exists: the pages' workers make large lists that
    // the window frees, and a heap of each worker's kept pages of them after the lists went.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 1);
    QApplication application(argc, argv);
    QtPrompter prompter;
    QtUrlOpener urlOpener;
    return RunVelmoGUI(application, {prompter, urlOpener, true, {}});
}
