/*
 * Offers the session list as a runtime command: it reads the optional folder argument, runs the
 * file work on the blocking pool and moves the resulting rows into a JSON array.
 */
#include "session/commands.hpp"

#include "runtime/runtime.hpp"
#include "session/session_metadata.hpp"

#include <array>
#include <exception>

#include <boost/json/array.hpp>

namespace quillop::session {
namespace {

using framework::CommandCall;
using framework::CommandResult;
using session_metadata::read_session_metadata;

constexpr std::array kCommands = {
    framework::as_runtime_task("cmd_list_session_metadata", &cmd_list_session_metadata),
};

}  // namespace

std::span<framework::Command const> commands() { return kCommands; }

boost::asio::awaitable<CommandResult> cmd_list_session_metadata(CommandCall call) {
  auto const args = call.args();
  auto agent_dir = args.optional<std::string>("agentDir");
  if (!agent_dir) co_return framework::command_error(agent_dir.error());
  // The job owns its folder text, so it does not depend on the call's arguments while it runs on
  // another thread.
  auto job = [agent_dir = std::move(*agent_dir)] { return read_session_metadata(agent_dir); };
  auto work = call.app.runtime().spawn_blocking(std::move(job));
  // Filled only by the handler below; an answer and an error from the reader both return inside
  // the `try`.
  std::string failure;
  try {
    auto rows = co_await std::move(work);
    if (!rows) co_return framework::command_error(rows.error());
    boost::json::array answer;
    answer.reserve(rows->size());
    for (auto& row : *rows) answer.emplace_back(std::move(row));
    co_return boost::json::value(std::move(answer));
  } catch (std::exception const& error) {
    failure = error.what();
  }
  co_return framework::command_error("读取会话元数据任务失败：" + failure);
}

}  // namespace quillop::session
