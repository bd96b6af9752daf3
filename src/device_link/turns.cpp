/*
 * Carries out the remote actions that create a session and send a message to one, each through
 * signed posts to sidecars. Both look up a workspace in the stored session rows, reserve a healthy
 * sidecar for the session, build the payload with its attachments, post it and settle the
 * reservation. A sidecar that had to be brought up for the turn is held by a temporary owner, and
 * `settle` is where that owner is exchanged for a background one. A reservation that succeeded
 * must therefore reach `settle`, whether or not the message got through.
 */
#include "device_link/turns.hpp"

#include "device_link/actions.hpp"
#include "device_link/activity.hpp"
#include "device_link/json_members.hpp"
#include "log/logger.hpp"
#include "session/session_metadata.hpp"
#include "session_sidecar/background.hpp"
#include "session_sidecar/session_context.hpp"
#include "session_sidecar/session_lifecycle.hpp"
#include "session_sidecar/session_release.hpp"
#include "text/white_space.hpp"
#include "time/uuid.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <utility>

namespace quillop::device_link::turns {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// An unset source and one that fails both come out as an error; the callers here replace or drop
// its text.
std::expected<session_sidecar::SessionContext, std::string> services_of(SessionsSource const& sessions) {
  if (!sessions) return std::unexpected(std::string("no session services"));
  return sessions();
}

// The row's "agentDir" as stored, when it is a string with something besides white space.
std::optional<std::string> usable_workspace(object const& row) {
  auto dir = string_member(row, "agentDir");
  if (!dir || text::trim(*dir).empty()) return std::nullopt;
  return std::string(*dir);
}

// "queued" of a message answer when a boolean; true otherwise.
bool queued_of(value const& answer) {
  if (auto const* body = answer.if_object()) {
    if (auto const* queued = body->if_contains("queued"); queued != nullptr && queued->is_bool())
      return queued->get_bool();
  }
  return true;
}

// Payload and post of one message to a reserved sidecar, then the settle whatever came of
// them. The message answer, or the step's code.
boost::asio::awaitable<std::expected<value, ActionCode>> post_message(actions::ActionContext const& context,
                                                                     std::string_view channel,
                                                                     std::string session_id, std::string text,
                                                                     value const& args, TurnReservation reservation) {
  std::expected<object, ActionCode> payload;
  {
    auto building = attachment_payload(context, session_id, std::move(text), args, reservation.port);
    payload = co_await std::move(building);
  }
  // Nothing was posted, but the reservation may hold a temporary owner, so it is settled on this
  // path too.
  if (!payload) {
    settle(*context.registry, context.sessions, session_id, reservation);
    co_return std::unexpected(std::move(payload).error());
  }
  auto posting = activity::signed_post(*context.http, reservation.port, "/remote/sessions/" + session_id + "/messages",
                                       value(std::move(*payload)), context.timeouts);
  auto answer = co_await std::move(posting);
  // Settled before the answer is looked at, so a failed post gives up the reservation just as a
  // good one does.
  settle(*context.registry, context.sessions, session_id, reservation);
  if (!answer) co_return std::unexpected(internal(channel, answer.error()));
  co_return std::move(*answer);
}

// The first message of a new session: reserve, payload, post, settle.
boost::asio::awaitable<std::expected<value, ActionCode>> deliver_prompt(actions::ActionContext const& context,
                                                                       std::string session_id, std::string prompt,
                                                                       std::string workspace, value const& args) {
  std::expected<TurnReservation, ActionCode> reservation;
  {
    auto reserving = reserve(*context.registry, context.sessions, session_id, std::move(workspace));
    reservation = co_await std::move(reserving);
  }
  // Nothing to settle here: when `reserve` fails after making a temporary owner, it has released
  // that owner itself.
  if (!reservation) co_return std::unexpected(std::move(reservation).error());
  auto posting = post_message(context, "session:create", std::move(session_id), std::move(prompt), args,
                              std::move(*reservation));
  co_return co_await std::move(posting);
}

}  // namespace

// A failed read counts as no rows. `create_session` then finds no workspace and answers
// BAD_REQUEST, while `send_message` can still reach a session whose sidecar is already live.
std::vector<object> session_rows(session::session_metadata::HomeResolver const& home) {
  auto rows = session::session_metadata::read_session_metadata(std::nullopt, home);
  if (!rows) return {};
  return std::move(*rows);
}

boost::asio::awaitable<std::vector<object>> read_session_rows(actions::ActionContext const& context) {
  // The read runs through `spawn_blocking` so that it does not hold up the coroutine's thread.
  // `home` is captured by copy, so the task does not depend on the life of `context`.
  auto reading = context.runtime->spawn_blocking([home = context.home] { return session_rows(home); });
  co_return co_await std::move(reading);
}

std::optional<std::string> workspace_hint(std::vector<object> const& rows) {
  object const* chosen = nullptr;
  std::string_view chosen_at;
  for (auto const& row : rows) {
    if (!usable_workspace(row)) continue;
    // Times are compared as text, which follows time order only while they share one format. A row
    // without a time counts as empty text: it can be chosen as the first usable row, but any later
    // usable row with a time displaces it.
    std::string_view const at = string_member(row, "lastActiveAt").value_or(std::string_view{});
    // Strictly greater: on a tie the earlier row stays.
    if (chosen == nullptr || at > chosen_at) {
      chosen = &row;
      chosen_at = at;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return usable_workspace(*chosen);
}

// The first row with the id decides. If its directory is unusable the result is empty, even when a
// later row repeats the id.
std::optional<std::string> workspace_of(std::vector<object> const& rows, std::string_view session_id) {
  for (auto const& row : rows) {
    auto id = string_member(row, "id");
    if (id && *id == session_id) return usable_workspace(row);
  }
  return std::nullopt;
}

// A session about to be created has no sidecar of its own yet, so the request goes to the global
// one.
std::expected<uint16_t, ActionCode> creation_port(sidecar::SidecarRegistry& registry) {
  auto port = activity::global_port(registry);
  if (!port) return std::unexpected(ActionCode{"DEVICE_OFFLINE"});
  return *port;
}

// The random part keeps two turns that reserve the same session at once from sharing an owner, so
// each releases its own.
sidecar::SidecarOwner temporary_owner() {
  return sidecar::SidecarOwner::tab(std::string(kOwnerPrefix) + time::Uuid::random_v4().to_string());
}

boost::asio::awaitable<std::expected<TurnReservation, ActionCode>> reserve(sidecar::SidecarRegistry& registry,
                                                                           SessionsSource const& sessions,
                                                                           std::string session_id,
                                                                           std::optional<std::string> workspace) {
  // A sidecar that is already live is used as it stands. The reservation then has no temporary
  // owner, which makes the later `settle` do nothing.
  if (auto port = activity::live_port(registry, session_id)) co_return TurnReservation{.port = *port};
  // The workspace matters only from here on, where a sidecar has to be brought up; an empty one
  // counts as missing.
  if (!workspace || workspace->empty()) co_return std::unexpected(ActionCode{"DEVICE_OFFLINE"});
  auto context = services_of(sessions);
  if (!context) co_return std::unexpected(ActionCode{"INTERNAL"});
  // Kept in a local because the request takes a copy, and the same owner is needed again to
  // release it on failure or to hand it to the reservation.
  auto owner = temporary_owner();
  session_sidecar::session_lifecycle::EnsureRequest request{.session_id = session_id,
                                                            .workspace_path = *workspace,
                                                            .owner = owner,
                                                            .runtime_override = std::nullopt,
                                                            .runtime_source_override = std::nullopt};
  auto ensuring = session_sidecar::session_lifecycle::ensure_session_sidecar_with_runtime_identity_override_lifecycle(
      *context, std::move(request));
  auto ensured = co_await std::move(ensuring);
  if (!ensured) {
    // Released although the ensure failed, so that an owner registered before the failure does not
    // stay behind.
    release_owner(registry, session_id, owner);
    co_return std::unexpected(ActionCode{"INTERNAL"});
  }
  // The ensure's own port is not trusted: only a sidecar that is healthy now serves the turn.
  auto port = activity::live_port(registry, session_id);
  if (!port) {
    // The ensure succeeded but left no healthy sidecar. The caller gets no reservation to settle,
    // so the owner has to go here.
    release_owner(registry, session_id, owner);
    co_return std::unexpected(ActionCode{"INTERNAL"});
  }
  log::unified_log(log::LogLevel::info, fmt::format("[device-link] 为 {} 唤起本地实例（端口 {}）", session_id, *port));
  co_return TurnReservation{.port = *port, .temporary_owner = std::move(owner)};
}

void release_owner(sidecar::SidecarRegistry& registry, std::string const& session_id,
                   sidecar::SidecarOwner const& owner) {
  // The registry lock is a std::mutex, which no failed holder leaves broken: the release
  // itself cannot fail, so only its outcome is logged.
  bool const stopped = session_sidecar::session_lifecycle::release_session_sidecar(registry, session_id, owner);
  log::unified_log(log::LogLevel::info,
                   fmt::format("[device-link] 释放临时 owner（{}，实例停止={}）", session_id, stopped ? "true" : "false"));
}

void settle(sidecar::SidecarRegistry& registry, SessionsSource const& sessions, std::string const& session_id,
            TurnReservation const& reservation) {
  // Without a temporary owner the sidecar was live before this turn, and there is nothing to hand
  // over.
  if (!reservation.temporary_owner) return;
  auto context = services_of(sessions);
  if (!context) return;
  // The background owner comes first, so the sidecar never stands without an owner between.
  auto started = session_sidecar::background::start_headless_background_completion(*context, session_id);
  // A failed start is only logged and the release below still runs, so the temporary owner does
  // not outlive the turn. With no other owner, the sidecar may then stop.
  if (!started) {
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[device-link] {} headless 续跑失败：{}", session_id, started.error()));
  }
  release_owner(registry, session_id, *reservation.temporary_owner);
}

ActionCode internal(std::string_view what, std::string_view failure) { return actions::internal(what, failure); }

boost::asio::awaitable<std::expected<object, ActionCode>> attachment_payload(actions::ActionContext const& context,
                                                                             std::string session_id, std::string text,
                                                                             value const& args, uint16_t port) {
  // Points into `args` rather than copying, so the caller must keep `args` alive until this
  // coroutine has finished.
  array const* references = nullptr;
  if (auto const* members = args.if_object()) {
    if (auto const* found = members->if_contains("attachments"); found != nullptr && !found->is_null()) {
      references = found->if_array();
      if (references == nullptr) co_return std::unexpected(media::reject("attachments 形状非法"));
      // A list of exactly `kMaxAttachments` passes. This check and the one on the shape come
      // before any client is made, so a rejected list starts no download.
      if (references->size() > media::kMaxAttachments) co_return std::unexpected(media::reject("附件数量超过单次上限"));
    }
  }
  // Missing, null and empty attachments all end here with a payload of "text" alone.
  if (references == nullptr || references->empty()) co_return object{{"text", std::move(text)}};
  auto client = media::download_client(context.media.outside);
  if (!client) co_return std::unexpected(std::move(client).error());
  // The target names the reserved sidecar's port, which is why a reservation must exist before the
  // payload is built.
  media::LandingTarget const target{
      .http = context.http, .port = port, .session_id = std::move(session_id), .timeouts = context.timeouts};
  auto landing = media::land_attachments(context.media, *client, target, *references);
  auto landed = co_await std::move(landing);
  if (!landed) co_return std::unexpected(std::move(landed).error());
  object payload{{"text", std::move(text)}};
  // When nothing landed the member is left out instead of being sent as an empty array.
  if (!landed->empty()) payload["attachments"] = std::move(*landed);
  co_return payload;
}

// `context` and `args` are taken by value so that they live in this coroutine's frame; the helpers
// awaited below hold references to them across their suspensions.
boost::asio::awaitable<ActionOutcome> create_session(actions::ActionContext context, value args) {
  auto prompt = actions::required_str(args, "prompt");
  if (!prompt) co_return prompt.error();
  std::vector<object> rows;
  {
    auto reading = read_session_rows(context);
    rows = co_await std::move(reading);
  }
  // The new session opens in the workspace of the most recently active session that has a usable
  // one. With none there is no directory to name, and the request ends before anything is posted.
  auto workspace = workspace_hint(rows);
  if (!workspace) co_return ActionCode{"BAD_REQUEST"};
  auto port = creation_port(*context.registry);
  if (!port) co_return port.error();
  std::expected<value, std::string> created;
  {
    auto posting = activity::signed_post(*context.http, *port, "/remote/sessions",
                                         value(object{{"workspacePath", *workspace}}), context.timeouts);
    created = co_await std::move(posting);
  }
  if (!created) co_return internal("session:create", created.error());
  // Stays empty when the answer is no object, or its "sessionId" is missing or not a string, so
  // the one check below covers all of these.
  std::string session_id;
  if (auto const* body = created->if_object()) {
    if (auto const* found = body->if_contains("sessionId"); found != nullptr && found->is_string())
      session_id = std::string(found->get_string());
  }
  if (session_id.empty()) co_return internal("session:create", "响应缺少 sessionId");
  // `session_id` is copied because both answers below still need it; the prompt and the workspace
  // are used here for the last time and are moved.
  auto delivering = deliver_prompt(context, session_id, std::move(*prompt), std::move(*workspace), args);
  auto delivered = co_await std::move(delivering);
  if (!delivered) {
    // The session exists whatever became of its first message.
    log::unified_log(log::LogLevel::warn,
                     fmt::format("[device-link] session:{} 首条投递失败：{}", session_id, delivered.error().code));
    // Answered as a success without "queued", so the caller still learns the id of the session
    // that now exists and can tell that its first message was not delivered.
    co_return value(object{{"sessionId", session_id}});
  }
  co_return value(object{{"sessionId", session_id}, {"queued", queued_of(*delivered)}});
}

boost::asio::awaitable<ActionOutcome> send_message(actions::ActionContext context, value args) {
  auto session_id = actions::required_str(args, "sessionId");
  // Both required members are checked before the rows are read or a sidecar is reserved, so a
  // malformed request has no effect.
  if (!session_id) co_return session_id.error();
  auto text = actions::required_str(args, "text");
  if (!text) co_return text.error();
  std::vector<object> rows;
  {
    auto reading = read_session_rows(context);
    rows = co_await std::move(reading);
  }
  // May be empty for an unknown session. That is no error yet: `reserve` answers DEVICE_OFFLINE
  // only if no sidecar is live for it either.
  auto workspace = workspace_of(rows, *session_id);
  std::expected<TurnReservation, ActionCode> reservation;
  {
    auto reserving = reserve(*context.registry, context.sessions, *session_id, std::move(workspace));
    reservation = co_await std::move(reserving);
  }
  if (!reservation) co_return std::move(reservation).error();
  // The reservation passes to `post_message`, which settles it on each of its paths, so it must
  // not be settled again here.
  auto posting = post_message(context, "task:send", *session_id, std::move(*text), args, std::move(*reservation));
  auto answer = co_await std::move(posting);
  // Unlike in `create_session`, a failed delivery is the outcome itself, as nothing else was made
  // that the caller needs to know of.
  if (!answer) co_return std::move(answer).error();
  co_return value(object{{"sessionId", *session_id}, {"queued", queued_of(*answer)}});
}

}  // namespace quillop::device_link::turns
