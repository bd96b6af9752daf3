#pragma once

// The framework's timings, in one place so that tests can scale them.

#include "process/timings.hpp"

#include <chrono>

namespace quillop::framework {

struct Timings {
  // How long a shown notification's outcome (clicked, dismissed, failed) may take to arrive
  // before it is reported as having none.
  std::chrono::milliseconds notification_outcome_limit{5000};
  // For the children the plugins start (the shell's opener).
  process::Timings process;
};

}  // namespace quillop::framework
