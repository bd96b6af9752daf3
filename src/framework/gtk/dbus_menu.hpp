#pragma once

// The tray's menu exported on the session bus as a `com.canonical.dbusmenu` object, which
// the desktop's status-notifier host reads to draw the menu itself. Item 0 is the root; the
// framework's items follow in menu order (a submenu's entry before its own items), so ids
// are stable for one menu. Text and check-mark changes of the framework's items are sent as
// `ItemsPropertiesUpdated` (coalesced per main-context turn); replacing the whole menu bumps
// the layout revision and sends `LayoutUpdated`. A "clicked" event on an item with an id
// hands that id to `on_item_chosen` through `post`; the menu never flips a check mark itself
// (the framework does, as the system does elsewhere).
//
// Create, use and destroy on the thread that iterates `context`, with `context` as that
// thread's default (D-Bus dispatches the calls where the object was registered). Item
// changes may come from any thread.

#include "framework/gtk/main_context_call.hpp"
#include "framework/menu.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quillop::framework::gtk {

struct DbusMenuOptions {
  // Both must outlive the menu.
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  std::string object_path = "/MenuBar";
  Post post;
  // The chosen item's id; runs wherever `post` puts it.
  std::function<void(std::string const& item_id)> on_item_chosen;
};

class DbusMenu {
 public:
  // Registers the object. Fails with the bus's text when the path is taken.
  static std::expected<std::unique_ptr<DbusMenu>, std::string> create(DbusMenuOptions options,
                                                                      Menu menu);
  // Unregisters the object and stops following the items.
  ~DbusMenu();
  DbusMenu(DbusMenu const&) = delete;
  DbusMenu& operator=(DbusMenu const&) = delete;

  // Shows `menu` instead: a new revision and `LayoutUpdated`.
  void replace_menu(Menu menu);
  std::uint32_t revision() const;
  std::string const& object_path() const;

  struct State;

 private:
  explicit DbusMenu(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A label as dbusmenu reads it: an underscore marks a mnemonic there, so a literal one is
// doubled.
std::string dbusmenu_label(std::string_view text);

}  // namespace quillop::framework::gtk
