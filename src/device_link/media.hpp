#pragma once
// Image attachments of a remote turn: a controller uploads the image to the maker's object
// store and sends its object key and digest; this side asks the account service for a
// download ticket (URL, content type, size on record), checks key, digest, ticket and URL,
// downloads the bytes into memory and hands them to the session's sidecar, which stores them.
// Nothing here writes the bytes to disk.
//
// Every refusal is "BAD_REQUEST" after the WARN line "[device-link] 附件取件被拒绝：<reason>";
// local failures are "INTERNAL" with their own WARN line. Only the code reaches a controller.
//
// The object store's hosts are named by one setting, QUILLOP_OBJECT_STORE_HOST_SUFFIX (a
// suffix such as ".example-cloud.com"), read once at the composition root. Without it every
// download URL is refused.
//
// Thread-safety: every function may be called from any task at once; none keeps state.

#include "device_link/activity.hpp"
#include "device_link/outcome.hpp"
#include "net/http_client.hpp"
#include "net/outside_network.hpp"
#include "quillop_account/media_api.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillop::quillop_account {
class QuillopAccountService;
}  // namespace quillop::quillop_account

namespace quillop::device_link::media {

inline constexpr std::string_view kHostSuffixVariable = "QUILLOP_OBJECT_STORE_HOST_SUFFIX";
inline constexpr std::size_t kMaxAttachments = 4;
inline constexpr std::int64_t kMaxAttachmentBytes = 10'485'760;
inline constexpr std::string_view kKeyPrefix = "qp-oss-attach/";
inline constexpr std::chrono::milliseconds kDownloadTimeout{30'000};
inline constexpr std::string_view kProxyProvider = "quillop-account";

using Ticket = quillop_account::media_api::MediaDownloadTicket;

// The download ticket of an object key, or the account error's display text.
using TicketSource =
    std::function<boost::asio::awaitable<std::expected<Ticket, std::string>>(std::string key)>;

// Tickets through the account service's authenticated call (a fresh token once after an
// expired session). Without a service every ticket fails with "账号服务不可用".
TicketSource account_tickets(std::shared_ptr<quillop_account::QuillopAccountService> service);

// The suffix setting from the environment: trimmed and in lower case. A value that does not
// begin with "." would let hosts of other domains end with it, so it is refused (WARN) and
// counts as unset.
std::string host_suffix_from_environment();

// What the attachment steps are given at the root: the store's host suffix, the shared
// outside-network settings (trusted authorities, connect-to entries) and the ticket source.
struct MediaSettings {
  std::string host_suffix{};
  net::OutsideNetworkSettings outside{};
  TicketSource tickets{};
};

// Where landed bytes go: the session's sidecar, through the program's client.
// Requires: `http` outlives every call given the target.
struct LandingTarget {
  net::HttpClient* http = nullptr;
  uint16_t port = 0;
  std::string session_id;
  activity::SignedTimeouts timeouts{};
};

// 14 to 128 bytes, beginning "qp-oss-attach/"; every "/"-separated segment non-empty, not "."
// or "..", of ASCII letters, digits, "-", ".", "_" and "~" only.
bool is_safe_object_key(std::string_view key);

// An "https://" URL without user information, with no port or port 443, whose host (letters
// in lower case; "a"-"z", "0"-"9", "-", "."; no leading, trailing or doubled ".") ends with
// `host_suffix` and whose remaining prefix contains ".oss" or begins with "oss.". An empty
// suffix allows nothing.
bool is_allowed_download_url(std::string_view url, std::string_view host_suffix);

// The key's last segment ("attachment" when there is none) and, when the content type's text
// after its first "/" is 1 to 16 bytes, "." and that text: metadata only, never a path.
std::string attachment_display_name(std::string_view key, std::string_view content_type);

// Logs WARN "[device-link] 附件取件被拒绝：<reason>" and yields "BAD_REQUEST".
ActionCode reject(std::string_view reason);

// The download's client settings: 30 s for the whole exchange, the outside-network settings,
// and the proxy the user's settings choose for the account provider; "INTERNAL" when that
// cannot be built. Redirects are never followed by the client.
std::expected<net::ClientSettings, ActionCode> download_client(net::OutsideNetworkSettings const& outside);

// One GET of `url` with no headers of its own, the body read into memory only up to `size`
// + 1 bytes. Refused: no answer ("对象存储不可达"), a status outside 200-299 ("取件被对象存储拒绝"),
// a Content-Length of 0 or above the limit ("附件声明尺寸超出上限"), a body cut short
// ("取件传输中断"), more bytes than `size` ("取件字节数超出登记", the reading stops there) or fewer
// ("附件实际尺寸与登记不符").
// Requires: 1 <= `size` <= kMaxAttachmentBytes.
boost::asio::awaitable<std::expected<std::string, ActionCode>> download_bytes(
    net::HttpClient& http, net::ClientSettings const& client, std::string url, std::int64_t size);

// One reference {"key","sha256"}: key and digest shapes, the ticket, its size, URL and type,
// the download and its digest, then the signed landing POST to "/remote/attachments"; the
// sidecar's "attachment" object.
boost::asio::awaitable<std::expected<boost::json::object, ActionCode>> fetch_and_land(
    MediaSettings const& settings, net::ClientSettings const& client, LandingTarget const& target,
    boost::json::value const& reference);

// Every reference in order, one after another; the first failure ends the list (attachments
// landed before it stay with the sidecar).
boost::asio::awaitable<std::expected<boost::json::array, ActionCode>> land_attachments(
    MediaSettings const& settings, net::ClientSettings const& client, LandingTarget const& target,
    boost::json::array const& references);

}  // namespace quillop::device_link::media
