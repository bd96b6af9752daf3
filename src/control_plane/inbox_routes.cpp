#include "control_plane/inbox_routes.hpp"
#include "control_plane/route_group.hpp"

#include "fs/bom.hpp"
#include "fs/file_io.hpp"
#include "identity/data_folder.hpp"
#include "inbox/deliver.hpp"
#include "inbox/watch.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "sidecar/services.hpp"
#include "time/uuid.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/workspace_path.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;
using log::LogLevel;

constexpr std::string_view kTransientOwnerPrefix = "inbox-deliver-";

api::Answer inbox_refusal(std::string_view error) {
  boost::json::object answer;
  answer["ok"] = false;
  answer["error"] = error;
  return api::json_answer(answer);
}

api::Answer success(std::string_view key, boost::json::value value) {
  boost::json::object answer;
  answer["ok"] = true;
  answer[key] = std::move(value);
  return api::json_answer(answer);
}

// The sidecar services the routes need: the runtime and the HTTP client come with them.
std::optional<session_sidecar::SessionContext> usable_sessions(InboxRoutesContext const& context) {
  if (!context.sessions) return std::nullopt;
  auto sessions = context.sessions();
  if (!sessions || sessions->runtime == nullptr || sessions->sidecars == nullptr ||
      sessions->registry == nullptr)
    return std::nullopt;
  return sessions;
}

bool app_handle_ready(InboxRoutesContext const& context) {
  return context.app_handle_ready && context.app_handle_ready();
}

// Takes the transient owner back if the delivery is abandoned (its request cancelled) after the
// owner was added, so an interrupted wake-up never keeps the target's sidecar alive for good.
class TransientOwner {
 public:
  TransientOwner(sidecar::SidecarRegistryHandle registry, std::string session_id)
      : registry_(std::move(registry)),
        session_id_(std::move(session_id)),
        owner_(sidecar::SidecarOwner::tab(std::string(kTransientOwnerPrefix) +
                                          time::Uuid::random_v4().to_string())) {}
  TransientOwner(TransientOwner const&) = delete;
  TransientOwner& operator=(TransientOwner const&) = delete;
  ~TransientOwner() { release(); }

  sidecar::SidecarOwner const& owner() const { return owner_; }
  void release() {
    if (released_) return;
    released_ = true;
    inbox::release_transient_owner(*registry_, session_id_, owner_);
  }

 private:
  sidecar::SidecarRegistryHandle registry_;
  std::string session_id_;
  sidecar::SidecarOwner owner_;
  bool released_ = false;
};

inbox::DeliverOutcome resume_failed(std::string const& target, std::string const& error) {
  log::unified_log(LogLevel::error, fmt::format("[inbox] resume failed for {}: {}", target, error));
  return inbox::DeliveryFailedOutcome{"resume failed: " + error};
}

}  // namespace

json::Record<InboxDeliverRequest> const& json_record(std::type_identity<InboxDeliverRequest>) {
  using R = InboxDeliverRequest;
  static auto const description = json::Record<R>("InboxDeliverRequest")
                                      .required("message", &R::message)
                                      .optional("resumeWorkspacePath", &R::resume_workspace_path);
  return description;
}

InboxRoutesContext application_inbox_context(framework::AppHandle app) {
  // Weak: the server holds its routes until it stops, and must not keep the application alive.
  return InboxRoutesContext{
      .sessions = [weak = app.downgrade()]() -> std::optional<session_sidecar::SessionContext> {
        auto app = weak.lock();
        if (!app) return std::nullopt;
        auto context = session_sidecar::session_context_of(*app);
        if (!context) return std::nullopt;
        return std::move(*context);
      },
      .app_handle_ready = [] { return log::app_handle() != nullptr; },
      .data_dir = [] { return identity::quillop_data_dir(); },
      .timings = {},
  };
}

std::optional<std::string> recorded_workspace(std::filesystem::path const& data_dir,
                                              std::string const& session_id) {
  auto const whole = fs::read_file(data_dir / "sessions.json");
  if (!whole) return std::nullopt;
  auto parsed = json::parse(fs::strip_bom(*whole));
  if (!parsed) return std::nullopt;
  auto const* rows = parsed->if_array();
  if (rows == nullptr) return std::nullopt;
  for (auto const& row : *rows) {
    auto const* fields = row.if_object();
    if (fields == nullptr) continue;
    auto const* id = fields->if_contains("id");
    if (id == nullptr || !id->is_string() || id->get_string() != session_id) continue;
    auto const* folder = fields->if_contains("agentDir");
    if (folder == nullptr || !folder->is_string()) return std::nullopt;
    return std::string(folder->get_string());
  }
  return std::nullopt;
}

std::expected<std::string, std::string> resume_workspace(std::optional<std::string> const& recorded,
                                                         std::string const& requested) {
  if (recorded) {
    if (workspace_files::normalize_workspace_path_identity(requested) !=
        workspace_files::normalize_workspace_path_identity(*recorded))
      return std::unexpected(
          std::string("resumeWorkspacePath does not name the target session's workspace"));
    return *recorded;
  }
  auto root = workspace_files::path_safety::validate_workspace_root(requested);
  if (!root) return std::unexpected(std::move(root).error());
  return requested;
}

boost::asio::awaitable<inbox::DeliverOutcome> deliver_with_resume(
    session_sidecar::SessionContext context, inbox::Timings timings,
    std::optional<std::filesystem::path> data_dir, inbox::PendingInboxMessage message,
    std::string workspace_path) {
  std::string const target = message.to_session_id;
  runtime::Runtime& runtime = *context.runtime;
  net::HttpClient& http = context.sidecars->http();

  // The registry lock may be held for a while by a deletion: the look-up stays off the workers.
  auto lookup = runtime.spawn_blocking([registry = context.registry, target] {
    return inbox::lookup_target_port(*registry, target);
  });
  std::optional<uint16_t> const port = co_await std::move(lookup);
  if (port) {
    auto delivery =
        inbox::deliver_inbox_message(context.registry, runtime, http, timings, std::move(message));
    inbox::DeliverOutcome outcome = co_await std::move(delivery);
    inbox::start_headless_completion_if_delivered(context, target, outcome);
    co_return outcome;
  }

  // The sender chooses the folder the target's sidecar starts in, so it is checked before
  // anything starts.
  auto check = runtime.spawn_blocking(
      [data_dir, target, workspace_path]() -> std::expected<std::string, std::string> {
        std::optional<std::string> recorded;
        if (data_dir) recorded = recorded_workspace(*data_dir, target);
        return resume_workspace(recorded, workspace_path);
      });
  std::expected<std::string, std::string> allowed = co_await std::move(check);
  if (!allowed) co_return resume_failed(target, allowed.error());

  TransientOwner transient(context.registry, target);
  log::unified_log(LogLevel::info,
                   fmt::format("[inbox] resuming target session {} for inbox delivery "
                               "(transient owner={})",
                               target, transient.owner().id));
  session_sidecar::session_lifecycle::EnsureRequest request{
      .session_id = target,
      .workspace_path = std::move(*allowed),
      .owner = transient.owner(),
      .runtime_override = std::nullopt,
      .runtime_source_override = std::nullopt,
  };
  auto ensure = session_sidecar::session_lifecycle::
      ensure_session_sidecar_with_runtime_identity_override_lifecycle(context, std::move(request));
  session_sidecar::session_lifecycle::EnsureResult ensured = co_await std::move(ensure);
  if (!ensured) {
    inbox::DeliverOutcome failed = resume_failed(target, ensured.error().text());
    transient.release();
    co_return failed;
  }
  log::unified_log(LogLevel::info, fmt::format("[inbox] resume succeeded for {}", target));

  auto delivery =
      inbox::deliver_inbox_message(context.registry, runtime, http, timings, std::move(message));
  inbox::DeliverOutcome outcome = co_await std::move(delivery);
  // The background completion's owner goes in before the transient one goes, so a delivered
  // target never loses its last owner in between.
  inbox::start_headless_completion_if_delivered(context, target, outcome);
  transient.release();
  co_return outcome;
}

boost::asio::awaitable<api::Answer> inbox_deliver_handler(InboxRoutesContext const& context,
                                                          api::Request request) {
  auto body = api::read_json_body<InboxDeliverRequest>(request);
  if (!body) co_return std::move(body).error();
  auto sessions = usable_sessions(context);
  if (!sessions) co_return inbox_refusal("sidecar manager not initialized");

  if (!body->resume_workspace_path) {
    auto delivery = inbox::deliver_inbox_message(sessions->registry, *sessions->runtime,
                                                 sessions->sidecars->http(), context.timings,
                                                 std::move(body->message));
    inbox::DeliverOutcome outcome = co_await std::move(delivery);
    co_return success("outcome", inbox::serialize(outcome));
  }
  if (!app_handle_ready(context))
    co_return inbox_refusal("global AppHandle not initialized \u2014 cannot resume dead session");

  std::optional<std::filesystem::path> data_dir;
  if (context.data_dir) data_dir = context.data_dir();
  auto delivery =
      deliver_with_resume(std::move(*sessions), context.timings, std::move(data_dir),
                          std::move(body->message), std::move(*body->resume_workspace_path));
  inbox::DeliverOutcome outcome = co_await std::move(delivery);
  co_return success("outcome", inbox::serialize(outcome));
}

boost::asio::awaitable<api::Answer> session_watch_handler(InboxRoutesContext const& context,
                                                          api::Request request) {
  auto body = api::read_json_body<inbox::SessionWatchRequest>(request);
  if (!body) co_return std::move(body).error();
  auto sessions = usable_sessions(context);
  if (!sessions) co_return inbox_refusal("sidecar manager not initialized");
  if (!app_handle_ready(context))
    co_return inbox_refusal("global AppHandle not initialized \u2014 cannot register session watch");

  auto const& services = *sessions->sidecars;
  auto registration =
      inbox::register_session_watch(sessions->registry, *sessions->runtime, services.http(),
                                    services.clock(), context.timings, std::move(*body));
  inbox::SessionWatchResult result = co_await std::move(registration);
  co_return success("result", inbox::serialize(result));
}

std::expected<void, std::string> add_inbox_routes(api::Router& router, InboxRoutesContext context) {
  return add_json_post_group<InboxRoutesContext>(router, std::move(context),
                                                 {{"/api/inbox/deliver", &inbox_deliver_handler},
                                                  {"/api/session/watch", &session_watch_handler}});
}

}  // namespace quillop::control_plane
