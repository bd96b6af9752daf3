/*
 * Takes two reports over the management API, one naming an MCP server to drop and one saying that
 * the configuration changed, and passes them to the task store and to the application's event
 * sink. `add_config_routes` binds what each handler needs from the context into its closure. A
 * failure reported by the store or the sink becomes a refusal answer, while a body that cannot be
 * read is answered with the reader's own error.
 */
#include "control_plane/config_routes.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/try.hpp"
#include "net/management_api/exchange.hpp"
#include "task_store/task_store.hpp"
#include "text/white_space.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

constexpr std::string_view kConfigChangedEvent = "app:config-changed";

api::Answer refusal(std::string error) {
  return api::json_answer(boost::json::object{{"ok", false}, {"error", std::move(error)}});
}

// The store pointer is a by-value parameter, so the coroutine frame keeps the store alive across
// the await even when the closure that passed it is gone.
boost::asio::awaitable<api::Answer> remove_mcp_references(
    std::shared_ptr<task_store::TaskStore> tasks, api::Request request) {
  auto input = api::read_json_body<RemoveMcpReferencesRequest>(request);
  if (!input) co_return std::move(input).error();
  // Checked before the store is looked at; the pass itself gets the id as sent, so an id
  // with blanks around it matches only entries that have them too.
  if (text::trim(input->server_id).empty()) co_return refusal("serverId is required");
  if (!tasks) co_return refusal("Task store is not initialized");
  auto removed = co_await tasks->remove_mcp_server_references(std::move(input->server_id));
  if (!removed) co_return refusal("Task cleanup failed: " + removed.error());
  co_return api::json_answer(boost::json::object{
      {"ok", true}, {"taskUpdated", *removed}, {"cronUpdated", std::uint64_t{0}}});
}

api::Answer announce_config_change(task_store::AppHandleSource const& app_handle) {
  // The source is asked on every request, so a handle that appears after the routes were
  // registered is found. An unset source is not called and ends in the same refusal as one that
  // returns none.
  auto sink = app_handle ? app_handle() : nullptr;
  if (!sink) return refusal("App handle is not initialized");
  if (auto sent = sink->emit(kConfigChangedEvent, "null"); !sent) {
    log::unified_log(log::LogLevel::warn,
                     "[management] Failed to emit app:config-changed: " + sent.error());
    return refusal(std::move(sent).error());
  }
  return api::json_answer(boost::json::object{{"ok", true}});
}

}  // namespace

json::Record<RemoveMcpReferencesRequest> const& json_record(
    std::type_identity<RemoveMcpReferencesRequest>) {
  static auto const record = json::Record<RemoveMcpReferencesRequest>("RemoveMcpReferencesRequest")
                                 .required("serverId", &RemoveMcpReferencesRequest::server_id);
  return record;
}

std::expected<void, std::string> add_config_routes(net::management_api::Router& router,
                                                   ConfigRoutesContext context) {
  // Both routes are gathered in a local router first: a failed add returns before the caller's
  // router has been touched, and the merge is the one step that changes it.
  api::Router routes;
  QUILLOP_TRY_VOID(routes.add(api::Route{.method = "POST",
                                         .path = "/api/mcp/remove-references",
                                         .body = api::BodyUse::json,
                                         .handler = [tasks = context.tasks](api::Request request)
                                             -> boost::asio::awaitable<api::Answer> {
                                           return remove_mcp_references(tasks, std::move(request));
                                         }}));
  // The body, whatever it holds, is not read: a sidecar only says that something changed.
  QUILLOP_TRY_VOID(
      routes.add(api::Route{.method = "POST",
                            .path = "/api/app/config-changed",
                            .body = api::BodyUse::none,
                            .handler = [app_handle = std::move(context.app_handle)](
                                           api::Request) -> boost::asio::awaitable<api::Answer> {
                              // This closure is itself a coroutine, so `app_handle` is read from
                              // the closure object and not from the frame; the stored handler has
                              // to outlive the awaitable it returned.
                              co_return announce_config_change(app_handle);
                            }}));
  return router.merge(std::move(routes));
}

}  // namespace quillop::control_plane
