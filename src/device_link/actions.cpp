#include "device_link/actions.hpp"

#include "device_link/activity.hpp"
#include "device_link/gates.hpp"
#include "device_link/state.hpp"
#include "device_link/turns.hpp"
#include "log/logger.hpp"
#include "text/white_space.hpp"

#include <boost/json.hpp>

#include <string_view>
#include <utility>

namespace quillop::device_link::actions {

namespace {

using boost::json::object;
using boost::json::value;

ActionCode bad_request() { return ActionCode{"BAD_REQUEST"}; }

// "task:stop": a session without a running sidecar has nothing to stop, and none is started
// for it.
boost::asio::awaitable<ActionOutcome> stop_session(ActionContext context, value args) {
  auto session_id = required_str(args, "sessionId");
  if (!session_id) co_return session_id.error();
  auto port = activity::live_port(*context.registry, *session_id);
  if (!port)
    co_return value(object{{"sessionId", *session_id}, {"stopped", false}, {"alreadyStopped", true}});
  auto posting = activity::signed_post(*context.http, *port, "/remote/sessions/" + *session_id + "/stop",
                                       value(object{}), context.timeouts);
  auto answer = co_await std::move(posting);
  if (!answer) co_return internal("task:stop", answer.error());
  bool stopped = false;
  if (auto const* body = answer->if_object()) {
    auto const* success = body->if_contains("success");
    stopped = success != nullptr && success->is_bool() && success->get_bool();
  }
  co_return value(object{{"sessionId", *session_id}, {"stopped", stopped}});
}

// "session:detail": a read never starts a sidecar; the ids are this side's, whatever the
// sidecar sent.
boost::asio::awaitable<ActionOutcome> session_detail(ActionContext context, std::string device_id, value args) {
  auto session_id = required_str(args, "sessionId");
  if (!session_id) co_return session_id.error();
  auto port = activity::live_port(*context.registry, *session_id);
  if (!port) co_return ActionCode{"DEVICE_OFFLINE"};
  auto getting = activity::signed_get(*context.http, *port, "/remote/sessions/" + *session_id, context.timeouts);
  auto answer = co_await std::move(getting);
  if (!answer) co_return internal("session:detail", answer.error());
  object activity;
  value recent_steps = boost::json::array{};
  if (auto const* body = answer->if_object()) {
    if (auto const* found = body->if_contains("activity"); found != nullptr && found->is_object())
      activity = found->get_object();
    if (auto const* found = body->if_contains("recentSteps")) recent_steps = *found;
  }
  activity["sessionId"] = *session_id;
  activity["taskId"] = *session_id;
  activity["deviceId"] = device_id;
  if (!activity.contains("title")) activity["title"] = "";
  co_return value(object{{"sessionId", *session_id}, {"activity", std::move(activity)},
                         {"recentSteps", std::move(recent_steps)}});
}

// "decision:respond": an answered or expired decision reports its status without asking the
// sidecar again; a sidecar that does not confirm the answer leaves the decision expired.
boost::asio::awaitable<ActionOutcome> respond_decision(ActionContext context, value args) {
  auto decision_id = required_str(args, "decisionId");
  if (!decision_id) co_return decision_id.error();
  auto choice = required_str(args, "choice");
  if (!choice) co_return choice.error();
  if (*choice != "approve" && *choice != "reject") co_return bad_request();
  auto state = context.state ? context.state() : nullptr;
  if (!state) co_return ActionCode{"DECISION_EXPIRED"};
  auto record = state->decision_record(*decision_id);
  if (!record) co_return ActionCode{"DECISION_EXPIRED"};
  if (record->status != DecisionStatus::pending)
    co_return value(object{{"status", decision_status_text(record->status)}});
  auto posting = activity::signed_post(*context.http, record->port, "/remote/decisions/" + record->request_id,
                                       value(object{{"choice", *choice}}), context.timeouts);
  auto answer = co_await std::move(posting);
  bool confirmed = false;
  if (answer) {
    if (auto const* body = answer->if_object()) {
      auto const* success = body->if_contains("success");
      confirmed = success != nullptr && success->is_bool() && success->get_bool();
    }
  }
  if (!confirmed) {
    // The failure text stays here: the controller learns only that the decision is gone.
    state->mark_decision_expired(*decision_id);
    co_return ActionCode{"DECISION_EXPIRED"};
  }
  // Confirmed: the sidecar took this answer, even if a cycle that asked it afterwards found the
  // decision gone and expired it meanwhile.
  auto status = state->confirm_decision(*decision_id, *choice == "approve");
  co_return value(object{{"status", decision_status_text(status.value_or(DecisionStatus::pending))}});
}

}  // namespace

activity::ActivitySource activity_source(ActionContext const& context) {
  return {.registry = context.registry,
          .http = context.http,
          .runtime = context.runtime,
          .timeouts = context.timeouts,
          .home = context.home};
}

std::expected<std::string, ActionCode> required_str(value const& args, std::string_view key) {
  auto const* members = args.if_object();
  if (members == nullptr) return std::unexpected(bad_request());
  auto const* member = members->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::unexpected(bad_request());
  auto trimmed = text::trim(std::string_view(member->get_string()));
  if (trimmed.empty()) return std::unexpected(bad_request());
  return std::string(trimmed);
}

ActionCode internal(std::string_view what, std::string_view failure) {
  std::string message("[device-link] ");
  message.append(what).append(" 本地执行失败：").append(failure);
  log::unified_log(log::LogLevel::warn, std::move(message));
  return ActionCode{"INTERNAL"};
}

boost::asio::awaitable<ActionOutcome> dispatch(ActionContext const& context, std::string device_id,
                                               std::string channel, value args) {
  ActionContext const own = context;
  if (!gates::is_allowed_channel(channel)) co_return bad_request();
  if (channel == "task:stop") {
    auto stopping = stop_session(own, std::move(args));
    co_return co_await std::move(stopping);
  }
  if (channel == "session:detail") {
    auto reading = session_detail(own, std::move(device_id), std::move(args));
    co_return co_await std::move(reading);
  }
  if (channel == "tasks:list") {
    auto listing = activity::snapshot_value(activity_source(own), std::move(device_id));
    co_return value(co_await std::move(listing));
  }
  if (channel == "decision:respond") {
    auto answering = respond_decision(own, std::move(args));
    co_return co_await std::move(answering);
  }
  if (channel == "session:create") {
    auto creating = turns::create_session(own, std::move(args));
    co_return co_await std::move(creating);
  }
  if (channel == "task:send") {
    auto sending = turns::send_message(own, std::move(args));
    co_return co_await std::move(sending);
  }
  // Every allowed channel has its branch above; a name added to the allow-list without one
  // is refused as unknown rather than run.
  co_return bad_request();
}

}  // namespace quillop::device_link::actions
