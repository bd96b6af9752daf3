#pragma once

// The main window's two fixes of another desktop (its title-bar buttons kept at an inset,
// and the filter of function-key characters typed as text) have nothing to act on here: no
// Linux toolkit draws those buttons or inserts those characters. The installers are kept, as
// recorded no-ops, so that the start-up reads the same and a test can see they were called.

#include "framework/app.hpp"

#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace quillop::desktop {

struct WindowFixCall {
  std::string installer;  // "layout-owner" or "arrow-filter"
  std::string label;
  double inset_x = 0, inset_y = 0;  // the layout owner's only
};

// The calls made (managed state). Thread-safe.
class WindowFixRecord {
 public:
  void add(WindowFixCall call);
  std::vector<WindowFixCall> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WindowFixCall> calls_;  // guarded by mutex_
};

// The main window's inset of its title-bar buttons.
inline constexpr double main_window_button_inset_x = 14;
inline constexpr double main_window_button_inset_y = 22;

// Records the call and succeeds: there are no buttons to lay out.
std::expected<void, std::string> install_native_layout_owner(framework::AppHandle const& app, framework::Window const& window,
                                                             double inset_x, double inset_y);

// Records the call: no webview here inserts function-key characters as text.
void install_arrow_filter(framework::AppHandle const& app, framework::Window const& window);

}  // namespace quillop::desktop
