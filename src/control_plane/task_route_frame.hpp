#pragma once
// What the management API's task and thought routes share: the request records they read,
// the answer envelope they write, the refusals several of them give alike, the status-filter
// reader of the list route, and the context every handler is given.
//
// Reading happens before any route logic: a POST body goes through the server's JSON body
// reader (`read_json_body`: 400 malformed, 422 a value that does not fit, the fault's member
// path and position in the text), a GET query through its query reader (`read_query`: 400
// naming the parameter). Bodies are read as an object on exact keys (unknown keys ignored, a
// known key twice refused) or as an array of the members in declared order.
//
// Every request that reaches its route logic is answered with status 200 and one compact
// JSON object whose keys come out in ascending byte order at every depth: "ok" true with the
// route's members, or "ok" false with an "error" text (a store's `TaskOpError` arrives as its
// own compact JSON text inside that string) and, on the few routes that say so, a "code".
//
// Nothing here takes a lock or keeps state; every function may be called from any thread.
#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/app.hpp"
#include "json/codec.hpp"
#include "net/management_api/exchange.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_op_error.hpp"
#include "task_center/task_trigger.hpp"

namespace quillop::json {
template <class T>
class Record;
}
namespace quillop::runtime {
class Clock;
}
namespace quillop::task_store {
class TaskStore;
}
namespace quillop::task_scheduler {
class TaskSchedulerController;
}
namespace quillop::thought {
class ThoughtStore;
}

namespace quillop::control_plane {

class SidecarStateCell;

inline constexpr std::string_view kTaskStoreNotInitialized = "task store not initialized";
inline constexpr std::string_view kThoughtStoreNotInitialized = "thought store not initialized";

// ---- Body records ----

// The routes that name one task by "id" (run, run-now, rerun, check-now, reset-checkpoint).
struct TaskIdApiRequest {
  std::string id;
};
json::Record<TaskIdApiRequest> const& json_record(std::type_identity<TaskIdApiRequest>);

struct TaskDeleteApiRequest {
  std::string id;
};
json::Record<TaskDeleteApiRequest> const& json_record(std::type_identity<TaskDeleteApiRequest>);

struct TaskArchiveApiRequest {
  std::string id;
  std::optional<std::string> message;
};
json::Record<TaskArchiveApiRequest> const& json_record(std::type_identity<TaskArchiveApiRequest>);

// The session id is used exactly as sent.
struct TaskAppendSessionApiRequest {
  std::string id;
  std::string session_id;
};
json::Record<TaskAppendSessionApiRequest> const& json_record(
    std::type_identity<TaskAppendSessionApiRequest>);

// The three enumerations are read by their exact spellings; a source not given is the
// caller's business ("cli" on the update-status route).
struct TaskUpdateStatusApiRequest {
  std::string id;
  task_center::TaskStatus status = task_center::TaskStatus::todo;
  std::optional<std::string> message;
  task_center::TransitionActor actor = task_center::TransitionActor::agent;
  std::optional<task_center::TransitionSource> source;
};
json::Record<TaskUpdateStatusApiRequest> const& json_record(
    std::type_identity<TaskUpdateStatusApiRequest>);

struct TaskWriteDocRequest {
  std::string id;
  std::string doc;
  std::string content;
};
json::Record<TaskWriteDocRequest> const& json_record(std::type_identity<TaskWriteDocRequest>);

struct TaskTriggerValidateRequest {
  task_center::TaskTrigger trigger;
};
json::Record<TaskTriggerValidateRequest> const& json_record(
    std::type_identity<TaskTriggerValidateRequest>);

// A detector test's "checkpoint": not given, an explicit null, or a JSON object. The three
// are different requests; any other JSON type does not fit the record.
struct CheckpointOverride {
  enum class Kind { absent, null, object };
  Kind kind = Kind::absent;
  boost::json::object value;  // kind object only
  friend bool operator==(CheckpointOverride const&, CheckpointOverride const&) = default;
};

struct TaskTriggerTestRequest {
  std::optional<std::string> task_id;
  std::optional<task_center::TaskTrigger> trigger;
  std::optional<std::string> workspace_path;
  CheckpointOverride checkpoint;
};
json::Record<TaskTriggerTestRequest> const& json_record(std::type_identity<TaskTriggerTestRequest>);

struct TaskTurnAuthorizeRequest {
  std::string task_id;
  std::string queue_id;
  std::string session_id;
};
json::Record<TaskTurnAuthorizeRequest> const& json_record(
    std::type_identity<TaskTurnAuthorizeRequest>);

// ---- Query records ----
//
// Every query value arrives as text. A name given without a value (or with "=" and nothing)
// is given, as the empty text.

// A boolean parameter: exactly "true" or "false".
struct QueryFlag {
  bool value = false;
  friend bool operator==(QueryFlag const&, QueryFlag const&) = default;
};

// An unsigned 64-bit parameter: decimal digits after at most one "+", within range.
struct QueryCount {
  std::uint64_t value = 0;
  friend bool operator==(QueryCount const&, QueryCount const&) = default;
};

struct TaskListQuery {
  std::optional<std::string> workspace_id;
  std::optional<std::string> status;  // read by `parse_status_filter`
  std::optional<std::string> tag;
  std::optional<QueryFlag> include_deleted;
};
json::Record<TaskListQuery> const& json_record(std::type_identity<TaskListQuery>);

struct TaskGetQuery {
  std::string id;
};
json::Record<TaskGetQuery> const& json_record(std::type_identity<TaskGetQuery>);

struct TaskReadDocQuery {
  std::string id;
  std::string doc;
};
json::Record<TaskReadDocQuery> const& json_record(std::type_identity<TaskReadDocQuery>);

struct ThoughtListQuery {
  std::optional<std::string> tag;
  std::optional<std::string> query;
  std::optional<QueryCount> limit;
  std::optional<std::string> archived;
};
json::Record<ThoughtListQuery> const& json_record(std::type_identity<ThoughtListQuery>);

// ---- The status filter of the list route ----

// The decoded "status" value as a filter: with a comma, every piece (trimmed of White_Space,
// empty ones skipped) that names a status, in order and with repeats, as a list (none read:
// nothing); without one, the whole trimmed text as one status, or nothing. A piece is read as
// the inside of a JSON string, so its escapes are decoded first and a quote or a lone
// backslash in it names nothing. Spellings are exact and case-sensitive. Never fails.
std::optional<task_center::StatusFilter> parse_status_filter(std::string_view text);

// ---- The answer envelope ----

// {"ok": true} plus `members` ("ok" in `members` is replaced).
net::management_api::Answer task_success(boost::json::object members = {});
// {"error": text, "ok": false}.
net::management_api::Answer task_refusal(std::string_view error);
// {"code": code, "error": text, "ok": false}.
net::management_api::Answer task_coded_refusal(std::string_view code, std::string_view error);
// The store's error as "error": its compact JSON text.
net::management_api::Answer task_refusal(task_center::TaskOpError const& error);

// ---- What the handlers reach ----

// Each handler gets the context by reference from its route, which keeps it for as long as
// the server serves. A member left empty is a service the application has not built: the
// routes that need it answer their "not initialized" refusal.
struct TaskRouteContext {
  std::shared_ptr<task_store::TaskStore> tasks;
  std::shared_ptr<task_scheduler::TaskSchedulerController> scheduler;
  std::shared_ptr<thought::ThoughtStore> thoughts;
  // The sidecar registry cell, for the turn authorization's caller check.
  SidecarStateCell const* sidecars = nullptr;
  // Weak: the server holds its routes until it stops and must not keep the application alive.
  framework::WeakAppHandle app;
  runtime::Clock* clock = nullptr;
};

}  // namespace quillop::control_plane

namespace quillop::json {

template <>
struct Codec<control_plane::CheckpointOverride> {
  static Result<void> read(Decoder& in, control_plane::CheckpointOverride& out);
  static void write(Encoder& out, control_plane::CheckpointOverride const& value);
};

template <>
struct Codec<control_plane::QueryFlag> {
  static Result<void> read(Decoder& in, control_plane::QueryFlag& out);
  static void write(Encoder& out, control_plane::QueryFlag value) { out.boolean(value.value); }
};

template <>
struct Codec<control_plane::QueryCount> {
  static Result<void> read(Decoder& in, control_plane::QueryCount& out);
  static void write(Encoder& out, control_plane::QueryCount value) {
    out.unsigned_integer(value.value);
  }
};

}  // namespace quillop::json
