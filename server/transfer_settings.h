#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalogue/transfer_job.h"

class ProtocolEnvironment;
class UploadWorker;
class DownloadWorker;

// The session values a job is sent under.
struct TransferSession {
    uint32_t sessionId = 0;
    std::u16string sessionSecret;
    // The machine GUID (resume state) or the signed-in user id.
    std::u16string identity;

    bool IsValid() const { return sessionId != 0 && !identity.empty(); }
};

// The calls of the upload side up into the backup operation.
struct UploadOperationLinks {
    // Records the job for resumption: index -1 for the file's first record, else the last
    // block stored. Its result is not looked at. Empty: nothing is recorded.
    std::function<int(const CUploadJob& job, int32_t index, int32_t blockSize,
                      const std::u16string& versionValue)>
        storeBackupJobs;
};

// Everything the transfer side reads from outside, with the service's defaults. Tests give a
// loopback server, millisecond pauses and their own sources.
struct TransferSettings {
    std::u16string serverName; // host[:port] of the transfer endpoint
    uint32_t requestTimeOutMs = 120000;
    uint32_t connectTimeOutMs = 5000; // one connect attempt

    // Pauses between retries of a failed block, connect, creation or release. One that failed
    // because the server could not be reached (no connection, the request or its reply cut
    // off or timed out, a 5xx, 408 or 429) is tried again without limit until a stop, after a
    // pause from the first doubling up to the most, so an outage of any length is waited out;
    // the pause ends early once the server answers again (ServerWait).
    // One the server answered without taking (a refusal, a refusing 4xx, a reply that cannot
    // be deciphered or read), or that failed here, is tried again after the first pause and
    // fails for good after maxAnsweredFailures of those since the last success; so does an
    // upload the server restarts that often.
    uint32_t retryFirstPauseMs = 100;
    uint32_t retryMostPauseMs = 60000;
    uint32_t maxAnsweredFailures = 10;
    // Waits while the network is down: the admin's before and after a creation, the task's.
    uint32_t noNetworkWaitMs = 10000;
    uint32_t taskNoNetworkWaitMs = 1000;
    // Pause between releases of the server's partial file after an outage.
    uint32_t releasePauseMs = 5000;

    // Uploads in flight at once (each with its creation, task and connection); the next files'
    // creations overlap the current files' blocks.
    uint32_t maxRunningUploads = 8;

    // Bounds of the engine's stops.
    uint32_t dispatcherStopWaitMs = 2000;
    uint32_t removeStopWaitMs = 60000;
    uint32_t clearStopWaitMs = 1000;

    // Restore downloads running at once; more wait pending. The update package is not counted.
    uint32_t runningDownloads = 3;

    // Session of upload and restore jobs: the resume state's. Of new-run downloads: the
    // signed-in session (Util_GetSessionInfo).
    std::function<TransferSession()> resumeSession;
    std::function<TransferSession()> signedInSession;
    // Whether the network detector reports a connection. Empty: always.
    std::function<bool()> networkConnected;
    // The account's "Totalspace" and "Usedspace" texts.
    std::function<void(std::u16string& total, std::u16string& used)> spaceTexts;
    // Given to the encoders and decoders (session id fallback, used space); may be null.
    ProtocolEnvironment* protocolEnvironment = nullptr;
    UploadOperationLinks uploadLinks;

    // Workers the dispatcher makes; empty: CUploadAdmin, and no downloads (refused at start).
    std::function<std::unique_ptr<UploadWorker>()> makeUploadWorker;
    std::function<std::unique_ptr<DownloadWorker>()> makeDownloadWorker;
};

// The service's settings: the registry's server name, the resume state's session, the
// registry's space values; the rest as above.
TransferSettings DefaultTransferSettings();

// "Totalspace"/"Usedspace" as unsigned 64-bit decimal numbers: leading digits, saturating;
// none gives 0.
uint64_t ParseSpaceText(const std::u16string& text);

// The pause before retry number failures + 1: the first pause, doubled per failure, at most
// the most pause.
uint32_t RetryPauseMs(const TransferSettings& settings, uint32_t failures);

// The retries of one step of a transfer (a block, a connect, a creation, a release): counts
// its failures since the last success and gives the pause before the next attempt.
class TransferRetries
{
  public:
    explicit TransferRetries(const TransferSettings& settings) : m_settings(settings) {}

    // One more failure; unreached: the server was not reached. The pause before the next
    // attempt (growing while unreached, the first pause after an answer), or nullopt when the
    // step fails for good (only after answered failures).
    std::optional<uint32_t> Failed(bool unreached);
    void Succeeded();

  private:
    const TransferSettings& m_settings;
    uint32_t m_failures = 0;
    uint32_t m_answered = 0;
};
