#pragma once

#include <cstdint>
#include <string>

// What the backup and restore operations tell the desktop program through the service host.
// The host implements it; every call returns at once and never waits on the desktop program.
class OperationEvents
{
  public:
    // Status change kinds.
    static constexpr int kBackupStatus = 1;
    static constexpr int kRestoreStatus = 2;

    // Special cases.
    static constexpr int kNoBackupFolder = 1;
    static constexpr int kComputerDeleted = 2;
    static constexpr int kAccountExpired = 3;
    static constexpr int kDiskSpaceLow = 4;
    static constexpr int kDiskSpaceRecovered = 5;

    // Event record kinds.
    static constexpr int kEventError = 0;
    static constexpr int kEventWarning = 1;
    static constexpr int kEventInformation = 2;

    virtual ~OperationEvents() = default;
    // A new backup (kind 1) or restore (kind 2) state, with the value announced.
    virtual void StatusChanged(int kind, int32_t state) = 0;
    virtual void SpecialCase(int code) = 0;
    virtual void ScheduleBegin() = 0;
    virtual void ScheduleTimeChanged() = 0;
    // One event-log record under the service's name.
    virtual void EventRecord(const std::string& text, int kind) = 0;
};

// Says nothing; for owners that were given no events.
class SilentOperationEvents : public OperationEvents
{
  public:
    void StatusChanged(int, int32_t) override {}
    void SpecialCase(int) override {}
    void ScheduleBegin() override {}
    void ScheduleTimeChanged() override {}
    void EventRecord(const std::string&, int) override {}
};
