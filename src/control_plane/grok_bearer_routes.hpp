#pragma once
// The xAI bearer route: POST "/api/grok/bearer" gives the sidecar that currently serves the
// session the access token of the stored xAI grant, and takes its reports back:
//   {"sessionId", "sidecarId"?, "reason"?, "rejectedCredentialVersion"?, "httpStatus"?,
//    "purpose"?, "expectedLineage"?}   (also as an array of the seven, in this order)
//   reason "request" (absent) / "auth_recovery"  {"accessToken", "credentialVersion", "ok": true}
//   reason "reject" / "report"                   {"ok": true}
//   a refusal of the sign-in service or of the request's own fields
//                                                {"error": <GrokAuthError>, "ok": false}
// The sidecar checks come first (a blank sessionId before any header is read; then the
// generation header, the registry and the identity), with the refusals of identity.hpp. The
// global sidecar, which runs the account check, passes under its launch identity "__global__"
// while its instance runs with the generation it was spawned with.
// Every answer is status 200 with "cache-control: no-store", keys in ascending order, inside
// "error" too. The token is a credential: no answer of this route is logged.
//
// Thread-safety: the handler runs on the server's tasks, any number at once; a refresh in
// flight is waited for without holding a thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "control_plane/identity.hpp"
#include "json/record.hpp"
#include "net/management_api/router.hpp"

namespace quillop::grok_auth {
class GrokAuthService;
}

namespace quillop::control_plane {

struct ManagementBearerRequest {
  std::string session_id;
  std::optional<std::string> sidecar_id{};
  std::optional<std::string> reason{};
  std::optional<std::uint64_t> rejected_credential_version{};
  std::optional<std::uint16_t> http_status{};
  std::optional<std::string> purpose{};
  std::optional<std::string> expected_lineage{};
};
json::Record<ManagementBearerRequest> const& json_record(std::type_identity<ManagementBearerRequest>);

struct GrokBearerRoutesContext {
  SidecarStateCell const* sidecars = &sidecar_state();
  // The application's sign-in service; none answers internal "Grok 登录服务不可用".
  std::shared_ptr<grok_auth::GrokAuthService> grok{};
};

boost::asio::awaitable<net::management_api::Answer> grok_bearer_handler(GrokBearerRoutesContext const& context,
                                                                        net::management_api::Request request);

// Registers the route; fails, adding nothing, when the path is taken.
std::expected<void, std::string> add_grok_bearer_routes(net::management_api::Router& router,
                                                        GrokBearerRoutesContext context);

}  // namespace quillop::control_plane
