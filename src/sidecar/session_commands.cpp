#include "sidecar/session_commands.hpp"

#include <array>

namespace quillop::sidecar::session_commands {
namespace {

constexpr Entry synchronous(std::string_view name, SyncSessionCommand body) {
  return {.name = name, .sync_body = body, .async_body = nullptr};
}

constexpr Entry asynchronous(std::string_view name, AsyncSessionCommand body) {
  return {.name = name, .sync_body = nullptr, .async_body = body};
}

constexpr std::array<Entry, 0> commands = {};

}  // namespace

std::span<Entry const> command_entries() { return commands; }

Entry const* find_command(std::string_view name) {
  for (auto const& entry : commands)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace quillop::sidecar::session_commands
