#pragma once

// Menus of the application and the tray, as records with item handles. A handle stays valid
// as long as anyone holds it; changing its text or check mark is thread-safe and shows in
// `__shell.windows`' sibling records at once (the headless backend draws nothing).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quillop::framework {

enum class MenuItemKind { item, check, separator, predefined };

// The framework's standard items, which keep their standard texts and actions.
enum class PredefinedItem {
  about, services, hide, hide_others, show_all, quit,
  undo, redo, cut, copy, paste,
  minimize, maximize, fullscreen,
};

class MenuItem {
 public:
  static std::shared_ptr<MenuItem> item(std::string id, std::string text, std::optional<std::string> accelerator = {});
  static std::shared_ptr<MenuItem> check(std::string id, std::string text, bool checked);
  static std::shared_ptr<MenuItem> separator();
  static std::shared_ptr<MenuItem> predefined(PredefinedItem which);

  MenuItemKind kind() const { return kind_; }
  std::string const& id() const { return id_; }
  std::optional<std::string> const& accelerator() const { return accelerator_; }
  std::optional<PredefinedItem> predefined_item() const { return predefined_; }

  std::string text() const;
  void set_text(std::string text);
  bool enabled() const;
  bool checked() const;
  void set_checked(bool checked);

  boost::json::object to_json() const;

 private:
  MenuItem(MenuItemKind kind, std::string id, std::string text);

  MenuItemKind const kind_;
  std::string const id_;
  std::optional<std::string> accelerator_;
  std::optional<PredefinedItem> predefined_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
};

using MenuItemHandle = std::shared_ptr<MenuItem>;

struct Submenu {
  std::string title;
  std::vector<MenuItemHandle> items;
  // Marks the submenu as the application's window menu.
  bool is_window_menu = false;
};

struct Menu {
  std::vector<Submenu> submenus;
  // The items of a menu without submenus (the tray's).
  std::vector<MenuItemHandle> items;

  // The item with this id, searched through the submenus; null when none.
  MenuItemHandle find(std::string_view id) const;
  boost::json::value to_json() const;
};

char const* predefined_item_name(PredefinedItem which);

}  // namespace quillop::framework
