#pragma once

// The tray icon with its menu (open, settings, the wake-lock switch, quit) in the interface's
// language, and the application menu (application, "Edit" and "Window" submenus, with
// "Close Tab" on CmdOrCtrl+W). `TrayMenuHandles` keeps the tray's items so that their texts
// and check mark can change later.

#include "framework/app.hpp"

#include <expected>
#include <string>

namespace quillop::app {

struct TrayMenuHandles {
  std::string tray_id;
  framework::MenuItemHandle open;
  framework::MenuItemHandle settings;
  framework::MenuItemHandle force_wake_lock;
  framework::MenuItemHandle exit;
};

// Builds the tray and registers `TrayMenuHandles`; the caller logs a failure and goes on.
std::expected<void, std::string> setup_tray(framework::AppHandle const& app);

// Builds and installs the application menu; a failure ends the setup step.
std::expected<void, std::string> install_application_menu(framework::AppHandle const& app);

// The tray menu's choices, by item id; other ids are ignored. Main thread.
void handle_tray_menu_event(framework::AppHandle const& app, std::string const& item_id);

// Shows, un-minimises and focuses the main window.
void show_main_window(framework::AppHandle const& app);

// The application menu handler: "cmd-w-close" emits "window:cmd-w"; other ids are ignored.
void handle_application_menu_event(framework::AppHandle const& app, std::string const& item_id);

}  // namespace quillop::app
