#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "viewer/OsirixViewer.hpp"

namespace pralo::test {

// The connector's kind of viewer, asked at `port` (a stand-in's on [::1]) as a transfer asks it.
inline std::unique_ptr<OsirixViewer> viewerAt(int port, const ViewerSetup& setup = {}) {
    auto viewer = std::make_unique<OsirixViewer>(setup);
    if (!viewer->listenAt(std::to_string(port))) ADD_FAILURE() << "no port to listen at: " << port;
    return viewer;
}

}  // namespace pralo::test
