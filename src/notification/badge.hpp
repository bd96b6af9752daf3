#pragma once
// The unread count the interface keeps, shown by the native side: as the main window's badge
// label, as the launcher entry's count (which docks draw), and as the tray icon's title. The
// native side keeps no count of its own; each call sets all three from its arguments.

#include "framework/app.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillop::notification {

// None for 0, the decimal count for 1 to 99, "99+" from 100 on.
std::optional<std::string> badge_label(std::uint32_t count);

// Shows `count` (none when `enabled` is false): the main window's label (skipped without a
// main window), the launcher count, and, when there is a tray, its title (empty without a
// label) and its icon set again as a template image. Each output that fails is logged at
// warn level and the next is still tried. Main thread.
void set_notification_badge(framework::AppHandle const& app, std::uint32_t count, bool enabled);

}  // namespace quillop::notification
