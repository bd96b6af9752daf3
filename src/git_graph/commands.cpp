/*
 * Checks the command's arguments on the coroutine, then has the blocking pool run git and build
 * the JSON, and awaits the result. Every failure on the way is answered as a command error.
 */
#include "git_graph/commands.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "git_graph/git_graph.hpp"
#include "runtime/runtime.hpp"

namespace quillop::git_graph {

std::vector<framework::Command> commands() { return {framework::as_runtime_task("cmd_git_graph", &cmd_git_graph)}; }

boost::asio::awaitable<framework::CommandResult> cmd_git_graph(framework::CommandCall call) {
  auto const args = call.args();
  auto workspace = args.required<std::string>("workspace");
  if (!workspace) co_return framework::command_error(workspace.error());
  // Two layers: the outer one fails for an unusable argument, the inner one is empty when no limit
  // was given, hence `**limit` below.
  auto limit = args.optional<std::uint32_t>("limit");
  if (!limit) co_return framework::command_error(limit.error());
  auto git = call.app.try_state<GitGraphGit>();
  if (!git) co_return framework::command_error("git 不可用（未安装或不在 PATH）");
  std::optional<std::uint64_t> count;
  if (*limit) count = **limit;
  // The answer is built on the pool too: at 5000 commits it is no small piece of work.
  auto work = call.app.runtime().spawn_blocking(
      [git = std::move(git), workspace = std::move(*workspace), count]() -> framework::CommandResult {
        auto graph = read_git_graph(*git, workspace, count);
        if (!graph) return framework::command_error(graph.error());
        return to_json(*graph);
      });
  try {
    // An exception thrown by the job surfaces here and becomes the command's error text.
    co_return co_await std::move(work);
  } catch (std::exception const& failure) {
    co_return framework::command_error(failure.what());
  }
}

}  // namespace quillop::git_graph
