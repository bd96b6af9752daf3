#pragma once

// The shell plugin's "open": hands a URL or a path to the desktop's opener (`xdg-open`),
// spawned with an argument vector (no shell sees the text) in its own process group and
// reaped by a waiter thread of its own.

#include <expected>
#include <string>

namespace quillop::framework {

struct ShellOpen {
  std::string program = "xdg-open";

  // Fails with the system's text when the opener cannot be started; what the opener does
  // with the target is its own business.
  std::expected<void, std::string> open(std::string const& target) const;
};

}  // namespace quillop::framework
