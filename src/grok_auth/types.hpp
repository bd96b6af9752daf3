#pragma once

// The records the xAI sign-in shares: its one error (with its machine code), the signed-in
// account as the views and the credential file show it, and the two views the interface
// reads (a device login, the sign-in status). All are plain values.
//
// JSON forms keep the declared member order; optional members are left out when absent.
// The error and the account summary are read in their object form and in their array form
// (the fields in declaration order), since the credential file and the lock routine carry
// them back as text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.hpp"

namespace quillop::grok_auth {

// In this fixed order; the JSON form of each is its name.
enum class GrokAuthErrorCode {
  auth_required,
  entitlement_required,
  rate_limited,
  network,
  invalid_response,
  login_denied,
  login_expired,
  login_cancelled,
  login_unavailable,
  store_busy,
  store_corrupt,
  internal,
};

json::Enum<GrokAuthErrorCode> const& json_enum(std::type_identity<GrokAuthErrorCode>);

struct GrokAuthError {
  GrokAuthErrorCode code = GrokAuthErrorCode::internal;
  // The text shown to the user; never parsed.
  std::string message;
  // The status of the answer that caused the failure; absent for a local failure.
  std::optional<std::uint16_t> http_status{};
  // Set where the error is built; only errors built from an HTTP answer may be retryable.
  bool retryable = false;

  // No status, not retryable.
  static GrokAuthError make(GrokAuthErrorCode code, std::string_view message);
  static GrokAuthError http(GrokAuthErrorCode code, std::uint16_t status, std::string_view message, bool retryable);

  // The display form: the message alone.
  std::string const& text() const { return message; }
  // {"code","message","httpStatus"?,"retryable"}, compact.
  std::string to_json_text() const;

  friend bool operator==(GrokAuthError const&, GrokAuthError const&) = default;
};

json::Record<GrokAuthError> const& json_record(std::type_identity<GrokAuthError>);

// The error from its JSON text (object or array form, only white space after it), or the
// reader's failure text.
std::expected<GrokAuthError, std::string> grok_auth_error_from_json_text(std::string_view text);

// No summary and a summary with neither field are different values: the second is written
// as the empty object.
struct GrokAccountSummary {
  std::optional<std::string> email{};
  std::optional<std::string> display_name{};

  friend bool operator==(GrokAccountSummary const&, GrokAccountSummary const&) = default;
};

json::Record<GrokAccountSummary> const& json_record(std::type_identity<GrokAccountSummary>);

// A snapshot of one device login.
struct GrokDeviceLoginView {
  std::string session_id;
  std::string status;
  std::optional<std::string> user_code{};
  std::optional<std::string> verification_uri{};
  std::optional<std::string> verification_uri_complete{};
  std::int64_t expires_at = 0;
  std::uint64_t poll_interval_seconds = 0;
  std::optional<GrokAccountSummary> account{};
  std::optional<GrokAuthError> error{};

  friend bool operator==(GrokDeviceLoginView const&, GrokDeviceLoginView const&) = default;
};

json::Record<GrokDeviceLoginView> const& json_record(std::type_identity<GrokDeviceLoginView>);

// What `cmd_grok_auth_status` answers.
struct GrokAuthStatus {
  std::string state;
  bool has_grant = false;
  bool verified = false;
  std::optional<GrokAccountSummary> account{};
  std::optional<std::string> verified_at{};
  std::optional<GrokAuthError> last_error{};

  friend bool operator==(GrokAuthStatus const&, GrokAuthStatus const&) = default;
};

json::Record<GrokAuthStatus> const& json_record(std::type_identity<GrokAuthStatus>);

}  // namespace quillop::grok_auth
