#include "control_plane/identity.hpp"

#include "net/management_api/exchange.hpp"
#include "text/white_space.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>

namespace quillop::control_plane {

namespace {

std::string_view refusal_code(IdentityRefusal refusal) {
  switch (refusal) {
    case IdentityRefusal::invalid_request:
    case IdentityRefusal::session_id_required:
      return "invalid_request";
    case IdentityRefusal::management_unavailable:
      return "management_unavailable";
    case IdentityRefusal::stale_sidecar:
      return "stale_sidecar";
  }
  return "invalid_request";
}

std::string_view refusal_error(IdentityRefusal refusal) {
  switch (refusal) {
    case IdentityRefusal::invalid_request:
      return "A valid Sidecar generation is required";
    case IdentityRefusal::session_id_required:
      return "sessionId is required";
    case IdentityRefusal::management_unavailable:
      return "Sidecar manager is not initialized";
    case IdentityRefusal::stale_sidecar:
      return "Sidecar identity is no longer current";
  }
  return "A valid Sidecar generation is required";
}

std::optional<std::uint64_t> parse_generation(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool const printable =
      std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!printable) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto const digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Requires: the registry lock is held.
std::optional<std::uint64_t> current_generation(sidecar::SidecarManager const& manager,
                                                std::string const& identity) {
  if (auto generation = manager.generation_for(identity)) return generation;
  return manager.generation_for_launch_identity(identity);
}

}  // namespace

void SidecarStateCell::set(sidecar::SidecarRegistryHandle registry) {
  std::lock_guard lock(mutex_);
  if (!registry_) registry_ = std::move(registry);
}

sidecar::SidecarRegistryHandle SidecarStateCell::get() const {
  std::lock_guard lock(mutex_);
  return registry_;
}

SidecarStateCell& sidecar_state() {
  static SidecarStateCell cell;
  return cell;
}

void set_sidecar_state(sidecar::SidecarRegistryHandle registry) {
  sidecar_state().set(std::move(registry));
}

boost::json::value refusal_body(IdentityRefusal refusal) {
  return boost::json::object{
      {"code", refusal_code(refusal)}, {"error", refusal_error(refusal)}, {"ok", false}};
}

std::expected<std::uint64_t, IdentityRefusal> request_sidecar_generation(
    net::management_api::Request const& request) {
  auto header = request.header(kSidecarGenerationHeader);
  if (!header) return std::unexpected(IdentityRefusal::invalid_request);
  auto generation = parse_generation(*header);
  if (!generation) return std::unexpected(IdentityRefusal::invalid_request);
  return *generation;
}

std::expected<void, IdentityRefusal> validate_current_sidecar_request(
    SidecarStateCell const& sidecars, net::management_api::Request const& request,
    std::string_view sidecar_id) {
  auto generation = request_sidecar_generation(request);
  if (!generation) return std::unexpected(generation.error());
  auto registry = sidecars.get();
  if (!registry) return std::unexpected(IdentityRefusal::management_unavailable);
  std::optional<std::uint64_t> current;
  {
    std::lock_guard lock(registry->mutex);
    current = current_generation(registry->manager, std::string(sidecar_id));
  }
  if (current != *generation) return std::unexpected(IdentityRefusal::stale_sidecar);
  return {};
}

std::optional<std::uint64_t> generation_for_sidecar_identities(sidecar::SidecarRegistry& registry,
                                                               std::string_view session_id,
                                                               std::string_view sidecar_id) {
  std::lock_guard lock(registry.mutex);
  for (auto identity : {text::trim(session_id), text::trim(sidecar_id)}) {
    if (identity.empty()) continue;
    if (auto generation = current_generation(registry.manager, std::string(identity)))
      return generation;
  }
  return std::nullopt;
}

std::expected<void, IdentityRefusal> check_bearer_identity(
    SidecarStateCell const& sidecars, net::management_api::Request const& request,
    std::string_view session_id, std::string_view sidecar_id) {
  if (text::trim(session_id).empty()) return std::unexpected(IdentityRefusal::session_id_required);
  auto generation = request_sidecar_generation(request);
  if (!generation) return std::unexpected(generation.error());
  auto registry = sidecars.get();
  if (!registry) return std::unexpected(IdentityRefusal::management_unavailable);
  if (generation_for_sidecar_identities(*registry, session_id, sidecar_id) != *generation)
    return std::unexpected(IdentityRefusal::stale_sidecar);
  return {};
}

}  // namespace quillop::control_plane
