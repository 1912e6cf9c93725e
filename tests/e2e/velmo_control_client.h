#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/hresult.h"
#include "service/bus_byte_arrays.h" // before the proxy
#include "velmo_control_proxy.h"

namespace e2e {

// What a caller of the service sees for a failed call, as the desktop program maps it.
inline int32_t HresultOfBusError(const sdbus::Error& error)
{
    const std::string name = error.getName();
    const std::string message = error.getMessage();
    auto is = [&](std::string_view suffix) {
        return name == "org.freedesktop.DBus.Error." + std::string(suffix);
    };
    if (is("NoReply") || is("Timeout"))
        return E_FAIL; // a slow reply fails that call only
    if (is("ServiceUnknown") || is("NameHasNoOwner") ||
        name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0 ||
        message.find("Connection refused") != std::string::npos ||
        message.find("No such file or directory") != std::string::npos)
        return RPC_S_SERVER_UNAVAILABLE;
    if (is("Disconnected") || message.find("Transport endpoint is not connected") != std::string::npos ||
        message.find("Connection reset") != std::string::npos ||
        message.find("Broken pipe") != std::string::npos)
        return RPC_E_DISCONNECTED;
    if (is("AccessDenied"))
        return E_ACCESSDENIED;
    if (is("InvalidArgs"))
        return E_INVALIDARG;
    return E_FAIL;
}

// Runs one call; the result code of the call or of its failure on the bus.
template <typename Call> int32_t Hr(Call call)
{
    try {
        return call();
    } catch (const sdbus::Error& error) {
        return HresultOfBusError(error);
    }
}

// A desktop program's connection to the service: every method of the table through the proxy
// generated from it, and the signals as they arrive.
class ControlClient final
    : public sdbus::ProxyInterfaces<org::velmo::IResult_proxy, org::velmo::IEvent_proxy>
{
  public:
    // The proxy owns the connection and reads it on its own thread.
    explicit ControlClient(std::unique_ptr<sdbus::IConnection> connection)
        : ProxyInterfaces(std::move(connection), "org.velmo.DataExchangeCenter",
                          "/org/velmo/DataExchangeCenter")
    {
        registerProxy();
    }
    ~ControlClient() { unregisterProxy(); }

    // Connects to the bus named by DBUS_SYSTEM_BUS_ADDRESS and reads its signals on a thread.
    static std::unique_ptr<ControlClient> Connect()
    {
        return std::make_unique<ControlClient>(sdbus::createSystemBusConnection());
    }

    sdbus::IProxy& Proxy() { return getProxy(); }

    struct Signal {
        std::string name;
        int64_t value;
    };
    std::vector<Signal> Signals()
    {
        std::lock_guard lock(m_lock);
        return m_signals;
    }
    // The states the service announced (StatusChanged) from signal number since on.
    std::vector<int64_t> StatusCodes(size_t since)
    {
        std::vector<int64_t> codes;
        std::lock_guard lock(m_lock);
        for (size_t i = since; i < m_signals.size(); ++i)
            if (m_signals[i].name == "StatusChanged")
                codes.push_back(m_signals[i].value);
        return codes;
    }

  private:
    void Record(std::string name, int64_t value)
    {
        std::lock_guard lock(m_lock);
        m_signals.push_back({std::move(name), value});
    }
    void onStatusChanged(const int32_t& status) override { Record("StatusChanged", status); }
    void onScheduleBegin() override { Record("ScheduleBegin", 0); }
    void onScheduleTimeChanged(const int64_t& next) override { Record("ScheduleTimeChanged", next); }
    void onSpecialCase(const int32_t& code) override { Record("SpecialCase", code); }

    std::mutex m_lock;
    std::vector<Signal> m_signals;
};

} // namespace e2e
