/*
 * Turns an accelerator text into a system-wide key grab and, on a press, shows or hides the main
 * window. `start` publishes one `SummonShortcut` as application state, then `setup_on_startup`
 * loads the setting and registers its text. `parse_accelerator` reduces the text to modifier flags
 * and a key code, and `plugin_accelerator` writes these in the plugin's words; registering and
 * unregistering both go through that pair, so that they name the same grab. A press comes back
 * through the handler in `FrameworkPlugin` to `on_summon_pressed`. `current_`, under `mutex_`,
 * records the registered text between calls.
 */
#include "desktop/global_shortcut.hpp"

#include "config/config_io.hpp"
#include "framework/app.hpp"
#include "framework/managed_state.hpp"
#include "framework/recorded_plugins.hpp"
#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "runtime/mutex.hpp"
#include "text/white_space.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace quillop::desktop::global_shortcut {
namespace {

// One accepted spelling of a main key. Several rows may share a `code`; `plugin_key` searches by
// `code` and takes the first hit, so such rows must agree on the plugin's name.
struct KeyWord {
  std::string_view word;
  std::string_view code;
  // The key's name for the framework's plugin (an X key name it grabs by).
  std::string_view plugin_key;
};

// Words must be in lower case, because `key_code` is given lowered text. The row count is part of
// the type: a new row needs it raised, and a count above the rows leaves blank entries at the end.
constexpr std::array<KeyWord, 24> named_keys{{
    {"up", "ArrowUp", "up"},
    {"arrowup", "ArrowUp", "up"},
    {"down", "ArrowDown", "down"},
    {"arrowdown", "ArrowDown", "down"},
    {"left", "ArrowLeft", "left"},
    {"arrowleft", "ArrowLeft", "left"},
    {"right", "ArrowRight", "right"},
    {"arrowright", "ArrowRight", "right"},
    {"space", "Space", "space"},
    {"enter", "Enter", "enter"},
    {"return", "Enter", "enter"},
    {"tab", "Tab", "tab"},
    {"esc", "Escape", "escape"},
    {"escape", "Escape", "escape"},
    {"del", "Delete", "delete"},
    {"delete", "Delete", "delete"},
    {"backspace", "Backspace", "backspace"},
    {"comma", "Comma", "comma"},
    {"period", "Period", "period"},
    {".", "Period", "period"},
    {"slash", "Slash", "slash"},
    {"/", "Slash", "slash"},
    {"backslash", "Backslash", "backslash"},
    {"\\", "Backslash", "backslash"},
}};

// There is no row for "+", since `parse_accelerator` splits on it and such a word cannot get here.
// "Quote" is the one code in this table whose plugin name is more than its lower-case form.
constexpr std::array<KeyWord, 12> punctuation_keys{{
    {"quote", "Quote", "apostrophe"},
    {"'", "Quote", "apostrophe"},
    {"minus", "Minus", "minus"},
    {"-", "Minus", "minus"},
    {"equal", "Equal", "equal"},
    {"=", "Equal", "equal"},
    {"semicolon", "Semicolon", "semicolon"},
    {";", "Semicolon", "semicolon"},
    {"bracketleft", "BracketLeft", "bracketleft"},
    {"[", "BracketLeft", "bracketleft"},
    {"bracketright", "BracketRight", "bracketright"},
    {"]", "BracketRight", "bracketright"},
}};

// Changes just A to Z, whatever the locale, so the bytes of a UTF-8 character reach the error
// texts unaltered.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The key code of a main-key word in lower case, or none for an unsupported word.
std::optional<std::string> key_code(std::string const& word) {
  // A lone "f" is taken here as the letter, "KeyF"; the function-key branch below needs at least
  // one digit after it.
  if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z')
    return "Key" + std::string(1, static_cast<char>(word[0] - 'a' + 'A'));
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return "Digit" + word;
  // Accepts f1 to f12. At most two digits remain after the "f", so `std::stoi` cannot throw once
  // they are known to be numeric. "f5" gives "F5", while "f0", "f05" and "f13" fall through to the
  // tables and end as unsupported.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f') {
    auto digits = word.substr(1);
    bool numeric = digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0';
    if (numeric && std::stoi(digits) <= 12) {
      std::string code = word;
      code[0] = 'F';
      return code;
    }
  }
  for (auto const& key : named_keys)
    if (key.word == word) return std::string(key.code);
  for (auto const& key : punctuation_keys)
    if (key.word == word) return std::string(key.code);
  return std::nullopt;
}

// Maps a key code to the plugin's name: "KeyM" gives "m", "Digit0" gives "0", "F5" gives "f5",
// "Quote" gives "apostrophe". Codes from `key_code` are all matched before the last line; the
// fallback serves a `ParsedShortcut` filled in by other means.
std::string plugin_key(std::string const& code) {
  if (code.starts_with("Key")) return ascii_lower(code.substr(3));
  if (code.starts_with("Digit")) return code.substr(5);
  if (code.size() >= 2 && code[0] == 'F' && code[1] >= '0' && code[1] <= '9') {
    // The code with its first letter lowered, not a concatenation: g++ 12 at -O3 misreads the
    // bounds of `"f" + code.substr(1)` as an overflow.
    std::string key = code;
    key[0] = 'f';
    return key;
  }
  for (auto const& key : named_keys)
    if (key.code == code) return std::string(key.plugin_key);
  for (auto const& key : punctuation_keys)
    if (key.code == code) return std::string(key.plugin_key);
  return ascii_lower(code);
}

// Lets go of the registered text's combination when it still reads; errors are not the
// caller's concern.
void unregister_quietly(ShortcutPlugin& plugin, std::optional<std::string> const& accelerator) {
  if (!accelerator) return;
  if (auto parsed = parse_accelerator(*accelerator)) (void)plugin.unregister_shortcut(*parsed);
}

// The one member of `config.json` read here, through the record reader so that a repeated
// key leaves the setting at its default.
struct PartialShortcutConfig {
  std::optional<GlobalSummonConfig> global_summon_shortcut;
};

json::Record<PartialShortcutConfig> const& json_record(std::type_identity<PartialShortcutConfig>) {
  // Built on the first call and shared afterwards; the language runs this initialisation once even
  // when threads race to it.
  static auto const record = json::Record<PartialShortcutConfig>("PartialShortcutConfig")
                                 .optional("globalSummonShortcut", &PartialShortcutConfig::global_summon_shortcut);
  return record;
}

// Holds the application weakly: the application's managed state owns the `SummonShortcut`, which
// owns this object, so a strong handle here would close an ownership cycle.
class FrameworkPlugin final : public ShortcutPlugin {
 public:
  FrameworkPlugin(framework::WeakAppHandle app, std::shared_ptr<framework::GlobalShortcut> shortcut,
                  std::function<void(framework::AppHandle const&)> show_main_window)
      : app_(std::move(app)), shortcut_(std::move(shortcut)), show_main_window_(std::move(show_main_window)) {}

  std::expected<void, std::string> register_shortcut(ParsedShortcut const& parsed) override {
    // The handler gets its own copies and does not capture `this`, so it stays valid if it
    // outlives this object.
    auto app = app_;
    auto show = show_main_window_;
    return shortcut_->register_shortcut(plugin_accelerator(parsed), [app, show](framework::ShortcutPhase phase) {
      // Without this check another phase of the same keystroke would run the toggle again and
      // could hide the window just shown.
      if (phase != framework::ShortcutPhase::pressed) return;
      // A press that arrives after the application is gone is dropped. Otherwise the posted job
      // carries the strong handle, which keeps the application reachable until the job has run.
      auto handle = app.lock();
      if (!handle) return;
      handle->run_on_main_thread([handle = *handle, show] { on_summon_pressed(handle, show); });
    });
  }

  std::expected<void, std::string> unregister_shortcut(ParsedShortcut const& parsed) override {
    return shortcut_->unregister_shortcut(plugin_accelerator(parsed));
  }

 private:
  framework::WeakAppHandle const app_;
  std::shared_ptr<framework::GlobalShortcut> const shortcut_;
  std::function<void(framework::AppHandle const&)> const show_main_window_;
};

}  // namespace

json::Record<GlobalSummonConfig> const& json_record(std::type_identity<GlobalSummonConfig>) {
  static auto const record = json::Record<GlobalSummonConfig>("GlobalSummonConfig")
                                 .required("enabled", &GlobalSummonConfig::enabled)
                                 .required("accelerator", &GlobalSummonConfig::accelerator);
  return record;
}

// Splits the whole text before reading any part, so "foo+" is reported as malformed and not as an
// unsupported key. Modifiers may repeat and may follow the main key: "m+shift" reads the same as
// "Shift+M".
std::expected<ParsedShortcut, std::string> parse_accelerator(std::string_view text) {
  auto const trimmed = text::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("[global-shortcut] empty accelerator"));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = trimmed.find('+', start);
    // For "Cmd + M" the first "+" is at 4, so the first part is "Cmd " trimmed to "Cmd"; the
    // search goes on from 5, finds no other "+", and the rest gives "M".
    auto part = text::trim(trimmed.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (part.empty()) return std::unexpected(fmt::format("[global-shortcut] malformed accelerator: '{}'", trimmed));
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    // After a trailing "+" this equals the text's length, which `substr` still allows; the part is
    // then empty, so "Ctrl+" and "Ctrl++" are both malformed.
    start = end + 1;
  }
  ParsedShortcut out;
  bool has_key = false;
  for (auto part : parts) {
    auto const word = ascii_lower(part);
    if (word == "cmd" || word == "command" || word == "cmdorctrl" || word == "commandorcontrol" || word == "meta" ||
        word == "super" || word == "win") {
      out.command = true;
    } else if (word == "shift") {
      out.shift = true;
    } else if (word == "ctrl" || word == "control") {
      out.control = true;
    } else if (word == "alt" || word == "opt" || word == "option") {
      out.option = true;
    } else {
      // Tested before the word is looked up: "a+foo" reports multiple main keys, while "foo+a"
      // reports the unsupported 'foo'.
      if (has_key) return std::unexpected(fmt::format("[global-shortcut] multiple main keys in '{}'", trimmed));
      auto code = key_code(word);
      if (!code) return std::unexpected(fmt::format("[global-shortcut] unsupported key '{}'", word));
      out.code = std::move(*code);
      has_key = true;
    }
  }
  if (!has_key) return std::unexpected(fmt::format("[global-shortcut] missing main key in '{}'", trimmed));
  return out;
}

std::string plugin_accelerator(ParsedShortcut const& shortcut) {
  std::string out;
  // Writes "Ctrl+" once even when both flags are set, so unequal values can give the same plugin
  // text: "Cmd+M" and "Ctrl+M" both become "Ctrl+m".
  if (shortcut.command || shortcut.control) out += "Ctrl+";
  if (shortcut.option) out += "Alt+";
  if (shortcut.shift) out += "Shift+";
  out += plugin_key(shortcut.code);
  return out;
}

std::optional<std::filesystem::path> config_path() {
  auto data = identity::quillop_data_dir();
  if (!data) return std::nullopt;
  return *data / "config.json";
}

GlobalSummonConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto bytes = fs::read_file(*path);
  if (!bytes) return {};
  auto config = json::from_text<PartialShortcutConfig>(fs::strip_bom(*bytes));
  // A partial setting is not merged with the defaults: {"enabled": false} without an accelerator
  // does not read, so the result is the default, which is enabled.
  if (!config || !config->global_summon_shortcut) return {};
  return *config->global_summon_shortcut;
}

std::expected<void, std::string> save_config(GlobalSummonConfig const& config) {
  auto path = config_path();
  if (!path) return std::unexpected(std::string("[global-shortcut] no data dir"));
  // Converted before the lock is requested, so the callback has only to assign the finished value.
  auto stored = json::to_value(config);
  auto written = config::config_io::with_config_lock(
      *path, config::config_io::Backup::no, [&stored](boost::json::value& root) -> std::expected<void, std::string> {
        if (!root.is_object()) root = boost::json::object();
        root.as_object()["globalSummonShortcut"] = stored;
        return {};
      });
  if (!written) return std::unexpected(written.error());
  return {};
}

std::shared_ptr<ShortcutPlugin> framework_plugin(framework::AppHandle const& app,
                                                 std::shared_ptr<framework::GlobalShortcut> shortcut,
                                                 std::function<void(framework::AppHandle const&)> show_main_window) {
  return std::make_shared<FrameworkPlugin>(app.downgrade(), std::move(shortcut), std::move(show_main_window));
}

SummonShortcut::SummonShortcut(std::shared_ptr<ShortcutPlugin> plugin)
    : plugin_(std::move(plugin)), command_lock_(std::make_unique<runtime::Mutex>()) {}

// Defined here because the header only declares `runtime::Mutex`, and destroying the `unique_ptr`
// needs the complete type.
SummonShortcut::~SummonShortcut() = default;

// Returns a copy, so the mutex is free again before the caller talks to the plugin. The value may
// be out of date by then, which is why the code that clears `current_` compares it first.
std::optional<std::string> SummonShortcut::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// Parsing comes first, so a text that does not read returns before the plugin or `current_` is
// touched.
std::expected<void, std::string> SummonShortcut::register_shortcut(std::string const& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  auto const before = current();
  if (before == accelerator) {
    (void)plugin_->unregister_shortcut(*parsed);
    if (auto registered = plugin_->register_shortcut(*parsed); !registered) {
      // The old grab is gone with the unregister above: nothing is registered now.
      std::lock_guard lock(mutex_);
      // The mutex was not held during the plugin calls; if another call has stored a different
      // text meanwhile, that one must stay.
      if (current_ == accelerator) current_.reset();
      return std::unexpected(fmt::format("注册失败: {}", registered.error()));
    }
    log::unified_log(log::LogLevel::info, fmt::format("[global-shortcut] re-registered '{}'", accelerator));
    return {};
  }
  if (auto registered = plugin_->register_shortcut(*parsed); !registered)
    return std::unexpected(fmt::format("注册失败: {}", registered.error()));
  unregister_quietly(*plugin_, before);
  {
    std::lock_guard lock(mutex_);
    current_ = accelerator;
  }
  log::unified_log(log::LogLevel::info, fmt::format("[global-shortcut] registered '{}'", accelerator));
  return {};
}

std::expected<void, std::string> SummonShortcut::unregister_shortcut() {
  auto const registered = current();
  // Having nothing registered counts as success, so disabling twice is not an error.
  if (!registered) return {};
  // `current_` is set only from a text that has already parsed, so this is expected to succeed; if
  // it did not, the text would simply be forgotten below.
  if (auto parsed = parse_accelerator(*registered)) {
    if (auto ended = plugin_->unregister_shortcut(*parsed); !ended)
      return std::unexpected(fmt::format("注销失败: {}", ended.error()));
  }
  {
    std::lock_guard lock(mutex_);
    // Clears only the text this call has ended, not one stored by another thread during the plugin
    // call.
    if (current_ == registered) current_.reset();
  }
  log::unified_log(log::LogLevel::info, fmt::format("[global-shortcut] unregistered '{}'", *registered));
  return {};
}

void setup_on_startup(SummonShortcut& summon) {
  // With no stored setting this is the enabled default, so a first start registers
  // "CmdOrCtrl+Shift+M", which the plugin receives as "Ctrl+Shift+m".
  auto const config = load_config();
  if (!config.enabled) {
    log::unified_log(log::LogLevel::info, "[global-shortcut] disabled in config, skipping registration");
    return;
  }
  if (auto registered = summon.register_shortcut(config.accelerator); !registered)
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[global-shortcut] startup registration of '{}' failed: {} — leaving inactive",
                                 config.accelerator, registered.error()));
}

void start(framework::AppHandle const& app, std::function<void(framework::AppHandle const&)> show_main_window) {
  // A repeated call finds the existing service, leaves its window callback as it was and only
  // restores the setting again.
  auto summon = app.try_state<SummonShortcut>();
  if (!summon) {
    auto plugin = app.try_state<framework::GlobalShortcut>();
    if (!plugin) {
      log::unified_log(log::LogLevel::warn, "[global-shortcut] the application has no global-shortcut plugin");
      return;
    }
    app.manage(std::make_shared<SummonShortcut>(framework_plugin(app, plugin, std::move(show_main_window))));
    // Read back from the application, so the setting is restored on the instance that other users
    // of the managed state get.
    summon = app.try_state<SummonShortcut>();
  }
  setup_on_startup(*summon);
}

void on_summon_pressed(framework::AppHandle const& app,
                       std::function<void(framework::AppHandle const&)> const& show_main_window) {
  auto window = app.window("main");
  if (!window) {
    log::unified_log(log::LogLevel::warn, "[global-shortcut] no main window, ignoring");
    return;
  }
  auto const state = window->state();
  // Both conditions are needed: a window that is visible but lies unfocused behind another is
  // brought forward instead of hidden.
  if (state.visible && state.focused) {
    log::unified_log(log::LogLevel::info, "[global-shortcut] hide (already visible+focused)");
    window->hide();
    return;
  }
  log::unified_log(log::LogLevel::info, fmt::format("[global-shortcut] summon (visible={}, focused={})", state.visible,
                                                    state.focused));
  // Calling an empty `std::function` throws, so without a callback the press ends after the log
  // line.
  if (show_main_window) show_main_window(app);
}

}  // namespace quillop::desktop::global_shortcut
