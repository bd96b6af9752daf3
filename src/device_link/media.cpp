#include "device_link/media.hpp"

#include "device_link/json_members.hpp"
#include "device_link/sign.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/proxy_config.hpp"
#include "net/redirects.hpp"
#include "quillop_account/service.hpp"
#include "text/base64.hpp"
#include "text/case_mapping.hpp"
#include "text/white_space.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace quillop::device_link::media {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

ActionCode internal_code() { return ActionCode{"INTERNAL"}; }

void warn(std::string message) { log::unified_log(log::LogLevel::warn, std::move(message)); }

// What the download's callbacks learn on the client's strand; read after the await.
struct Reading {
  std::size_t keep = 0;                   // registered size + 1: the most ever kept
  std::size_t registered = 0;
  std::optional<std::string_view> refusal{};
  std::string bytes;
};

}  // namespace

TicketSource account_tickets(std::shared_ptr<quillop_account::QuillopAccountService> service) {
  return [service](std::string key) -> boost::asio::awaitable<std::expected<Ticket, std::string>> {
    if (!service) co_return std::unexpected(std::string("账号服务不可用"));
    auto fetching = quillop_account::media_api::fetch_media_download_url(*service, std::move(key));
    auto ticket = co_await std::move(fetching);
    if (!ticket) co_return std::unexpected(ticket.error().text());
    co_return std::move(*ticket);
  };
}

std::string host_suffix_from_environment() {
  char const* raw = std::getenv(std::string(kHostSuffixVariable).c_str());
  if (raw == nullptr) return {};
  std::string suffix = text::to_ascii_lower(text::trim(std::string_view(raw)));
  if (suffix.empty()) return {};
  if (suffix.front() != '.') {
    warn(std::string("[device-link] ") + std::string(kHostSuffixVariable) + " 须以 \".\" 开头，已忽略：" + suffix);
    return {};
  }
  return suffix;
}

bool is_safe_object_key(std::string_view key) {
  if (key.size() < kKeyPrefix.size() || key.size() > 128 || !key.starts_with(kKeyPrefix)) return false;
  std::size_t start = 0;
  while (true) {
    auto const end = key.find('/', start);
    auto const segment = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_allowed_download_url(std::string_view url, std::string_view host_suffix) {
  constexpr std::string_view scheme = "https://";
  if (host_suffix.empty()) return false;
  if (url.size() <= 8 || !url.starts_with(scheme)) return false;
  auto rest = url.substr(scheme.size());
  auto const authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  auto host_part = authority;
  if (auto const colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.substr(colon + 1) != "443") return false;
    host_part = authority.substr(0, colon);
  }
  std::string const host = text::to_ascii_lower(host_part);
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  if (host.size() < host_suffix.size() || !std::string_view(host).ends_with(host_suffix)) return false;
  std::string_view const prefix = std::string_view(host).substr(0, host.size() - host_suffix.size());
  if (prefix.find(".oss") != std::string_view::npos) return true;
  return prefix.size() >= 4 && prefix.starts_with("oss.");
}

std::string attachment_display_name(std::string_view key, std::string_view content_type) {
  std::string base = "attachment";
  if (auto const slash = key.rfind('/'); slash != std::string_view::npos && slash + 1 < key.size())
    base = std::string(key.substr(slash + 1));
  if (auto const slash = content_type.find('/'); slash != std::string_view::npos) {
    auto const extension = content_type.substr(slash + 1);
    if (!extension.empty() && extension.size() <= 16) return base + "." + std::string(extension);
  }
  return base;
}

ActionCode reject(std::string_view reason) {
  warn(std::string("[device-link] 附件取件被拒绝：").append(reason));
  return ActionCode{"BAD_REQUEST"};
}

std::expected<net::ClientSettings, ActionCode> download_client(net::OutsideNetworkSettings const& outside) {
  net::ClientSettings settings;
  settings.timeout = kDownloadTimeout;
  outside.apply_to(settings);
  auto built = net::proxy_config::build_client_with_proxy_for_provider(std::move(settings), kProxyProvider);
  if (!built) return std::unexpected(internal_code());
  return std::move(*built);
}

boost::asio::awaitable<std::expected<std::string, ActionCode>> download_bytes(
    net::HttpClient& http, net::ClientSettings const& client, std::string url, std::int64_t size) {
  auto reading = std::make_shared<Reading>();
  reading->registered = static_cast<std::size_t>(size);
  reading->keep = reading->registered + 1;
  auto request = client.request("GET", std::move(url));
  // The receiver below stops the transfer itself one byte past the registration; the client's
  // own limit only has to stay out of its way.
  request.body_limit = static_cast<std::size_t>(kMaxAttachmentBytes) * 2 + 2;
  request.on_head = [reading](net::Response const& head) {
    if (head.status < 200 || head.status > 299) {
      reading->refusal = "取件被对象存储拒绝";
      return false;
    }
    // A length that is absent or not a number is left to the transfer's own checks.
    std::string const field = net::header_value(head, "content-length");
    std::uint64_t declared = 0;
    auto const parsed = std::from_chars(field.data(), field.data() + field.size(), declared);
    if (parsed.ec == std::errc{} && parsed.ptr == field.data() + field.size() &&
        (declared == 0 || declared > static_cast<std::uint64_t>(kMaxAttachmentBytes))) {
      reading->refusal = "附件声明尺寸超出上限";
      return false;
    }
    reading->bytes.reserve(reading->keep);
    return true;
  };
  // A body without a length is not read "in full": an endless one would exhaust memory.
  request.on_body_chunk = [reading](std::string_view chunk) {
    auto const room = reading->keep - reading->bytes.size();
    reading->bytes.append(chunk.substr(0, std::min(room, chunk.size())));
    if (reading->bytes.size() > reading->registered) {
      reading->refusal = "取件字节数超出登记";
      return net::ChunkAnswer::stop;
    }
    return net::ChunkAnswer::more;
  };
  auto sending = http.request(std::move(request));
  auto answer = co_await std::move(sending);
  if (reading->refusal) co_return std::unexpected(reject(*reading->refusal));
  if (!answer) {
    if (answer.error().stage == net::FailureStage::body) co_return std::unexpected(reject("取件传输中断"));
    co_return std::unexpected(reject("对象存储不可达"));
  }
  if (reading->bytes.size() != reading->registered) co_return std::unexpected(reject("附件实际尺寸与登记不符"));
  co_return std::move(reading->bytes);
}

boost::asio::awaitable<std::expected<object, ActionCode>> fetch_and_land(MediaSettings const& settings,
                                                                         net::ClientSettings const& client,
                                                                         LandingTarget const& target,
                                                                         value const& reference) {
  std::string const key = text_member(reference, "key");
  std::string const digest = text::to_ascii_lower(text_member(reference, "sha256"));
  if (!is_safe_object_key(key)) co_return std::unexpected(reject("附件 key 形状非法"));
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit))
    co_return std::unexpected(reject("附件摘要形状非法"));

  std::expected<Ticket, std::string> ticket = std::unexpected(std::string("账号服务不可用"));
  if (settings.tickets) {
    auto asking = settings.tickets(key);
    ticket = co_await std::move(asking);
  }
  if (!ticket) {
    warn("[device-link] 附件票据获取失败：" + ticket.error());
    co_return std::unexpected(internal_code());
  }
  // The ticket's size is signed: a negative one is as unusable as 0.
  if (ticket->size <= 0 || ticket->size > kMaxAttachmentBytes)
    co_return std::unexpected(reject("附件尺寸超出远程下达上限"));
  if (!is_allowed_download_url(ticket->download_url, settings.host_suffix))
    co_return std::unexpected(reject("取件地址不在对象存储白名单内"));
  std::string const content_type(text::trim(std::string_view(ticket->content_type)));
  if (content_type.size() < 6 || !content_type.starts_with("image/"))
    co_return std::unexpected(reject("远程附件暂只支持图片"));

  std::expected<std::string, ActionCode> bytes;
  {
    auto downloading = download_bytes(*target.http, client, ticket->download_url, ticket->size);
    bytes = co_await std::move(downloading);
  }
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  if (sign::hex_sha256(*bytes) != digest) co_return std::unexpected(reject("附件内容摘要校验失败"));

  // The landing request is written directly as its compact, key-sorted JSON text, sized once:
  // an attachment may be 10 MiB, and its bytes, their base64 and the request should not all
  // be held at once, nor copied on the way.
  std::string body;
  {
    std::string const rest = json::serialize(value(object{{"mimeType", content_type},
                                                           {"name", attachment_display_name(key, content_type)},
                                                           {"sessionId", target.session_id}}),
                                             json::Layout::compact);
    // `rest` is {"mimeType":…}: its members follow "base64" in key order.
    body.reserve((bytes->size() + 2) / 3 * 4 + rest.size() + 16);
    body.append(R"({"base64":")");
    text::base64_encode_append(body, *bytes);
    std::string().swap(*bytes);
    body.append("\",").append(std::string_view(rest).substr(1));
  }
  auto posting = activity::signed_post_text(*target.http, target.port, "/remote/attachments", std::move(body),
                                            target.timeouts);
  auto answer = co_await std::move(posting);
  if (!answer) {
    warn("[device-link] 附件落盘失败：" + answer.error());
    co_return std::unexpected(internal_code());
  }
  auto const* answered = answer->if_object();
  auto const* attachment = answered ? answered->if_contains("attachment") : nullptr;
  if (attachment == nullptr || !attachment->is_object()) {
    warn("[device-link] 附件落盘响应缺少 attachment");
    co_return std::unexpected(internal_code());
  }
  co_return attachment->get_object();
}

boost::asio::awaitable<std::expected<array, ActionCode>> land_attachments(MediaSettings const& settings,
                                                                          net::ClientSettings const& client,
                                                                          LandingTarget const& target,
                                                                          array const& references) {
  array landed;
  for (auto const& reference : references) {
    auto landing = fetch_and_land(settings, client, target, reference);
    auto one = co_await std::move(landing);
    if (!one) co_return std::unexpected(std::move(one).error());
    landed.emplace_back(std::move(*one));
  }
  co_return landed;
}

}  // namespace quillop::device_link::media
