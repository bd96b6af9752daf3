#pragma once

// The managed command-line runtime in the application: one step that builds its service on
// the root's runtime and clock (timings scaled by `QUILLOP_MANAGED_CODEX_TIMING_SCALE`, read
// once here) and its downloader (the download host and key from the environment, read once
// here too) and hands both to the commands as managed state; at every exit the step kills a
// background sign-in that still runs, so no tool outlives the application.
//
// Thread-safety: the step runs on the main thread.

#include "app/services.hpp"

namespace quillop::app::managed_codex_wiring {

// The scale of the managed runtime's timings from the environment; 1 when unset or not a
// positive number.
double timing_scale_from_environment();

ServiceStep managed_codex_step(Services& root);

}  // namespace quillop::app::managed_codex_wiring
