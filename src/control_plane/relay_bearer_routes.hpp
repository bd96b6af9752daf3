#pragma once
// The relay bearer route: POST "/api/relay/bearer" {"sessionId", "sidecarId"?} gives the
// sidecar that currently serves the session a relay token and the relay's address:
//   {"accessToken": ..., "baseUrl": ".../relay/anthropic", "ok": true}
// Refusals, in this order, each status 200 with "cache-control: no-store" like every answer:
//   a blank sessionId (before any header is read)   {"code":"invalid_request","error":"sessionId is required","ok":false}
//   the generation header, the registry, the identity  the refusals of identity.hpp
//   no token                                           {"code":"relay_unavailable","error":<AccountError>,"ok":false}
// The identity check runs on every request, a cached token included, so a replaced sidecar
// never gets one. Keys come out in ascending order, inside "error" too. The token is a
// credential: no answer of this route is logged.
//
// Thread-safety: the handler runs on the server's tasks, any number at once; waiting for a
// mint holds no thread.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "control_plane/identity.hpp"
#include "json/record.hpp"
#include "net/management_api/router.hpp"

namespace quillop::quillop_account {
class QuillopAccountService;
}

namespace quillop::control_plane {

// The body; also read from an array [sessionId, sidecarId?].
struct RelayBearerRequest {
  std::string session_id;
  std::optional<std::string> sidecar_id{};
};
json::Record<RelayBearerRequest> const& json_record(std::type_identity<RelayBearerRequest>);

struct RelayBearerRoutesContext {
  SidecarStateCell const* sidecars = &sidecar_state();
  // The application's account service; none answers "relay_unavailable".
  std::shared_ptr<quillop_account::QuillopAccountService> account{};
};

boost::asio::awaitable<net::management_api::Answer> relay_bearer_handler(RelayBearerRoutesContext const& context,
                                                                         net::management_api::Request request);

// Registers the route; fails, adding nothing, when the path is taken.
std::expected<void, std::string> add_relay_bearer_routes(net::management_api::Router& router,
                                                         RelayBearerRoutesContext context);

}  // namespace quillop::control_plane
