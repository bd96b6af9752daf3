#include "control_plane/task_routes.hpp"

#include "base/try.hpp"

#include <memory>
#include <utility>

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

}  // namespace

std::vector<TaskRouteRow> const& task_route_table() {
  // Keep the rows in the order of the table in task_routes.hpp.
  static std::vector<TaskRouteRow> const table{};
  return table;
}

std::expected<void, std::string> add_task_routes(api::Router& router, TaskRouteContext context) {
  auto shared = std::make_shared<TaskRouteContext const>(std::move(context));
  api::Router routes;
  for (auto const& row : task_route_table()) {
    auto const body = row.method == "GET" ? api::BodyUse::none : api::BodyUse::json;
    QUILLOP_TRY_VOID(routes.add(
        api::Route{.method = std::string(row.method),
                   .path = std::string(row.path),
                   .body = body,
                   .handler = [shared, handler = row.handler](
                                  api::Request request) -> boost::asio::awaitable<api::Answer> {
                     // The frame keeps its own share of the context, whatever becomes of the route.
                     auto keep = shared;
                     auto const run = handler;
                     co_return co_await run(*keep, std::move(request));
                   }}));
  }
  return router.merge(std::move(routes));
}

}  // namespace quillop::control_plane
