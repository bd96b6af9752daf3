#pragma once

// Download addresses of remote media for the device link: the account service is asked for an
// object key's address and answers it with the content type and size it has on record.
// Nothing here checks the values (the device link does) or keeps anything.
//
// Thread-safety: any task; no state.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillop_account/types.hpp"

namespace quillop::quillop_account {
class AccountApi;
class QuillopAccountService;
}  // namespace quillop::quillop_account

namespace quillop::quillop_account::media_api {

struct MediaDownloadTicket {
  std::string download_url;
  std::string content_type;
  std::int64_t size = 0;

  friend bool operator==(MediaDownloadTicket const&, MediaDownloadTicket const&) = default;
};

// Byte by byte over the UTF-8: ASCII letters, digits, "-", ".", "_", "~" and "/" kept, every
// other byte as %XX (upper-case digits).
std::string encode_query_value(std::string_view text);

// GET "/v1/media/download-url?key=" + the encoded key with `token`: "downloadUrl" and
// "contentType" when strings, else empty; "size" when an integer in i64 (negative included),
// else 0. Never an error for missing members.
boost::asio::awaitable<std::expected<MediaDownloadTicket, AccountError>> media_download_url(
    AccountApi const& api, std::string token, std::string key);

// `media_download_url` inside the service's manager's authenticated call; the manager's
// creation error answered.
boost::asio::awaitable<std::expected<MediaDownloadTicket, AccountError>> fetch_media_download_url(
    QuillopAccountService& service, std::string key);

}  // namespace quillop::quillop_account::media_api
