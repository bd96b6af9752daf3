#include "quillop_account/wire.hpp"

#include <charconv>
#include <utility>

#include "json/error.hpp"
#include "net/http_relay.hpp"
#include "text/white_space.hpp"

namespace quillop::quillop_account::wire {

std::string flexible_number_text(double value) {
  // Fixed notation with the fewest digits that read back as the same double: never an
  // exponent, and no fraction for whole values.
  char buffer[400];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return "0";
  return std::string(buffer, result.ptr);
}

json::Record<WireUser> const& json_record(std::type_identity<WireUser>) {
  static auto const record = json::Record<WireUser>("WireUser")
                                 .required("id", &WireUser::id)
                                 .defaulted("email", &WireUser::email)
                                 .defaulted("status", &WireUser::status)
                                 .defaulted("createdAt", &WireUser::created_at)
                                 .defaulted("displayName", &WireUser::display_name)
                                 .defaulted("avatarUrl", &WireUser::avatar_url);
  return record;
}

AccountUser to_account_user(WireUser const& user) {
  return AccountUser{.id = user.id,
                     .email = user.email,
                     .status = user.status,
                     .created_at = user.created_at.text.value_or(""),
                     .display_name = user.display_name.text.value_or(""),
                     .avatar_url = user.avatar_url.text.value_or("")};
}

json::Record<WireAuthTokens> const& json_record(std::type_identity<WireAuthTokens>) {
  static auto const record = json::Record<WireAuthTokens>("WireAuthTokens")
                                 .required("accessToken", &WireAuthTokens::access_token)
                                 .required("refreshToken", &WireAuthTokens::refresh_token)
                                 .optional("user", &WireAuthTokens::user);
  return record;
}

json::Record<WireRefreshResponse> const& json_record(std::type_identity<WireRefreshResponse>) {
  static auto const record = json::Record<WireRefreshResponse>("WireRefreshResponse")
                                 .required("accessToken", &WireRefreshResponse::access_token)
                                 .required("refreshToken", &WireRefreshResponse::refresh_token);
  return record;
}

bool fits_a_header(WireAuthTokens const& tokens) {
  return net::relay::is_valid_header("Authorization", tokens.access_token);
}
bool fits_a_header(WireRefreshResponse const& tokens) {
  return net::relay::is_valid_header("Authorization", tokens.access_token);
}

bool keeps_a_session(WireAuthTokens const& tokens) { return !text::is_blank(tokens.refresh_token); }
bool keeps_a_session(WireRefreshResponse const& tokens) { return !text::is_blank(tokens.refresh_token); }

json::Record<WireMeResponse> const& json_record(std::type_identity<WireMeResponse>) {
  static auto const record = json::Record<WireMeResponse>("WireMeResponse")
                                 .required("user", &WireMeResponse::user)
                                 .defaulted("deviceCount", &WireMeResponse::device_count);
  return record;
}

json::Record<WireProvider> const& json_record(std::type_identity<WireProvider>) {
  static auto const record = json::Record<WireProvider>("WireProvider")
                                 .required("type", &WireProvider::type)
                                 .defaulted("enabled", &WireProvider::enabled);
  return record;
}

json::Record<WireProvidersResponse> const& json_record(std::type_identity<WireProvidersResponse>) {
  static auto const record = json::Record<WireProvidersResponse>("WireProvidersResponse")
                                 .optional("region", &WireProvidersResponse::region)
                                 .defaulted("providers", &WireProvidersResponse::providers);
  return record;
}

json::Record<WirePlan> const& json_record(std::type_identity<WirePlan>) {
  static auto const record = json::Record<WirePlan>("WirePlan")
                                 .optional("code", &WirePlan::code)
                                 .optional("name", &WirePlan::name)
                                 .optional("period", &WirePlan::period);
  return record;
}

json::Record<WireSubscription> const& json_record(std::type_identity<WireSubscription>) {
  static auto const record = json::Record<WireSubscription>("WireSubscription")
                                 .optional("status", &WireSubscription::status)
                                 .defaulted("periodEnd", &WireSubscription::period_end)
                                 .optional("plan", &WireSubscription::plan);
  return record;
}

json::Record<WireDeviceSlots> const& json_record(std::type_identity<WireDeviceSlots>) {
  static auto const record = json::Record<WireDeviceSlots>("WireDeviceSlots")
                                 .defaulted("quota", &WireDeviceSlots::quota)
                                 .defaulted("used", &WireDeviceSlots::used)
                                 .optional("planCode", &WireDeviceSlots::plan_code);
  return record;
}

json::Record<WireSubscriptionResponse> const& json_record(std::type_identity<WireSubscriptionResponse>) {
  static auto const record = json::Record<WireSubscriptionResponse>("WireSubscriptionResponse")
                                 .optional("subscription", &WireSubscriptionResponse::subscription)
                                 .optional("deviceSlots", &WireSubscriptionResponse::device_slots);
  return record;
}

json::Record<WireWechatQrResponse> const& json_record(std::type_identity<WireWechatQrResponse>) {
  static auto const record = json::Record<WireWechatQrResponse>("WireWechatQrResponse")
                                 .required("qrcodeUrl", &WireWechatQrResponse::qrcode_url)
                                 .required("state", &WireWechatQrResponse::state)
                                 .defaulted("expiresIn", &WireWechatQrResponse::expires_in);
  return record;
}

json::Record<WireWechatStatus> const& json_record(std::type_identity<WireWechatStatus>) {
  static auto const record =
      json::Record<WireWechatStatus>("WireWechatStatus").required("status", &WireWechatStatus::status);
  return record;
}

json::Record<AccessTokenClaims> const& json_record(std::type_identity<AccessTokenClaims>) {
  static auto const record = json::Record<AccessTokenClaims>("AccessTokenClaims")
                                 .optional("uid", &AccessTokenClaims::uid)
                                 .defaulted("sessionId", &AccessTokenClaims::session_id)
                                 .optional("exp", &AccessTokenClaims::exp);
  return record;
}

}  // namespace quillop::quillop_account::wire

namespace quillop::json {

Result<void> Codec<quillop_account::wire::FlexibleString>::read(Decoder& in,
                                                                 quillop_account::wire::FlexibleString& out) {
  auto next = in.peek();
  if (!next) return std::unexpected(std::move(next).error());
  switch (*next) {
    case Next::null:
      out.text.reset();
      return in.read_null();
    case Next::string: {
      auto text = in.read_string("a string");
      if (!text) return std::unexpected(std::move(text).error());
      out.text = std::string(*text);
      return {};
    }
    case Next::boolean: {
      auto value = in.read_bool("a boolean");
      if (!value) return std::unexpected(std::move(value).error());
      out.text = *value ? "true" : "false";
      return {};
    }
    case Next::number: {
      auto number = in.read_number("a number");
      if (!number) return std::unexpected(std::move(number).error());
      double value = number->floating_value;
      if (number->kind == Number::Kind::unsigned_integer) value = static_cast<double>(number->unsigned_value);
      if (number->kind == Number::Kind::signed_integer) value = static_cast<double>(number->signed_value);
      out.text = quillop_account::wire::flexible_number_text(value);
      return {};
    }
    default: {
      if (auto skipped = in.skip(); !skipped) return skipped;
      return std::unexpected(in.locate(untagged_mismatch("Any")));
    }
  }
}

void Codec<quillop_account::wire::FlexibleString>::write(Encoder& out,
                                                         quillop_account::wire::FlexibleString const& value) {
  if (value.text)
    out.string(*value.text);
  else
    out.null();
}

}  // namespace quillop::json
