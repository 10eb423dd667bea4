#pragma once

namespace pralo {

// libcurl's process-wide set-up, done once before the first handle is made. Everything that
// makes curl handles calls this first; it is cheap after the first call.
void initCurlOnce();

}  // namespace pralo
