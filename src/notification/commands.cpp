/*
 * Exposes the notification functions to the interface as commands. Each handler reads its
 * arguments one by one, returns the first argument error before anything has happened, and then
 * delegates to the badge or toast code. Failures past that point are logged by the code that is
 * called and do not reach the caller as command errors.
 */
#include "notification/commands.hpp"

#include "log/logger.hpp"
#include "notification/badge.hpp"
#include "notification/desktop_notification.hpp"
#include "notification/records.hpp"

#include <fmt/format.h>

namespace quillop::notification {
namespace {

using log::LogLevel;

framework::CommandResult cmd_show_notification(framework::CommandCall const& call) {
  auto args = call.args();
  auto title = args.required<std::string>("title");
  if (!title) return framework::command_error(title.error());
  auto body = args.optional<std::string>("body");
  // Two layers are at work here: the outer result fails on a bad argument, while the inner
  // optional is merely empty when the argument is absent. This test therefore lets a missing body
  // through, and it becomes an empty text below.
  if (!body) return framework::command_error(body.error());
  auto tab_id = args.optional<std::string>("tabId");
  if (!tab_id) return framework::command_error(tab_id.error());
  auto session_id = args.optional<std::string>("sessionId");
  if (!session_id) return framework::command_error(session_id.error());
  auto workspace_path = args.optional<std::string>("workspacePath");
  if (!workspace_path) return framework::command_error(workspace_path.error());
  log::unified_log(LogLevel::info,
                   fmt::format("[Notification] cmd_show_notification title='{}' tab_id={} session_id={} workspace_path={}",
                               *title, describe_optional(*tab_id), describe_optional(*session_id),
                               describe_optional(*workspace_path)));
  // Moves the three texts, so the log line above has to come first. A session id without a
  // workspace path gives no navigation; the toast is still requested, but a click on it has no
  // target.
  auto navigation = NotificationNavigation::make(std::move(*tab_id), std::move(*session_id), std::move(*workspace_path));
  // No badge increment is passed, so a toast requested through this command never emits one.
  show_with_navigation_target_inner(call.app, std::move(*title), std::move(*body).value_or(""), std::move(navigation),
                                    std::nullopt);
  return boost::json::value(nullptr);
}

framework::CommandResult cmd_consume_notification_click(framework::CommandCall const& call) {
  // False covers every case without a usable target: none queued, an expired one, an ambiguous
  // one, or no service in the application.
  bool const consumed = on_window_activated_externally(call.app);
  log::unified_log(LogLevel::info, fmt::format("[Notification] cmd_consume_notification_click consumed={}", consumed));
  return boost::json::value(consumed);
}

framework::CommandResult cmd_set_notification_badge(framework::CommandCall const& call) {
  auto args = call.args();
  auto count = args.required<std::uint32_t>("count");
  if (!count) return framework::command_error(count.error());
  // Both arguments are required, so the count must be valid even when the badge is being turned
  // off.
  auto enabled = args.required<bool>("enabled");
  if (!enabled) return framework::command_error(enabled.error());
  set_notification_badge(call.app, *count, *enabled);
  return boost::json::value(nullptr);
}

constexpr framework::Command commands_list[] = {
    framework::on_main_thread("cmd_show_notification", &cmd_show_notification),
    framework::on_main_thread("cmd_consume_notification_click", &cmd_consume_notification_click),
    framework::on_main_thread("cmd_set_notification_badge", &cmd_set_notification_badge),
};

}  // namespace

// The span refers to the array above, which has static storage, so it stays valid after the call.
std::span<framework::Command const> commands() { return commands_list; }

}  // namespace quillop::notification
