/*
 * Puts up the tray icon and the application menu and turns their item ids into actions. Setup
 * builds the tray items once, gives them to the tray and then registers the same handles as
 * managed state, where the event handler later looks up the wake-lock item. Choices that open
 * something go through the main window's show routine; settings and "Close Tab" end in an event
 * emitted to the interface. The wake-lock switch is the one action that leaves the handler's
 * thread: it is spawned as a task and does its work on the blocking pool.
 */
#include "app/tray_menu.hpp"

#include "app/managed.hpp"
#include "i18n/language.hpp"
#include "i18n/native_texts.hpp"
#include "log/logger.hpp"
#include "runtime/runtime.hpp"
#include "wake_lock/force_wake_lock.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>

#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace quillop::app {
namespace {

// The size is fixed by hand: an include with more than 199 bytes does not compile, and a shorter
// one is padded with zero bytes.
constexpr std::array<unsigned char, 199> tray_icon_png = {
#include "app/tray_icon_png.inc"
};

// A 32 x 32 PNG: the signature, then an IHDR chunk of that size.
bool is_tray_png(std::span<unsigned char const> bytes) {
  // These eight bytes open every PNG file.
  constexpr std::array<unsigned char, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes are the 8 of the signature plus a whole IHDR chunk: 4 of length, 4 of type, 13 of
  // data and 4 of checksum. Checking the size first keeps every fixed offset below, the last being
  // byte 23, inside the span.
  if (bytes.size() < 33 || !std::equal(signature.begin(), signature.end(), bytes.begin())) return false;
  // PNG stores its numbers with the high byte first: 0, 0, 0, 0x20 reads as 32. Each byte is
  // widened before the shift so that the top one cannot run into the sign bit of an int.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) | (std::uint32_t(bytes[at + 2]) << 8) |
           std::uint32_t(bytes[at + 3]);
  };
  // The chunk type follows the signature and the length at 8 + 4 = 12; the width starts at 16 and
  // the height at 20.
  return std::string_view(reinterpret_cast<char const*>(bytes.data()) + 12, 4) == "IHDR" && be32(16) == 32 && be32(20) == 32;
}

// Takes its arguments by value because the menu handler returns while the task still runs; the
// coroutine frame then owns them. Exceptions end here as a log line, since no caller waits for the
// task and could receive them.
boost::asio::awaitable<void> apply_on_blocking_pool(framework::AppHandle app, bool desired) {
  try {
    auto work = app.runtime().spawn_blocking([app, desired] { wake_lock::apply_force_wake_lock(app, desired); });
    co_await std::move(work);
  } catch (std::exception const& failure) {
    log::unified_log(log::LogLevel::error, fmt::format("[Tray] Force wake-lock switch failed: {}", failure.what()));
  }
}

}  // namespace

// Needs no result from its callers: a missing window and each refused request show up only in the
// log.
void show_main_window(framework::AppHandle const& app) {
  auto window = app.window("main");
  if (!window) {
    log::unified_log(log::LogLevel::warn, "[Tray] show_main_window requested but main window is missing");
    return;
  }
  // The state is read before and after the requests, so the log shows what the window reports as
  // well as what each request returned.
  auto before = window->state();
  log::unified_log(log::LogLevel::info,
                   fmt::format("[Tray] show_main_window begin visible={} focused={}", before.visible, before.focused));
  // Each request is tried even when an earlier one failed.
  bool const show_ok = window->show().has_value();
  bool const unminimize_ok = window->unminimize().has_value();
  bool const focus_ok = window->set_focus().has_value();
  auto after = window->state();
  log::unified_log(log::LogLevel::info,
                   fmt::format("[Tray] show_main_window end show_ok={} unminimize_ok={} focus_ok={} visible={} focused={}",
                               show_ok, unminimize_ok, focus_ok, after.visible, after.focused));
}

// Returns the error of the tray's creation unchanged; an unusable icon is only a warning and the
// tray is still created.
std::expected<void, std::string> setup_tray(framework::AppHandle const& app) {
  // The language is resolved once here, so the texts stay in it until someone changes them through
  // the registered handles.
  auto const locale = i18n::effective_locale(i18n::current_ui_language());
  auto text = [locale](std::string_view key) { return std::string(i18n::t(key, locale)); };
  TrayMenuHandles handles{
      .tray_id = "main",
      .open = framework::MenuItem::item("open", text("tray.open")),
      .settings = framework::MenuItem::item("settings", text("tray.settings")),
      .force_wake_lock =
          framework::MenuItem::check("force_wake_lock", text("tray.forceWakeLock"), wake_lock::should_force_wake_lock()),
      .exit = framework::MenuItem::item("exit", text("tray.exit")),
  };
  framework::TrayAttributes tray;
  tray.id = handles.tray_id;
  tray.icon_is_template = true;
  tray.tooltip = "Quillop";
  // The left click is kept for opening the window through `on_icon_click`, so it must not open the
  // menu as well.
  tray.menu_on_left_click = false;
  tray.on_menu_event = handle_tray_menu_event;
  tray.on_icon_click = [](framework::AppHandle const& app, framework::TrayClick click) {
    // Acting on the release alone makes one click show the window once.
    if (click != framework::TrayClick::left_release) return;
    log::unified_log(log::LogLevel::info, "[Tray] Tray icon left-clicked");
    show_main_window(app);
  };
  // The handles are copied into the menu, not moved, because the same items are registered as
  // `TrayMenuHandles` below.
  tray.menu.items = {handles.open, handles.settings, framework::MenuItem::separator(), handles.force_wake_lock,
                     framework::MenuItem::separator(), handles.exit};
  if (is_tray_png(tray_icon_png)) {
    tray.icon_png.assign(tray_icon_png.begin(), tray_icon_png.end());
  } else {
    // The headless backend has no default application icon to fall back on: the tray runs
    // without an image.
    log::unified_log(log::LogLevel::warn, "[Tray] Failed to load template icon, using default");
  }
  auto created = app.create_tray(std::move(tray));
  if (!created) return created;
  // Registered only after the tray exists, so a failed creation leaves no handles to items that
  // are shown nowhere.
  manage_once(app, std::make_shared<TrayMenuHandles>(std::move(handles)));
  log::unified_log(log::LogLevel::info, "[Tray] System tray initialized successfully");
  return {};
}

// The ids compared here must match those given to the items in `setup_tray`.
void handle_tray_menu_event(framework::AppHandle const& app, std::string const& item_id) {
  if (item_id == "open") {
    log::unified_log(log::LogLevel::info, "[Tray] Open menu clicked");
    show_main_window(app);
  } else if (item_id == "settings") {
    log::unified_log(log::LogLevel::info, "[Tray] Settings menu clicked");
    // The window is requested first, then the event goes out; it is emitted even when the main
    // window was missing.
    show_main_window(app);
    if (!app.emit("tray:open-settings", nullptr))
      log::unified_log(log::LogLevel::error, "[Tray] Failed to emit settings event: invalid event name");
  } else if (item_id == "force_wake_lock") {
    bool desired = false;
    // The item's check mark is taken as the wanted value. Without registered handles the current
    // setting is inverted instead: a lock that is forced now gives `desired` false.
    if (auto handles = app.try_state<TrayMenuHandles>()) desired = handles->force_wake_lock->checked();
    else desired = !wake_lock::should_force_wake_lock();
    log::unified_log(log::LogLevel::info, fmt::format("[Tray] Force wake-lock toggled to {}", desired ? "true" : "false"));
    // The menu returns at once; nobody waits for the switch, which the state serialises.
    app.runtime().spawn(apply_on_blocking_pool(app, desired));
  } else if (item_id == "exit") {
    log::unified_log(log::LogLevel::info, "[Tray] Exit menu clicked");
    app.request_exit(0);
  }
}

std::expected<void, std::string> install_application_menu(framework::AppHandle const& app) {
  using framework::MenuItem;
  using framework::PredefinedItem;
  auto predefined = [](PredefinedItem which) { return MenuItem::predefined(which); };
  framework::Menu menu;
  // On macOS the first submenu is the application's own, hence the product name as its title.
  menu.submenus.push_back({app.package_info().product_name,
                           {predefined(PredefinedItem::about), MenuItem::separator(), predefined(PredefinedItem::services),
                            MenuItem::separator(), predefined(PredefinedItem::hide), predefined(PredefinedItem::hide_others),
                            predefined(PredefinedItem::show_all), MenuItem::separator(), predefined(PredefinedItem::quit)}});
  menu.submenus.push_back({"Edit",
                           {predefined(PredefinedItem::undo), predefined(PredefinedItem::redo), MenuItem::separator(),
                            predefined(PredefinedItem::cut), predefined(PredefinedItem::copy), predefined(PredefinedItem::paste)}});
  // "Close Tab" is the one item here with an id of its own; `handle_application_menu_event`
  // compares against the same string, so both must change together.
  menu.submenus.push_back({"Window",
                           {MenuItem::item("cmd-w-close", "Close Tab", "CmdOrCtrl+W"), predefined(PredefinedItem::minimize),
                            predefined(PredefinedItem::maximize), MenuItem::separator(), predefined(PredefinedItem::fullscreen)},
                           true});
  app.set_menu(std::move(menu));
  return {};
}

void handle_application_menu_event(framework::AppHandle const& app, std::string const& item_id) {
  if (item_id != "cmd-w-close") return;
  if (!app.emit("window:cmd-w", nullptr)) log::unified_log(log::LogLevel::warn, "[App] Cmd+W emit failed: invalid event name");
}

}  // namespace quillop::app
