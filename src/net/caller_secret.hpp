#pragma once
// The caller secrets of the sidecars this process launched, by loopback port. Each sidecar is
// launched with a fresh secret in its environment (`kCallerSecretVariable`) and refuses every
// request that does not carry it in `kCallerSecretHeader`, so a page in a browser or another
// local program that finds the port cannot use it. `HttpClient` adds the header to every
// request for "http://127.0.0.1:<port>" whose port holds a secret here, so every native
// caller (the checks, the turns, the relays of the interface) carries it without asking, and
// no other target ever sees it.
//
// A `CallerSecret` is the holding of one: issued for the chosen port before the launch, kept
// by the sidecar's registry record and withdrawn when that record goes (a later secret issued
// for the same port stays). Never logged.
//
// Thread-safety: every function may be called from any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::net {

inline constexpr std::string_view kCallerSecretHeader = "X-Quillop-Caller";
inline constexpr std::string_view kCallerSecretVariable = "QUILLOP_SIDECAR_CALLER_SECRET";

class CallerSecret {
 public:
  // Holds nothing.
  CallerSecret() = default;
  // A fresh secret for `port` (64 hex digits), which from now on goes with every request to
  // that port; the random source's error when it gave none.
  static std::expected<CallerSecret, std::string> issue(uint16_t port);

  CallerSecret(CallerSecret&& other) noexcept;
  CallerSecret& operator=(CallerSecret&& other) noexcept;
  CallerSecret(CallerSecret const&) = delete;
  CallerSecret& operator=(CallerSecret const&) = delete;
  // Withdraws the secret unless a later one was issued for the port.
  ~CallerSecret();

  explicit operator bool() const { return !value_.empty(); }
  std::string const& value() const { return value_; }
  uint16_t port() const { return port_; }

 private:
  void withdraw();
  uint16_t port_ = 0;
  std::string value_;
};

// The secret held for `port`, or nothing.
std::optional<std::string> caller_secret_for_port(uint16_t port);

// The port of "http://127.0.0.1:<port>" followed by nothing, '/', '?' or '#'; else nothing.
std::optional<uint16_t> loopback_port_of(std::string_view url);

// "X-Quillop-Caller: <secret>" for a URL of a port that holds a secret, else nothing.
std::optional<std::string> caller_secret_line_for(std::string_view url);

}  // namespace quillop::net
