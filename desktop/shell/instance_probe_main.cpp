// A second copy for the single-instance tests. Usage: probe FOLDER hold|start
//   hold:  takes the instance, prints "first" and answers requests, printing each, until
//          stdin closes;
//   start: tries to start and prints the outcome.
#include <cstdio>
#include <cstring>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <unistd.h>

#include "desktop/shell/qt_seams.h"
#include "desktop/shell/single_instance.h"

using velmo::desktop::SingleInstance;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 3)
        return 2;
    velmo::desktop::QtScheduler scheduler;
    SingleInstance instance(argv[1]);
    const SingleInstance::Outcome outcome = instance.Acquire(scheduler);
    const char* names[] = {"first", "activated-other", "other-starting", "failed"};
    std::printf("%s\n", names[static_cast<int>(outcome)]);
    std::fflush(stdout);
    if (std::strcmp(argv[2], "hold") != 0 || outcome != SingleInstance::Outcome::First)
        return 0;
    QObject::connect(&instance, &SingleInstance::activateRequested, [] {
        std::printf("activate\n");
        std::fflush(stdout);
    });
    QObject::connect(&instance, &SingleInstance::closeRequested, [](int kind) {
        std::printf("close %d\n", kind);
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            application.quit();
    });
    return application.exec();
}
