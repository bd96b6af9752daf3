#pragma once

// The summon shortcut: one system-wide key combination (by default Command+Shift+M, which on
// Linux is Control+Shift+M) that brings the main window to the front, or hides it when it is
// already in front. The setting lives in `config.json` under "globalSummonShortcut"; the
// combination is handed to the framework's global-shortcut plugin, which grabs the key.
//
// `SummonShortcut` keeps the one combination registered now. Its register and unregister
// touch that text only under a plain mutex held for the read or the write, never across a
// plugin call; the setting command serialises whole calls (register, then save) under the
// service's async lock, so that two settings at once cannot leave a grab no stored setting
// names.

#include "json/record.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillop::framework {
class AppHandle;
class GlobalShortcut;
}  // namespace quillop::framework

namespace quillop::runtime {
class Mutex;
}

namespace quillop::desktop::global_shortcut {

inline constexpr std::string_view kDefaultAccelerator = "CmdOrCtrl+Shift+M";

struct GlobalSummonConfig {
  bool enabled = true;
  std::string accelerator = std::string(kDefaultAccelerator);
  friend bool operator==(GlobalSummonConfig const&, GlobalSummonConfig const&) = default;
};

// Both keys required, unknown keys skipped, the two-element array form accepted.
json::Record<GlobalSummonConfig> const& json_record(std::type_identity<GlobalSummonConfig>);

// A combination as the grammar reads it: any of the four modifiers and one main key, named by
// its UI Events "code" ("KeyM", "Digit0", "F1", "ArrowUp", "Space", "BracketLeft", ...).
struct ParsedShortcut {
  bool command = false;
  bool shift = false;
  bool control = false;
  bool option = false;
  std::string code;
  friend bool operator==(ParsedShortcut const&, ParsedShortcut const&) = default;
};

// Reads an accelerator text ("Cmd+Shift+M", " cmd + shift + m ", "Ctrl+Alt+F5"). Fails with
// "[global-shortcut] empty accelerator", "... malformed accelerator: '<text>'", "... multiple
// main keys in '<text>'", "... unsupported key '<part in lower case>'" or "... missing main key
// in '<text>'", the text trimmed.
std::expected<ParsedShortcut, std::string> parse_accelerator(std::string_view text);

// The combination in the words of the framework's plugin on Linux: Command and Control both
// as "Ctrl", Option as "Alt", the key by its X name ("Ctrl+Shift+m", "Alt+bracketleft").
std::string plugin_accelerator(ParsedShortcut const& shortcut);

// `$HOME/.quillop/config.json`, or nothing when the home folder is unknown.
std::optional<std::filesystem::path> config_path();

// The stored setting, read from the file without the lock (a leading byte-order mark
// skipped); the default on any failure (no home, no file, not JSON, no or an invalid value).
// Blocks on the file read: call off the runtime's workers.
GlobalSummonConfig load_config();

// Stores `config` under "globalSummonShortcut" through the configuration lock (a root that is
// not an object becomes one; other keys stay). Fails with "[global-shortcut] no data dir"
// without a home folder, or with the locked writer's text. Blocks: call on the blocking pool.
std::expected<void, std::string> save_config(GlobalSummonConfig const& config);

// What register and unregister ask of the operating system's hot-key service.
class ShortcutPlugin {
 public:
  virtual ~ShortcutPlugin() = default;
  // Fails with the plugin's text.
  virtual std::expected<void, std::string> register_shortcut(ParsedShortcut const& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(ParsedShortcut const& shortcut) = 0;
};

// The plugin over the framework's global-shortcut plugin; a press of the registered
// combination runs `on_summon_pressed` on the main thread, with `show_main_window` as the
// way to bring the window up. Call its members where the framework's plugin may be called
// (the main thread once a key grabber is attached).
std::shared_ptr<ShortcutPlugin> framework_plugin(framework::AppHandle const& app,
                                                 std::shared_ptr<framework::GlobalShortcut> shortcut,
                                                 std::function<void(framework::AppHandle const&)> show_main_window);

// The registered combination and its service. Thread-safe; the plugin's own thread rule
// applies to `register_shortcut` and `unregister_shortcut`.
class SummonShortcut {
 public:
  explicit SummonShortcut(std::shared_ptr<ShortcutPlugin> plugin);
  ~SummonShortcut();
  SummonShortcut(SummonShortcut const&) = delete;
  SummonShortcut& operator=(SummonShortcut const&) = delete;

  // Registers `accelerator` (the same text again is registered anew); on a plugin failure
  // ("注册失败: <plugin text>") the earlier combination stays registered and current.
  std::expected<void, std::string> register_shortcut(std::string const& accelerator);
  // Ends the current registration; a plugin failure ("注销失败: <plugin text>") keeps it.
  std::expected<void, std::string> unregister_shortcut();
  std::optional<std::string> current() const;

  // Held by the setting command across its register and save.
  runtime::Mutex& command_lock() { return *command_lock_; }

 private:
  std::shared_ptr<ShortcutPlugin> const plugin_;
  std::unique_ptr<runtime::Mutex> const command_lock_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;  // guarded by mutex_
};

// Restores the stored setting at start: registers it when enabled, logging a failure and
// leaving the shortcut inactive; start-up goes on either way.
void setup_on_startup(SummonShortcut& summon);

// Builds the service over the framework's plugin as the application's managed state (once)
// and restores the stored setting. Call in the setup step, on the main thread.
void start(framework::AppHandle const& app, std::function<void(framework::AppHandle const&)> show_main_window);

// A press of the shortcut (main thread): hides "main" when it is visible and focused, else
// brings it up through `show_main_window`.
void on_summon_pressed(framework::AppHandle const& app,
                       std::function<void(framework::AppHandle const&)> const& show_main_window);

}  // namespace quillop::desktop::global_shortcut
