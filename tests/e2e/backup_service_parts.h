/*
 * Builds every manager of a backup in one constructor and joins them by callbacks, so a test can
 * drive real runs against a server. A file goes from the scan to packaging, from there to the
 * backup upload manager and on to the transfer manager, each hand-over being a lambda set here.
 * The run object is made before those four and gets its links to them at the end, since each side
 * needs the other. Callers construct the object, call StartUp, drive the run and call ShutDown
 * before letting it go.
 */
#pragma once

// The managers of a backup run built and wired as the service builds them, for whole-run tests
// and the benchmark: scan, packaging, backup upload manager, transfer manager, network manager
// and proxy, the run itself and the restore, over a signed-in session to a backup server.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "catalogue/history_manager.h"
#include "catalogue/persist_manager.h"
#include "operations/backup_operation_manager.h"
#include "operations/backup_package_manager.h"
#include "operations/backup_run_wiring.h"
#include "operations/front_half_fakes.h"
#include "operations/restore_links.h"
#include "operations/restore_manager.h"
#include "operations/run_network.h"
#include "operations/scanning_manager.h"
#include "platform/utf16.h"
#include "server/backup_upload_manager.h"
#include "server/download_engine.h"
#include "server/login_manager.h"
#include "server/network_manager.h"
#include "server/network_proxy.h"
#include "server/transfer_manager.h"

// A signed-in session: the sign-in manager, its protocol environment, the server's host and
// this machine's GUID, and the registry store the sign-in wrote.
struct BackupServerSession {
    // Both pointers are borrowed and must outlive the parts built on them. The login manager is
    // dereferenced while the constructor runs, so it can't be null.
    COnlineLoginManager* login = nullptr;
    ProtocolEnvironment* environment = nullptr;
    std::u16string host;
    std::u16string machineGuid;
    std::string registryPath;
};

// The managers of a backup, wired as the service wires them.
class BackupServiceParts
{
  public:
    // Many lambdas capture this and look up members such as scanning, upload or restore only when
    // called, because those are still empty when the lambda is made. No link may therefore be
    // called before the constructor has ended.
    BackupServiceParts(BackupServerSession session, const std::string& dataFolder,
                       const std::string& treeFolder, OperationEvents& events)
        : m_session(session), m_data(dataFolder), m_tree(treeFolder),
          persist(dataFolder, session.registryPath), history(dataFolder)
    {
        // Copies of the host and GUID, captured by value below, so these links don't depend on the
        // session parameter, which ends with the constructor.
        const std::u16string host = session.host;
        const std::u16string guid = session.machineGuid;
        NetworkManagerSettings netSettings;
        netSettings.serverName = host;
        netSettings.unchangedListRetryPauseMs = 5;
        netSettings.firstRetryPauseMs = 5;
        network = std::make_unique<COnlineNetworkManager>(*session.login, session.environment,
                                                          netSettings);
        NetworkProxyLinks proxyLinks;
        proxyLinks.localMachineGUID = [guid] { return guid; };
        proxy = std::make_unique<CVELMOOnlineNetworkProxy>(*network, proxyLinks);
        scanNetwork = std::make_unique<ProxyScanNetwork>(*proxy, *network);
        reportNetwork = std::make_unique<ManagerRunReportNetwork>(*network);

        BackupOperationLinks runLinks;
        runLinks.persist = &persist;
        runLinks.history = &history;
        runLinks.network = reportNetwork.get();
        runLinks.protocol = session.environment;
        runLinks.localMachineGUID = [guid] { return guid; };
        runLinks.serverName = [host] { return host; };
        // Has to exist before the transfer settings, restore, packaging, upload and scan are set
        // up, as all of them take *run. Its report network is made first for the same reason.
        run = std::make_unique<CBackupOperationManager>(events, runLinks);

        TransferSettings settings;
        settings.serverName = host;
        settings.requestTimeOutMs = 10000;
        settings.connectTimeOutMs = 2000;
        settings.retryFirstPauseMs = 5;
        settings.retryMostPauseMs = 40;
        settings.noNetworkWaitMs = 20;
        settings.taskNoNetworkWaitMs = 20;
        settings.releasePauseMs = 20;
        settings.protocolEnvironment = session.environment;
        // Reads the three values under one persist lock, so the id, secret and GUID belong to the
        // same saved state.
        settings.resumeSession = [this] {
            std::lock_guard<CECMutex> guard(persist.GetPersistLock());
            return TransferSession{persist.Values().SessionID, persist.Values().SessionSecret,
                                   persist.Values().MachineGUID};
        };
        // Fixed figures, not the account's: a total of 2^40 and nothing used. A test that fills
        // the account sees that from the server's refusal, not from here.
        settings.spaceTexts = [](std::u16string& total, std::u16string& used) {
            total = u"1099511627776";
            used = u"0";
        };
        settings.uploadLinks = BackupRunOperationLinks(*run);
        // Each call makes a new download worker linked to the restore manager, which is built
        // after the transfer manager; only the late lookup through this makes that order possible.
        settings.makeDownloadWorker = [this] {
            return std::make_unique<CDownloadAdmin>(MakeRestoreDownloadLinks(*restore));
        };
        transfer = std::make_unique<COnlineTransferManager>(settings);
        restoreSide = std::make_unique<TransferManagerRestoreSide>(*transfer);

        RestoreManagerLinks restoreLinks;
        restoreLinks.transfer = restoreSide.get();
        restoreLinks.persist = &persist;
        restoreLinks.history = &history;
        restoreLinks.registryPath = session.registryPath;
        restoreLinks.programFolder = dataFolder + "/";
        restoreLinks.backedUpFolders = [this](const std::u16string&) {
            return std::vector<std::u16string>{velmo::platform::ToUtf16(m_tree)};
        };
        // Asks the login manager at every call, so a restore gets the session as it is then, not
        // as it was at construction.
        restoreLinks.session = [this](RestoreSession& s) {
            s.sessionId = static_cast<uint32_t>(m_session.login->GetSessionID());
            s.sessionSecret = m_session.login->GetSessionSecret();
            s.userId = m_session.login->GetUserID();
            return true;
        };
        // Replaced files go to a trash inside the tree, not to the machine's.
        restoreLinks.trashHomeOf = [this](uint32_t) { return m_tree; };
        // Must come before the links are moved into the restore manager on the next line.
        BackupRunRestoreLinks(restoreLinks, *run);
        restore = std::make_unique<CRestoreManager>(events, std::move(restoreLinks));

        PackageLinks packageLinks;
        packageLinks.dataFolder = dataFolder;
        packageLinks.scanState = [this] { return scanning->GetScanState(); };
        packageLinks.sessionZipPassword = [this] { return m_session.login->GetZipPassword(); };
        // Packaging's way out: a packed file's job goes to the upload manager, whose result is
        // passed back to packaging unchanged.
        packageLinks.enqueueBackupJob = [this](CUploadJob& job, uint32_t firstJob) {
            return upload->EnQueueBackupJob(job, static_cast<int>(firstJob));
        };
        packaging = std::make_unique<CBackupPackageManager>(*run, events, disk, packageLinks);

        BackupUploadLinks uploadLinks;
        BackupRunUploadLinks(uploadLinks, *run, *packaging);
        uploadLinks.enqueueUploadJobs = [this](std::vector<CUploadJob>& jobs, int firstJob) {
            return transfer->EnQueueMultiUploadJobs(jobs, firstJob);
        };
        uploadLinks.dequeueUploadJobs = [this](const std::vector<uint32_t>& keys) {
            return transfer->DeQueueMultiUploadJobs(keys);
        };
        uploadLinks.copyRegisteredJobs = [this](std::vector<CUploadJob>& jobs) {
            transfer->Util_CopyRegisteredJobs(jobs);
        };
        uploadLinks.recomputeTotalSpeed = [this] { transfer->GetTotalSpeed(); };
        uploadLinks.localMachineGuid = [guid] { return guid; };
        uploadLinks.dataFolder = dataFolder;
        uploadLinks.networkWaitUnitMs = 5;
        // Stands in for the catalogue. Rows are appended without looking for duplicates, so a file
        // uploaded in two runs has two rows, and back() is the latest. Tests take the same lock to
        // read them.
        uploadLinks.enqueueBackUpFile = [this](const CDBBackUpFileInfo& row) {
            std::lock_guard<std::mutex> guard(catalogueLock);
            catalogueRows.push_back(row);
            return 1;
        };
        upload = std::make_unique<CBackupUploadManager>(uploadLinks);

        ScanLinks scanLinks;
        // Walks the tree anew at each call, so a folder made between two runs is found by the
        // second. With only sub/inner.txt in the tree, the one subfolder inserted is sub; the root
        // is the folder path itself.
        scanLinks.backupFolderList = [this](std::vector<CBackupFolderInfo>& out) {
            CBackupFolderInfo folder;
            folder.m_strGUID = u"F-1";
            folder.m_strName = u"tree";
            folder.m_strFolderPath = velmo::platform::ToUtf16(m_tree);
            folder.m_dwCheckFlag = 2;
            folder.m_strFilterRule = u"Temporary (*.tmp)";
            folder.m_dwFilterRuleFlag = 2;
            // Every folder below, as the folder manager maps them.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(m_tree))
                if (entry.is_directory() && !entry.is_symlink())
                    folder.InsertSubfolder(velmo::platform::ToUtf16(entry.path().string()), 1);
            // Replaces whatever the caller's list held, so the result is 1.
            out = {folder};
            return out.size();
        };
        scanLinks.sessionZipPassword = [this] { return m_session.login->GetZipPassword(); };
        scanLinks.localMachineGUID = [guid] { return guid; };
        scanLinks.skipLockedFile = [] { return false; };
        // Lets the scan match a file against what a paused run saved.
        scanLinks.findResumeItem = [this](CBackupFileInfoItem& item) {
            return persist.FindBackupPersistItem(item);
        };
        // Ownership of the item passes to packaging; the scan keeps no pointer through this link.
        scanLinks.toPackaging = [this](std::unique_ptr<CBackupFileInfoItem> item) {
            packaging->SetBackupFilePointToPackagingList(std::move(item));
        };
        scanning = std::make_unique<CScanningManager>(*run, *scanNetwork, events, scanLinks);

        BackupRunStages stages;
        BackupRunStageLinks(stages, *scanning, *packaging, *upload, *transfer, *network,
                            dataFolder);
        stages.loginSession = [this](uint32_t& id, std::u16string& secret) {
            id = static_cast<uint32_t>(m_session.login->GetSessionID());
            secret = m_session.login->GetSessionSecret();
        };
        // Only counts the call and leaves catalogueRows as they are; the cancel test expects
        // exactly one.
        stages.clearCatalogue = [this] { ++catalogueClears; };
        stages.firstRetryMs = 5;
        stages.maxRetryMs = 50;
        stages.restartWaitMs = 5;
        // Closes the circle: the run can reach the stages only from here on.
        run->SetStages(stages);
        PersistOperationHooks hooks;
        BackupRunPersistHooks(hooks, *run);
        // Set after BackupRunPersistHooks, so this is the value that stands.
        hooks.restoreCurrentFileDoneSize = [this] { return restore->CurrentFileDoneSize(); };
        persist.SetOperationHooks(hooks);
    }

    // The service's start order; workers 0: one hashing and one packing worker per core.
    bool StartUp(unsigned workers = 2)
    {
        // The first failure ends the chain: if the transfer manager fails, the scan is already
        // started and nothing after it is. Nothing is rolled back here.
        return scanning->StartUp(workers) == 1 && transfer->StartUp() && upload->StartUp() &&
               run->StartUp() == 1 && packaging->InitializePackageManager(workers) &&
               network->Start(COnlineNetworkManager::kIndexBuckets) == 1 && proxy->StartUp() == 1 &&
               restore->StartUp();
    }
    // The service's stop order.
    void ShutDown()
    {
        // The reverse of the start order, except that the run and upload managers stop before
        // packaging.
        restore->ShutDown();
        proxy->ShutDown();
        network->Stop();
        run->ShutDown();
        upload->ShutDown();
        packaging->ShutDown();
        transfer->ShutDown();
        scanning->ShutDown();
    }

    BackupServerSession m_session;
    std::string m_data;
    std::string m_tree;
    PersistManager persist;
    CHistoryManager history;
    PlentyOfDisk disk;
    // Atomic, so a test can read it without a lock.
    std::atomic<int> catalogueClears{0};
    // What the uploads gave the catalogue, in order (nothing reads it back).
    std::mutex catalogueLock;
    std::vector<CDBBackUpFileInfo> catalogueRows;
    // Members are destroyed from the bottom up, so scan, upload, packaging, restore and transfer
    // go before the run, and the run before the networks it reports through. Keep this order when
    // adding a manager. There is no destructor that calls ShutDown.
    std::unique_ptr<COnlineNetworkManager> network;
    std::unique_ptr<CVELMOOnlineNetworkProxy> proxy;
    std::unique_ptr<ProxyScanNetwork> scanNetwork;
    std::unique_ptr<ManagerRunReportNetwork> reportNetwork;
    std::unique_ptr<CBackupOperationManager> run;
    std::unique_ptr<COnlineTransferManager> transfer;
    std::unique_ptr<TransferManagerRestoreSide> restoreSide;
    std::unique_ptr<CRestoreManager> restore;
    std::unique_ptr<CBackupPackageManager> packaging;
    std::unique_ptr<CBackupUploadManager> upload;
    std::unique_ptr<CScanningManager> scanning;
};
