#pragma once

#include "service/control_links.h"

class CVELMOOnlineNetworkProxy;

// Points the control interface's catalogue requests at the network proxy: the machine list,
// the file pages (always 100 rows, the proxy checks, counts and queues in one step), the file
// versions and their answers.
void LinkNetworkProxy(ControlLinks& links, CVELMOOnlineNetworkProxy& proxy);
