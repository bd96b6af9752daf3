#pragma once

// The managed runtime's IPC commands: status, check for an update (the same status, no
// request to any server), the background sign-in's start and state, the blocking sign-in and
// the sign-out run on the blocking pool over the application's `ManagedCodexService`; the
// download is a runtime task over its `ManagedCodexDownloader`. A failure of the body itself
// is answered with the command's own task-failure prefix.

#include "framework/command.hpp"

#include <span>

namespace quillop::managed_codex {

std::span<framework::Command const> commands();

}  // namespace quillop::managed_codex
