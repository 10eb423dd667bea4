#pragma once

#include "rules/Timing.hpp"

namespace pralo::test {

// Time limits shrunk so that waiting for a viewer that never answers takes a second, not
// minutes, and retries pause for milliseconds.
Timing quickTiming();

}  // namespace pralo::test
