/*
 * Works out the runtime's install and sign-in state, stores both in the config and builds the view
 * shown to the interface. current_status_blocking drives it: the disk's state is taken first, a
 * recent stored download may stand in for it, then the sign-in is checked, and the result is
 * persisted before the view is returned. Both persist functions change the config inside
 * with_config_lock, and both compare the install state with the disk again at that moment, so a
 * stale candidate does not overwrite what is really installed.
 */
#include "managed_codex/status.hpp"

#include "base/try.hpp"
#include "config/config_io.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "managed_codex/auth_check.hpp"
#include "managed_codex/lookup.hpp"
#include "time/rfc3339.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

namespace quillop::managed_codex {
namespace {

using config::config_io::Backup;
using config::config_io::with_config_lock;

// The install state as stored, under the lock: steps shared by both writes.
void store_install_state(boost::json::value& config, ManagedCodexRuntimeInstallState const& install,
                         runtime::Clock const& clock) {
  // Reconciled inside the locked callback, so the disk is looked at right before the value is
  // written and not when the caller computed its candidate.
  auto const state = reconcile_install_state_before_persist(install, clock);
  // as_object throws on any other kind of value, so a config that is not an object is replaced by
  // an empty one first.
  if (!config.is_object()) config = boost::json::object();
  config.as_object()["managedCodexRuntimeInstall"] = json::to_value(state);
}

// A stored download in progress that may stand for the disk's state.
std::optional<ManagedCodexRuntimeInstallState> fresh_stored_download(RunContext const& context) {
  // Each failure from here on yields nothing, which makes the caller keep the disk's state; an
  // unreadable config is not an error at this point.
  auto path = config_path();
  if (!path) return std::nullopt;
  // The callback changes nothing; the call serves to obtain the config as read under the lock.
  auto config = with_config_lock(*path, Backup::no, [](boost::json::value&) -> std::expected<void, std::string> { return {}; });
  if (!config || !config->is_object()) return std::nullopt;
  auto const* stored = config->as_object().if_contains("managedCodexRuntimeInstall");
  if (stored == nullptr) return std::nullopt;
  auto state = json::from_value<ManagedCodexRuntimeInstallState>(*stored);
  if (!state) return std::nullopt;
  // A download recorded for another required version or platform says nothing about this one, and
  // without lastCheckedAt its age cannot be told.
  if (state->status != "downloading" || state->requiredVersion != kRequiredCodexVersion ||
      state->platform != kPlatform || !state->lastCheckedAt)
    return std::nullopt;
  auto checked = time::parse_rfc3339_instant(*state->lastCheckedAt);
  if (!checked) return std::nullopt;
  auto const now = time::Instant(std::chrono::duration_cast<time::Instant::duration>(context.clock->system_now()));
  // At full precision: in whole seconds a bound scaled below one second would read as zero,
  // and any record younger than a second would count as fresh.
  if (now - *checked > context.timings.download_state_fresh_for) return std::nullopt;
  return std::move(*state);
}

}  // namespace

ManagedCodexRuntimeInstallState reconcile_install_state_before_persist(ManagedCodexRuntimeInstallState candidate,
                                                                       runtime::Clock const& clock) {
  auto disk = runtime_install_state(clock);
  // An installed runtime on disk beats any candidate, so a leftover "downloading" is replaced once
  // the install is complete.
  if (disk.status == "installed") return disk;
  // The candidate may differ from the disk in status and its other fields, but not in these three.
  // A candidate naming an installedVersion while the disk has none is dropped for the disk's
  // state.
  if (candidate.installedVersion == disk.installedVersion && candidate.platform == disk.platform &&
      candidate.usable == disk.usable)
    return candidate;
  return disk;
}

std::expected<void, std::string> persist_status(ManagedCodexRuntimeInstallState const& install,
                                                ManagedCodexAuthState const& auth, runtime::Clock const& clock) {
  QUILLOP_TRY(auto path, config_path());
  auto const auth_value = json::to_value(auth);
  auto written = with_config_lock(path, Backup::no, [&](boost::json::value& config) -> std::expected<void, std::string> {
    // Must run before as_object below, because it makes sure that config is an object.
    store_install_state(config, install, clock);
    auto& object = config.as_object();
    object["managedCodexAuth"] = auth_value;
    // operator[] inserts null for a missing key, so an absent entry and one of the wrong kind are
    // both replaced; verdicts of other providers in an existing object are kept.
    if (!object["providerVerifyStatus"].is_object()) object["providerVerifyStatus"] = boost::json::object();
    auto& verdicts = object["providerVerifyStatus"].as_object();
    auto const verified_at = auth.verifiedAt.value_or(now_iso(clock));
    // A status outside the four named here leaves the provider's earlier verdict as it was.
    if (auth.status == "valid") {
      verdicts[kProviderId] = boost::json::object{
          {"status", "valid"},
          {"verifiedAt", verified_at},
          {"accountEmail", auth.accountEmail ? boost::json::value(*auth.accountEmail) : boost::json::value(nullptr)}};
    } else if (auth.status == "invalid" || auth.status == "error" || auth.status == "logged-out") {
      // Replaces the whole entry, so an accountEmail from an earlier valid verdict goes away.
      verdicts[kProviderId] = boost::json::object{{"status", "invalid"}, {"verifiedAt", verified_at}};
    }
    return {};
  });
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

// Leaves managedCodexAuth and the provider verdicts untouched, for callers that have only install
// news.
std::expected<void, std::string> persist_install_state(ManagedCodexRuntimeInstallState const& install,
                                                       runtime::Clock const& clock) {
  QUILLOP_TRY(auto path, config_path());
  auto written = with_config_lock(path, Backup::no, [&](boost::json::value& config) -> std::expected<void, std::string> {
    store_install_state(config, install, clock);
    return {};
  });
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

ManagedCodexStatus status_view(ManagedCodexRuntimeInstallState install, ManagedCodexAuthState auth) {
  ManagedCodexStatus view{.runtimeInstall = std::move(install), .auth = std::move(auth)};
  // A path that cannot be determined is left unset in the view instead of failing the call.
  if (auto home = codex_home()) view.codexHome = normalize_out_path(*home);
  if (auto binary = managed_codex_binary_path(kPlatform)) view.runtimePath = normalize_out_path(*binary);
  return view;
}

std::expected<ManagedCodexStatus, std::string> current_status_blocking(RunContext const& context) {
  auto chosen = runtime_install_state(*context.clock);
  // The stored download is consulted only while the disk shows no finished install.
  if (chosen.status != "installed")
    if (auto download = fresh_stored_download(context)) chosen = std::move(*download);
  auto auth = auth_state_from_login_status(context);
  // When the store fails, the caller gets that error and no view, and the status line below is not
  // logged.
  QUILLOP_TRY_VOID(persist_status(chosen, auth, *context.clock));
  auto view = status_view(chosen, auth);
  bool const warn = chosen.status == "error" || auth.status == "invalid" || auth.status == "error";
  log::unified_log(warn ? log::LogLevel::warn : log::LogLevel::info,
                   fmt::format("[managed-codex] status runtime=codex runtimeSource=managed-provider installStatus={} "
                               "installedVersion={} platform={} authStatus={} authMethod={}",
                               chosen.status, chosen.installedVersion.value_or("<none>"),
                               chosen.platform.value_or("<unsupported>"), auth.status,
                               auth.authMethod.value_or("<none>")));
  return view;
}

}  // namespace quillop::managed_codex
