#pragma once

// The first step of setup: installs the general logger with a standard-output target that
// never fails and, when its folder and file can be made, a file target in the framework's
// log folder ("<product>.log"). Never fails; a missing file target is explained on
// standard error.

#include "framework/app.hpp"

namespace quillop::app::boot_logging {

void install(framework::AppHandle const& app);

// Writes `bytes` to standard error, ignoring any failure.
void raw_stderr(std::string_view bytes);

}  // namespace quillop::app::boot_logging
