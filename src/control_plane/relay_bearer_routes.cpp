#include "control_plane/relay_bearer_routes.hpp"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "control_plane/route_group.hpp"
#include "json/json.hpp"
#include "net/management_api/exchange.hpp"
#include "quillop_account/relay.hpp"
#include "quillop_account/service.hpp"
#include "text/white_space.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

constexpr std::string_view kNoAccountService = "账号服务不可用";

api::Answer relay_unavailable(quillop_account::AccountError const& error) {
  return api::no_store_json(
      boost::json::object{{"code", "relay_unavailable"}, {"error", json::to_value(error)}, {"ok", false}});
}

}  // namespace

json::Record<RelayBearerRequest> const& json_record(std::type_identity<RelayBearerRequest>) {
  static auto const record = json::Record<RelayBearerRequest>("RelayBearerRequest")
                                 .required("sessionId", &RelayBearerRequest::session_id)
                                 .optional("sidecarId", &RelayBearerRequest::sidecar_id);
  return record;
}

boost::asio::awaitable<api::Answer> relay_bearer_handler(RelayBearerRoutesContext const& context,
                                                         api::Request request) {
  auto body = api::read_json_body<RelayBearerRequest>(request);
  if (!body) co_return std::move(body).error();
  auto const session_id = text::trim(body->session_id);
  if (auto identity = check_bearer_identity(*context.sidecars, request, session_id, body->sidecar_id.value_or(""));
      !identity)
    co_return api::no_store_json(refusal_body(identity.error()));
  if (!context.account)
    co_return relay_unavailable(
        quillop_account::AccountError::local(quillop_account::AccountErrorCode::internal, kNoAccountService));
  auto account = context.account;
  auto resolving = quillop_account::relay::resolve_relay_bearer_for_sidecar(*account);
  auto bearer = co_await std::move(resolving);
  // Looked at again once the token is there: waiting for a mint (and the refresh it may need)
  // takes seconds, and a sidecar replaced meanwhile must not leave with the token.
  if (auto identity = check_bearer_identity(*context.sidecars, request, session_id, body->sidecar_id.value_or(""));
      !identity)
    co_return api::no_store_json(refusal_body(identity.error()));
  if (!bearer) co_return relay_unavailable(bearer.error());
  co_return api::no_store_json(boost::json::object{
      {"accessToken", std::move(bearer->access_token)}, {"baseUrl", std::move(bearer->base_url)}, {"ok", true}});
}

std::expected<void, std::string> add_relay_bearer_routes(api::Router& router, RelayBearerRoutesContext context) {
  return add_json_post_group<RelayBearerRoutesContext>(router, std::move(context),
                                                       {{"/api/relay/bearer", &relay_bearer_handler}});
}

}  // namespace quillop::control_plane
