/*
 * Builds menu items, tells observers when an item's text or check mark changes, and writes menus
 * as JSON. A setter changes the field under the item's lock, releases it, then calls
 * `menu_item_changed`, which looks up the listeners for that item in one process-wide table and
 * runs them on the setter's thread. Listeners get no arguments, so they read the new state back
 * through the getters.
 */
#include "framework/menu.hpp"

#include "framework/menu_observer.hpp"

#include <map>
#include <memory>
#include <vector>

#include <boost/json.hpp>

namespace quillop::framework {

MenuItem::MenuItem(MenuItemKind kind, std::string id, std::string text)
    : kind_(kind), id_(std::move(id)), text_(std::move(text)) {}

std::shared_ptr<MenuItem> MenuItem::item(std::string id, std::string text, std::optional<std::string> accelerator) {
  auto made = std::shared_ptr<MenuItem>(new MenuItem(MenuItemKind::item, std::move(id), std::move(text)));
  made->accelerator_ = std::move(accelerator);
  return made;
}

std::shared_ptr<MenuItem> MenuItem::check(std::string id, std::string text, bool checked) {
  auto made = std::shared_ptr<MenuItem>(new MenuItem(MenuItemKind::check, std::move(id), std::move(text)));
  made->checked_ = checked;
  return made;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
  return std::shared_ptr<MenuItem>(new MenuItem(MenuItemKind::separator, "", ""));
}

std::shared_ptr<MenuItem> MenuItem::predefined(PredefinedItem which) {
  // The predefined name is stored as the text, which `to_json` later writes under `item`; the id
  // stays empty.
  auto made = std::shared_ptr<MenuItem>(new MenuItem(MenuItemKind::predefined, "", predefined_item_name(which)));
  made->predefined_ = which;
  return made;
}

std::string MenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void MenuItem::set_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Setting the same text again notifies nobody, so a listener that writes the same value back
    // does not loop.
    if (text_ == text) return;
    text_ = std::move(text);
  }
  // Called with the lock released, because a listener may call `text()`, which takes `mutex_`
  // again.
  detail::menu_item_changed(*this);
}

bool MenuItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

bool MenuItem::checked() const {
  std::lock_guard lock(mutex_);
  return checked_;
}

void MenuItem::set_checked(bool checked) {
  {
    std::lock_guard lock(mutex_);
    if (checked_ == checked) return;
    checked_ = checked;
  }
  detail::menu_item_changed(*this);
}

namespace {

// Entries are matched by the item's address and do not keep the item alive. Tokens start at 1 and
// grow, so the map's order is the order of registration, and listeners run in it.
struct Observers {
  std::mutex mutex;
  std::uint64_t next_token = 1;
  std::map<std::uint64_t, std::pair<MenuItem const*, std::shared_ptr<std::function<void()>>>> by_token;
};

// Never destroyed: items may change while the program runs its static destructors.
Observers& observers() {
  static auto* made = new Observers;
  return *made;
}

}  // namespace

std::uint64_t observe_menu_item(MenuItem const& item, std::function<void()> listener) {
  auto& all = observers();
  std::lock_guard lock(all.mutex);
  auto token = all.next_token++;
  // Held through a shared pointer so that a notification can keep the callable alive after its
  // entry is erased.
  all.by_token.emplace(token, std::pair{&item, std::make_shared<std::function<void()>>(std::move(listener))});
  return token;
}

void stop_observing(std::uint64_t token) {
  auto& all = observers();
  std::lock_guard lock(all.mutex);
  all.by_token.erase(token);
}

// Copies the matching listeners under the table's lock and runs them after releasing it, so a
// listener may itself register or stop observing, even its own token, without deadlock.
void detail::menu_item_changed(MenuItem const& item) {
  std::vector<std::shared_ptr<std::function<void()>>> listeners;
  {
    auto& all = observers();
    std::lock_guard lock(all.mutex);
    for (auto const& [token, entry] : all.by_token)
      if (entry.first == &item) listeners.push_back(entry.second);
  }
  for (auto const& listener : listeners) (*listener)();
}

// Separators and predefined items return early, without `id`, `text` or `enabled`. A ticked check
// item with id `a` and text `B` gives `kind`, `checked` true, `id` `a`, `text` `B` and its
// `enabled` state.
boost::json::object MenuItem::to_json() const {
  boost::json::object out;
  switch (kind_) {
    case MenuItemKind::separator:
      out["kind"] = "separator";
      return out;
    case MenuItemKind::predefined:
      out["kind"] = "predefined";
      out["item"] = text();
      return out;
    case MenuItemKind::item:
      out["kind"] = "item";
      break;
    case MenuItemKind::check:
      out["kind"] = "check";
      out["checked"] = checked();
      break;
  }
  out["id"] = id_;
  out["text"] = text();
  out["enabled"] = enabled();
  if (accelerator_) out["accelerator"] = *accelerator_;
  return out;
}

MenuItemHandle Menu::find(std::string_view id) const {
  for (auto const& item : items)
    if (item->kind() != MenuItemKind::separator && item->id() == id) return item;
  // Top-level items are searched first, so they win over a submenu's item with the same id.
  for (auto const& submenu : submenus)
    for (auto const& item : submenu.items)
      if (item->kind() != MenuItemKind::separator && item->id() == id && !id.empty()) return item;
  return nullptr;
}

boost::json::value Menu::to_json() const {
  auto items_json = [](std::vector<MenuItemHandle> const& list) {
    boost::json::array out;
    for (auto const& item : list) out.push_back(item->to_json());
    return out;
  };
  // The shape depends on the menu: without submenus it is a flat array of items, otherwise an
  // array of objects with `title` and `items`, and the menu's own `items` are not written.
  if (submenus.empty()) return items_json(items);
  boost::json::array out;
  for (auto const& submenu : submenus) {
    boost::json::object entry;
    entry["title"] = submenu.title;
    // The key is present only when true; a reader takes its absence as false.
    if (submenu.is_window_menu) entry["windowMenu"] = true;
    entry["items"] = items_json(submenu.items);
    out.push_back(std::move(entry));
  }
  return out;
}

char const* predefined_item_name(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::about: return "about";
    case PredefinedItem::services: return "services";
    case PredefinedItem::hide: return "hide";
    case PredefinedItem::hide_others: return "hide_others";
    case PredefinedItem::show_all: return "show_all";
    case PredefinedItem::quit: return "quit";
    case PredefinedItem::undo: return "undo";
    case PredefinedItem::redo: return "redo";
    case PredefinedItem::cut: return "cut";
    case PredefinedItem::copy: return "copy";
    case PredefinedItem::paste: return "paste";
    case PredefinedItem::minimize: return "minimize";
    case PredefinedItem::maximize: return "maximize";
    case PredefinedItem::fullscreen: return "fullscreen";
  }
  // Reached only by a value outside the cases above.
  return "unknown";
}

}  // namespace quillop::framework
