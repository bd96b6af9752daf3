#include "control_plane/grok_bearer_routes.hpp"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "control_plane/route_group.hpp"
#include "grok_auth/service.hpp"
#include "json/json.hpp"
#include "net/management_api/exchange.hpp"
#include "sidecar/instances.hpp"
#include "text/white_space.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using grok_auth::GrokAuthError;
using grok_auth::GrokAuthErrorCode;
using grok_auth::GrokBearerPurpose;

api::Answer grok_failure(GrokAuthError const& error) {
  return api::no_store_json(boost::json::object{{"error", json::to_value(error)}, {"ok", false}});
}

api::Answer request_failure(std::string_view message) {
  return grok_failure(GrokAuthError::make(GrokAuthErrorCode::invalid_response, message));
}

api::Answer done(std::expected<void, GrokAuthError> const& outcome) {
  if (!outcome) return grok_failure(outcome.error());
  return api::no_store_json(boost::json::object{{"ok", true}});
}

// The purpose, or the refusal held until a reason that consults it.
std::expected<GrokBearerPurpose, std::string_view> decode_purpose(ManagementBearerRequest const& body) {
  auto const word = body.purpose.value_or("execution");
  if (word == "execution") return GrokBearerPurpose::execution();
  if (word != "verification") return std::unexpected(std::string_view("Unsupported Grok bearer purpose"));
  if (!body.expected_lineage || text::is_blank(*body.expected_lineage))
    return std::unexpected(std::string_view("expectedLineage is required for verification"));
  return GrokBearerPurpose::verification(*body.expected_lineage);
}

boost::asio::awaitable<api::Answer> resolve(grok_auth::GrokAuthService& service, std::optional<std::uint64_t> rejected,
                                            GrokBearerPurpose purpose, bool force) {
  auto resolving = grok_auth::resolve_bearer_for_sidecar(service, rejected, std::move(purpose), force);
  auto bearer = co_await std::move(resolving);
  if (!bearer) co_return grok_failure(bearer.error());
  co_return api::no_store_json(boost::json::object{{"accessToken", std::move(bearer->access_token)},
                                                   {"credentialVersion", bearer->credential_version},
                                                   {"ok", true}});
}

// The global sidecar runs the account check and asks for its verification bearer under its
// launch identity. It is a tab instance, not a session sidecar, so the session lookups never
// know it: its generation recorded at spawn counts while its instance runs.
bool is_current_global_sidecar(SidecarStateCell const& sidecars, api::Request const& request,
                               std::string_view session_id, std::string_view sidecar_id) {
  std::string const key(sidecar::instances::kGlobalKey);
  auto const other = text::trim(sidecar_id);
  if (session_id != key || (!other.empty() && other != key)) return false;
  auto generation = request_sidecar_generation(request);
  auto registry = sidecars.get();
  if (!generation || !registry) return false;
  std::lock_guard lock(registry->mutex);
  auto& manager = registry->manager;
  auto instance = manager.instances.find(key);
  if (instance == manager.instances.end() || !instance->second.is_running()) return false;
  auto recorded = manager.generations.find(key);
  return recorded != manager.generations.end() && recorded->second == *generation;
}

}  // namespace

json::Record<ManagementBearerRequest> const& json_record(std::type_identity<ManagementBearerRequest>) {
  using R = ManagementBearerRequest;
  static auto const record = json::Record<R>("ManagementBearerRequest")
                                 .required("sessionId", &R::session_id)
                                 .optional("sidecarId", &R::sidecar_id)
                                 .optional("reason", &R::reason)
                                 .optional("rejectedCredentialVersion", &R::rejected_credential_version)
                                 .optional("httpStatus", &R::http_status)
                                 .optional("purpose", &R::purpose)
                                 .optional("expectedLineage", &R::expected_lineage);
  return record;
}

boost::asio::awaitable<api::Answer> grok_bearer_handler(GrokBearerRoutesContext const& context, api::Request request) {
  auto body = api::read_json_body<ManagementBearerRequest>(request);
  if (!body) co_return std::move(body).error();
  auto const session_id = text::trim(body->session_id);
  auto const sidecar_id = body->sidecar_id.value_or("");
  if (auto identity = check_bearer_identity(*context.sidecars, request, session_id, sidecar_id); !identity) {
    bool const global = identity.error() == IdentityRefusal::stale_sidecar &&
                        is_current_global_sidecar(*context.sidecars, request, session_id, sidecar_id);
    if (!global) co_return api::no_store_json(refusal_body(identity.error()));
  }
  if (!context.grok)
    co_return grok_failure(GrokAuthError::make(GrokAuthErrorCode::internal, "Grok 登录服务不可用"));
  auto service = context.grok;
  auto purpose = decode_purpose(*body);
  auto const reason = body->reason.value_or("request");
  auto const version = body->rejected_credential_version;
  if (reason == "reject") {
    if (!version) co_return request_failure("rejectedCredentialVersion is required");
    auto rejecting = grok_auth::reject_credential_for_sidecar(*service, *version);
    auto rejected = co_await std::move(rejecting);
    co_return done(rejected);
  }
  if (reason == "report") {
    if (!version || !body->http_status) co_return request_failure("rejectedCredentialVersion and httpStatus are required");
    auto recording = grok_auth::record_upstream_outcome_for_sidecar(*service, *version, *body->http_status);
    auto recorded = co_await std::move(recording);
    co_return done(recorded);
  }
  if (reason == "auth_recovery") {
    if (!version) co_return request_failure("rejectedCredentialVersion is required");
    if (!purpose) co_return request_failure(purpose.error());
    auto resolving = resolve(*service, version, std::move(*purpose), true);
    co_return co_await std::move(resolving);
  }
  if (reason == "request") {
    if (!purpose) co_return request_failure(purpose.error());
    auto resolving = resolve(*service, std::nullopt, std::move(*purpose), false);
    co_return co_await std::move(resolving);
  }
  co_return request_failure("Unsupported Grok bearer resolution reason");
}

std::expected<void, std::string> add_grok_bearer_routes(api::Router& router, GrokBearerRoutesContext context) {
  return add_json_post_group<GrokBearerRoutesContext>(router, std::move(context),
                                                      {{"/api/grok/bearer", &grok_bearer_handler}});
}

}  // namespace quillop::control_plane
