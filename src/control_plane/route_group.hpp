#pragma once
// A group of JSON POST routes that share one context: the context is kept once for the group,
// and each route's frame holds its own share of it, whatever becomes of the route meanwhile.
// The group is added whole or not at all (a clash of paths leaves the router as it was).

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/try.hpp"
#include "net/management_api/router.hpp"

namespace quillop::control_plane {

template <typename Context>
struct GroupRoute {
  std::string_view path;
  boost::asio::awaitable<net::management_api::Answer> (*handler)(Context const&,
                                                                 net::management_api::Request);
};

template <typename Context>
std::expected<void, std::string> add_json_post_group(
    net::management_api::Router& router, Context context,
    std::initializer_list<GroupRoute<Context>> group) {
  namespace api = net::management_api;
  auto shared = std::make_shared<Context const>(std::move(context));
  api::Router routes;
  for (auto const& route : group) {
    QUILLOP_TRY_VOID(routes.add(
        api::Route{.method = "POST",
                   .path = std::string(route.path),
                   .body = api::BodyUse::json,
                   .handler = [shared, handler = route.handler](
                                  api::Request request) -> boost::asio::awaitable<api::Answer> {
                     auto keep = shared;
                     auto const run = handler;
                     auto answer = run(*keep, std::move(request));
                     co_return co_await std::move(answer);
                   }}));
  }
  return router.merge(std::move(routes));
}

}  // namespace quillop::control_plane
