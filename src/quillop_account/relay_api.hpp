#pragma once

// The relay's catalog and trial credits for the interface, each asked of the service afresh
// inside the manager's authenticated call; nothing is stored. (Relay tokens for sidecars are
// relay.hpp's; token packs are bought through purchase.hpp.)
//
// Thread-safety: any task; no state.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quillop_account/relay_view.hpp"
#include "quillop_account/types.hpp"

namespace quillop::quillop_account {
class QuillopAccountManager;
}

namespace quillop::quillop_account::relay_api {

// GET "/v1/relay/catalog", read as `WireRelayCatalog` and shown through `into_catalog`.
boost::asio::awaitable<std::expected<types::relay::RelayCatalog, AccountError>> relay_catalog(
    QuillopAccountManager& manager);

// POST "/v1/relay/trial-claim" with nothing but the bearer (no body, no content type, no
// device id); the service's refusals come back by their codes (`trial_already_claimed`, ...).
boost::asio::awaitable<std::expected<types::relay::RelayTrialClaim, AccountError>> claim_relay_trial(
    QuillopAccountManager& manager);

}  // namespace quillop::quillop_account::relay_api
