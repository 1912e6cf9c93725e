#pragma once

#include <string>

// Where the service's state reports go: the service manager's notify socket.
class StatusNotifier
{
  public:
    virtual ~StatusNotifier() = default;
    // Sends one report ("READY=1", ...): > 0 sent, 0 no manager listens, < 0 failed.
    virtual int Notify(const std::string& state) = 0;
};

// sd_notify on NOTIFY_SOCKET.
class SystemdNotifier : public StatusNotifier
{
  public:
    int Notify(const std::string& state) override;
};
