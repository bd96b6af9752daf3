#pragma once

// The windowed application: `run` decides first, through the single-instance rendezvous,
// whether this process is the data folder's one instance; only the instance that won builds
// the shared objects and the application and runs it until it exits.

#include <span>
#include <string>

namespace quillop::app {

// Returns the process's exit code. Call once, on the main thread, with every fatal signal
// handler still at its default; SIGINT and SIGTERM must be blocked in every thread (they
// become an exit request with code 0).
int run(std::span<std::string const> arguments);

}  // namespace quillop::app
