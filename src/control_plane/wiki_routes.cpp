#include "control_plane/wiki_routes.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "control_plane/route_group.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

api::Answer wiki_answer(std::expected<void, std::string> const& outcome) {
  boost::json::object body;
  if (!outcome) body["error"] = outcome.error();
  body["ok"] = outcome.has_value();
  return api::json_answer(body);
}

}  // namespace

boost::asio::awaitable<api::Answer> wiki_progress_handler(WikiRoutesContext const& context, api::Request request) {
  auto body = api::read_json_body<wiki::ProgressBody>(request);
  if (!body) co_return std::move(body).error();
  auto coordinator = context.coordinator();
  if (!coordinator) co_return wiki_answer(std::unexpected(std::string(kWikiCoordinatorNotReady)));
  auto handling = wiki::coordinator::handle_progress(*coordinator, std::move(*body));
  auto outcome = co_await std::move(handling);
  co_return wiki_answer(outcome);
}

boost::asio::awaitable<api::Answer> wiki_result_handler(WikiRoutesContext const& context, api::Request request) {
  auto body = api::read_json_body<wiki::ResultBody>(request);
  if (!body) co_return std::move(body).error();
  auto coordinator = context.coordinator();
  if (!coordinator) co_return wiki_answer(std::unexpected(std::string(kWikiCoordinatorNotReady)));
  auto handling = wiki::coordinator::handle_result(*coordinator, std::move(*body));
  auto outcome = co_await std::move(handling);
  co_return wiki_answer(outcome);
}

std::expected<void, std::string> add_wiki_routes(api::Router& router, WikiRoutesContext context) {
  return add_json_post_group<WikiRoutesContext>(router, std::move(context),
                                                {{"/api/wiki/progress", &wiki_progress_handler},
                                                 {"/api/wiki/result", &wiki_result_handler}});
}

}  // namespace quillop::control_plane
