// The reduced REST API served when the daemon setting ENABLE_MOCK_ROUTES is on: canned replies
// on the paths pathctl knows (start, restart and stop on their short paths), nothing changed.
#pragma once

#include <vector>

#include "pkg/api/router.h"

namespace pkg::api {

// The 13 rows; `system_info` is the real system information handler.
std::vector<EndpointEntry> MockEndpointTable(HttpHandler system_info);

}  // namespace pkg::api
