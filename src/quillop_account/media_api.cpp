/*
 * Gets a download ticket for one media key from the account service. The outer coroutine takes the
 * manager from the service and gives with_access an operation; that operation sends the GET with
 * the token it receives and reads the JSON answer. Failures of the manager, the token or the call
 * come back as AccountError, while an absent or mistyped member just reads as empty or 0.
 */
#include "quillop_account/media_api.hpp"

#include <utility>

#include <boost/json/value.hpp>

#include "quillop_account/api.hpp"
#include "quillop_account/manager.hpp"
#include "quillop_account/service.hpp"

namespace quillop::quillop_account::media_api {

namespace {

std::string string_member(boost::json::object const* object, std::string_view key) {
  if (object == nullptr) return {};
  auto const* member = object->if_contains(key);
  return member && member->is_string() ? std::string(member->as_string()) : std::string();
}

std::int64_t size_member(boost::json::object const* object) {
  if (object == nullptr) return 0;
  auto const* member = object->if_contains("size");
  // A positive integer beyond i64 is held as u64, a fraction as a double: both read 0.
  return member && member->is_int64() ? member->as_int64() : 0;
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a b/é" gives
// "a%20b/%C3%A9". The slash stays as it is; "&", "+" and "%" are escaped, so a key cannot end the
// query value early.
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a byte above 0x7F in a signed char would make c >> 4 a negative index into
  // kHex.
  for (unsigned char c : text) {
    bool const kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<MediaDownloadTicket, AccountError>> media_download_url(AccountApi const& api,
                                                                                           std::string token,
                                                                                           std::string key) {
  auto answer =
      co_await api.call("GET", "/v1/media/download-url?key=" + encode_query_value(key), std::nullopt, std::move(token));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Null when the answer is not a JSON object; the helpers accept that, and the result is then a
  // successful ticket with empty fields.
  auto const* object = answer->value.if_object();
  co_return MediaDownloadTicket{.download_url = string_member(object, "downloadUrl"),
                                .content_type = string_member(object, "contentType"),
                                .size = size_member(object)};
}

boost::asio::awaitable<std::expected<MediaDownloadTicket, AccountError>> fetch_media_download_url(
    QuillopAccountService& service, std::string key) {
  auto manager = service.manager();
  if (!manager) co_return std::unexpected(std::move(manager).error());
  auto held = *manager;
  // May run twice, the second time with a refreshed token after a 401, so each run copies the
  // captured key instead of using it up.
  AccountOperation<MediaDownloadTicket> operation = [key = std::move(key)](std::string token,
                                                                           std::shared_ptr<AccountApi const> api)
      -> boost::asio::awaitable<std::expected<MediaDownloadTicket, AccountError>> {
    auto asking = media_download_url(*api, std::move(token), key);
    co_return co_await std::move(asking);
  };
  auto asking = held->with_access<MediaDownloadTicket>(std::move(operation));
  co_return co_await std::move(asking);
}

}  // namespace quillop::quillop_account::media_api
