#include "control_plane/launch_guard.hpp"

#include "base/try.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/management_api/router.hpp"
#include "runtime/clock.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>

namespace quillop::control_plane {

namespace asio = boost::asio;
namespace mapi = net::management_api;

namespace {

struct SdkChildAdmissionRequest {
  std::string sidecar_id;
  std::string executable_identity;
};
json::Record<SdkChildAdmissionRequest> const& json_record(
    std::type_identity<SdkChildAdmissionRequest>) {
  static auto const record =
      json::Record<SdkChildAdmissionRequest>("SdkChildAdmissionRequest")
          .required("sidecarId", &SdkChildAdmissionRequest::sidecar_id)
          .required("executableIdentity", &SdkChildAdmissionRequest::executable_identity);
  return record;
}

struct SdkChildSettlementRequest {
  std::string sidecar_id;
  std::string executable_identity;
  std::uint64_t admission_epoch = 0;
  std::string outcome;
  std::optional<std::string> error_code;
};
json::Record<SdkChildSettlementRequest> const& json_record(
    std::type_identity<SdkChildSettlementRequest>) {
  static auto const record =
      json::Record<SdkChildSettlementRequest>("SdkChildSettlementRequest")
          .required("sidecarId", &SdkChildSettlementRequest::sidecar_id)
          .required("executableIdentity", &SdkChildSettlementRequest::executable_identity)
          .required("admissionEpoch", &SdkChildSettlementRequest::admission_epoch)
          .required("outcome", &SdkChildSettlementRequest::outcome)
          .nullable("errorCode", &SdkChildSettlementRequest::error_code);
  return record;
}

bool is_executable_identity(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::uint64_t advanced(std::uint64_t epoch) {
  return epoch == std::numeric_limits<std::uint64_t>::max() ? epoch : epoch + 1;
}

std::optional<SdkChildOutcome> outcome_named(std::string_view text) {
  if (text == "ready") return SdkChildOutcome::ready;
  if (text == "spawn_denied") return SdkChildOutcome::spawn_denied;
  if (text == "released") return SdkChildOutcome::released;
  return std::nullopt;
}

bool is_denial_code(std::optional<std::string> const& code) {
  return code && (*code == "EPERM" || *code == "EACCES" || *code == "ENOEXEC");
}

mapi::Answer form_refusal(std::string_view error) {
  return mapi::no_store_json(
      boost::json::object{{"code", "invalid_request"}, {"error", error}, {"ok", false}});
}

asio::awaitable<mapi::Answer> admit(LaunchGuardContext context, mapi::Request request) {
  auto input = mapi::read_json_body<SdkChildAdmissionRequest>(request);
  if (!input) co_return std::move(input).error();
  auto const sidecar_id = text::trim(input->sidecar_id);
  auto const identity = text::trim(input->executable_identity);
  if (sidecar_id.empty() || !is_executable_identity(identity))
    co_return form_refusal("sidecarId and a 64-character executableIdentity are required");
  if (auto current = validate_current_sidecar_request(context.sidecars, request, sidecar_id);
      !current)
    co_return mapi::no_store_json(refusal_body(current.error()));

  auto admission = context.circuit.admit(identity);
  if (!admission.admitted)
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[runtime-launch-guard] SDK child admission denied identity={} "
                                 "retry_after_ms={}",
                                 identity.substr(0, 8), admission.retry_after_ms));
  boost::json::object answer{{"ok", true},
                             {"admitted", admission.admitted},
                             {"admissionEpoch", nullptr},
                             {"errorCode", nullptr},
                             {"retryAfterMs", admission.retry_after_ms}};
  if (admission.admission_epoch) answer["admissionEpoch"] = *admission.admission_epoch;
  if (admission.reason) answer["errorCode"] = *admission.reason;
  co_return mapi::no_store_json(answer);
}

asio::awaitable<mapi::Answer> settle(LaunchGuardContext context, mapi::Request request) {
  auto input = mapi::read_json_body<SdkChildSettlementRequest>(request);
  if (!input) co_return std::move(input).error();
  auto const sidecar_id = text::trim(input->sidecar_id);
  auto const identity = text::trim(input->executable_identity);
  if (sidecar_id.empty() || input->admission_epoch == 0 || !is_executable_identity(identity))
    co_return form_refusal(
        "sidecarId, admissionEpoch, and a 64-character executableIdentity are required");
  if (auto current = validate_current_sidecar_request(context.sidecars, request, sidecar_id);
      !current)
    co_return mapi::no_store_json(refusal_body(current.error()));
  auto outcome = outcome_named(input->outcome);
  if (!outcome) co_return form_refusal("outcome must be ready, spawn_denied, or released");
  if (*outcome == SdkChildOutcome::spawn_denied && !is_denial_code(input->error_code))
    co_return form_refusal("spawn_denied requires EPERM, EACCES, or ENOEXEC");

  context.circuit.settle(identity, input->admission_epoch, *outcome, input->error_code);
  if (*outcome == SdkChildOutcome::spawn_denied)
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[runtime-launch-guard] SDK child execution denied identity={} "
                                 "code={}",
                                 identity.substr(0, 8), *input->error_code));
  co_return mapi::no_store_json(boost::json::object{{"ok", true}});
}

}  // namespace

LaunchCircuit::LaunchCircuit(runtime::Clock& clock, Timings const& timings)
    : clock_(clock), cooldown_(runtime::clock_span(timings.launch_cooldown)) {}

SdkChildAdmission LaunchCircuit::admit(std::string_view identity) {
  std::lock_guard lock(mutex_);
  auto const now = clock_.now();
  auto const epoch = next_epoch_;
  next_epoch_ = advanced(next_epoch_);
  auto const admitted = SdkChildAdmission{
      .admitted = true, .admission_epoch = epoch, .reason = std::nullopt, .retry_after_ms = 0};
  if (identity_ != identity) {
    // Tracking a new executable forgets the previous one's denial.
    identity_ = std::string(identity);
    open_reason_.reset();
    return admitted;
  }
  if (!open_reason_) return admitted;
  if (now >= open_until_) {
    // The probe: the reason stays, so further admissions wait for its report or a new window.
    open_until_ = now + cooldown_;
    return admitted;
  }
  auto const left = static_cast<std::uint64_t>((open_until_ - now).count());
  return SdkChildAdmission{.admitted = false,
                           .admission_epoch = std::nullopt,
                           .reason = open_reason_,
                           .retry_after_ms = std::max<std::uint64_t>(left, 1)};
}

void LaunchCircuit::settle(std::string_view identity, std::uint64_t epoch, SdkChildOutcome outcome,
                           std::optional<std::string> error_code) {
  std::lock_guard lock(mutex_);
  auto const now = clock_.now();
  if (identity_ != identity) return;
  // A launch admitted before the circuit opened cannot close or reopen it.
  if (open_reason_ && epoch < opened_epoch_) return;
  switch (outcome) {
    case SdkChildOutcome::ready:
      open_reason_.reset();
      return;
    case SdkChildOutcome::spawn_denied:
      open_reason_ = error_code.value_or("EPERM");
      open_until_ = now + cooldown_;
      opened_epoch_ = epoch;
      return;
    case SdkChildOutcome::released:
      return;
  }
}

std::expected<void, std::string> add_launch_guard_routes(mapi::Router& router,
                                                         LaunchGuardContext context) {
  mapi::Router routes;
  QUILLOP_TRY_VOID(routes.add(
      mapi::Route{.method = "POST",
                  .path = "/api/runtime/sdk-child/admit",
                  .body = mapi::BodyUse::json,
                  .handler = [context](mapi::Request request) -> asio::awaitable<mapi::Answer> {
                    return admit(context, std::move(request));
                  }}));
  QUILLOP_TRY_VOID(routes.add(
      mapi::Route{.method = "POST",
                  .path = "/api/runtime/sdk-child/settle",
                  .body = mapi::BodyUse::json,
                  .handler = [context](mapi::Request request) -> asio::awaitable<mapi::Answer> {
                    return settle(context, std::move(request));
                  }}));
  return router.merge(std::move(routes));
}

}  // namespace quillop::control_plane
