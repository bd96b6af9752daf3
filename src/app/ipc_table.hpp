#pragma once

// The table of the application's IPC commands: each name maps to its body, which lives with
// the subsystem that owns its data. A body first decodes all its arguments through
// `CommandArgs` (so a call with bad arguments changes nothing), then acts, and answers a JSON
// result or its error value. Synchronous bodies run on the main thread, start to finish;
// asynchronous ones run as tasks of their own on the runtime, any number at once, and answer
// in no fixed order. Later subsystems add their commands here.

#include "framework/app.hpp"
#include "framework/command_args.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillop::app {

using CommandResult = std::expected<boost::json::value, boost::json::value>;

// What an asynchronous body owns: its own copy of the call.
struct CommandCall {
  framework::AppHandle app;
  std::string command;
  framework::Payload payload;
  // Valid while the call lives.
  framework::CommandArgs args() const { return framework::CommandArgs(command, payload); }
};

enum class CommandMode { synchronous, asynchronous };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandResult (*sync_body)(framework::AppHandle const& app, framework::CommandArgs const& args) = nullptr;
  boost::asio::awaitable<CommandResult> (*async_body)(CommandCall call) = nullptr;
};

std::span<CommandEntry const> command_table();

// Exact, byte-for-byte lookup; allocates nothing.
CommandEntry const* find_command(std::string_view name);

// Runs `entry` for `invocation` and answers through its resolver: at once for a synchronous
// entry, from a runtime task for an asynchronous one. A body that throws is answered with
// "command <name> failed: <what>" and logged.
void dispatch(CommandEntry const& entry, framework::AppHandle const& app, framework::Invocation& invocation);

// The framework's invoke handler: false for a name not in the table (the framework then
// answers "Command <name> not found").
bool invoke_command(framework::AppHandle const& app, framework::Invocation& invocation);

}  // namespace quillop::app
