#pragma once
// Which sidecar a management API request acts for. A sidecar is started with an id (its
// session id, or another launch identity such as a "pending-" session id) and a generation,
// a positive number the sidecar manager assigns at every spawn; the routes that act for one
// sidecar get that generation back in the header "x-quillop-sidecar-generation" and refuse a
// request whose generation is not the current one, so a replaced process cannot act on.
//
// The refusals are the route answers {"code": ..., "error": ..., "ok": false}:
//   invalid_request         "A valid Sidecar generation is required"
//   management_unavailable  "Sidecar manager is not initialized"
//   stale_sidecar           "Sidecar identity is no longer current"
//
// Nothing here changes state; a refused request can be retried at once. The registry lock is
// held only for the look-ups of one call, never across a wait.
//
// Thread-safety: every function and the cell's members may be called from any thread.
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/manager.hpp"

namespace quillop::net::management_api {
struct Request;
}

namespace quillop::control_plane {

inline constexpr std::string_view kSidecarGenerationHeader = "x-quillop-sidecar-generation";

// The sidecar registry as the routes reach it: empty until setup stores the application's
// registry, then constant for the life of the process.
class SidecarStateCell {
 public:
  SidecarStateCell() = default;
  SidecarStateCell(SidecarStateCell const&) = delete;
  SidecarStateCell& operator=(SidecarStateCell const&) = delete;

  // Stores `registry` when the cell is empty; a later call drops its argument and the first
  // registry stays.
  void set(sidecar::SidecarRegistryHandle registry);
  // The stored registry; null while the cell is empty.
  sidecar::SidecarRegistryHandle get() const;

 private:
  mutable std::mutex mutex_;
  sidecar::SidecarRegistryHandle registry_;
};

// The process's one cell, filled by the setup step before the management API starts.
SidecarStateCell& sidecar_state();
// `sidecar_state().set(registry)`.
void set_sidecar_state(sidecar::SidecarRegistryHandle registry);

enum class IdentityRefusal {
  invalid_request,
  management_unavailable,
  stale_sidecar,
  // The bearer routes' own form refusal: code "invalid_request", "sessionId is required".
  session_id_required,
};

// {"code": ..., "error": ..., "ok": false} for `refusal`.
boost::json::value refusal_body(IdentityRefusal refusal);

// The request's first generation header read as a positive decimal that fits in 64 bits: one
// leading '+' is allowed, as are leading zeros; a sign alone, a '-', blanks, any other
// character, 0 and anything above 18446744073709551615 are refused with `invalid_request`.
std::expected<std::uint64_t, IdentityRefusal> request_sidecar_generation(
    net::management_api::Request const& request);

// The check of the launch-guard routes: the header first (so a request without one is
// `invalid_request` even before the registry is published), then `management_unavailable`
// while `sidecars` is empty, then the current generation of `sidecar_id` (its session
// sidecar's, else that of its launch identity) must equal the header's, else `stale_sidecar`.
// Requires: `sidecar_id` is trimmed and not empty.
std::expected<void, IdentityRefusal> validate_current_sidecar_request(
    SidecarStateCell const& sidecars, net::management_api::Request const& request,
    std::string_view sidecar_id);

// The current generation of the first of the two identities, trimmed of white space, that
// has one: the session id by session sidecar, then by launch identity, then the sidecar id
// the same way. None when neither has one or both are blank. One hold of the registry lock.
std::optional<std::uint64_t> generation_for_sidecar_identities(sidecar::SidecarRegistry& registry,
                                                               std::string_view session_id,
                                                               std::string_view sidecar_id);

// The check of the bearer routes, on the body's `sessionId` and `sidecarId` (empty when
// absent): a blank session id is `session_id_required` and the header is not read; then the
// header, the published registry and `generation_for_sidecar_identities`, which must answer
// the header's generation, else `stale_sidecar`.
std::expected<void, IdentityRefusal> check_bearer_identity(
    SidecarStateCell const& sidecars, net::management_api::Request const& request,
    std::string_view session_id, std::string_view sidecar_id);

}  // namespace quillop::control_plane
