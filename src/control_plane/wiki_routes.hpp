#pragma once
// The management API's wiki routes, where the global sidecar reports on a generation:
//
//   POST "/api/wiki/progress"  ProgressBody  -> {"ok":true} | {"error":"...","ok":false}
//   POST "/api/wiki/result"    ResultBody    -> {"ok":true} | {"error":"...","ok":false}
//
// The body goes through the server's JSON body reader (its 400/422 refusals answer before
// anything else), then the coordinator's report handling decides. Every answer the handlers
// give has status 200 and keys in ascending order, with no "code" and no cache header; a
// report is told apart only by the generation id in its body, so no sidecar header is read.
// Until the coordinator exists both answer "wiki coordinator not ready".
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/management_api/exchange.hpp"
#include "net/management_api/router.hpp"
#include "wiki/coordinator.hpp"

namespace quillop::control_plane {

inline constexpr std::string_view kWikiCoordinatorNotReady = "wiki coordinator not ready";

struct WikiRoutesContext {
  // The coordinator the reports go to; none while the application has not made it.
  std::function<std::shared_ptr<wiki::WikiCoordinator>()> coordinator = &wiki::coordinator::process_coordinator;
};

boost::asio::awaitable<net::management_api::Answer> wiki_progress_handler(WikiRoutesContext const& context,
                                                                         net::management_api::Request request);
boost::asio::awaitable<net::management_api::Answer> wiki_result_handler(WikiRoutesContext const& context,
                                                                       net::management_api::Request request);

std::expected<void, std::string> add_wiki_routes(net::management_api::Router& router, WikiRoutesContext context);

}  // namespace quillop::control_plane
