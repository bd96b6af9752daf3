/*
 * Creates a workspace's memory files where they are missing and answers, as JSON, what was found
 * or made. Both handlers check their argument first and do the file work inside `run_job`, so a
 * thrown exception becomes a command error with the job's prefix, while failures returned as
 * values keep their own text. The work waits on the disk, so both commands are registered for the
 * blocking pool.
 */
#include "workspace_files/memory_rule_commands.hpp"

#include "workspace_files/memory_rules.hpp"
#include "workspace_files/path_safety.hpp"

#include <boost/json/object.hpp>

#include <exception>
#include <string>

namespace quillop::workspace_files {
namespace {

using framework::command_error;
using framework::CommandCall;
using framework::CommandResult;

boost::json::object state_json(memory_rules::MemoryRuleFileState const& state) {
  return {{"filename", state.filename},
          {"relativePath", state.relative_path},
          {"created", state.created}};
}

// Runs one job's work; what it throws is answered as the job's failure after `prefix`.
template <class Work>
CommandResult run_job(std::string_view prefix, Work&& work) {
  try {
    return work();
  } catch (std::exception const& error) {
    return command_error(std::string(prefix) + error.what());
  } catch (...) {
    return command_error(std::string(prefix) + "unknown failure");
  }
}

CommandResult cmd_ensure_memory_rule_substrate(CommandCall const& call) {
  auto workspace = call.args().required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  // Capturing by reference holds because `run_job` calls the work before it returns. The result
  // type is spelled out since the returns differ: an error in some branches, a JSON object in the
  // last.
  return run_job("ensure memory rule substrate task failed: ", [&]() -> CommandResult {
    auto root = path_safety::validate_workspace_root(*workspace);
    if (!root) return command_error(root.error());
    auto ensured = memory_rules::ensure_memory_rule_substrate(*root);
    if (!ensured) return command_error(ensured.error());
    return boost::json::object{{"soul", state_json(ensured->soul)},
                               {"user", state_json(ensured->user)},
                               {"memory", state_json(ensured->memory)}};
  });
}

CommandResult cmd_ensure_update_memory_file(CommandCall const& call) {
  auto workspace = call.args().required<std::string>("workspacePath");
  if (!workspace) return command_error(workspace.error());
  return run_job("ensure UPDATE_MEMORY.md task failed: ", [&]() -> CommandResult {
    // The workspace text is passed on as it came: the callee validates the root itself, and
    // ensures the rule files before `UPDATE_MEMORY.md`, though only the latter is reported here.
    auto ensured = memory_rules::ensure_update_memory_file_for_workspace(*workspace);
    if (!ensured) return command_error(ensured.error());
    return boost::json::object{{"content", ensured->content}, {"created", ensured->created}};
  });
}

}  // namespace

std::vector<framework::Command> memory_rule_commands() {
  return {
      framework::on_blocking_pool("cmd_ensure_memory_rule_substrate",
                                  &cmd_ensure_memory_rule_substrate),
      framework::on_blocking_pool("cmd_ensure_update_memory_file", &cmd_ensure_update_memory_file),
  };
}

}  // namespace quillop::workspace_files
