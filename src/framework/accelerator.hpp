#pragma once

// Key combinations as menus and shortcuts write them: "CmdOrCtrl+W", "Ctrl+Shift+M",
// "Alt+F4", "Super+Space". Modifier names are read without regard to case; on Linux
// "Cmd", "Command" and "CmdOrCtrl" mean Control. The key is one character or a key name
// ("Space", "Enter", "F1"…"F24", "Tab", "Escape", "Up"…), kept as written in lower case.

#include <expected>
#include <string>
#include <string_view>

namespace quillop::framework {

struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // Lower case: "w", "space", "f5".
  std::string key;
  friend bool operator==(Accelerator const&, Accelerator const&) = default;
};

// Fails with a sentence naming the fault: an empty text, an unknown modifier, no key or two.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace quillop::framework
