#pragma once

// Following a menu item's changes: a backend that shows the item (the gtk backend's tray
// menu on the session bus) redraws it when its text or check mark changes. Apart from
// menu.hpp so that the many users of menus do not see it.

#include "framework/menu.hpp"

#include <cstdint>
#include <functional>

namespace quillop::framework {

// Calls `listener` after every change of `item`'s text or check mark, on the thread that made
// it and outside the item's lock. Returns the token `stop_observing` takes. Thread-safe; a
// listener must not start or stop observing.
std::uint64_t observe_menu_item(MenuItem const& item, std::function<void()> listener);
void stop_observing(std::uint64_t token);

namespace detail {
// Called by MenuItem after a change.
void menu_item_changed(MenuItem const& item);
}  // namespace detail

}  // namespace quillop::framework
