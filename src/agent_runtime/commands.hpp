#pragma once
// The IPC commands of the agent runtimes: which runtimes this machine has, and whether a
// stored session can be opened again.
#include "framework/command.hpp"

#include <span>

namespace quillop::agent_runtime {

std::span<framework::Command const> commands();

// {sessionId, agentDir} -> boolean (`can_restore_session`, checked on the blocking pool).
// Fails only for a bad argument.
boost::asio::awaitable<framework::CommandResult> cmd_can_restore_session(framework::CommandCall call);

// {} -> {"builtin": ..., "codex": ...}: the managed `RuntimeDetectionService`'s `detect` on
// the blocking pool; an empty object when that task fails. Fails only with "runtime
// detection is not available" before the application manages the service.
boost::asio::awaitable<framework::CommandResult> cmd_detect_runtimes(framework::CommandCall call);

}  // namespace quillop::agent_runtime
