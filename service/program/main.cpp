// VelmoService: the backup service's program.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <malloc.h>

#include "service/control_backup_links.h"
#include "service/control_links.h"
#include "service/control_network_links.h"
#include "service/control_restore_links.h"
#include "service/control_update_links.h"
#include "service/data_exchange_center.h"
#include "service/global.h"
#include "service/request_counter.h"
#include "service/service_module.h"
#include "service/signal_watcher.h"
#include "service/status_notifier.h"

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask and only the signal
    // thread ever sees SIGTERM and SIGINT.
    SignalWatcher::BlockStopSignals();
    // Dozens of short-lived transfer and packaging threads would each get a malloc arena that
    // keeps its high-water mark: a large restore's memory then stays twice its live heap.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 2);
    try {
        CVelmoServiceModule module;
        RequestCounters requestCounters;
        // The managers' entries of the control interface; each is linked as its manager
        // joins the host (an empty one answers E_FAIL).
        ControlLinks controlLinks;
        Global global(requestCounters, std::make_unique<SystemdNotifier>());
        // Linked before the control object exists, so no call ever sees a link change.
        LinkNetworkProxy(controlLinks, global.m_onlineNetworkProxy);
        LinkRestoreManager(controlLinks, global.m_restoreManager, global.m_velmoSpeedDetector);
        LinkBackupRun(controlLinks, global.m_backupOperationManager,
                      global.m_velmoBackupScheduleManager);
        LinkRestoreStart(controlLinks, global.m_backupOperationManager, global.m_scanningManager,
                         global.m_restoreManager);
        // The package goes where the last sign-in's offer named it.
        LinkUpdateDownload(controlLinks, global.m_downloadFileManager,
                           [&global] { return global.GetUpdateOffer().filePath; });
        global.SetControlEndpoint(std::make_shared<CDataExchangeCenter>(global, controlLinks));
        return module.Main(argc, argv, global);
    } catch (const GlobalInitError& error) {
        std::fprintf(stderr, "VelmoService: the program folder cannot be named (0x%08x)\n",
                     static_cast<unsigned>(error.code));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VelmoService: %s\n", error.what());
    }
    return kExitFailure;
}
