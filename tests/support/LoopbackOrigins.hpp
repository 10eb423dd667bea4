#pragma once

#include "rules/Approval.hpp"

namespace pralo::test {

// The origins this build was configured with, the loopback on `port`: a test's own demo-server
// listens on a free port, so tests run side by side instead of taking turns on 8080.
inline ServerOrigins loopbackOn(int port) {
    ServerOrigins origins = configuredOrigins();
    origins.loopbackPort = port;
    return origins;
}

}  // namespace pralo::test
