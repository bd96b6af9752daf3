#pragma once

// The application's IPC commands: the lists of every area that answers the interface, joined
// into one table. A later area adds its list here; its commands live in its own
// `commands.cpp`.

#include "framework/command.hpp"

#include <expected>
#include <string>

namespace quillop::app {

framework::CommandTable const& ipc_table();

// Fails, naming it, when two areas list a command of one name; checked once at start-up.
std::expected<void, std::string> check_ipc_table();

// The framework's invoke handler: false for a name not in the table (the framework then
// answers "Command <name> not found").
bool invoke_command(framework::AppHandle const& app, framework::Invocation& invocation);

// The framework's in-place handler: answers a call to a command that runs in place where it
// arrives, and dispatches one that tries in place first (its attempt answers there, or its
// task is started from there); false, leaving the call untouched, for every other name.
bool invoke_command_in_place(framework::AppHandle const& app, framework::Invocation& invocation);

}  // namespace quillop::app
