/*
 * Binds two command names to coroutines that move blocking work off the calling thread and turn
 * its outcome into JSON. Each coroutine checks its preconditions first, starts the work through
 * spawn_blocking and awaits it inside a try block. A failed task therefore becomes an ordinary
 * answer, not an error for the caller.
 */
#include "agent_runtime/commands.hpp"

#include "agent_runtime/detection.hpp"
#include "runtime/runtime.hpp"

#include <array>
#include <exception>

#include <boost/json/value.hpp>

namespace quillop::agent_runtime {
namespace {

using framework::CommandCall;
using framework::CommandResult;

constexpr std::array kCommands = {
    framework::as_runtime_task("cmd_can_restore_session", &cmd_can_restore_session),
    framework::as_runtime_task("cmd_detect_runtimes", &cmd_detect_runtimes),
};

}  // namespace

// The span points into the static table, so it stays valid after the call returns.
std::span<framework::Command const> commands() { return kCommands; }

boost::asio::awaitable<CommandResult> cmd_can_restore_session(CommandCall call) {
  auto args = call.args();
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) co_return framework::command_error(session_id.error());
  auto agent_dir = args.required<std::string>("agentDir");
  if (!agent_dir) co_return framework::command_error(agent_dir.error());
  // Reads the whole session list and checks the folder: off the IPC dispatch.
  auto check = call.app.runtime().spawn_blocking(
      [session_id = std::move(*session_id), agent_dir = std::move(*agent_dir)] {
        return can_restore_session(session_id, agent_dir);
      });
  bool restorable = false;
  try {
    restorable = co_await std::move(check);
  } catch (std::exception const&) {
    // A check that could not run restores nothing.
  }
  co_return boost::json::value(restorable);
}

boost::asio::awaitable<CommandResult> cmd_detect_runtimes(CommandCall call) {
  auto detection = call.app.try_state<RuntimeDetectionService>();
  if (!detection) co_return framework::command_error("runtime detection is not available");
  RuntimeDetectionMap detected;
  try {
    auto work = call.app.runtime().spawn_blocking([detection] { return detection->detect(); });
    // The map is assigned only when the task succeeds.
    detected = co_await std::move(work);
  } catch (std::exception const&) {
    detected.clear();
  }
  co_return to_json(detected);
}

}  // namespace quillop::agent_runtime
