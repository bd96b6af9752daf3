#pragma once
// A group of routes that share one context: the context is kept once for the group,
// and each route's frame holds its own share of it, whatever becomes of the route meanwhile.
// The group is added whole or not at all (a clash of paths leaves the router as it was).

#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/try.hpp"
#include "net/management_api/router.hpp"

namespace quillop::control_plane {

template <typename Context>
using GroupHandler = boost::asio::awaitable<net::management_api::Answer> (*)(
    Context const&, net::management_api::Request);

// One route of a group: a GET reads no body, every other method a JSON body.
template <typename Context>
struct RouteRow {
  std::string_view method;
  std::string_view path;
  GroupHandler<Context> handler;
};

template <typename Context>
std::expected<void, std::string> add_route_group(net::management_api::Router& router,
                                                 Context context,
                                                 std::span<RouteRow<Context> const> rows) {
  namespace api = net::management_api;
  auto shared = std::make_shared<Context const>(std::move(context));
  api::Router routes;
  for (auto const& row : rows) {
    auto const body = row.method == "GET" ? api::BodyUse::none : api::BodyUse::json;
    QUILLOP_TRY_VOID(routes.add(
        api::Route{.method = std::string(row.method),
                   .path = std::string(row.path),
                   .body = body,
                   .handler = [shared, handler = row.handler](
                                  api::Request request) -> boost::asio::awaitable<api::Answer> {
                     auto keep = shared;
                     auto const run = handler;
                     // Named apart: g++ 12 destroys a temporary inside an awaited expression twice.
                     auto answer = run(*keep, std::move(request));
                     co_return co_await std::move(answer);
                   }}));
  }
  return router.merge(std::move(routes));
}

template <typename Context>
struct GroupRoute {
  std::string_view path;
  GroupHandler<Context> handler;
};

template <typename Context>
std::expected<void, std::string> add_json_post_group(
    net::management_api::Router& router, Context context,
    std::initializer_list<GroupRoute<Context>> group) {
  std::vector<RouteRow<Context>> rows;
  rows.reserve(group.size());
  for (auto const& route : group) rows.push_back({"POST", route.path, route.handler});
  return add_route_group<Context>(router, std::move(context), rows);
}

}  // namespace quillop::control_plane
