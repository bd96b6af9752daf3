#pragma once
// The IPC commands of the terminals: create, write, resize and close. Each runs as a task on
// the runtime and finds the `TerminalManager` the application keeps as managed state.
#include "framework/command.hpp"

#include <span>

namespace quillop::terminal {

std::span<framework::Command const> commands();

}  // namespace quillop::terminal
