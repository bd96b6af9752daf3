/*
 * Turns the JSON record of a finished turn into a desktop toast. The submitter installed at the
 * bottom takes each record, locks the application, reads the record through the tables at the top
 * and hands the result to the notifier. That one tests eligibility, claims the (session, turn)
 * pair, looks at the focus of the main window and then builds the toast. The order matters: a turn
 * refused as ineligible leaves no claim behind, while one hidden by the focus rule has already
 * used its claim.
 */
#include "notification/session_completion.hpp"

#include "i18n/language.hpp"
#include "i18n/native_texts.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "notification/completion.hpp"
#include "notification/desktop_notification.hpp"
#include "notification/notification_service.hpp"
#include "runtime/clock.hpp"
#include "text/debug_escape.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quillop::notification {

using log::LogLevel;

// The std::type_identity argument carries no data and only selects the overload for the wanted
// type. The table is a function-local static, so it is built once, on the first call, and the
// returned reference stays valid until the program ends.
json::Record<SessionCompletionTurnOwner> const& json_record(std::type_identity<SessionCompletionTurnOwner>) {
  static auto const record = json::Record<SessionCompletionTurnOwner>("SessionCompletionTurnOwner")
                                 .required("kind", &SessionCompletionTurnOwner::kind)
                                 .required("id", &SessionCompletionTurnOwner::id);
  return record;
}

json::Record<SessionCompletionOrigin> const& json_record(std::type_identity<SessionCompletionOrigin>) {
  static auto const record = json::Record<SessionCompletionOrigin>("SessionCompletionOrigin")
                                 .required("kind", &SessionCompletionOrigin::kind)
                                 .required("surface", &SessionCompletionOrigin::surface);
  return record;
}

// These lower-case words are the texts mapped to the status; the enumerators' numeric values
// matter separately, as the index into the text keys of the notifier.
json::Enum<SessionCompletionStatus> const& json_enum(std::type_identity<SessionCompletionStatus>) {
  static auto const spelling = json::Enum<SessionCompletionStatus>("SessionCompletionStatus",
                                                                   {{SessionCompletionStatus::complete, "complete"},
                                                                    {SessionCompletionStatus::stopped, "stopped"},
                                                                    {SessionCompletionStatus::error, "error"}});
  return spelling;
}

json::Record<SessionCompletion> const& json_record(std::type_identity<SessionCompletion>) {
  // turnOwner is the one field declared optional: without it `turn_owner` stays empty and the
  // owner test of the eligibility check is passed over.
  static auto const record = json::Record<SessionCompletion>("SessionCompletionTerminal")
                                 .required("sessionId", &SessionCompletion::session_id)
                                 .required("workspacePath", &SessionCompletion::workspace_path)
                                 .required("turnId", &SessionCompletion::turn_id)
                                 .optional("turnOwner", &SessionCompletion::turn_owner)
                                 .required("origin", &SessionCompletion::origin)
                                 .required("status", &SessionCompletion::status);
  return record;
}

std::optional<SessionCompletion> read_session_completion(boost::json::object const& terminal) {
  // The object is copied into a temporary JSON value, so the caller's record is left as it was. A
  // failed read drops its error and becomes an empty result.
  auto read = json::from_value<SessionCompletion>(boost::json::value(terminal));
  if (!read) return std::nullopt;
  return std::move(*read);
}

namespace {

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (text == name) return true;
  return false;
}

// Text for the log line only. The doubled braces are fmt's escape and print as single ones.
std::string describe_owner(std::optional<SessionCompletionTurnOwner> const& owner) {
  if (!owner) return "None";
  return fmt::format("Some(SessionCompletionTurnOwner {{ kind: {}, id: {} }})", text::quote_debug(owner->kind),
                     text::quote_debug(owner->id));
}

}  // namespace

bool is_generic_session_completion_eligible(SessionCompletion const& completion) {
  // The three tests are independent and the first hit decides: an owner of kind "goal" is refused
  // whatever the origin, and a turn without an owner can still be refused for a surface such as
  // "cron".
  if (completion.turn_owner && is_one_of(completion.turn_owner->kind, {"task", "goal"})) return false;
  if (is_one_of(completion.origin.kind, {"automation", "agent-channel"})) return false;
  if (is_one_of(completion.origin.surface,
                {"cron", "task_run", "memory_update", "channel_message", "channel_heartbeat"}))
    return false;
  return true;
}

void notify_session_completion(framework::AppHandle const& app, SessionCompletion completion) {
  // Both names refer into the by-value parameter. Moving a string out of `completion` before their
  // last use would spoil the claim, the badge id and the log lines below.
  auto const& session = completion.session_id;
  auto const& turn = completion.turn_id;
  if (!is_generic_session_completion_eligible(completion)) {
    log::unified_log(LogLevel::debug,
                     fmt::format("[Notification] Generic session completion suppressed by owner/origin: session={} "
                                 "turn={} owner={} origin=SessionCompletionOrigin {{ kind: {}, surface: {} }}",
                                 session, turn, describe_owner(completion.turn_owner),
                                 text::quote_debug(completion.origin.kind), text::quote_debug(completion.origin.surface)));
    return;
  }
  auto service = app.try_state<NotificationService>();
  if (!service) {
    log::unified_log(LogLevel::warn, "[Notification] session completion dropped: no notification service");
    return;
  }
  // The claim comes before the focus test, so a turn suppressed because the window had focus stays
  // claimed. A second copy of it shows no toast even if the focus has been lost in the meantime.
  if (!service->claim_session_completion(session, turn)) {
    log::unified_log(LogLevel::debug,
                     fmt::format("[Notification] Duplicate session completion ignored: session={} turn={}", session, turn));
    return;
  }
  if (auto main = app.window("main")) {
    auto const state = main->state();
    // Both conditions are needed: a visible window without focus still gets the toast, as does an
    // application that has no "main" window.
    if (state.visible && state.focused) {
      log::unified_log(LogLevel::debug,
                       fmt::format("[Notification] Session completion toast suppressed while main window is focused: "
                                   "session={} turn={}",
                                   session, turn));
      return;
    }
  }
  // Indexed by the numeric value of SessionCompletionStatus, so the rows must keep the
  // enumerators' order: `stopped` is 1 and picks the sessionStopped pair. A new enumerator needs a
  // row here, because the index is not checked.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> keys = {{
      {"notification.sessionCompleteTitle", "notification.sessionCompleteBody"},
      {"notification.sessionStoppedTitle", "notification.sessionStoppedBody"},
      {"notification.sessionErrorTitle", "notification.sessionErrorBody"},
  }};
  // The language is asked for at each toast, not kept from the installation of the notifier.
  auto const locale = i18n::effective_locale(i18n::current_ui_language());
  auto const& [title_key, body_key] = keys[static_cast<std::size_t>(completion.status)];
  std::string title(i18n::t(title_key, locale));
  std::string body(i18n::t(body_key, locale));
  auto navigation = NotificationNavigation::make(std::nullopt, session, completion.workspace_path);
  // The id is built from session and turn alone, so one turn gives the same id each time: session
  // "s1" and turn "t4" make "session-completion:s1:t4". The time comes from the service's clock,
  // not directly from the system.
  NotificationBadgeIncrement increment{
      .id = fmt::format("session-completion:{}:{}", session, turn),
      .source = "session-completion",
      .created_at = service->clock().system_now().count(),
      .target = NotificationBadgeTarget::session(session, completion.workspace_path),
  };
  show_with_navigation_target_inner(app, std::move(title), std::move(body), std::move(navigation),
                                    std::move(increment));
}

void install_session_completion_notifier(framework::AppHandle const& app) {
  auto seam = app.try_state<CompletionSeam>();
  if (!seam) return;
  // The seam is state of the application, so a strong handle stored in its submitter would let the
  // application keep itself alive. Once the application is gone the lock fails and the record is
  // dropped.
  seam->set_submitter([weak = app.downgrade()](SessionCompletionTerminal const& terminal) {
    auto app = weak.lock();
    if (!app) return;
    auto completion = read_session_completion(terminal);
    if (!completion) return;
    notify_session_completion(*app, std::move(*completion));
  });
}

}  // namespace quillop::notification
