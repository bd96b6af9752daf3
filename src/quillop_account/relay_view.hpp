#pragma once

// What the interface is shown of the relay: its models, token packs, the account's balance,
// the credit unit and the trial offer, as read from the catalog answer. The conversion copies
// with a few fixed defaults and filters; no figure is computed, compared or reformatted and
// nothing is sorted (figures stay the texts the service sent).
//
// JSON forms keep the declared key order; members marked "omitted when absent" are left out
// then, never written as null. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "quillop_account/wire_relay.hpp"

namespace quillop::quillop_account::types::relay {

struct RelayModel {
  std::string model_id;
  std::string display_name;
  std::int32_t input_weight = 0;
  std::int32_t output_weight = 0;
  std::optional<std::string> credit_multiplier{};  // omitted when absent
  std::optional<std::string> description{};        // omitted when absent
  std::optional<std::int64_t> context_length{};    // omitted when absent
  std::optional<std::vector<std::string>> input_modalities{};  // omitted when absent
};
json::Record<RelayModel> const& json_record(std::type_identity<RelayModel>);

struct RelayTokenPack {
  std::string id;
  std::string code;
  std::string name;
  std::string token_amount;
  std::string price_cents;
  std::string grant_kind;
  std::optional<std::string> valid_days{};     // omitted when absent
  std::optional<std::string> credit_amount{};  // omitted when absent
  std::optional<std::string> tier{};           // omitted when absent
};
json::Record<RelayTokenPack> const& json_record(std::type_identity<RelayTokenPack>);

struct RelayUnit {
  std::string code;
  std::string std_per_credit;
};
json::Record<RelayUnit> const& json_record(std::type_identity<RelayUnit>);

struct RelayGrant {
  std::string kind;
  std::string remaining;
  std::optional<std::string> credit_remaining{};
  std::optional<std::string> expires_at{};
  std::optional<std::string> tier{};
};
json::Record<RelayGrant> const& json_record(std::type_identity<RelayGrant>);

struct RelayExpireEvent {
  std::string amount;
  std::optional<std::string> credit_amount{};
  std::string expired_at;
};
json::Record<RelayExpireEvent> const& json_record(std::type_identity<RelayExpireEvent>);

struct RelayBalance {
  std::string balance;
  std::optional<std::string> credit_balance{};
  std::string credited_total;
  std::string deducted_total;
  std::vector<RelayGrant> grants{};  // always written
  std::optional<RelayExpireEvent> recent_expires{};
};
json::Record<RelayBalance> const& json_record(std::type_identity<RelayBalance>);

struct RelayTrial {
  std::string credits;
  bool claimed = false;
};
json::Record<RelayTrial> const& json_record(std::type_identity<RelayTrial>);

// The answer of `cmd_quillop_relay_catalog`.
struct RelayCatalog {
  std::vector<RelayModel> models{};
  std::vector<RelayTokenPack> token_packs{};
  RelayBalance balance{};
  std::optional<RelayUnit> unit{};
  std::optional<RelayTrial> trial{};
};
json::Record<RelayCatalog> const& json_record(std::type_identity<RelayCatalog>);

// The answer of `cmd_quillop_relay_trial_claim`.
struct RelayTrialClaim {
  std::string credits;
  std::string balance;
};
json::Record<RelayTrialClaim> const& json_record(std::type_identity<RelayTrialClaim>);

}  // namespace quillop::quillop_account::types::relay

namespace quillop::quillop_account::relay_view {

// The catalog as the interface sees it; cannot fail. Without a balance the balance reads
// "0" three times with no grants; with one, its missing texts are empty (not "0"). The unit
// is kept only when its code and rate are both present and not empty; the trial only when
// its credits are.
types::relay::RelayCatalog into_catalog(wire::relay::WireRelayCatalog catalog);

// Missing texts empty.
types::relay::RelayTrialClaim into_trial_claim(wire::relay::WireTrialClaim claim);

}  // namespace quillop::quillop_account::relay_view
