/*
 * Turns launch at login on and off by writing or removing one desktop entry file. No other state
 * is kept: `is_enabled` looks for the file itself, so a change made outside the program shows at
 * once.
 */
#include "framework/launch_at_login.hpp"

#include "fs/file_io.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace quillop::framework {
namespace {

std::string quoted(std::string const& text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash goes in ahead of the character it escapes: `a$b` comes out as `"a\$b"`.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string LaunchAtLogin::entry_text() const {
  std::string exec = quoted(executable.string());
  for (auto const& argument : arguments) exec.append(" ").append(quoted(argument));
  return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\n", application_name, exec);
}

std::expected<void, std::string> LaunchAtLogin::enable() const {
  std::error_code ec;
  std::filesystem::create_directories(autostart_folder, ec);
  if (ec) return std::unexpected(ec.message());
  // Replaced whole through a temporary sibling, nothing flushed.
  auto written = fs::write_file_atomically(entry_path(), entry_text(), fs::WriteOptions{});
  if (!written) {
    // A failed replace returns the system's message alone; failures at other steps name the
    // entry's path instead.
    if (written.error().step == fs::WriteStep::replace) return std::unexpected(written.error().error.message());
    return std::unexpected(std::string("cannot write ") + entry_path().string());
  }
  return {};
}

std::expected<void, std::string> LaunchAtLogin::disable() const {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool LaunchAtLogin::is_enabled() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_path(), ec);
}

std::filesystem::path LaunchAtLogin::default_autostart_folder(std::filesystem::path const& home) {
  // An unset, empty or relative value falls back to `.config` under `home`.
  if (char const* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::filesystem::path(config) / "autostart";
  return home / ".config" / "autostart";
}

}  // namespace quillop::framework
