// The host loop's own work on each tile, sized once per file to one tile's
// decode: shared by the read-ahead loop and its floor.
#pragma once

#include <cstdint>

#include "cases.h"

namespace fitbench {

// The host's work on one tile: a dependent chain of steps over its bytes.
// Never inlined, so that the calibration times the very code the loop runs.
[[gnu::noinline]] uint64_t hostWork(const uint8_t* data, int64_t size, int64_t steps);

// A steady clock in nanoseconds.
double nowNs();

// Measures, once per file, the time of one tile read with read-ahead off,
// and sizes the host's work per tile to match it (c.workSteps).
bool calibrateWork(Case& c);

}  // namespace fitbench
