#include "app/ipc_table.hpp"

#include "app/platform_commands.hpp"
#include "sidecar/shell_hooks.hpp"

#include <array>

namespace quillop::app {
namespace {

constexpr std::array commands = {
    CommandEntry{"cmd_get_platform", CommandMode::synchronous, &cmd_get_platform},
};

}  // namespace

std::span<CommandEntry const> command_table() { return commands; }

CommandEntry const* find_command(std::string_view name) {
  for (auto const& entry : commands)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

bool invoke_command(framework::AppHandle const& app, framework::Invocation& invocation) {
  // The sidecar commands are asynchronous: they answer from the blocking pool.
  if (sidecar::shell_hooks::invoke(app, invocation)) return true;
  auto const* entry = find_command(invocation.command);
  if (!entry) return false;
  framework::CommandArgs args(invocation.command, invocation.payload);
  auto result = entry->body(app, args);
  if (result) invocation.resolver.resolve(std::move(*result));
  else invocation.resolver.reject(std::move(result.error()));
  return true;
}

}  // namespace quillop::app
