#pragma once

// The records of the account service's answers, read leniently where the service is known
// to vary and strictly where the program needs a value. Members a record does not name are
// skipped; a key given twice fails the record; besides an object, an array of the values by
// position is read as the record. Every failure to read one becomes `invalid_response`
// (`api_decode::typed`), whatever the field.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "quillop_account/types.hpp"

namespace quillop::quillop_account::wire {

// A tolerant optional text: a string as it is, a number as the shortest decimal of its
// double value without exponent ("42", "1.5", "-3"), true/false as "true"/"false", null or
// absent as none; an array or object fails the record ("data did not match any variant of
// untagged enum Any").
struct FlexibleString {
  std::optional<std::string> text{};
  friend bool operator==(FlexibleString const&, FlexibleString const&) = default;
};

// The decimal text `flexible_string` gives a number.
std::string flexible_number_text(double value);

struct WireUser {
  std::string id;
  std::string email;
  std::string status;
  FlexibleString created_at{};
  FlexibleString display_name{};
  FlexibleString avatar_url{};
};
json::Record<WireUser> const& json_record(std::type_identity<WireUser>);

AccountUser to_account_user(WireUser const& user);

struct WireAuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<WireUser> user{};
};
json::Record<WireAuthTokens> const& json_record(std::type_identity<WireAuthTokens>);

struct WireRefreshResponse {
  std::string access_token;
  std::string refresh_token;
};
json::Record<WireRefreshResponse> const& json_record(std::type_identity<WireRefreshResponse>);

// Whether a token answer's access token may go out as a header value (`net::relay::is_valid_header`):
// every later request carries it in its Authorization line, sent as it is, so a line break or
// another control character but tab would let the answer add header lines of its own (or cut
// the line at a NUL).
bool fits_a_header(WireAuthTokens const& tokens);
bool fits_a_header(WireRefreshResponse const& tokens);

// Whether a token answer's refresh token can keep a session: the credential file calls an
// empty one damaged and a blank one (Unicode white space only) no session, so storing either
// would answer a sign-in or a rotation as done and leave nobody signed in.
bool keeps_a_session(WireAuthTokens const& tokens);
bool keeps_a_session(WireRefreshResponse const& tokens);

struct WireMeResponse {
  WireUser user;
  std::int64_t device_count = 0;
};
json::Record<WireMeResponse> const& json_record(std::type_identity<WireMeResponse>);

struct WireProvider {
  std::string type;
  bool enabled = false;
};
json::Record<WireProvider> const& json_record(std::type_identity<WireProvider>);

struct WireProvidersResponse {
  std::optional<std::string> region{};
  std::vector<WireProvider> providers{};
};
json::Record<WireProvidersResponse> const& json_record(std::type_identity<WireProvidersResponse>);

struct WirePlan {
  std::optional<std::string> code{};
  std::optional<std::string> name{};
  std::optional<std::string> period{};
};
json::Record<WirePlan> const& json_record(std::type_identity<WirePlan>);

struct WireSubscription {
  std::optional<std::string> status{};
  FlexibleString period_end{};
  std::optional<WirePlan> plan{};
};
json::Record<WireSubscription> const& json_record(std::type_identity<WireSubscription>);

struct WireDeviceSlots {
  std::int64_t quota = 0;
  std::int64_t used = 0;
  std::optional<std::string> plan_code{};
};
json::Record<WireDeviceSlots> const& json_record(std::type_identity<WireDeviceSlots>);

struct WireSubscriptionResponse {
  std::optional<WireSubscription> subscription{};
  std::optional<WireDeviceSlots> device_slots{};
};
json::Record<WireSubscriptionResponse> const& json_record(std::type_identity<WireSubscriptionResponse>);

struct WireWechatQrResponse {
  std::string qrcode_url;
  std::string state;
  std::int64_t expires_in = 0;
};
json::Record<WireWechatQrResponse> const& json_record(std::type_identity<WireWechatQrResponse>);

// The poll answer, and the claim's answer when it carries no token pair.
struct WireWechatStatus {
  std::string status;
};
json::Record<WireWechatStatus> const& json_record(std::type_identity<WireWechatStatus>);

// The middle part of an access token.
struct AccessTokenClaims {
  std::optional<std::string> uid{};
  FlexibleString session_id{};
  std::optional<std::int64_t> exp{};
};
json::Record<AccessTokenClaims> const& json_record(std::type_identity<AccessTokenClaims>);

}  // namespace quillop::quillop_account::wire

namespace quillop::json {

template <>
struct Codec<quillop_account::wire::FlexibleString> {
  static Result<void> read(Decoder& in, quillop_account::wire::FlexibleString& out);
  static void write(Encoder& out, quillop_account::wire::FlexibleString const& value);
};

}  // namespace quillop::json
