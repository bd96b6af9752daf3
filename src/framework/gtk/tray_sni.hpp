#pragma once

// The tray icon as a status-notifier item on the session bus: the bus name
// `org.kde.StatusNotifierItem-<pid>-<instance>`, the item at `/StatusNotifierItem` and its
// menu (see DbusMenu) at `/MenuBar`. The desktop's panel draws both; nothing here draws.
//
// The item registers itself with the `org.kde.StatusNotifierWatcher` once it owns its
// name, and again each time a watcher appears (a panel restarted, or started after us), so
// the icon comes back without a restart. With no watcher the item waits, exported.
//
// `Activate` (a left click, on hosts that do not open the menu for it) reaches
// `on_click(TrayClick::left_release)`; `SecondaryActivate` reaches `on_click(other)`.
// `ItemIsMenu` tells the host to open the menu on a left click instead.
//
// Create, use and destroy on the thread that iterates `context`, with `context` as that
// thread's default. Handlers go out through `post`.

#include "framework/gtk/dbus_menu.hpp"
#include "framework/gtk/main_context_call.hpp"
#include "framework/menu.hpp"
#include "framework/tray.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillop::framework::gtk {

struct StatusNotifierItemOptions {
  // Both must outlive the item.
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  // The `Id` and `Title` properties: the application's name for the panel.
  std::string id;
  std::string title;
  std::vector<unsigned char> icon_png;
  std::string tooltip;
  bool menu_on_left_click = true;
  Menu menu;
  // The number after the pid in the bus name.
  int instance = 1;
  Post post;
  std::function<void(std::string const& item_id)> on_menu_item;
  std::function<void(TrayClick)> on_click;
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu, asks for the bus name and starts watching for a
  // watcher. Fails with the bus's text when an object cannot be exported; an icon that does
  // not decode is logged and the item goes on without a picture.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(
      StatusNotifierItemOptions options);
  // Releases the name and unexports both objects.
  ~StatusNotifierItem();
  StatusNotifierItem(StatusNotifierItem const&) = delete;
  StatusNotifierItem& operator=(StatusNotifierItem const&) = delete;

  // Each sends the matching change signal (`NewIcon`, `NewToolTip`, `XAyatanaNewLabel`).
  // A PNG that does not decode clears the picture and fails with the decoder's text.
  std::expected<void, std::string> set_icon_png(std::vector<unsigned char> png);
  void set_tooltip(std::string tooltip);
  // The text the panel shows beside the icon (the unread count); empty hides it.
  void set_label(std::string label);
  void replace_menu(Menu menu);

  std::string const& bus_name() const;
  // Registrations the watcher has accepted so far.
  std::size_t registrations() const;

  struct State;

 private:
  explicit StatusNotifierItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillop::framework::gtk
