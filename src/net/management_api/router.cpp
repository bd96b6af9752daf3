/*
 * Keeps routes in one vector, scanned from the front and compared by exact, case-sensitive method
 * and path.
 */
#include "net/management_api/router.hpp"

#include <fmt/format.h>

namespace quillop::net::management_api {

namespace {

bool same_route(Route const& a, std::string_view method, std::string_view path) {
  return a.method == method && a.path == path;
}

}  // namespace

std::expected<void, std::string> Router::add(Route route) {
  // The empty test comes first because front() on an empty string is undefined.
  if (route.path.empty() || route.path.front() != '/')
    return std::unexpected(fmt::format("route path must begin with '/': {}", route.path));
  if (route.method.empty())
    return std::unexpected(fmt::format("route {} has no method", route.path));
  if (!route.handler)
    return std::unexpected(fmt::format("route {} {} has no handler", route.method, route.path));
  for (auto const& known : routes_)
    if (same_route(known, route.method, route.path))
      return std::unexpected(
          fmt::format("route {} {} is registered twice", route.method, route.path));
  routes_.push_back(std::move(route));
  return {};
}

std::expected<void, std::string> Router::merge(Router other) {
  // Routes go into a copy, so a clash halfway returns with this router's own list unchanged.
  Router joined = *this;
  for (auto& route : other.routes_) {
    auto added = joined.add(std::move(route));
    if (!added) return added;
  }
  *this = std::move(joined);
  return {};
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch found;
  for (auto const& route : routes_) {
    if (route.path != path) continue;
    // The pointer aims into routes_, so a later add or merge can leave it dangling.
    if (route.method == method) return RouteMatch{.kind = RouteMatch::Kind::found, .route = &route};
    // The scan goes on, as a later route may share the path: with GET /a before POST /a, a POST
    // passes here and is then found.
    found.kind = RouteMatch::Kind::wrong_method;
  }
  return found;
}

}  // namespace quillop::net::management_api
