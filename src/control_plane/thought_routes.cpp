#include "control_plane/thought_routes.hpp"

#include <utility>

#include "json/json.hpp"
#include "thought/thought_store.hpp"

namespace quillop::control_plane {

namespace {

namespace api = net::management_api;

}  // namespace

thought::ThoughtListFilter thought_list_filter(ThoughtListQuery const& query) {
  thought::ThoughtListFilter filter;
  filter.tag = query.tag;
  filter.query = query.query;
  if (query.limit) filter.limit = query.limit->value;
  if (query.archived == "archived")
    filter.archived = thought::ThoughtArchiveFilter::archived;
  else if (query.archived == "all")
    filter.archived = thought::ThoughtArchiveFilter::all;
  else
    filter.archived = thought::ThoughtArchiveFilter::active;
  return filter;
}

boost::asio::awaitable<api::Answer> thought_list_handler(TaskRouteContext const& context,
                                                         api::Request request) {
  auto query = api::read_query<ThoughtListQuery>(request);
  if (!query) co_return std::move(query).error();
  if (!context.thoughts) co_return task_refusal(kThoughtStoreNotInitialized);
  auto thoughts = co_await context.thoughts->list(thought_list_filter(*query));
  co_return task_success(boost::json::object{{"thoughts", json::to_value(thoughts)}});
}

boost::asio::awaitable<api::Answer> thought_create_handler(TaskRouteContext const& context,
                                                           api::Request request) {
  auto input = api::read_json_body<thought::ThoughtCreateInput>(request);
  if (!input) co_return std::move(input).error();
  if (!context.thoughts) co_return task_refusal(kThoughtStoreNotInitialized);
  auto created =
      co_await context.thoughts->create(std::move(input->content), std::move(input->images));
  if (!created) co_return task_refusal(created.error());
  co_return task_success(boost::json::object{{"thought", json::to_value(*created)}});
}

}  // namespace quillop::control_plane
