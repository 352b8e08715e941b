// The two ways a fithost command fails: main prints either in one line and
// exits 1 for a Failure, 2 for a UsageError.
#pragma once

#include <stdexcept>

namespace fithost {

// A failure the user is told about in one line; main prints it and exits 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command line that asks for something impossible; main prints it and exits 2.
struct UsageError : Failure {
  using Failure::Failure;
};

}  // namespace fithost
