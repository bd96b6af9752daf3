/*
 * Registers one asynchronous command that turns the installation's answer into a JSON boolean, or
 * its error text into a command error.
 */
#include "skills/system_skill_commands.hpp"

#include <boost/json/value.hpp>

#include "skills/system_skills.hpp"

namespace quillop::skills {

std::vector<framework::Command> system_skill_commands() {
  return {framework::as_runtime_task("cmd_sync_system_skills", &cmd_sync_system_skills)};
}

// `call` is taken by value, so it lives through the suspension.
boost::asio::awaitable<framework::CommandResult> cmd_sync_system_skills(framework::CommandCall call) {
  auto synced = sync_system_skills_for_startup(call.app);
  auto result = co_await std::move(synced);
  if (!result) co_return framework::command_error(result.error());
  co_return boost::json::value(*result);
}

}  // namespace quillop::skills
