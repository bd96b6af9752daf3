#pragma once
// The two halves of one management API exchange as handlers see them, the answer forms every
// route shares, and the readers that turn a request's query or JSON body into a record with
// the server's fixed refusals.
//
//   router.add_body_route("POST", "/api/cron/run",
//       [](Request request) -> asio::awaitable<Answer> {
//         auto input = read_json_body<TaskIdRequest>(request);
//         if (!input) co_return std::move(input).error();   // 400 or 422, already worded
//         co_return record_answer(ApiResponse{.ok = true});
//       });
//
// Nothing here throws.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace quillop::net::management_api {

// The notice a handler may subscribe to that its caller has gone: the connection was closed or
// reset while the handler ran. The server watches for that only while a handler runs, and a
// caller that sends its next request instead is still there. Most routes finish their work
// whatever the caller does; a route whose work is only for the caller (a detector test) uses
// it to give up. Thread-safe.
class DisconnectNotice {
 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : notice_(std::exchange(other.notice_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&&) = delete;
    Subscription(Subscription const&) = delete;
    Subscription& operator=(Subscription const&) = delete;
    // Withdraws the action: once this returns it has run or never will.
    ~Subscription();

   private:
    friend class DisconnectNotice;
    Subscription(DisconnectNotice* notice, std::uint64_t id) : notice_(notice), id_(id) {}
    DisconnectNotice* notice_ = nullptr;
    std::uint64_t id_ = 0;
  };

  DisconnectNotice() = default;
  DisconnectNotice(DisconnectNotice const&) = delete;
  DisconnectNotice& operator=(DisconnectNotice const&) = delete;

  // Runs `action` once when the caller goes, at once when it has gone already. The action
  // runs under the notice's lock: it must be short, must not block and must not subscribe.
  // Requires: the notice outlives the subscription.
  [[nodiscard]] Subscription on_disconnect(std::function<void()> action);
  bool disconnected() const;

  // The server's half: the caller has gone. Runs every action once; later calls do nothing.
  void notify();

 private:
  mutable std::mutex mutex_;
  bool gone_ = false;                                                     // guarded by mutex_
  std::uint64_t next_id_ = 0;                                             // guarded by mutex_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> actions_;  // guarded by mutex_
};

// A request as the server has read it. Header names are kept as sent; `header` compares them
// without regard to case.
struct Request {
  std::string method;
  std::string path;   // the target up to '?', as sent
  std::string query;  // after '?', without it; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read only for routes that take a JSON body
  // Set by the server while the handler runs; none for a request made elsewhere (tests).
  std::shared_ptr<DisconnectNotice> disconnect{};

  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// An answer: a status, a content type (none for an empty body) and any further headers.
struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The generic answer record: {"ok":true} or {"ok":false,"error":"..."}.
struct ApiResponse {
  bool ok = false;
  std::optional<std::string> error;
};
json::Record<ApiResponse> const& json_record(std::type_identity<ApiResponse>);

// The body of the routes that name one task. Only "taskId" is recognised.
struct TaskIdRequest {
  std::string task_id;
};
json::Record<TaskIdRequest> const& json_record(std::type_identity<TaskIdRequest>);

// Status 200 with `value` as compact JSON text, the keys of every object in ascending byte
// order.
Answer json_answer(boost::json::value const& value);
// `json_answer` plus "cache-control: no-store".
Answer no_store_json(boost::json::value const& value);
// Status 200 with a record written straight from its description, in declared order.
template <class T>
Answer record_answer(T const& record) {
  return Answer{.status = 200,
                .content_type = "application/json",
                .body = json::to_text(record),
                .headers = {}};
}
Answer plain_text(unsigned status, std::string text);
Answer empty_answer(unsigned status);

// Whether a content-type header names JSON: type "application" with subtype "json" or a
// "+json" suffix, parameters allowed, compared without regard to case.
bool is_json_content_type(std::string_view content_type);

// The texts and statuses of a body the server refused to read into a record: 400 for
// malformed JSON, 422 for JSON that does not fit.
Answer body_refusal(json::Error const& error);
// 400 "Failed to deserialize query string: ..." for a query that does not fit its record.
Answer query_refusal(json::Error const& error);

// The request body read as one JSON value into a T, nothing but white space after it.
template <class T>
std::expected<T, Answer> read_json_body(Request const& request) {
  auto read = json::from_text<T>(request.body);
  if (!read) return std::unexpected(body_refusal(read.error()));
  return std::move(*read);
}

// The query's parameters, percent-decoded, as an object of texts; a name given twice fails
// with "duplicate field `{name}`", a query that is not valid form encoding with a syntax
// error.
json::Result<boost::json::value> query_object(std::string_view query);

// False when a parameter's name or value, percent-decoded, is not valid UTF-8. A query that is
// not form encoding at all counts as true here: its reader refuses it with its own text.
bool query_texts_are_utf8(std::string_view query);

// The query string read into a T whose fields are texts.
template <class T>
std::expected<T, Answer> read_query(Request const& request) {
  auto object = query_object(request.query);
  if (!object) return std::unexpected(query_refusal(object.error()));
  auto read = json::from_value<T>(*object);
  if (!read) return std::unexpected(query_refusal(read.error()));
  return std::move(*read);
}

}  // namespace quillop::net::management_api
