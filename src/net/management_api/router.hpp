#pragma once
// The ordered route registry of the management API: each area's routes register here, in the
// order of registration, before the server starts; the server then holds the router
// immutable and shares it across its connections. A path with no route is answered 404, a
// known path with another method 405, both with an empty body.
//
// Thread-safety: build the router on one thread; once handed to the server it is only read.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/management_api/exchange.hpp"

namespace quillop::net::management_api {

// Whether a route reads the request body. A route that reads none has its body drained and
// dropped whatever its size; one that reads a JSON body gets the server's content-type and
// size rules before its handler runs.
enum class BodyUse { none, json };

// Takes the request and answers; runs on the connection's strand, concurrently with the
// other connections' handlers. An exception escaping it is answered 500 and logged.
using Handler = std::function<boost::asio::awaitable<Answer>(Request)>;

struct Route {
  std::string method;
  std::string path;
  BodyUse body = BodyUse::none;
  Handler handler;
};

// What routing found for a method and path.
struct RouteMatch {
  enum class Kind { found, unknown_path, wrong_method };
  Kind kind = Kind::unknown_path;
  Route const* route = nullptr;  // set for `found`
};

class Router {
 public:
  // Registers a route. Fails, and registers nothing, when the method and path already have
  // one or the path does not begin with '/'.
  std::expected<void, std::string> add(Route route);
  // Every route of `other`, in its order, after those already registered; on a clash none
  // of them is added.
  std::expected<void, std::string> merge(Router other);

  RouteMatch match(std::string_view method, std::string_view path) const;
  std::vector<Route> const& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace quillop::net::management_api
