/*
 * Builds a router of four small routes for tests to start a server with. Two handlers parse their
 * input and, when that fails, send the parser's error back as the answer; the other two ignore the
 * request, and one of them ends in an exception. `NameQuery` and its record describe the query
 * that the GET route reads.
 */
#include "management_api/server_support.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace quillop::net::management_api::test_routes {

namespace asio = boost::asio;

namespace {

struct NameQuery {
  std::string name;
  std::optional<std::string> tag;
};
// The static record is built on the first call and shared afterwards, so the returned reference
// stays valid.
json::Record<NameQuery> const& json_record(std::type_identity<NameQuery>) {
  static auto const record = json::Record<NameQuery>("NameQuery")
                                 .required("name", &NameQuery::name)
                                 .optional("tag", &NameQuery::tag);
  return record;
}

}  // namespace

Router test_router() {
  Router router;
  auto echo =
      router.add(Route{.method = "POST",
                       .path = "/test/echo",
                       .body = BodyUse::json,
                       .handler = [](Request request) -> asio::awaitable<Answer> {
                         auto input = read_json_body<TaskIdRequest>(request);
                         // The error is already a complete answer, so a bad body ends here with
                         // the status the parser chose.
                         if (!input) co_return std::move(input).error();
                         boost::json::object answer{{"taskId", input->task_id}, {"ok", true}};
                         co_return json_answer(answer);
                       }});
  auto query =
      router.add(Route{.method = "GET",
                       .path = "/test/query",
                       .body = BodyUse::none,
                       .handler = [](Request request) -> asio::awaitable<Answer> {
                         auto input = read_query<NameQuery>(request);
                         if (!input) co_return std::move(input).error();
                         // Puts `tag` into `error`, so `?name=a&tag=t` answers
                         // {"ok":true,"error":"t"} and an absent tag leaves `error` out.
                         co_return record_answer(ApiResponse{.ok = true, .error = input->tag});
                       }});
  auto ping = router.add(Route{.method = "POST",
                               .path = "/test/ping",
                               .body = BodyUse::none,
                               .handler = [](Request) -> asio::awaitable<Answer> {
                                 boost::json::object answer{{"ok", true}, {"code", "pong"}};
                                 co_return no_store_json(answer);
                               }});
  auto fails = router.add(Route{.method = "POST",
                                .path = "/test/throws",
                                .body = BodyUse::none,
                                .handler = [](Request) -> asio::awaitable<Answer> {
                                  throw std::runtime_error("route broke");
                                  // Never reached, but it makes the lambda a coroutine: the
                                  // exception then surfaces when the handler is awaited, not when
                                  // it is called.
                                  co_return empty_answer(200);
                                }});
  EXPECT_TRUE(echo && query && ping && fails);
  return router;
}

}  // namespace quillop::net::management_api::test_routes
