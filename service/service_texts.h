#pragma once

#include <cstdint>
#include <string>

// The service's string table: the texts its event records and console lines take by number.
inline constexpr uint32_t IDS_REGISTER_BUS_FAILED = 1006;   // bus files not installed
inline constexpr uint32_t IDS_OPEN_MANAGER_FAILED = 1007;   // no service manager tool
inline constexpr uint32_t IDS_DESCRIPTION_FAILED = 1013;    // unit description not updated
inline constexpr uint32_t IDS_SERVICE_STOPPED = 1025;       // last record of a run
inline constexpr uint32_t IDS_OLD_SYSTEM = 1027;            // unused: no system check here
inline constexpr uint32_t IDS_ALREADY_RUNNING = 1028;       // the single-instance lock is taken
inline constexpr uint32_t IDS_OPEN_SERVICE_FAILED = 1029;   // the unit is unknown
inline constexpr uint32_t IDS_START_FAILED = 1030;          // starting or publishing failed

// The text of an entry; empty for an unknown number.
std::string LoadServiceString(uint32_t id);

// "Velmo Backup Service 1.0.0 Build 20100805 " (with its trailing blank).
std::string ServiceVersionText();
