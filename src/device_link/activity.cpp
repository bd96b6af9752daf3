#include "device_link/activity.hpp"

#include "device_link/sign.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "net/local_http.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace quillop::device_link::activity {

namespace {

using Answer = std::expected<boost::json::value, std::string>;

// One signed exchange: the failure of the transport, else the answer parsed with its status.
struct Exchanged {
  unsigned status = 0;
  boost::json::value body;
};

boost::asio::awaitable<std::expected<Exchanged, std::string>> exchange(
    net::HttpClient& http, uint16_t port, std::string method, std::string path,
    std::optional<std::string> body, std::chrono::milliseconds timeout) {
  auto request = net::local_http::json_client(timeout).request(
      method, fmt::format("http://127.0.0.1:{}{}", port, path));
  request.deadline = timeout;
  std::string header(sign::kSignatureHeader);
  header.append(": ").append(sign::signed_header(sign::new_nonce(), method, path, body ? *body : std::string_view{}));
  request.headers.push_back(std::move(header));
  request.body = std::move(body);
  auto sending = http.request(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected("本地请求失败：" + answer.error().message);
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return std::unexpected("本地响应不是 JSON：" + parsed.error().render(json::Rendering::with_position));
  co_return Exchanged{.status = answer->status, .body = std::move(*parsed)};
}

}  // namespace

boost::asio::awaitable<Answer> signed_get(net::HttpClient& http, uint16_t port, std::string path,
                                          SignedTimeouts timeouts) {
  auto exchanging = exchange(http, port, "GET", std::move(path), std::nullopt, timeouts.get);
  auto answer = co_await std::move(exchanging);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // A GET's answer is used whatever its status: the sidecar's JSON says what it knows.
  co_return std::move(answer->body);
}

boost::asio::awaitable<Answer> signed_post(net::HttpClient& http, uint16_t port, std::string path,
                                           boost::json::value body, SignedTimeouts timeouts) {
  std::string text = json::serialize(body, json::Layout::compact);
  body = nullptr;
  auto posting = signed_post_text(http, port, std::move(path), std::move(text), timeouts);
  co_return co_await std::move(posting);
}

boost::asio::awaitable<Answer> signed_post_text(net::HttpClient& http, uint16_t port, std::string path,
                                                std::string text, SignedTimeouts timeouts) {
  auto exchanging = exchange(http, port, "POST", std::move(path), std::move(text), timeouts.post);
  auto answer = co_await std::move(exchanging);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (answer->status < 200 || answer->status > 299) {
    std::string reason = "本地拒绝";
    if (auto const* object = answer->body.if_object()) {
      if (auto const* error = object->if_contains("error"); error != nullptr && error->is_string())
        reason = std::string(error->get_string());
    }
    co_return std::unexpected(fmt::format("HTTP {}：{}", answer->status, reason));
  }
  co_return std::move(answer->body);
}

std::optional<uint16_t> live_port(sidecar::SidecarRegistry& registry, std::string const& session_id) {
  std::lock_guard lock(registry.mutex);
  return registry.manager.get_session_port(session_id);
}

std::optional<uint16_t> global_port(sidecar::SidecarRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  auto* instance = registry.manager.find_instance(std::string(sidecar::instances::kGlobalKey));
  if (instance == nullptr || !instance->is_running()) return std::nullopt;
  return instance->port;
}

}  // namespace quillop::device_link::activity
