#pragma once

// The repository wiki in the application: one step that creates the process-wide wiki
// coordinator over the root's runtime and keeps it as managed state for the wiki commands.
// It runs before the management API binds, whose wiki routes reach the same coordinator as
// the process-wide instance. No exit step: nothing of it outlives the process.
//
// Thread-safety: the step runs on the main thread.

#include "app/services.hpp"

namespace quillop::app::wiki_wiring {

// "wiki coordinator".
ServiceStep coordinator_step(Services& root);

}  // namespace quillop::app::wiki_wiring
