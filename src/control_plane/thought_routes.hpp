#pragma once
// The management API's thought routes:
//
//   GET  "/api/thought/list"    ThoughtListQuery    -> {"ok":true,"thoughts":[...]}
//   POST "/api/thought/create"  ThoughtCreateInput  -> {"ok":true,"thought":{...}}
//
// The list turns its query into a `ThoughtListFilter` ("archived" exactly "archived" or "all"
// picks those filters; anything else, absent included, lists the active thoughts) and answers
// what the store lists. The create is the store's create in full: the file written first, then
// the thought added and logged ("[thought] created id=... tags=[...]"); a failed write answers
// its text and adds nothing. Both answer "thought store not initialized" without a store; each
// thought is written with its keys sorted, like every object of the answer.
#include <boost/asio/awaitable.hpp>

#include "control_plane/task_route_frame.hpp"
#include "net/management_api/exchange.hpp"

namespace quillop::thought {
struct ThoughtListFilter;
}

namespace quillop::control_plane {

// The store's filter for a list query.
thought::ThoughtListFilter thought_list_filter(ThoughtListQuery const& query);

boost::asio::awaitable<net::management_api::Answer> thought_list_handler(
    TaskRouteContext const& context, net::management_api::Request request);

boost::asio::awaitable<net::management_api::Answer> thought_create_handler(
    TaskRouteContext const& context, net::management_api::Request request);

}  // namespace quillop::control_plane
