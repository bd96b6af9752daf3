#pragma once

// The records of the relay's three answers: the catalog (models, token packs, balance, unit,
// trial), the trial claim and a relay-token mint. Read-only messages: nothing here writes,
// stores or sends them, and no reader checks a value beyond its kind.
//
// The kinds of the fields, each read through the strict reader:
//   required text   a string; absent, null or anything else fails
//   text            a string; absent is empty; null or anything else fails
//   optional text   a string; absent or null is none; anything else (a number) fails
//   flexible text   `FlexibleString`: a string, a number's or boolean's text, none for null
//   32-bit integer  a number written as an integer (no fraction, no exponent) in i32; absent is 0
//   optional i64    the same in i64; absent or null is none
//   record list     an array of records; absent is empty; null fails
//   boolean         true or false; absent is false; null fails
// Besides an object, each record reads from an array of its values in field order (a short
// array may not leave out a required field; a longer one fails). Any failure fails the whole
// answer as `invalid_response` in `api_decode::typed`.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "quillop_account/wire.hpp"

namespace quillop::quillop_account::wire::relay {

struct WireRelayModel {
  std::string model_id;
  std::string display_name{};
  std::int32_t input_weight = 0;
  std::int32_t output_weight = 0;
  std::optional<std::string> credit_multiplier{};
  std::optional<std::string> description{};
  std::optional<std::int64_t> context_length{};
  std::optional<std::vector<std::string>> input_modalities{};
};
json::Record<WireRelayModel> const& json_record(std::type_identity<WireRelayModel>);

struct WireRelayTokenPack {
  std::string id;
  std::string code{};
  std::string name{};
  FlexibleString token_amount{};
  FlexibleString price_cents{};
  std::optional<std::string> grant_kind{};
  FlexibleString valid_days{};
  FlexibleString credit_amount{};
  FlexibleString tier{};
};
json::Record<WireRelayTokenPack> const& json_record(std::type_identity<WireRelayTokenPack>);

struct WireRelayGrant {
  std::optional<std::string> kind{};
  FlexibleString remaining{};
  FlexibleString credit_remaining{};
  std::optional<std::string> expires_at{};
  FlexibleString tier{};
};
json::Record<WireRelayGrant> const& json_record(std::type_identity<WireRelayGrant>);

struct WireRelayExpireEvent {
  FlexibleString amount{};
  FlexibleString credit_amount{};
  std::optional<std::string> expired_at{};
};
json::Record<WireRelayExpireEvent> const& json_record(std::type_identity<WireRelayExpireEvent>);

struct WireRelayBalance {
  FlexibleString balance{};
  FlexibleString credit_balance{};
  FlexibleString credited_total{};
  FlexibleString deducted_total{};
  std::vector<WireRelayGrant> grants{};
  // One event, not a list: an array here is the positional form of one event.
  std::optional<WireRelayExpireEvent> recent_expires{};
};
json::Record<WireRelayBalance> const& json_record(std::type_identity<WireRelayBalance>);

struct WireRelayUnit {
  std::optional<std::string> code{};
  FlexibleString std_per_credit{};
};
json::Record<WireRelayUnit> const& json_record(std::type_identity<WireRelayUnit>);

struct WireRelayTrial {
  std::optional<std::string> credits{};
  bool claimed = false;
};
json::Record<WireRelayTrial> const& json_record(std::type_identity<WireRelayTrial>);

// The answer of GET "/v1/relay/catalog".
struct WireRelayCatalog {
  std::vector<WireRelayModel> models{};
  std::vector<WireRelayTokenPack> token_packs{};
  std::optional<WireRelayBalance> balance{};
  std::optional<WireRelayUnit> unit{};
  std::optional<WireRelayTrial> trial{};
};
json::Record<WireRelayCatalog> const& json_record(std::type_identity<WireRelayCatalog>);

// The answer of POST "/v1/relay/trial-claim".
struct WireTrialClaim {
  std::optional<std::string> credits{};
  std::optional<std::string> balance{};
};
json::Record<WireTrialClaim> const& json_record(std::type_identity<WireTrialClaim>);

// The answer of POST "/v1/relay/tokens". `token` is a credential: never logged or stored.
struct WireRelayTokenMint {
  std::optional<std::string> token_id{};
  std::string token;
  std::optional<std::string> expires_at{};
};
json::Record<WireRelayTokenMint> const& json_record(std::type_identity<WireRelayTokenMint>);

}  // namespace quillop::quillop_account::wire::relay
