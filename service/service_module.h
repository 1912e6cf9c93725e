#pragma once

#include <string>

#include "service/command_line.h"

class Global;

// The program's entry: the command line, installing and removing the service, starting and
// stopping it through the service manager, the console ("debug") mode and the service run
// itself (start-up, serving until SIGTERM, clean-up).
class CVelmoServiceModule
{
  public:
    CVelmoServiceModule();

    // Runs what the command line asks for; the process's exit code.
    int Main(int argc, const char* const* argv, Global& global);

    int RunService(Global& global);
    int RunDebugMode(Global& global);
    bool RegisterServer(Global& global);
    bool UnregisterServer(Global& global);
    // start or stop through systemctl.
    bool ControlServiceCmd(Global& global, bool start);

    const std::string& ServiceName() const { return m_serviceName; }

  private:
    enum class InitResult { Initialised, InitFailed, NotInitialised };
    InitResult InitServer(Global& global);
    void Run(Global& global);
    // Stop-pending report and the clean-up; false when threads were left running.
    bool StopServer(Global& global);
    bool Uninstall(Global& global);
    bool Install(Global& global);

    const std::string m_serviceName;
};
