#pragma once

// The unread count on the application's launcher entry, as docks on Linux read it: the
// signal `com.canonical.Unity.LauncherEntry.Update(app_uri, {"count", "count-visible"})` on
// the session bus, sent on every change, and the same state answered by `Query` for a dock
// that starts later. The entry names the application by its desktop file
// ("application://<desktop id>").
//
// Create, use and destroy on one thread; `Query` is answered on that thread's default
// main context, which must be iterated.

#include "framework/gtk/main_context_call.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quillop::framework::gtk {

struct LauncherBadgeOptions {
  // Must outlive the badge.
  GDBusConnection* connection = nullptr;
  // The desktop file's name, "quillop.desktop".
  std::string desktop_id;
};

class LauncherBadge {
 public:
  // Exports the entry for `Query`. Fails with the bus's text when its path is taken.
  static std::expected<std::unique_ptr<LauncherBadge>, std::string> create(
      LauncherBadgeOptions options);
  ~LauncherBadge();
  LauncherBadge(LauncherBadge const&) = delete;
  LauncherBadge& operator=(LauncherBadge const&) = delete;

  // Shows `count`; none or 0 hides the count. Sends `Update` each time.
  void set_count(std::optional<std::uint32_t> count);

  std::string const& app_uri() const;
  std::string const& object_path() const;

  struct State;

 private:
  explicit LauncherBadge(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillop::framework::gtk
