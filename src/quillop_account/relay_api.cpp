/*
 * Each call sends one authenticated request through the manager and hands the decoded wire answer
 * to `relay_view` for reshaping; an error passes through as it came and no conversion runs.
 */
#include "quillop_account/relay_api.hpp"

#include <utility>

#include "quillop_account/authenticated.hpp"
#include "quillop_account/wire_relay.hpp"

namespace quillop::quillop_account::relay_api {

boost::asio::awaitable<std::expected<types::relay::RelayCatalog, AccountError>> relay_catalog(
    QuillopAccountManager& manager) {
  auto fetching = authenticated<wire::relay::WireRelayCatalog>(manager, "GET", "/v1/relay/catalog", std::nullopt);
  auto catalog = co_await std::move(fetching);
  // Returning here is what makes the dereference below valid: past this line the result holds a
  // catalog.
  if (!catalog) co_return std::unexpected(std::move(catalog).error());
  co_return relay_view::into_catalog(std::move(*catalog));
}

boost::asio::awaitable<std::expected<types::relay::RelayTrialClaim, AccountError>> claim_relay_trial(
    QuillopAccountManager& manager) {
  auto claiming = authenticated<wire::relay::WireTrialClaim>(manager, "POST", "/v1/relay/trial-claim", std::nullopt);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(std::move(claim).error());
  co_return relay_view::into_trial_claim(std::move(*claim));
}

}  // namespace quillop::quillop_account::relay_api
