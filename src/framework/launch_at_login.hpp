#pragma once

// The launch-at-login plugin: an XDG autostart entry ("<folder>/quillop.desktop") that
// starts the executable with the configured arguments when the user logs in.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillop::framework {

struct LaunchAtLogin {
  std::string application_name;
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // `$XDG_CONFIG_HOME/autostart`, else `~/.config/autostart`.
  std::filesystem::path autostart_folder;

  std::filesystem::path entry_path() const { return autostart_folder / "quillop.desktop"; }
  // The entry's text; arguments are quoted as the desktop-entry format requires.
  std::string entry_text() const;

  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;
  bool is_enabled() const;

  static std::filesystem::path default_autostart_folder(std::filesystem::path const& home);
};

}  // namespace quillop::framework
