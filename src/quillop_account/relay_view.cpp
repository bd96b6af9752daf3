/*
 * Turns the service's relay answers into the view types and names the JSON keys those types are
 * written under. `into_catalog` and `into_trial_claim` take the wire structs by value and move
 * their texts out, with `balance_of` handling the nested balance. Along the way a missing text
 * either becomes empty or stays absent, and the `json_record` tables mirror that choice: members
 * that are always filled are `required`, the ones that may be absent are `optional`. A change to
 * one side therefore needs the matching change on the other.
 */
#include "quillop_account/relay_view.hpp"

#include <utility>

namespace quillop::quillop_account::types::relay {

// The argument carries no data; its type alone picks the overload. The table is a function-local
// static, so it is built once on the first call, safely even when threads race for it, and the
// returned reference stays valid afterwards. The other overloads work the same way.
json::Record<RelayModel> const& json_record(std::type_identity<RelayModel>) {
  static auto const record = json::Record<RelayModel>("RelayModel")
                                 .required("modelId", &RelayModel::model_id)
                                 .required("displayName", &RelayModel::display_name)
                                 .required("inputWeight", &RelayModel::input_weight)
                                 .required("outputWeight", &RelayModel::output_weight)
                                 .optional("creditMultiplier", &RelayModel::credit_multiplier)
                                 .optional("description", &RelayModel::description)
                                 .optional("contextLength", &RelayModel::context_length)
                                 .optional("inputModalities", &RelayModel::input_modalities);
  return record;
}

// A required key can still carry an empty text: `into_catalog` fills the amount, price and grant
// kind with "" when the service left them out. Only the three optional members pass their absence
// on.
json::Record<RelayTokenPack> const& json_record(std::type_identity<RelayTokenPack>) {
  static auto const record = json::Record<RelayTokenPack>("RelayTokenPack")
                                 .required("id", &RelayTokenPack::id)
                                 .required("code", &RelayTokenPack::code)
                                 .required("name", &RelayTokenPack::name)
                                 .required("tokenAmount", &RelayTokenPack::token_amount)
                                 .required("priceCents", &RelayTokenPack::price_cents)
                                 .required("grantKind", &RelayTokenPack::grant_kind)
                                 .optional("validDays", &RelayTokenPack::valid_days)
                                 .optional("creditAmount", &RelayTokenPack::credit_amount)
                                 .optional("tier", &RelayTokenPack::tier);
  return record;
}

json::Record<RelayUnit> const& json_record(std::type_identity<RelayUnit>) {
  static auto const record = json::Record<RelayUnit>("RelayUnit")
                                 .required("code", &RelayUnit::code)
                                 .required("stdPerCredit", &RelayUnit::std_per_credit);
  return record;
}

json::Record<RelayGrant> const& json_record(std::type_identity<RelayGrant>) {
  static auto const record = json::Record<RelayGrant>("RelayGrant")
                                 .required("kind", &RelayGrant::kind)
                                 .required("remaining", &RelayGrant::remaining)
                                 .optional("creditRemaining", &RelayGrant::credit_remaining)
                                 .optional("expiresAt", &RelayGrant::expires_at)
                                 .optional("tier", &RelayGrant::tier);
  return record;
}

// The optional key stands between the two required ones because the order of these calls is the
// order of the keys; grouping by kind would reorder the JSON.
json::Record<RelayExpireEvent> const& json_record(std::type_identity<RelayExpireEvent>) {
  static auto const record = json::Record<RelayExpireEvent>("RelayExpireEvent")
                                 .required("amount", &RelayExpireEvent::amount)
                                 .optional("creditAmount", &RelayExpireEvent::credit_amount)
                                 .required("expiredAt", &RelayExpireEvent::expired_at);
  return record;
}

// `recentExpires` holds a single event, not a list, despite its plural name.
json::Record<RelayBalance> const& json_record(std::type_identity<RelayBalance>) {
  static auto const record = json::Record<RelayBalance>("RelayBalance")
                                 .required("balance", &RelayBalance::balance)
                                 .optional("creditBalance", &RelayBalance::credit_balance)
                                 .required("creditedTotal", &RelayBalance::credited_total)
                                 .required("deductedTotal", &RelayBalance::deducted_total)
                                 .required("grants", &RelayBalance::grants)
                                 .optional("recentExpires", &RelayBalance::recent_expires);
  return record;
}

json::Record<RelayTrial> const& json_record(std::type_identity<RelayTrial>) {
  static auto const record = json::Record<RelayTrial>("RelayTrial")
                                 .required("credits", &RelayTrial::credits)
                                 .required("claimed", &RelayTrial::claimed);
  return record;
}

// `balance` can be required because `balance_of` makes one even when the service sent none. `unit`
// and `trial` are optional because `into_catalog` drops them when they are incomplete.
json::Record<RelayCatalog> const& json_record(std::type_identity<RelayCatalog>) {
  static auto const record = json::Record<RelayCatalog>("RelayCatalog")
                                 .required("models", &RelayCatalog::models)
                                 .required("tokenPacks", &RelayCatalog::token_packs)
                                 .required("balance", &RelayCatalog::balance)
                                 .optional("unit", &RelayCatalog::unit)
                                 .optional("trial", &RelayCatalog::trial);
  return record;
}

// `balance` is a plain text here, unlike the catalog's member of the same name, which is a whole
// `RelayBalance`.
json::Record<RelayTrialClaim> const& json_record(std::type_identity<RelayTrialClaim>) {
  static auto const record = json::Record<RelayTrialClaim>("RelayTrialClaim")
                                 .required("credits", &RelayTrialClaim::credits)
                                 .required("balance", &RelayTrialClaim::balance);
  return record;
}

}  // namespace quillop::quillop_account::types::relay

namespace quillop::quillop_account::relay_view {

namespace {

using namespace types::relay;

// Used for members that must hold some text: a value without text gives "", while "12" stays "12".
// Taking an rvalue lets the string be moved out, so the source must not be read again afterwards.
std::string text_or_empty(wire::FlexibleString&& value) { return std::move(value.text).value_or(""); }
std::string text_or_empty(std::optional<std::string>&& value) { return std::move(value).value_or(""); }

// Absent and "" both count as missing. Nothing is trimmed or parsed, so " " and "0" count as
// filled.
bool present_and_filled(std::optional<std::string> const& text) { return text && !text->empty(); }

RelayBalance balance_of(std::optional<wire::relay::WireRelayBalance> balance) {
  // The credit balance and the recent expiry stay absent in this case, so their keys are left out
  // of the JSON instead of reading "0".
  if (!balance) return RelayBalance{.balance = "0", .credited_total = "0", .deducted_total = "0"};
  RelayBalance out{.balance = text_or_empty(std::move(balance->balance)),
                   .credit_balance = std::move(balance->credit_balance.text),
                   .credited_total = text_or_empty(std::move(balance->credited_total)),
                   .deducted_total = text_or_empty(std::move(balance->deducted_total))};
  out.grants.reserve(balance->grants.size());
  // Each wire grant gives exactly one view grant in the same order, even when its texts are
  // missing. The loop variable is a non-const reference so that the strings can be moved out of
  // the balance this function owns.
  for (auto& grant : balance->grants)
    out.grants.push_back(RelayGrant{.kind = text_or_empty(std::move(grant.kind)),
                                    .remaining = text_or_empty(std::move(grant.remaining)),
                                    .credit_remaining = std::move(grant.credit_remaining.text),
                                    .expires_at = std::move(grant.expires_at),
                                    .tier = std::move(grant.tier.text)});
  // The event is kept whenever the service sent one, even without an amount or a time; those two
  // then read "". Only a missing credit amount stays absent.
  if (balance->recent_expires) {
    auto& event = *balance->recent_expires;
    out.recent_expires = RelayExpireEvent{.amount = text_or_empty(std::move(event.amount)),
                                          .credit_amount = std::move(event.credit_amount.text),
                                          .expired_at = text_or_empty(std::move(event.expired_at))};
  }
  return out;
}

}  // namespace

// The catalog is taken by value because its strings and lists are moved out piece by piece; each
// member is consumed once and the emptied shell is dropped on return.
RelayCatalog into_catalog(wire::relay::WireRelayCatalog catalog) {
  RelayCatalog out;
  out.models.reserve(catalog.models.size());
  // No model is filtered out, so the count reserved above is exact. Optional members are moved as
  // they are, which keeps an absent description absent instead of turning it into an empty one.
  for (auto& model : catalog.models)
    out.models.push_back(RelayModel{.model_id = std::move(model.model_id),
                                    .display_name = std::move(model.display_name),
                                    .input_weight = model.input_weight,
                                    .output_weight = model.output_weight,
                                    .credit_multiplier = std::move(model.credit_multiplier),
                                    .description = std::move(model.description),
                                    .context_length = model.context_length,
                                    .input_modalities = std::move(model.input_modalities)});
  out.token_packs.reserve(catalog.token_packs.size());
  // Two treatments of a missing value meet here. A pack without a price gets `price_cents` "", as
  // that member is a plain string, while a pack without `valid_days` keeps the member absent and
  // its key is not written.
  for (auto& pack : catalog.token_packs)
    out.token_packs.push_back(RelayTokenPack{.id = std::move(pack.id),
                                             .code = std::move(pack.code),
                                             .name = std::move(pack.name),
                                             .token_amount = text_or_empty(std::move(pack.token_amount)),
                                             .price_cents = text_or_empty(std::move(pack.price_cents)),
                                             .grant_kind = text_or_empty(std::move(pack.grant_kind)),
                                             .valid_days = std::move(pack.valid_days.text),
                                             .credit_amount = std::move(pack.credit_amount.text),
                                             .tier = std::move(pack.tier.text)});
  out.balance = balance_of(std::move(catalog.balance));
  // The order of the tests matters: the unit itself is checked before its members are reached, and
  // both texts are known to exist before they are dereferenced and moved. A unit with a code but
  // the rate "" leaves `out.unit` absent as a whole; no half-filled unit is passed on.
  if (catalog.unit && present_and_filled(catalog.unit->code) && present_and_filled(catalog.unit->std_per_credit.text))
    out.unit = RelayUnit{.code = std::move(*catalog.unit->code),
                         .std_per_credit = std::move(*catalog.unit->std_per_credit.text)};
  // `claimed` plays no part in the decision: a trial marked claimed but sent without credits is
  // dropped too, and one with credits is kept whether claimed or not.
  if (catalog.trial && present_and_filled(catalog.trial->credits))
    out.trial = RelayTrial{.credits = std::move(*catalog.trial->credits), .claimed = catalog.trial->claimed};
  return out;
}

// Unlike the catalog's trial, a claim is passed on even when its credits are missing, so a caller
// may receive "" in either member.
RelayTrialClaim into_trial_claim(wire::relay::WireTrialClaim claim) {
  return RelayTrialClaim{.credits = text_or_empty(std::move(claim.credits)),
                         .balance = text_or_empty(std::move(claim.balance))};
}

}  // namespace quillop::quillop_account::relay_view
