/*
 * Builds the tables that tie JSON keys to struct members for the relay's answers, one function per
 * record. Each table is a local static, built on the first call and handed out by reference from
 * then on, so callers share it and must not expect a copy. The `std::type_identity` argument
 * carries no data and only selects the overload for a type. The order of the chained calls
 * matters: it is the field order when a record arrives as an array, so moving a line changes which
 * value lands in which member.
 */
#include "quillop_account/wire_relay.hpp"

namespace quillop::quillop_account::wire::relay {

// Null is treated differently within this record: `"description": null` reads as none, while
// `"displayName": null` fails, since a defaulted text may be absent but not null. The weights must
// fit 32 bits and be written as integers, so 3 is read, but 1.5 and 3000000000 both fail.
json::Record<WireRelayModel> const& json_record(std::type_identity<WireRelayModel>) {
  static auto const record = json::Record<WireRelayModel>("WireRelayModel")
                                 .required("modelId", &WireRelayModel::model_id)
                                 .defaulted("displayName", &WireRelayModel::display_name)
                                 .defaulted("inputWeight", &WireRelayModel::input_weight)
                                 .defaulted("outputWeight", &WireRelayModel::output_weight)
                                 .optional("creditMultiplier", &WireRelayModel::credit_multiplier)
                                 .optional("description", &WireRelayModel::description)
                                 .optional("contextLength", &WireRelayModel::context_length)
                                 .optional("inputModalities", &WireRelayModel::input_modalities);
  return record;
}

// The amounts keep their text whether sent as strings or numbers: 1999 and "1999" both give
// "1999". A number passes through a double, so an integer above 2^53 may lose its last digits,
// which a string does not.
json::Record<WireRelayTokenPack> const& json_record(std::type_identity<WireRelayTokenPack>) {
  static auto const record = json::Record<WireRelayTokenPack>("WireRelayTokenPack")
                                 .required("id", &WireRelayTokenPack::id)
                                 .defaulted("code", &WireRelayTokenPack::code)
                                 .defaulted("name", &WireRelayTokenPack::name)
                                 .defaulted("tokenAmount", &WireRelayTokenPack::token_amount)
                                 .defaulted("priceCents", &WireRelayTokenPack::price_cents)
                                 .optional("grantKind", &WireRelayTokenPack::grant_kind)
                                 .defaulted("validDays", &WireRelayTokenPack::valid_days)
                                 .defaulted("creditAmount", &WireRelayTokenPack::credit_amount)
                                 .defaulted("tier", &WireRelayTokenPack::tier);
  return record;
}

// `expiresAt` is a strict text, unlike the flexible amounts beside it: a numeric time such as
// 1700000000 fails the grant, and with it the whole answer.
json::Record<WireRelayGrant> const& json_record(std::type_identity<WireRelayGrant>) {
  static auto const record = json::Record<WireRelayGrant>("WireRelayGrant")
                                 .optional("kind", &WireRelayGrant::kind)
                                 .defaulted("remaining", &WireRelayGrant::remaining)
                                 .defaulted("creditRemaining", &WireRelayGrant::credit_remaining)
                                 .optional("expiresAt", &WireRelayGrant::expires_at)
                                 .defaulted("tier", &WireRelayGrant::tier);
  return record;
}

// No field is required, so `{}` reads as an event without values, and the array `[5, 2]` gives
// amount "5", credit amount "2" and no expiry time.
json::Record<WireRelayExpireEvent> const& json_record(std::type_identity<WireRelayExpireEvent>) {
  static auto const record = json::Record<WireRelayExpireEvent>("WireRelayExpireEvent")
                                 .defaulted("amount", &WireRelayExpireEvent::amount)
                                 .defaulted("creditAmount", &WireRelayExpireEvent::credit_amount)
                                 .optional("expiredAt", &WireRelayExpireEvent::expired_at);
  return record;
}

json::Record<WireRelayBalance> const& json_record(std::type_identity<WireRelayBalance>) {
  static auto const record = json::Record<WireRelayBalance>("WireRelayBalance")
                                 .defaulted("balance", &WireRelayBalance::balance)
                                 .defaulted("creditBalance", &WireRelayBalance::credit_balance)
                                 .defaulted("creditedTotal", &WireRelayBalance::credited_total)
                                 .defaulted("deductedTotal", &WireRelayBalance::deducted_total)
                                 .defaulted("grants", &WireRelayBalance::grants)
                                 .optional("recentExpires", &WireRelayBalance::recent_expires);
  return record;
}

// An absent or null `stdPerCredit` leaves no text rather than "0", so a reader must handle the
// missing rate before calculating with it.
json::Record<WireRelayUnit> const& json_record(std::type_identity<WireRelayUnit>) {
  static auto const record = json::Record<WireRelayUnit>("WireRelayUnit")
                                 .optional("code", &WireRelayUnit::code)
                                 .defaulted("stdPerCredit", &WireRelayUnit::std_per_credit);
  return record;
}

// An answer without `claimed` reads as not yet claimed. `credits` takes only a string or null, so
// a bare number fails here.
json::Record<WireRelayTrial> const& json_record(std::type_identity<WireRelayTrial>) {
  static auto const record = json::Record<WireRelayTrial>("WireRelayTrial")
                                 .optional("credits", &WireRelayTrial::credits)
                                 .defaulted("claimed", &WireRelayTrial::claimed);
  return record;
}

// `{}` is a valid catalog with two empty lists and three absent parts. Nested records follow their
// own tables, and one bad element spoils everything: a single model without `modelId` fails the
// whole catalog, not just that model.
json::Record<WireRelayCatalog> const& json_record(std::type_identity<WireRelayCatalog>) {
  static auto const record = json::Record<WireRelayCatalog>("WireRelayCatalog")
                                 .defaulted("models", &WireRelayCatalog::models)
                                 .defaulted("tokenPacks", &WireRelayCatalog::token_packs)
                                 .optional("balance", &WireRelayCatalog::balance)
                                 .optional("unit", &WireRelayCatalog::unit)
                                 .optional("trial", &WireRelayCatalog::trial);
  return record;
}

// `balance` is a plain text here, not the record the catalog holds under the same key, so an
// object in its place fails.
json::Record<WireTrialClaim> const& json_record(std::type_identity<WireTrialClaim>) {
  static auto const record = json::Record<WireTrialClaim>("WireTrialClaim")
                                 .optional("credits", &WireTrialClaim::credits)
                                 .optional("balance", &WireTrialClaim::balance);
  return record;
}

// As `token` is the second field, the array form needs at least two values: `[null, "t"]` reads,
// `["t"]` fails because its only value goes to `tokenId`.
json::Record<WireRelayTokenMint> const& json_record(std::type_identity<WireRelayTokenMint>) {
  static auto const record = json::Record<WireRelayTokenMint>("WireRelayTokenMint")
                                 .optional("tokenId", &WireRelayTokenMint::token_id)
                                 .required("token", &WireRelayTokenMint::token)
                                 .optional("expiresAt", &WireRelayTokenMint::expires_at);
  return record;
}

}  // namespace quillop::quillop_account::wire::relay
