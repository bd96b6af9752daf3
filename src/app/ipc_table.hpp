#pragma once

// The table of the application's IPC commands: each name maps to its body, which lives with
// the subsystem that owns its data. A body first decodes all its arguments through
// `CommandArgs` (so a call with bad arguments changes nothing), then acts, and answers a JSON
// result or its error value. Later subsystems add their commands here.

#include "framework/app.hpp"
#include "framework/command_args.hpp"

#include <expected>
#include <span>
#include <string_view>

namespace quillop::app {

using CommandResult = std::expected<boost::json::value, boost::json::value>;

enum class CommandMode { synchronous, asynchronous };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  // Synchronous: runs on the main thread, start to finish.
  CommandResult (*body)(framework::AppHandle const& app, framework::CommandArgs const& args);
};

std::span<CommandEntry const> command_table();

// Exact, byte-for-byte lookup; allocates nothing.
CommandEntry const* find_command(std::string_view name);

// The framework's invoke handler: false for a name not in the table (the framework then
// answers "Command <name> not found"); otherwise answers through the invocation's resolver.
bool invoke_command(framework::AppHandle const& app, framework::Invocation& invocation);

}  // namespace quillop::app
