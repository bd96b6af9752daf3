#pragma once
// The records that cross between sessions: a message handed to a target session's sidecar
// with the sidecar's answer and the outcome of one delivery, and a watch registered in a
// target's sidecar with its answer and the result the watcher gets.
//
// The native side keeps none of them: each lives for one call. Messages and watch requests
// are read strictly (a wrong type or a missing required key refuses the whole record, keys
// not listed are skipped); the sidecars' answers are read as leniently as their types allow.
// Plain values; not shared across threads.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/error.hpp"

namespace quillop::json {
template <class T>
class Record;
template <class T>
class Enum;
}  // namespace quillop::json

namespace quillop::inbox {

// "request", "reply" or "event"; any other text (a capitalised one too) refuses the message.
enum class InboxMessageKind { request, reply, event };
// `Request`, `Reply`, `Event`: the form of log lines.
std::string_view log_name(InboxMessageKind kind);

// One message from one session to another. Only `to_session_id` is interpreted; the rest is
// handed on to the target's sidecar as it came. Keys that are not members are dropped.
struct PendingInboxMessage {
  std::string message_id;
  std::string from_session_id;
  std::string from_label;
  std::string to_session_id;
  std::string text;
  bool reply_back = false;
  int64_t timestamp_ms = 0;
  InboxMessageKind kind = InboxMessageKind::request;
  std::optional<std::string> in_reply_to;
  // Any JSON value; null reads as absent.
  std::optional<boost::json::value> session_event;
  friend bool operator==(PendingInboxMessage const&, PendingInboxMessage const&) = default;
};

// The target sidecar's answer to a drain request.
struct DrainResponse {
  bool accepted = false;
  std::optional<std::string> reason;
};

// The result of one delivery. JSON: {"status":"delivered","message_id":…},
// {"status":"session_not_found"}, {"status":"delivery_failed","reason":…} or
// {"status":"rejected","reason":…}.
struct DeliveredOutcome {
  std::string message_id;
  friend bool operator==(DeliveredOutcome const&, DeliveredOutcome const&) = default;
};
struct SessionNotFoundOutcome {
  friend bool operator==(SessionNotFoundOutcome const&, SessionNotFoundOutcome const&) = default;
};
struct DeliveryFailedOutcome {
  std::string reason;
  friend bool operator==(DeliveryFailedOutcome const&, DeliveryFailedOutcome const&) = default;
};
struct RejectedOutcome {
  std::string reason;
  friend bool operator==(RejectedOutcome const&, RejectedOutcome const&) = default;
};
using DeliverOutcome =
    std::variant<DeliveredOutcome, SessionNotFoundOutcome, DeliveryFailedOutcome, RejectedOutcome>;
boost::json::value serialize(DeliverOutcome const& outcome);

// A watcher's request to hear when a target session settles.
struct SessionWatchRequest {
  std::string watch_id;
  std::string watcher_session_id;
  std::optional<std::string> watcher_resume_workspace_path;
  std::string target_session_id;
  std::string target_label;
  friend bool operator==(SessionWatchRequest const&, SessionWatchRequest const&) = default;
};

// How the target's sidecar stands as the registry last saw it; only live ones are asked.
enum class LiveState { starting, healthy };
// "starting" or "healthy".
std::string_view label(LiveState state);

// The registration the target's sidecar is sent: exactly six members, the absent resume
// path as null.
boost::json::value registration_body(SessionWatchRequest const& request, LiveState state);

// The target sidecar's answer to a registration. Null optional members count as absent.
struct RegisterWatchResponse {
  bool accepted = false;
  std::optional<std::string> reason;
  std::optional<std::string> delivery;
  std::optional<std::string> target_state_at_registration;
  std::optional<std::string> final_state;
  std::optional<std::string> terminal_reason;
  std::optional<std::string> latest_result;
};

// What the watcher gets. JSON: {"watchId","targetSessionId","targetStateAtRegistration",
// "delivery"} and, each only when present, "finalState", "terminalReason", "latestResult".
struct SessionWatchResult {
  std::string watch_id;
  std::string target_session_id;
  std::string target_state_at_registration;
  std::string delivery;
  std::optional<std::string> final_state{};
  std::optional<std::string> terminal_reason{};
  std::optional<std::string> latest_result{};
  friend bool operator==(SessionWatchResult const&, SessionWatchResult const&) = default;
};
boost::json::value serialize(SessionWatchResult const& result);

json::Enum<InboxMessageKind> const& json_enum(std::type_identity<InboxMessageKind>);
json::Record<PendingInboxMessage> const& json_record(std::type_identity<PendingInboxMessage>);
json::Record<DrainResponse> const& json_record(std::type_identity<DrainResponse>);
json::Record<SessionWatchRequest> const& json_record(std::type_identity<SessionWatchRequest>);
json::Record<RegisterWatchResponse> const& json_record(std::type_identity<RegisterWatchResponse>);
json::Record<SessionWatchResult> const& json_record(std::type_identity<SessionWatchResult>);

}  // namespace quillop::inbox
