#include "server/transfer_settings.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "catalogue/persist_manager.h"
#include "platform/config_utils.h"
#include "platform/registry_read_cache.h"

namespace
{

constexpr char16_t kSpaceKey[] = u"SOFTWARE\\Velmo\\Space";

TransferSession ResumeStateSession()
{
    PersistManager* persist = PersistManager::CreateInstance();
    std::lock_guard<CECMutex> lock(persist->GetPersistLock());
    const CResumeValues& values = persist->Values();
    return {values.SessionID, values.SessionSecret, values.MachineGUID};
}

} // namespace

uint64_t ParseSpaceText(const std::u16string& text)
{
    uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            break;
        const uint64_t digit = static_cast<uint64_t>(c - u'0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

uint32_t RetryPauseMs(const TransferSettings& settings, uint32_t failures)
{
    uint64_t pause = settings.retryFirstPauseMs;
    for (uint32_t i = 1; i < failures && pause < settings.retryMostPauseMs; ++i)
        pause *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(pause, settings.retryMostPauseMs));
}

std::optional<uint32_t> TransferRetries::Failed(bool unreached)
{
    if (m_failures < UINT32_MAX)
        ++m_failures;
    if (unreached)
        return RetryPauseMs(m_settings, m_failures);
    if (++m_answered >= m_settings.maxAnsweredFailures)
        return std::nullopt;
    // A server that answers is there: its refusals are tried again after the short pause, so
    // a file it keeps refusing fails within about a second rather than a minute.
    return std::min(m_settings.retryFirstPauseMs, m_settings.retryMostPauseMs);
}

void TransferRetries::Succeeded()
{
    m_failures = 0;
    m_answered = 0;
}

TransferSettings DefaultTransferSettings()
{
    TransferSettings settings;
    settings.serverName = Util_GetServerName();
    settings.resumeSession = ResumeStateSession;
    // Each download waits mostly on the server's answer and the disk: several files in flight
    // keep both busy.
    settings.runningDownloads = 8;
    // Read for every file's quota check: the registry is parsed again only after it changed.
    settings.spaceTexts = [](std::u16string& total, std::u16string& used) {
        total = RegistryReadCache::Shared().String(u"Totalspace", kSpaceKey);
        used = RegistryReadCache::Shared().String(u"Usedspace", kSpaceKey);
    };
    return settings;
}
