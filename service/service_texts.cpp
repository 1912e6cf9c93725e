/*
 * Turns text numbers into the wording of event records and console lines, and builds the version
 * line. The switch is the whole table, so a new number needs a case here besides its constant.
 * Both functions return a new string and share no state.
 */
#include "service/service_texts.h"

#include <cstdio>

std::string LoadServiceString(uint32_t id)
{
    switch (id) {
    case IDS_REGISTER_BUS_FAILED:
        return "Registry COM Service from resource failed";
    case IDS_OPEN_MANAGER_FAILED:
        return "Couldn't open service manager";
    case IDS_DESCRIPTION_FAILED:
        return "Update server description failed";
    case IDS_SERVICE_STOPPED:
        return "Services stoped";
    case IDS_OLD_SYSTEM:
        return "Velmo Backup Service will only run under Windows NT version 4.0 or later.";
    case IDS_ALREADY_RUNNING:
        return "Another copy of the Velmo Backup Service is already running";
    case IDS_OPEN_SERVICE_FAILED:
        return "Couldn't open service";
    case IDS_START_FAILED:
        return "Start COM Service failed";
    default:
        return std::string();
    }
}

std::string ServiceVersionText()
{
    char text[128];
    // snprintf always terminates the text and would cut a longer one to 127 characters.
    std::snprintf(text, sizeof text, "Velmo Backup Service %d.%d.%d Build %d %s", 1, 0, 0,
                  20100805, "");
    return text;
}
