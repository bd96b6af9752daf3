#include "app/ipc_table.hpp"

#include "app/foundation_commands.hpp"
#include "app/platform_commands.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "app/sidecar_services.hpp"

#include <array>
#include <exception>

#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace quillop::app {
namespace {

constexpr CommandEntry synchronous(std::string_view name, decltype(CommandEntry::sync_body) body) {
  return {.name = name, .mode = CommandMode::synchronous, .sync_body = body, .async_body = nullptr};
}

constexpr CommandEntry asynchronous(std::string_view name, decltype(CommandEntry::async_body) body) {
  return {.name = name, .mode = CommandMode::asynchronous, .sync_body = nullptr, .async_body = body};
}

constexpr std::array commands = {
    synchronous("cmd_record_renderer_boot_event", &cmd_record_renderer_boot_event),
    asynchronous("cmd_fsync_path", &cmd_fsync_path),
    synchronous("cmd_get_device_id", &cmd_get_device_id),
    synchronous("cmd_get_device_identity", &cmd_get_device_identity),
    synchronous("cmd_get_platform", &cmd_get_platform),
};

void answer(framework::Resolver const& resolver, CommandResult result) {
  if (result) resolver.resolve(std::move(*result));
  else resolver.reject(std::move(result.error()));
}

std::string failure_text(std::string_view command, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (std::exception const& error) {
    return fmt::format("command {} failed: {}", command, error.what());
  } catch (...) {
    return fmt::format("command {} failed", command);
  }
}

boost::asio::awaitable<void> run_asynchronous(boost::asio::awaitable<CommandResult> (*body)(CommandCall), CommandCall call,
                                              framework::Resolver resolver) {
  std::string command = call.command;
  std::exception_ptr failure;
  try {
    auto work = body(std::move(call));
    auto result = co_await std::move(work);
    answer(resolver, std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto text = failure_text(command, failure);
    log::unified_log(log::LogLevel::error, fmt::format("[App] {}", text));
    resolver.reject(boost::json::value(text));
  }
}

}  // namespace

std::span<CommandEntry const> command_table() { return commands; }

CommandEntry const* find_command(std::string_view name) {
  for (auto const& entry : commands)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

void dispatch(CommandEntry const& entry, framework::AppHandle const& app, framework::Invocation& invocation) {
  if (entry.mode == CommandMode::asynchronous) {
    auto task = run_asynchronous(entry.async_body, CommandCall{app, invocation.command, std::move(invocation.payload)},
                                 invocation.resolver);
    app.runtime().spawn(std::move(task));
    return;
  }
  try {
    answer(invocation.resolver, entry.sync_body(app, framework::CommandArgs(invocation.command, invocation.payload)));
  } catch (...) {
    auto text = failure_text(invocation.command, std::current_exception());
    log::unified_log(log::LogLevel::error, fmt::format("[App] {}", text));
    invocation.resolver.reject(boost::json::value(text));
  }
}

bool invoke_command(framework::AppHandle const& app, framework::Invocation& invocation) {
  // The sidecar commands are asynchronous: they answer from the blocking pool.
  if (sidecar_services::invoke(app, invocation)) return true;
  auto const* entry = find_command(invocation.command);
  if (!entry) return false;
  dispatch(*entry, app, invocation);
  return true;
}

}  // namespace quillop::app
