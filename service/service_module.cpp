/*
 * Turns a command-line option into an action and an exit code: running the server as a service or
 * in the console, printing its version, or registering, removing, starting and stopping it. Both
 * running modes watch the stop signals, initialise, wait in Run for a stop and then clean up. The
 * result of InitServer decides whether Run is entered and whether a clean-up follows. Registration
 * writes the unit, activation and policy files and has systemd and the bus read them again. The
 * steps share the Global passed in.
 */
#include "service/service_module.h"

#include <unistd.h>

#include <cstdio>
#include <csignal>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/event_log.h"
#include "platform/locations.h"
#include "service/global.h"
#include "service/service_texts.h"
#include "service/signal_watcher.h"
#include "service/system_files.h"
#include "service/systemctl.h"

namespace {

// Milliseconds handed over with the pending states: 10 seconds for the start, 60 for the stop.
constexpr uint32_t kStartWaitHintMs = 10000;
constexpr uint32_t kStopWaitHintMs = 60000;

// Lower-case digits without a prefix, so 255 gives "ff"; callers put "0x" in front.
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Nothing is put between folder and name, so m_strModulePath has to end with its own slash.
std::string ProgramPath(const Global& global)
{
    return global.m_strModulePath + "VelmoService";
}

// Ends the process at once: threads that would not stop are still running, and no destructor
// may run under them.
// SIGTERM is the service manager's stop, SIGINT a Ctrl+C in the console.
void WatchStopSignals(SignalWatcher& signals, Global& global)
{
    // The callback holds a reference to global, so global must outlive the watcher. If watching
    // fails, that is logged and the start goes on.
    const bool watching = signals.Start([&global](int signal) {
        if (signal == SIGTERM)
            global.LogEvent("Get Stop control command", kEventInformation);
        else
            global.ConsolePrint("Stopping ...");
        global.RequestStop();
    });
    if (!watching)
        global.LogEvent("The stop signals cannot be watched; SIGTERM will not stop the service.",
                        kEventError);
}

// The clean-up; an exception out of it is recorded. False when threads were left running.
bool CleanupCatching(Global& global)
{
    try {
        return global.Cleanup();
    } catch (...) {
        global.LogEvent("Velmo Server release exception!", kEventError);
        return true;
    }
}

// The group whose members may drive the service, as the bus policy names it. An existing
// group is kept as it is (-f), and -UnregServer leaves it with its members.
void AddCallerGroup(Global& global)
{
    const SystemctlResult added =
        RunTool(velmo::platform::GroupAddProgram(), {"-f", "--system", "velmo"});
    // A groupadd that could not be launched and one that ran and failed are treated alike: a
    // warning, after which registration continues.
    if (!added.launched || added.exitStatus != 0) {
        global.LogEvent("The group velmo could not be created; only root can use the service.",
                        kEventWarning);
        global.ConsolePrint("groupadd could not create the group velmo");
    }
}

// dbus-broker reads a new policy only when asked; dbus-daemon takes the request as well.
void ReloadBusPolicy(Global& global)
{
    // Connecting to the bus can throw as well as the call itself, so both are inside the try. An
    // error is only printed, and registration goes on.
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
    } catch (const sdbus::Error& error) {
        global.ConsolePrint("The system bus did not reload its configuration: " +
                            error.getMessage());
    }
}

[[noreturn]] void EndLeavingThreads(int code)
{
    // _exit does not flush the C streams, so pending output would be lost without this.
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

CVelmoServiceModule::CVelmoServiceModule() : m_serviceName(velmo::platform::kServiceName) {}

int CVelmoServiceModule::Main(int argc, const char* const* argv, Global& global)
{
    const CommandOption option = ParseCommandLine(argc, argv);
    // Handled before console mode is switched on, which applies to the other options only.
    if (option == CommandOption::Service)
        return RunService(global);
    global.SetConsoleMode(true);
    switch (option) {
    case CommandOption::Debug:
        return RunDebugMode(global);
    case CommandOption::Version:
        global.ConsolePrint(global.m_strVersion);
        return kExitSuccess;
    case CommandOption::Start:
        return ControlServiceCmd(global, true) ? kExitSuccess : kExitFailure;
    case CommandOption::Stop:
        return ControlServiceCmd(global, false) ? kExitSuccess : kExitFailure;
    case CommandOption::UnregServer:
        return UnregisterServer(global) ? kExitSuccess : kExitFailure;
    case CommandOption::RegServer:
        return RegisterServer(global) ? kExitSuccess : kExitFailure;
    default:
        global.ConsolePrint("Invalid command line option. Quit anyways.");
        return kExitInvalidOption;
    }
}

// NotInitialised means that Init was never called, so callers skip the clean-up. InitFailed means
// that Init ran and failed, so what it may have set up still has to be cleaned. The folder is
// prepared first because the instance lock is taken on its path, and the lock comes before Init so
// that a second copy never reaches the managers.
CVelmoServiceModule::InitResult CVelmoServiceModule::InitServer(Global& global)
{
    if (!global.PrepareClientDataFolder())
        return InitResult::NotInitialised;
    std::string error;
    switch (global.m_singleInstanceLock.Take(global.m_strClientDataPath, &error)) {
    case SingleInstanceLock::Result::Taken:
        break;
    case SingleInstanceLock::Result::HeldElsewhere:
        global.LogEvent(Global::LoadStringResource(IDS_ALREADY_RUNNING), kEventError);
        return InitResult::NotInitialised;
    case SingleInstanceLock::Result::Failed:
        global.LogEvent(error, kEventError);
        return InitResult::NotInitialised;
    }
    return global.Init() ? InitResult::Initialised : InitResult::InitFailed;
}

void CVelmoServiceModule::Run(Global& global)
{
    // A stop during start-up: nothing is offered and readiness is never reported.
    if (global.StopRequested())
        return;
    std::shared_ptr<ControlEndpoint> endpoint = global.GetControlEndpoint();
    bool published = false;
    if (endpoint) {
        // Published first and attached second, so the managers never get an endpoint that is not
        // yet published. On the way out the order is reversed.
        published = endpoint->Publish();
        if (published)
            global.m_resultProxy.Attach(endpoint);
        else // the service runs on without its control interface
            global.LogEvent(Global::LoadStringResource(IDS_START_FAILED), kEventError);
    }
    // Recorded before readiness, so a stop right after it can never be recorded first.
    if (!global.IsConsoleMode())
        global.LogEvent("Velmo server was started", kEventInformation);
    // Reached whether or not the endpoint was published, so a failed publication does not keep the
    // service from reporting that it runs.
    global.ReportStatus(SERVICE_RUNNING, 0);
    // Blocks here for the whole working life of the service.
    global.m_stopSemaphore.Wait();
    global.ConsolePrint("loggingManager Suspended");
    // published is true only with an endpoint, so the pointer needs no check of its own. Detaching
    // first makes later Connect calls return kResultProxyNoObject, while calls already under way
    // keep their reference.
    if (published) {
        global.m_resultProxy.Detach();
        endpoint->Unpublish();
    }
}

// Reports the pending stop before the clean-up, which may take long. The result is that of the
// clean-up: false when threads were left running, and the caller must then not return normally.
bool CVelmoServiceModule::StopServer(Global& global)
{
    global.LogEvent("Velmo server set stop pending state", kEventInformation);
    global.ReportStatus(SERVICE_STOP_PENDING, kStopWaitHintMs);
    global.LogEvent("Velmo server start clear release", kEventInformation);
    return CleanupCatching(global);
}

int CVelmoServiceModule::RunService(Global& global)
{
    SignalWatcher signals;
    // Watched before InitServer, so a stop that arrives during start-up is noticed by the check at
    // the top of Run.
    WatchStopSignals(signals, global);
    global.ReportStatus(SERVICE_START_PENDING, kStartWaitHintMs);
    const InitResult init = InitServer(global);
    bool allEnded = true;
    if (init == InitResult::Initialised)
        Run(global);
    else
        global.LogEvent("Fail to initialize Velmo Server.", kEventError);
    // A copy that never started its managers has nothing to clean up, and must not touch
    // stores that another copy owns.
    if (init != InitResult::NotInitialised)
        allEnded = StopServer(global);
    global.LogEvent("Velmo server was stopped", kEventInformation);
    // Reported only after the clean-up, yet before the process may end in EndLeavingThreads, which
    // does not return.
    global.ReportStatus(SERVICE_STOPPED, 0);
    global.LogEvent(Global::LoadStringResource(IDS_SERVICE_STOPPED), kEventInformation);
    // Depends on the initialisation alone: threads left running after a good start still give
    // kExitSuccess.
    const int code = init == InitResult::Initialised ? kExitSuccess : kExitFailure;
    // Must come before any return, because returning would run destructors, starting with that of
    // signals, under the threads still running.
    if (!allEnded)
        EndLeavingThreads(code);
    signals.Stop();
    return code;
}

// Takes the same path as RunService but reports no pending or stopped state and cleans up without
// StopServer's log entries. Progress goes to the console instead.
int CVelmoServiceModule::RunDebugMode(Global& global)
{
    global.SetConsoleMode(true);
    global.ConsolePrint("Debugging Mode ...");
    global.ConsolePrint(global.m_strVersion);
    SignalWatcher signals;
    WatchStopSignals(signals, global);
    const InitResult init = InitServer(global);
    bool allEnded = true;
    if (init == InitResult::Initialised) {
        global.ConsolePrint("Service Init Done ...");
        Run(global);
    } else {
        global.ConsolePrint("Fail to start the service");
    }
    // Also entered after InitFailed, since Init may have started part of its work before failing.
    if (init != InitResult::NotInitialised)
        allEnded = CleanupCatching(global);
    const int code = init == InitResult::Initialised ? kExitSuccess : kExitFailure;
    if (!allEnded)
        EndLeavingThreads(code);
    signals.Stop();
    return code;
}

bool CVelmoServiceModule::Uninstall(Global& global)
{
    const SystemFilePaths paths = DefaultSystemFilePaths();
    // Without a unit file there is nothing to stop or disable, and that counts as success, so a
    // first registration can call this too.
    if (::access(paths.unit.c_str(), F_OK) != 0)
        return true; // not installed
    // systemctl stop waits until the service has stopped (bounded by its stop time-out).
    RunSystemctl({"stop", kUnitName});
    // Stopping and disabling come while the unit file still exists. Their results are not looked
    // at; only the removal of the file decides the return value.
    RunSystemctl({"disable", kUnitName});
    std::string error;
    const bool removed = RemoveSystemFile(paths.unit, &error);
    // Makes systemd drop the removed unit from memory; it runs even when the removal failed.
    RunSystemctl({"daemon-reload"});
    if (!removed) {
        global.LogEvent("Delete service from system failed: " + error, kEventError);
        global.ConsolePrint(error);
        return false;
    }
    global.LogEvent("Velmo service unregister finished", kEventInformation);
    return true;
}

bool CVelmoServiceModule::Install(Global& global)
{
    const SystemFilePaths paths = DefaultSystemFilePaths();
    const std::optional<std::string> unit = RenderUnitFile(ProgramPath(global));
    // Stays as the message when no unit text could be made, because InstallSystemFile is then not
    // called.
    std::string error = "the program path cannot be written in a unit file";
    if (!unit || !InstallSystemFile(paths.unit, *unit, &error)) {
        global.ConsolePrint(error);
        return false;
    }
    // systemd has to read the new file before the unit can be enabled. Both commands run before
    // either result is judged.
    const SystemctlResult reload = RunSystemctl({"daemon-reload"});
    const SystemctlResult enable = RunSystemctl({"enable", kUnitName});
    if (!reload.launched || !enable.launched || reload.exitStatus != 0 ||
        enable.exitStatus != 0) {
        global.ConsolePrint("systemctl could not enable " + std::string(kUnitName));
        return false;
    }
    return true;
}

bool CVelmoServiceModule::RegisterServer(Global& global)
{
    // Any earlier installation is stopped and removed first, so registering twice replaces the
    // unit. The result is ignored.
    Uninstall(global);
    // The group must exist before the bus loads the policy that names it.
    AddCallerGroup(global);
    const SystemFilePaths paths = DefaultSystemFilePaths();
    const std::optional<std::string> activation = RenderActivationFile(ProgramPath(global));
    std::string error;
    // The policy is written only if the activation file was, and the bus is asked to reload only
    // when both are in place. A failure is reported, but Install still runs, and its result alone
    // is returned.
    if (!activation || !InstallSystemFile(paths.activation, *activation, &error) ||
        !InstallSystemFile(paths.policy, PolicyFileText(), &error)) {
        global.LogEvent(Global::LoadStringResource(IDS_REGISTER_BUS_FAILED), kEventInformation);
        global.ConsolePrint(error);
    } else {
        ReloadBusPolicy(global);
    }
    if (!Install(global)) {
        global.LogEvent("Register Velmo's server failed.", kEventError);
        return false;
    }
    global.LogEvent("Service register succeed", kEventInformation);
    return true;
}

// Every step is tried even if an earlier one failed, and success needs all of them. The activation
// file goes before the service is stopped, the policy file after.
bool CVelmoServiceModule::UnregisterServer(Global& global)
{
    const SystemFilePaths paths = DefaultSystemFilePaths();
    std::string error;
    bool removed = RemoveSystemFile(paths.activation, &error);
    const bool uninstalled = Uninstall(global);
    // The call stands left of &&, so the policy file is removed even when removed is already
    // false.
    removed = RemoveSystemFile(paths.policy, &error) && removed;
    if (!removed)
        global.ConsolePrint(error);
    return uninstalled && removed;
}

bool CVelmoServiceModule::ControlServiceCmd(Global& global, bool start)
{
    // Passes the command to systemctl under the same unit name that Install enables.
    const SystemctlResult result = RunSystemctl({start ? "start" : "stop", kUnitName});
    bool done = false;
    // The exit status is looked at only if systemctl could be launched; otherwise the launch error
    // is logged. Codes are logged in hexadecimal, so an exit status of 16 reads 0x10.
    if (!result.launched)
        global.LogEvent(Global::LoadStringResource(IDS_OPEN_MANAGER_FAILED) + " : 0x" +
                            Hex(static_cast<unsigned>(result.error)),
                        kEventError);
    else if (result.exitStatus == kSystemctlUnitNotFound)
        global.LogEvent(Global::LoadStringResource(IDS_OPEN_SERVICE_FAILED) + " : 0x" +
                            Hex(static_cast<unsigned>(result.exitStatus)),
                        kEventError);
    else if (result.exitStatus != 0)
        global.LogEvent(Global::LoadStringResource(IDS_START_FAILED) + " : 0x" +
                            Hex(static_cast<unsigned>(result.exitStatus)),
                        kEventError);
    else
        done = true;
    const std::string verb = start ? "start" : "stop";
    // The log gets the cause of a failure, the console one plain line for either outcome.
    global.ConsolePrint(done ? "Success to " + verb + " the service."
                             : "Fail to " + verb + " the service.");
    return done;
}
