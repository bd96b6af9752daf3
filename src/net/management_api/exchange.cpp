#include "net/management_api/exchange.hpp"

#include "text/utf8.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cctype>

namespace quillop::net::management_api {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) {
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           specials.find(c) != std::string_view::npos;
  });
}

}  // namespace

DisconnectNotice::Subscription::~Subscription() {
  if (!notice_) return;
  std::lock_guard lock(notice_->mutex_);
  std::erase_if(notice_->actions_, [this](auto const& entry) { return entry.first == id_; });
}

DisconnectNotice::Subscription DisconnectNotice::on_disconnect(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (gone_) {
    action();
    return Subscription();
  }
  auto const id = ++next_id_;
  actions_.emplace_back(id, std::move(action));
  return Subscription(this, id);
}

bool DisconnectNotice::disconnected() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void DisconnectNotice::notify() {
  std::lock_guard lock(mutex_);
  if (gone_) return;
  gone_ = true;
  // Under the lock, so that a withdrawn action never runs after its withdrawal returned.
  for (auto& [id, action] : actions_) action();
  actions_.clear();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (auto const& [key, value] : headers)
    if (equal_ignoring_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

json::Record<ApiResponse> const& json_record(std::type_identity<ApiResponse>) {
  static auto const record = json::Record<ApiResponse>("ApiResponse")
                                 .required("ok", &ApiResponse::ok)
                                 .optional("error", &ApiResponse::error);
  return record;
}

json::Record<TaskIdRequest> const& json_record(std::type_identity<TaskIdRequest>) {
  static auto const record =
      json::Record<TaskIdRequest>("TaskIdRequest").required("taskId", &TaskIdRequest::task_id);
  return record;
}

Answer json_answer(boost::json::value const& value) {
  return Answer{.status = 200,
                .content_type = "application/json",
                .body = json::serialize(value),
                .headers = {}};
}

Answer no_store_json(boost::json::value const& value) {
  auto answer = json_answer(value);
  answer.headers.emplace_back("cache-control", "no-store");
  return answer;
}

Answer plain_text(unsigned status, std::string text) {
  return Answer{.status = status,
                .content_type = "text/plain; charset=utf-8",
                .body = std::move(text),
                .headers = {}};
}

Answer empty_answer(unsigned status) {
  return Answer{.status = status, .content_type = {}, .body = {}, .headers = {}};
}

bool is_json_content_type(std::string_view content_type) {
  auto essence = trim_blanks(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !equal_ignoring_case(type, "application"))
    return false;
  if (equal_ignoring_case(subtype, "json")) return true;
  return subtype.size() > 5 && equal_ignoring_case(subtype.substr(subtype.size() - 5), "+json");
}

Answer body_refusal(json::Error const& error) {
  if (error.is_syntax())
    return plain_text(400, "Failed to parse the request body as JSON: " +
                               error.render(json::Rendering::with_position));
  return plain_text(422, "Failed to deserialize the JSON body into the target type: " +
                             error.render(json::Rendering::with_path_and_position));
}

Answer query_refusal(json::Error const& error) {
  return plain_text(400, "Failed to deserialize query string: " +
                             error.render(json::Rendering::with_path_and_position));
}

json::Result<boost::json::value> query_object(std::string_view query) {
  boost::json::object object;
  if (query.empty()) return boost::json::value(std::move(object));
  auto encoded = boost::urls::parse_query(query);
  if (!encoded)
    return std::unexpected(
        json::Error::syntax("invalid query string: " + encoded.error().message()));
  // Form encoding: a '+' stands for a blank.
  // Cannot throw: the query was checked just above.
  boost::urls::params_view params(query, boost::urls::encoding_opts(true));
  for (auto const& param : params) {
    if (param.key.empty() && !param.has_value) continue;  // "a=1&": nothing after the last '&'
    if (object.contains(param.key)) return std::unexpected(json::duplicate_field(param.key));
    object[param.key] = param.value;
  }
  return boost::json::value(std::move(object));
}

bool query_texts_are_utf8(std::string_view query) {
  if (query.empty() || !boost::urls::parse_query(query)) return true;
  // Cannot throw: the query was checked just above.
  boost::urls::params_view params(query, boost::urls::encoding_opts(true));
  for (auto const& param : params)
    if (!text::is_valid_utf8(param.key) || !text::is_valid_utf8(param.value)) return false;
  return true;
}

}  // namespace quillop::net::management_api
