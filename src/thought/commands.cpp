/*
 * Answers one IPC call by reading the filter argument, looking up the managed ThoughtStore and
 * awaiting its list, then turning the result into JSON; a bad filter or an absent store ends the
 * call with a command error.
 */
#include "thought/commands.hpp"

#include <utility>

#include "json/json.hpp"
#include "thought/thought_store.hpp"

namespace quillop::thought {

namespace {

using framework::CommandCall;
using framework::CommandResult;

boost::asio::awaitable<CommandResult> cmd_thought_list(CommandCall call) {
  auto const args = call.args();
  auto filter = args.optional<ThoughtListFilter>("filter");
  if (!filter) co_return framework::command_error(filter.error());
  auto store = call.app.try_state<ThoughtStore>();
  if (!store) co_return framework::command_error("thought store not initialized");
  // Without a filter the default one applies, for which list keeps active thoughts only.
  auto thoughts = co_await store->list(filter->value_or(ThoughtListFilter{}));
  co_return CommandResult(json::to_value(thoughts));
}

}  // namespace

std::vector<framework::Command> commands() {
  return {framework::as_runtime_task("cmd_thought_list", &cmd_thought_list)};
}

}  // namespace quillop::thought
