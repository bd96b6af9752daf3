/*
 * Runs the single popup window and carries its content over from the main window. Opening puts the
 * content into the shared PopupState before the window is shown and the present event goes out, so
 * the popup can fetch it with cmd_popup_take_spec, which empties the slot. Closing hides the
 * window for reuse and tells the main window, and a destroyed popup sends the same message.
 */
#include "desktop/popup.hpp"

#include "desktop/webkit_cache_retention.hpp"
#include "log/logger.hpp"

#include <fmt/format.h>

namespace quillop::desktop {
namespace {

// Creates the state on first use and reads it back after registering it, so the caller gets the
// object the application holds.
std::shared_ptr<PopupState> popup_state(framework::AppHandle const& app) {
  if (auto state = app.try_state<PopupState>()) return state;
  app.manage(std::make_shared<PopupState>());
  return app.try_state<PopupState>();
}

void tell_main_closed(framework::AppHandle const& app) {
  if (!app.emit_to("main", "ui-popup:closed", boost::json::value(std::string(popup_label))))
    log::unified_log(log::LogLevel::warn, "[popup] closed emit failed: invalid event name `ui-popup:closed`");
}

// A failed show is only logged: open_popup still announces the content and answers the label.
void log_failed_show(std::expected<void, std::string> const& shown) {
  if (!shown) log::unified_log(log::LogLevel::warn, fmt::format("[popup] show failed: {}", shown.error()));
}

// Arguments are read one at a time, and the first bad one ends the call before any content is
// stored or window touched.
framework::CommandResult cmd_popup_open(framework::CommandCall const& call) {
  auto args = call.args();
  auto anchor_x = args.required<double>("anchorX");
  if (!anchor_x) return framework::command_error(anchor_x.error());
  auto anchor_y = args.required<double>("anchorY");
  if (!anchor_y) return framework::command_error(anchor_y.error());
  auto width = args.required<double>("width");
  if (!width) return framework::command_error(width.error());
  auto height = args.required<double>("height");
  if (!height) return framework::command_error(height.error());
  // An absent spec is stored as JSON null, which cmd_popup_take_spec answers in the same way as an
  // empty slot.
  auto content = args.optional<boost::json::value>("spec");
  if (!content) return framework::command_error(content.error());
  auto opened = open_popup(call.app, {.anchor_x = *anchor_x,
                                      .anchor_y = *anchor_y,
                                      .width = *width,
                                      .height = *height,
                                      .content = content->value_or(nullptr)});
  if (!opened) return framework::command_error(opened.error());
  return boost::json::value(*opened);
}

// Takes the call by value so that the coroutine frame owns it; a reference could dangle by the
// time the task first runs.
boost::asio::awaitable<framework::CommandResult> cmd_popup_open_task(framework::CommandCall call) {
  co_return cmd_popup_open(call);
}

framework::CommandResult cmd_popup_fit(framework::CommandCall const& call) {
  auto args = call.args();
  auto width = args.required<double>("width");
  if (!width) return framework::command_error(width.error());
  auto height = args.required<double>("height");
  if (!height) return framework::command_error(height.error());
  // Resizes the window the call came from, found by its label, not a fixed one.
  auto window = call.app.window(call.window_label);
  if (!window) return framework::command_error(fmt::format("window `{}` not found", call.window_label));
  if (auto resized = window->set_size({*width, *height}); !resized) return framework::command_error(resized.error());
  return boost::json::value(nullptr);
}

framework::CommandResult cmd_popup_close(framework::CommandCall const& call) {
  close_popup(call.app);
  return boost::json::value(nullptr);
}

framework::CommandResult cmd_popup_take_spec(framework::CommandCall const& call) {
  auto content = popup_state(call.app)->take();
  return content ? std::move(*content) : boost::json::value(nullptr);
}

constexpr framework::Command commands_list[] = {
    framework::as_runtime_task("cmd_popup_open", &cmd_popup_open_task),
    framework::on_main_thread("cmd_popup_fit", &cmd_popup_fit),
    framework::on_main_thread("cmd_popup_close", &cmd_popup_close),
    framework::on_main_thread("cmd_popup_take_spec", &cmd_popup_take_spec),
};

}  // namespace

void PopupState::store(boost::json::value content) {
  std::lock_guard lock(mutex_);
  // Content that was never taken is overwritten, so the latest open wins.
  pending_ = std::move(content);
}

std::optional<boost::json::value> PopupState::take() {
  std::lock_guard lock(mutex_);
  // A plain move would leave the optional engaged with a moved-from value; the exchange leaves it
  // truly empty, so a second take finds nothing.
  return std::exchange(pending_, std::nullopt);
}

void PopupState::clear() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

framework::LogicalPosition popup_position(framework::PhysicalPosition main_outer, double scale, double anchor_x,
                                          double anchor_y) {
  // Only the window's corner is physical; the anchor is logical already. A corner at (300, 200)
  // with scale 2 and anchor (40, 10) gives (150 + 40, 100 + 10) = (190, 110).
  return {main_outer.x / scale + anchor_x, main_outer.y / scale + anchor_y};
}

std::expected<std::string, std::string> open_popup(framework::AppHandle const& app, PopupRequest request) {
  auto main = app.window("main");
  if (!main) return std::unexpected(std::string("main window missing"));
  auto geometry = main->state();
  if (!geometry.outer_position) return std::unexpected(std::string("the outer position of window `main` is not known"));
  // Written as a negation so that NaN is refused along with zero and negative scales;
  // popup_position divides by this value.
  if (!(geometry.scale_factor > 0)) return std::unexpected(std::string("the scale factor of window `main` is not known"));
  auto state = popup_state(app);
  // Stored only after the checks above, so a refused open leaves earlier content alone, and before
  // any window work, so a page that loads quickly already finds it.
  state->store(std::move(request.content));
  auto position = popup_position(*geometry.outer_position, geometry.scale_factor, request.anchor_x, request.anchor_y);
  framework::LogicalSize size{request.width, request.height};

  // An existing popup is moved and resized before it is shown, so it does not appear at its
  // previous place first.
  if (auto popup = app.window(popup_label)) {
    (void)popup->set_position(position);
    (void)popup->set_size(size);
    log_failed_show(popup->show());
    (void)popup->set_focus();
  } else {
    // A new webview adds to the disk cache, whose bound is armed once whatever builds one.
    if (auto retention = app.try_state<webkit_cache_retention::CacheRetention>()) retention->arm_once();
    framework::WindowAttributes attributes;
    attributes.label = std::string(popup_label);
    attributes.url = "index.html";
    attributes.inner_size = size;
    attributes.position = position;
    attributes.decorations = false;
    attributes.resizable = false;
    attributes.transparent = true;
    attributes.always_on_top = true;
    attributes.shadow = false;
    attributes.focus_on_show = true;
    // Built hidden and shown by the separate call below, so a failed show is logged as it is for a
    // reused window.
    attributes.visible = false;
    auto built = app.create_window(std::move(attributes));
    if (!built) {
      // Without a window nobody would take this content, and a popup opened by other means later
      // could pick it up.
      state->clear();
      return std::unexpected(built.error());
    }
    log_failed_show((*built)->show());
  }
  // Carries no content, only the signal to fetch it. A page still loading may miss the event, but
  // the content waits in the slot until taken.
  if (!app.emit("ui-popup:present", nullptr))
    log::unified_log(log::LogLevel::warn, "[popup] present emit failed: invalid event name `ui-popup:present`");
  return std::string(popup_label);
}

void close_popup(framework::AppHandle const& app) {
  auto popup = app.window(popup_label);
  if (!popup) return;
  // Hiding keeps the window for the reuse branch of open_popup. A popup that is already hidden
  // still exists, so closing it again sends the event again.
  popup->hide();
  tell_main_closed(app);
}

void on_popup_window_event(framework::AppHandle const& app, framework::WindowEvent const& event) {
  // Other windows' events come through here too, and hiding the popup is not a destruction, so
  // close_popup's message is not doubled.
  if (event.label != popup_label || event.kind != framework::WindowEvent::Kind::destroyed) return;
  tell_main_closed(app);
}

// The table has static storage, so the span stays valid for the life of the program.
std::span<framework::Command const> popup_commands() { return commands_list; }

}  // namespace quillop::desktop
