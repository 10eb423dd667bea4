/*
 * Builds the OsiriX-family viewer from the setup and hands its ownership to the caller.
 */
#include "viewer/MakeViewer.hpp"

#include "viewer/OsirixViewer.hpp"

namespace pralo {

std::unique_ptr<Viewer> makeViewer(const ViewerSetup& setup) {
    return std::make_unique<OsirixViewer>(setup);
}

}  // namespace pralo
