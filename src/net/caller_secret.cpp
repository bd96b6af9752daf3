#include "net/caller_secret.hpp"

#include "net/random_token.hpp"

#include <charconv>
#include <mutex>
#include <unordered_map>

namespace quillop::net {

namespace {

struct Secrets {
  std::mutex mutex;
  std::unordered_map<uint16_t, std::string> by_port;  // guarded by mutex
};

Secrets& secrets() {
  static Secrets instance;
  return instance;
}

}  // namespace

std::expected<CallerSecret, std::string> CallerSecret::issue(uint16_t port) {
  auto token = random_hex_token();
  if (!token) return std::unexpected("Failed to create a sidecar caller secret: " + token.error());
  CallerSecret secret;
  secret.port_ = port;
  secret.value_ = std::move(*token);
  auto& table = secrets();
  std::lock_guard lock(table.mutex);
  table.by_port[port] = secret.value_;
  return secret;
}

CallerSecret::CallerSecret(CallerSecret&& other) noexcept
    : port_(other.port_), value_(std::move(other.value_)) {
  other.value_.clear();
}

CallerSecret& CallerSecret::operator=(CallerSecret&& other) noexcept {
  if (this != &other) {
    withdraw();
    port_ = other.port_;
    value_ = std::move(other.value_);
    other.value_.clear();
  }
  return *this;
}

CallerSecret::~CallerSecret() {
  withdraw();
}

void CallerSecret::withdraw() {
  if (value_.empty()) return;
  auto& table = secrets();
  {
    std::lock_guard lock(table.mutex);
    auto held = table.by_port.find(port_);
    if (held != table.by_port.end() && held->second == value_) table.by_port.erase(held);
  }
  value_.clear();
}

std::optional<std::string> caller_secret_for_port(uint16_t port) {
  auto& table = secrets();
  std::lock_guard lock(table.mutex);
  auto held = table.by_port.find(port);
  if (held == table.by_port.end()) return std::nullopt;
  return held->second;
}

std::optional<uint16_t> loopback_port_of(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  auto const end = url.find_first_of("/?#");
  auto const digits = url.substr(0, end);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint16_t port = 0;
  auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc{} || stop != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

std::optional<std::string> caller_secret_line_for(std::string_view url) {
  auto port = loopback_port_of(url);
  if (!port) return std::nullopt;
  auto secret = caller_secret_for_port(*port);
  if (!secret) return std::nullopt;
  return std::string(kCallerSecretHeader) + ": " + *secret;
}

}  // namespace quillop::net
