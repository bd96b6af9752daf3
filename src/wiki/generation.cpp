// The start of a wiki generation: the checks, the run's registration, the choice between a
// full and an incremental run, and the hand-over of the job to the global sidecar.
//
// The run is registered as soon as the "already in progress" check passes, in the same hold
// of `runs_mutex`, with the generation id drawn there: a sidecar may post a fast job's result
// before its answer to the start reaches us, and that result must find the run it settles.
// Every way out before the sidecar's acceptance (up to date, sidecar start, dispatch failure
// or refusal) removes the run again, but only while it is still ours: a result or a cancel
// may already have removed it, and a later start may have registered its own. A cancel before
// the hand-off keeps the job from being sent; one while the job is on its way is repeated to
// the sidecar once it has the job.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "i18n/language.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/global_sidecar.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "text/utf8.hpp"
#include "time/uuid.hpp"
#include "wiki/coordinator.hpp"
#include "wiki/probe.hpp"
#include "wiki/store.hpp"

namespace quillop::wiki::coordinator {
namespace {

// None when the wiki is up to date.
using Outcome = std::expected<std::optional<WikiStatusView>, std::string>;

struct Preparation {
  std::optional<WikiManifest> manifest;
  std::vector<probe::FileFingerprint> fresh;
};

struct ChosenMode {
  std::string mode;
  std::vector<std::string> changed_paths;
  bool up_to_date = false;
};

ChosenMode choose_mode(std::string const& requested, Preparation const& prep) {
  bool const manifest_usable =
      prep.manifest && (prep.manifest->status == "ready" || prep.manifest->status == "partial");
  ChosenMode full{.mode = "full", .changed_paths = {}, .up_to_date = false};
  if (requested == "full" || !manifest_usable) return full;
  auto diff = probe::diff_fingerprints(prep.manifest->fingerprints, prep.fresh);
  if (diff.changed.empty()) return {.mode = {}, .changed_paths = {}, .up_to_date = true};
  if (diff.ratio <= 0.3 && !diff.structural)
    return {.mode = "incremental", .changed_paths = std::move(diff.changed), .up_to_date = false};
  return full;
}

std::string start_body(ChosenMode const& chosen, std::string const& id, std::string const& locale,
                       std::string const& workspace_text) {
  boost::json::object body;
  boost::json::array changed;
  for (auto const& path : chosen.changed_paths) changed.emplace_back(path);
  body["changedPaths"] = std::move(changed);
  body["generationId"] = id;
  body["locale"] = locale;
  body["mode"] = chosen.mode;
  body["workspacePath"] = workspace_text;
  return boost::json::serialize(body);
}

// Removes the run of `key` when it is still the one with `id`.
boost::asio::awaitable<void> drop_own_run(WikiCoordinator& coordinator, std::string key, std::string id) {
  auto locking = coordinator.runs_mutex.lock();
  auto guard = co_await std::move(locking);
  auto found = coordinator.runs.find(key);
  if (found != coordinator.runs.end() && found->second.generation_id == id) coordinator.runs.erase(found);
}

// Whether the run of `key` is still the one with `id`: a cancel may take it away at any
// await before the hand-off.
boost::asio::awaitable<bool> still_ours(WikiCoordinator& coordinator, std::string const& key, std::string const& id) {
  auto locking = coordinator.runs_mutex.lock();
  auto guard = co_await std::move(locking);
  auto found = coordinator.runs.find(key);
  co_return found != coordinator.runs.end() && found->second.generation_id == id;
}

boost::asio::awaitable<bool> was_cancelled(WikiCoordinator& coordinator, std::string const& id) {
  auto locking = coordinator.cancelled_mutex.lock();
  auto guard = co_await std::move(locking);
  co_return coordinator.cancelled_ids.contains(id);
}

// Sends the start request; success means a 2xx answer.
boost::asio::awaitable<std::expected<void, std::string>> dispatch(WikiCoordinator& coordinator,
                                                                  sidecar::SidecarServices& services,
                                                                  std::string url, std::string body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url) + "/api/wiki/start";
  request.body = std::move(body);
  request.proxy = net::ProxyMode::direct;
  // Never zero: that would mean no deadline at all.
  request.deadline = std::max(coordinator.timings().start_timeout, std::chrono::milliseconds(1));
  request.read_body = net::Request::BodyReading::always;
  auto sending = services.http().request(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    auto const& failure = answer.error();
    // The head came and the body was lost: a refusal reads as one without a body; an
    // acceptance needs no body.
    if (failure.stage == net::FailureStage::body) {
      if (failure.status >= 200 && failure.status <= 299) co_return std::expected<void, std::string>{};
      co_return std::unexpected(std::string("wiki/start rejected: "));
    }
    co_return std::unexpected("dispatch wiki/start: " + failure.message);
  }
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected("wiki/start rejected: " + answer->body);
  co_return std::expected<void, std::string>{};
}

// Everything after the registration. Any error means the caller drops the run; `dispatched`
// is set once the sidecar accepted the job.
boost::asio::awaitable<Outcome> run_after_registration(WikiCoordinator& coordinator, sidecar::SidecarServices& services,
                                                       std::filesystem::path key, std::string id,
                                                       std::string requested, bool& dispatched) {
  auto& runtime = coordinator.runtime();
  std::string const key_text = key.string();

  auto preparing = runtime.spawn_blocking([key] {
    Preparation prep;
    if (auto root = store::repowiki_root(key)) prep.manifest = store::read_manifest(*root);
    prep.fresh = probe::scan_fingerprints(key);
    return prep;
  });
  auto prep = co_await std::move(preparing);
  auto chosen = choose_mode(requested, prep);
  if (chosen.up_to_date) co_return std::optional<WikiStatusView>();

  {
    auto locking = coordinator.runs_mutex.lock();
    auto guard = co_await std::move(locking);
    auto found = coordinator.runs.find(key_text);
    // Cancelled while it scanned: nothing is sent.
    if (found == coordinator.runs.end() || found->second.generation_id != id) co_return std::optional<WikiStatusView>();
    found->second.mode = chosen.mode;
  }

  auto reading_locale = runtime.spawn_blocking(
      [] { return i18n::effective_locale(i18n::current_ui_language()) == i18n::UiLocale::en_us; });
  bool const english = co_await std::move(reading_locale);
  std::string const locale = english ? "en" : "zh";

  auto finding = sidecar::global_sidecar_url(services);
  auto url = co_await std::move(finding);
  if (!url) co_return std::unexpected(std::move(url.error()));

  // The sidecar's start can take long; a cancel meanwhile means the job is never sent.
  auto checking = still_ours(coordinator, key_text, id);
  if (!co_await std::move(checking)) co_return std::optional<WikiStatusView>();
  std::string const workspace_text = text::decode_utf8_lossy(key_text);
  auto body = start_body(chosen, id, locale, workspace_text);
  auto sending = dispatch(coordinator, services, std::move(*url), std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  dispatched = true;
  // A cancel that came while the job was on its way asked a sidecar that had no job yet:
  // ask again now that it has one.
  auto asking = was_cancelled(coordinator, id);
  if (co_await std::move(asking)) {
    auto cancelling = ask_sidecar_to_cancel(services, coordinator.timings().cancel_timeout, id, workspace_text);
    co_await std::move(cancelling);
    co_return std::optional<WikiStatusView>();
  }

  auto ignoring = runtime.spawn_blocking([key] { suggest_gitignore(key); });
  co_await std::move(ignoring);
  auto viewing = status_view(coordinator, key);
  auto view = co_await std::move(viewing);
  emit_status(key, view);
  log::unified_log(log::LogLevel::info,
                   fmt::format("[wiki] generation dispatched for {} (mode={}, id={})", key_text, view.mode.value_or(""), id));
  co_return std::optional<WikiStatusView>(std::move(view));
}

}  // namespace

boost::asio::awaitable<std::expected<WikiStatusView, std::string>> start_generation(
    WikiCoordinator& coordinator, sidecar::SidecarServices& services, std::string workspace, std::string requested_mode) {
  auto& runtime = coordinator.runtime();

  auto reading_config = runtime.spawn_blocking([] { return read_wiki_config(); });
  auto config = co_await std::move(reading_config);
  if (config.repo_wiki_enabled != true) co_return std::unexpected(std::string("repoWikiEnabled is off"));

  auto resolving = canonical_workspace_on_pool(runtime, std::move(workspace));
  auto key = co_await std::move(resolving);
  if (!key) co_return std::unexpected(std::move(key.error()));

  if (!log::app_handle()) co_return std::unexpected(std::string("app handle not ready"));

  std::string const key_text = key->string();
  std::string const id = time::Uuid::random_v4().to_string();
  {
    auto locking = coordinator.runs_mutex.lock();
    auto guard = co_await std::move(locking);
    if (coordinator.runs.contains(key_text))
      co_return std::unexpected(std::string("wiki generation already in progress"));
    coordinator.runs[key_text] =
        GenerationRun{.generation_id = id, .mode = {}, .progress = WikiProgress{.stage = "scan", .current = std::nullopt, .done = 0, .total = 0}};
  }

  bool dispatched = false;
  std::optional<Outcome> outcome;
  std::exception_ptr failure;
  try {
    auto running = run_after_registration(coordinator, services, *key, id, std::move(requested_mode), dispatched);
    outcome = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // This task may be aborting; the removal runs as a task of its own.
    if (!dispatched) runtime.spawn(drop_own_run(coordinator, key_text, id));
    std::rethrow_exception(failure);
  }
  if (outcome->has_value() && outcome->value()) co_return std::move(*outcome->value());

  auto dropping = drop_own_run(coordinator, key_text, id);
  co_await std::move(dropping);
  if (!outcome->has_value()) co_return std::unexpected(std::move(outcome->error()));
  // Up to date, or cancelled before the sidecar had the job: the current status, nothing
  // more sent.
  auto viewing = status_view(coordinator, *key);
  co_return co_await std::move(viewing);
}

}  // namespace quillop::wiki::coordinator
