#include "inbox/types.hpp"

#include "json/json.hpp"

#include <boost/json/object.hpp>

namespace quillop::inbox {

std::string_view log_name(InboxMessageKind kind) {
  switch (kind) {
    case InboxMessageKind::request: return "Request";
    case InboxMessageKind::reply: return "Reply";
    case InboxMessageKind::event: return "Event";
  }
  return "Request";
}

std::string_view label(LiveState state) {
  return state == LiveState::starting ? "starting" : "healthy";
}

json::Enum<InboxMessageKind> const& json_enum(std::type_identity<InboxMessageKind>) {
  static auto const description = json::Enum<InboxMessageKind>(
      "InboxMessageKind", {{InboxMessageKind::request, "request"},
                           {InboxMessageKind::reply, "reply"},
                           {InboxMessageKind::event, "event"}});
  return description;
}

// Written with every member, the absent ones as null, so that the sidecar always sees the
// same ten keys.
json::Record<PendingInboxMessage> const& json_record(std::type_identity<PendingInboxMessage>) {
  using M = PendingInboxMessage;
  static auto const description =
      json::Record<M>("PendingInboxMessage")
          .required("messageId", &M::message_id)
          .required("fromSessionId", &M::from_session_id)
          .defaulted("fromLabel", &M::from_label)
          .required("toSessionId", &M::to_session_id)
          .required("text", &M::text)
          .required("replyBack", &M::reply_back)
          .defaulted("timestampMs", &M::timestamp_ms)
          .defaulted("kind", &M::kind)
          .optional("inReplyTo", &M::in_reply_to, json::Skip::never)
          .optional("sessionEvent", &M::session_event, json::Skip::never);
  return description;
}

json::Record<DrainResponse> const& json_record(std::type_identity<DrainResponse>) {
  static auto const description = json::Record<DrainResponse>("DrainResponse")
                                      .required("accepted", &DrainResponse::accepted)
                                      .optional("reason", &DrainResponse::reason);
  return description;
}

json::Record<SessionWatchRequest> const& json_record(std::type_identity<SessionWatchRequest>) {
  using R = SessionWatchRequest;
  static auto const description =
      json::Record<R>("SessionWatchRequest")
          .required("watchId", &R::watch_id)
          .required("watcherSessionId", &R::watcher_session_id)
          .optional("watcherResumeWorkspacePath", &R::watcher_resume_workspace_path,
                    json::Skip::never)
          .required("targetSessionId", &R::target_session_id)
          .defaulted("targetLabel", &R::target_label);
  return description;
}

json::Record<RegisterWatchResponse> const& json_record(std::type_identity<RegisterWatchResponse>) {
  using R = RegisterWatchResponse;
  static auto const description =
      json::Record<R>("RegisterWatchResponse")
          .required("accepted", &R::accepted)
          .optional("reason", &R::reason)
          .optional("delivery", &R::delivery)
          .optional("targetStateAtRegistration", &R::target_state_at_registration)
          .optional("finalState", &R::final_state)
          .optional("terminalReason", &R::terminal_reason)
          .optional("latestResult", &R::latest_result);
  return description;
}

json::Record<SessionWatchResult> const& json_record(std::type_identity<SessionWatchResult>) {
  using R = SessionWatchResult;
  static auto const description =
      json::Record<R>("SessionWatchResult")
          .required("watchId", &R::watch_id)
          .required("targetSessionId", &R::target_session_id)
          .required("targetStateAtRegistration", &R::target_state_at_registration)
          .required("delivery", &R::delivery)
          .optional("finalState", &R::final_state)
          .optional("terminalReason", &R::terminal_reason)
          .optional("latestResult", &R::latest_result);
  return description;
}

boost::json::value serialize(DeliverOutcome const& outcome) {
  boost::json::object out;
  struct Writer {
    boost::json::object& out;
    void operator()(DeliveredOutcome const& delivered) const {
      out["status"] = "delivered";
      out["message_id"] = delivered.message_id;
    }
    void operator()(SessionNotFoundOutcome const&) const { out["status"] = "session_not_found"; }
    void operator()(DeliveryFailedOutcome const& failed) const {
      out["status"] = "delivery_failed";
      out["reason"] = failed.reason;
    }
    void operator()(RejectedOutcome const& rejected) const {
      out["status"] = "rejected";
      out["reason"] = rejected.reason;
    }
  };
  std::visit(Writer{out}, outcome);
  return out;
}

boost::json::value registration_body(SessionWatchRequest const& request, LiveState state) {
  boost::json::object body;
  body["observedSidecarState"] = label(state);
  body["targetLabel"] = request.target_label;
  body["targetSessionId"] = request.target_session_id;
  body["watchId"] = request.watch_id;
  if (request.watcher_resume_workspace_path)
    body["watcherResumeWorkspacePath"] = *request.watcher_resume_workspace_path;
  else
    body["watcherResumeWorkspacePath"] = nullptr;
  body["watcherSessionId"] = request.watcher_session_id;
  return body;
}

boost::json::value serialize(SessionWatchResult const& result) {
  return json::to_value(result);
}

}  // namespace quillop::inbox
