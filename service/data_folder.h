#pragma once

#include <string>

// Makes the client data folder ready for the service: created with its missing parents, a
// folder (not a link or file), owned by the service's own user and mode 0700 (a wider mode is
// narrowed). False, with the reason in *error, when it cannot be made so.
bool PrepareDataFolder(const std::string& folder, std::string* error);
