/*
 * Answers the interface's request to switch the forced wake lock by checking the boolean argument
 * and handing the whole switch to a blocking task.
 */
#include "wake_lock/commands.hpp"

#include "runtime/runtime.hpp"
#include "wake_lock/force_wake_lock.hpp"

#include <array>
#include <exception>
#include <string>

#include <boost/json/value.hpp>

namespace quillop::wake_lock {
namespace {

boost::asio::awaitable<framework::CommandResult> cmd_set_force_wake_lock(framework::CommandCall call) {
  auto value = call.args().required<bool>("value");
  if (!value) co_return framework::command_error(value.error());
  try {
    // The switch waits on a mutex, the bus and the configuration file, so it must not occupy a
    // runtime thread. The task captures its own copies of the handle and the value.
    auto work = call.app.runtime().spawn_blocking([app = call.app, on = *value] { apply_force_wake_lock(app, on); });
    co_await std::move(work);
  } catch (std::exception const& failure) {
    co_return framework::command_error(std::string("[force-wake-lock] task join: ") + failure.what());
  }
  co_return boost::json::value(nullptr);
}

constexpr std::array kCommands{
    framework::as_runtime_task("cmd_set_force_wake_lock", cmd_set_force_wake_lock),
};

}  // namespace

std::span<framework::Command const> commands() { return kCommands; }

}  // namespace quillop::wake_lock
