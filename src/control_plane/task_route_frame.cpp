/*
 * Turns request text into typed records and builds the JSON answers that handlers return. Each
 * record function lists a request's keys and the members they fill, and the codecs at the end read
 * the field types that need rules of their own: a three-way checkpoint, and flags and counts that
 * arrive as query text. The status filter is parsed separately, after the query has been read, so
 * an unknown status is not a read error. Every answer, success or refusal, leaves through the same
 * envelope function.
 */
#include "control_plane/task_route_frame.hpp"

#include "json/json.hpp"
#include "text/white_space.hpp"

#include <boost/json/value.hpp>

#include <limits>
#include <utility>
#include <vector>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using task_center::StatusFilter;
using task_center::TaskStatus;

// The piece read as the inside of a JSON string, then matched against the spellings.
std::optional<TaskStatus> status_named(std::string_view piece) {
  std::string quoted;
  quoted.reserve(piece.size() + 2);
  quoted += '"';
  quoted += piece;
  quoted += '"';
  auto decoded = json::from_text<std::string>(quoted);
  if (!decoded) return std::nullopt;
  return task_center::json_enum(std::type_identity<TaskStatus>{}).find(*decoded);
}

api::Answer envelope(boost::json::object object) {
  return api::json_answer(boost::json::value(std::move(object)));
}

}  // namespace

// As in the functions below, the table is a function-local static: built once on the first call,
// even with several threads arriving together, and valid by reference from then on.
json::Record<TaskIdApiRequest> const& json_record(std::type_identity<TaskIdApiRequest>) {
  static auto const record =
      json::Record<TaskIdApiRequest>("TaskIdApiRequest").required("id", &TaskIdApiRequest::id);
  return record;
}

json::Record<TaskDeleteApiRequest> const& json_record(std::type_identity<TaskDeleteApiRequest>) {
  static auto const record = json::Record<TaskDeleteApiRequest>("TaskDeleteApiRequest")
                                 .required("id", &TaskDeleteApiRequest::id);
  return record;
}

json::Record<TaskArchiveApiRequest> const& json_record(std::type_identity<TaskArchiveApiRequest>) {
  using R = TaskArchiveApiRequest;
  static auto const record = json::Record<R>("TaskArchiveApiRequest")
                                 .required("id", &R::id)
                                 .optional("message", &R::message);
  return record;
}

json::Record<TaskAppendSessionApiRequest> const& json_record(
    std::type_identity<TaskAppendSessionApiRequest>) {
  using R = TaskAppendSessionApiRequest;
  static auto const record = json::Record<R>("TaskAppendSessionApiRequest")
                                 .required("id", &R::id)
                                 .required("sessionId", &R::session_id);
  return record;
}

json::Record<TaskUpdateStatusApiRequest> const& json_record(
    std::type_identity<TaskUpdateStatusApiRequest>) {
  using R = TaskUpdateStatusApiRequest;
  // The order of these calls is part of the protocol, because a body may also be an array in
  // declared order: id, status, message, actor, source. Inserting or swapping a member changes
  // what such an array means.
  static auto const record = json::Record<R>("TaskUpdateStatusApiRequest")
                                 .required("id", &R::id)
                                 .required("status", &R::status)
                                 .optional("message", &R::message)
                                 .required("actor", &R::actor)
                                 .optional("source", &R::source);
  return record;
}

json::Record<TaskWriteDocRequest> const& json_record(std::type_identity<TaskWriteDocRequest>) {
  using R = TaskWriteDocRequest;
  static auto const record = json::Record<R>("TaskWriteDocRequest")
                                 .required("id", &R::id)
                                 .required("doc", &R::doc)
                                 .required("content", &R::content);
  return record;
}

json::Record<TaskTriggerValidateRequest> const& json_record(
    std::type_identity<TaskTriggerValidateRequest>) {
  using R = TaskTriggerValidateRequest;
  static auto const record =
      json::Record<R>("TaskTriggerValidateRequest").required("trigger", &R::trigger);
  return record;
}

json::Record<TaskTriggerTestRequest> const& json_record(
    std::type_identity<TaskTriggerTestRequest>) {
  using R = TaskTriggerTestRequest;
  // The checkpoint is defaulted so that a missing key leaves kind absent, while an explicit null
  // reaches the codec below and becomes kind null.
  static auto const record = json::Record<R>("TaskTriggerTestRequest")
                                 .optional("taskId", &R::task_id)
                                 .optional("trigger", &R::trigger)
                                 .optional("workspacePath", &R::workspace_path)
                                 .defaulted("checkpoint", &R::checkpoint);
  return record;
}

json::Record<TaskTurnAuthorizeRequest> const& json_record(
    std::type_identity<TaskTurnAuthorizeRequest>) {
  using R = TaskTurnAuthorizeRequest;
  static auto const record = json::Record<R>("TaskTurnAuthorizeRequest")
                                 .required("taskId", &R::task_id)
                                 .required("queueId", &R::queue_id)
                                 .required("sessionId", &R::session_id);
  return record;
}

json::Record<TaskListQuery> const& json_record(std::type_identity<TaskListQuery>) {
  using R = TaskListQuery;
  // "status" stays plain text here, whereas "includeDeleted" goes through the `QueryFlag` codec,
  // so a misspelt flag refuses the whole query and a misspelt status does not.
  static auto const record = json::Record<R>("TaskListQuery")
                                 .optional("workspaceId", &R::workspace_id)
                                 .optional("status", &R::status)
                                 .optional("tag", &R::tag)
                                 .optional("includeDeleted", &R::include_deleted);
  return record;
}

json::Record<TaskGetQuery> const& json_record(std::type_identity<TaskGetQuery>) {
  static auto const record =
      json::Record<TaskGetQuery>("TaskGetQuery").required("id", &TaskGetQuery::id);
  return record;
}

json::Record<TaskReadDocQuery> const& json_record(std::type_identity<TaskReadDocQuery>) {
  using R = TaskReadDocQuery;
  static auto const record =
      json::Record<R>("TaskReadDocQuery").required("id", &R::id).required("doc", &R::doc);
  return record;
}

json::Record<ThoughtListQuery> const& json_record(std::type_identity<ThoughtListQuery>) {
  using R = ThoughtListQuery;
  // Only "limit" is checked while reading, as a `QueryCount`; "archived" is kept as text, not as a
  // flag.
  static auto const record = json::Record<R>("ThoughtListQuery")
                                 .optional("tag", &R::tag)
                                 .optional("query", &R::query)
                                 .optional("limit", &R::limit)
                                 .optional("archived", &R::archived);
  return record;
}

std::optional<StatusFilter> parse_status_filter(std::string_view text) {
  // The comma alone decides the shape: if X names a status, "X" gives shape one and "X," gives a
  // list holding just X.
  if (text.find(',') == std::string_view::npos) {
    auto status = status_named(text::trim(text));
    if (!status) return std::nullopt;
    return StatusFilter{.shape = StatusFilter::Shape::one, .statuses = {*status}};
  }
  std::vector<TaskStatus> statuses;
  std::size_t start = 0;
  // For "a,,b" the pieces start at 0, 2 and 3: "a", an empty one that is skipped, and "b". After a
  // trailing comma `start` equals the text's length, which `substr` still accepts and answers with
  // an empty piece.
  for (;;) {
    auto const comma = text.find(',', start);
    auto const piece = text::trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty())
      if (auto status = status_named(piece)) statuses.push_back(*status);
    // Tested after the piece is handled, so the text behind the last comma is not lost.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (statuses.empty()) return std::nullopt;
  return StatusFilter{.shape = StatusFilter::Shape::list, .statuses = std::move(statuses)};
}

api::Answer task_success(boost::json::object members) {
  members["ok"] = true;
  return envelope(std::move(members));
}

api::Answer task_refusal(std::string_view error) {
  return envelope(boost::json::object{{"error", error}, {"ok", false}});
}

api::Answer task_coded_refusal(std::string_view code, std::string_view error) {
  return envelope(boost::json::object{{"code", code}, {"error", error}, {"ok", false}});
}

// The text outlives the call it is passed to, and the other overload copies it into the JSON
// object before returning.
api::Answer task_refusal(task_center::TaskOpError const& error) {
  return task_refusal(error.to_text());
}

}  // namespace quillop::control_plane

namespace quillop::json {

// Peeking picks the case without consuming anything. Kind absent is never set here, since it
// stands for a key that was not given.
Result<void> Codec<control_plane::CheckpointOverride>::read(
    Decoder& in, control_plane::CheckpointOverride& out) {
  using Kind = control_plane::CheckpointOverride::Kind;
  auto next = in.peek();
  if (!next) return std::unexpected(std::move(next).error());
  if (*next == Next::null) {
    out = {.kind = Kind::null, .value = {}};
    return in.read_null();
  }
  if (*next != Next::object) {
    // Refuses the value with the reader's own wrong-type message and position.
    auto refused = in.begin_container(Accept::object, "a map");
    if (!refused) return std::unexpected(std::move(refused).error());
    // Reached only if the reader accepts the container after all; it still ends in a refusal, so
    // no path out of this branch touches `out`.
    return std::unexpected(in.locate(invalid_type("a value", "a map")));
  }
  // Read into a local first, so a failed read leaves `out` as it was. The peek has already
  // established an object, which `as_object` requires.
  boost::json::value value;
  if (auto read = in.read_value(value); !read) return read;
  out = {.kind = Kind::object, .value = std::move(value.as_object())};
  return {};
}

// Absent and null are both written as null, so the difference between them does not survive
// writing and reading back.
void Codec<control_plane::CheckpointOverride>::write(
    Encoder& out, control_plane::CheckpointOverride const& value) {
  if (value.kind == control_plane::CheckpointOverride::Kind::object)
    out.value(boost::json::value(value.value));
  else
    out.null();
}

// The flag is read as a string because query values are text. The match is exact: "1", "TRUE" and
// the empty text are all refused.
Result<void> Codec<control_plane::QueryFlag>::read(Decoder& in, control_plane::QueryFlag& out) {
  auto text = in.read_string("`true` or `false`");
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == "true") {
    out.value = true;
  } else if (*text == "false") {
    out.value = false;
  } else {
    return std::unexpected(in.locate(invalid_value(found_string(*text), "`true` or `false`")));
  }
  return {};
}

Result<void> Codec<control_plane::QueryCount>::read(Decoder& in, control_plane::QueryCount& out) {
  auto text = in.read_string("u64");
  if (!text) return std::unexpected(std::move(text).error());
  std::string_view digits = *text;
  // One leading plus is dropped: "+7" reads as 7, "++7" fails at the second plus in the digit
  // loop, and "+" alone is left empty and refused. Leading zeros are accepted.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The refusal quotes the text as sent, including a plus that `digits` no longer shows.
  auto refuse = [&] {
    return std::unexpected(in.locate(invalid_value(found_string(*text), "u64")));
  };
  if (digits.empty()) return refuse();
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse();
    auto const digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, because unsigned arithmetic would wrap silently. With `value` at
    // 1844674407370955161, a next digit of 5 gives a bound of the same number and is accepted as
    // the maximum, 18446744073709551615; a 6 lowers the bound by one and is refused.
    if (value > (max - digit) / 10) return refuse();
    value = value * 10 + digit;
  }
  out.value = value;
  return {};
}

}  // namespace quillop::json
