#pragma once

// The tray icon as the framework keeps it: its image, tooltip, menu and the two handlers the
// backend calls when the user chooses a menu item or clicks the icon.

#include "framework/menu.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quillop::framework {

class AppHandle;

enum class TrayClick { left_release, other };

struct TrayAttributes {
  std::string id = "main";
  std::vector<unsigned char> icon_png;
  bool icon_is_template = false;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  // Both run on the main thread.
  std::function<void(AppHandle const&, std::string const& item_id)> on_menu_event;
  std::function<void(AppHandle const&, TrayClick)> on_icon_click;
};

struct TrayIcon {
  TrayAttributes attributes;
  // Set later, through `AppHandle::set_tray_title`.
  std::string title;
  // How often the icon was set again (`AppHandle::set_tray_icon`) since the tray was made.
  int icon_applications = 0;
};

}  // namespace quillop::framework
