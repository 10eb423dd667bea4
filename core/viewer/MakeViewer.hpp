#pragma once

#include <memory>

#include "viewer/Viewer.hpp"

namespace pralo {

// The one place a viewer is built: the kind the connector delivers to, the OsiriX family's.
std::unique_ptr<Viewer> makeViewer(const ViewerSetup& setup);

}  // namespace pralo
