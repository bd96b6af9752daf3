#pragma once

// The one popup window, "ui-popup-0": laid over the main window at a point relative to the
// main window's frame, so that it may reach past the main window's edges. The interface in
// the main window hands over what to show (an opaque JSON description); the popup, which
// loads the same interface, takes the description once. The window is built on first use, then hidden and
// shown again; when it is hidden by the interface or destroyed, the main window is told
// ("ui-popup:closed").

#include "framework/app.hpp"
#include "framework/command.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace quillop::desktop {

inline constexpr std::string_view popup_label = "ui-popup-0";

// The pending description (managed state). Thread-safe; the lock is held only to replace or take.
class PopupState {
 public:
  void store(boost::json::value content);
  // The pending description, leaving none.
  std::optional<boost::json::value> take();
  void clear();

 private:
  std::mutex mutex_;
  std::optional<boost::json::value> pending_;  // guarded by mutex_
};

struct PopupRequest {
  double anchor_x = 0, anchor_y = 0;
  double width = 0, height = 0;
  boost::json::value content;
};

// Where the popup's frame goes, in logical pixels: the main window's outer position
// (physical) divided by its scale, plus the anchor.
framework::LogicalPosition popup_position(framework::PhysicalPosition main_outer, double scale, double anchor_x,
                                          double anchor_y);

// Stores the description, places and shows the popup (building it hidden first when it does not
// exist) and announces "ui-popup:present". Fails with "main window missing", when the main
// window's position or scale cannot be read, or when the popup cannot be built (the description is
// then cleared again). Answers the popup's label. Any thread.
std::expected<std::string, std::string> open_popup(framework::AppHandle const& app, PopupRequest request);

// Hides the popup and tells the main window; without a popup nothing happens. Any thread.
void close_popup(framework::AppHandle const& app);

// The window-event handler's part for the popup: its destruction tells the main window as a
// close does. Main thread.
void on_popup_window_event(framework::AppHandle const& app, framework::WindowEvent const& event);

// cmd_popup_open, cmd_popup_fit, cmd_popup_close, cmd_popup_take_spec.
std::span<framework::Command const> popup_commands();

}  // namespace quillop::desktop
