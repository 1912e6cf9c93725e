#pragma once

#include <functional>
#include <string>

#include "service/control_links.h"

class CDownloadFileManager;

// Points the update entries at the update download: slot 24 builds the job from the sign-in's
// offer for the version the desktop program names and starts it, answering the package's path
// (packagePath); slot 27 cancels it; the progress snapshot of type 2 reads it.
void LinkUpdateDownload(ControlLinks& links, CDownloadFileManager& download,
                        std::function<std::string()> packagePath);
