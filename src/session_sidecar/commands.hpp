#pragma once
// The IPC commands that work on chat sessions and their sidecars: ensure, release and
// re-keying, activations and background completion.
#include "framework/command.hpp"

#include <span>

namespace quillop::session_sidecar {

std::span<framework::Command const> commands();

}  // namespace quillop::session_sidecar
