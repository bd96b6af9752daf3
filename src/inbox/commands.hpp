#pragma once
// The inbox's IPC command: delivery of one message to another session.
#include "framework/command.hpp"

#include <span>

namespace quillop::inbox {

std::span<framework::Command const> commands();

}  // namespace quillop::inbox
