#pragma once
// The table of the IPC commands that work on chat sessions and their sidecars: each name with
// its body, synchronous or asynchronous (see session_context.hpp for what each kind may do).
#include "session_sidecar/session_context.hpp"

#include <span>
#include <string_view>

namespace quillop::session_sidecar::session_commands {

struct Entry {
  std::string_view name;
  SyncSessionCommand sync_body = nullptr;
  AsyncSessionCommand async_body = nullptr;
};

std::span<Entry const> command_entries();
// Exact lookup.
Entry const* find_command(std::string_view name);

}  // namespace quillop::session_sidecar::session_commands
