/*
 * Hands each report to systemd and leaves NOTIFY_SOCKET set for later ones.
 */
#include "service/status_notifier.h"

#include <systemd/sd-daemon.h>

int SystemdNotifier::Notify(const std::string& state)
{
    return ::sd_notify(0, state.c_str());
}
