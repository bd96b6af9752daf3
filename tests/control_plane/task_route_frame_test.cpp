#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "control_plane/task_route_frame.hpp"
#include "json/json.hpp"
#include "net/management_api/exchange.hpp"
#include "task_center/task_enums.hpp"
#include "task_center/task_inputs.hpp"
#include "task_center/task_op_error.hpp"

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using task_center::StatusFilter;
using task_center::TaskStatus;

api::Request body_request(std::string body) {
  return api::Request{.method = "POST",
                      .path = "/api/task/x",
                      .query = "",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = std::move(body)};
}

api::Request query_request(std::string query) {
  return api::Request{
      .method = "GET", .path = "/api/task/x", .query = std::move(query), .headers = {}, .body = {}};
}

// The status and text of a body the reader refused; a read that succeeded fails the test.
template <class T>
std::pair<unsigned, std::string> body_refused(std::string body) {
  auto read = api::read_json_body<T>(body_request(std::move(body)));
  EXPECT_FALSE(read.has_value());
  if (read) return {0, ""};
  return {read.error().status, read.error().body};
}

template <class T>
std::pair<unsigned, std::string> query_refused(std::string query) {
  auto read = api::read_query<T>(query_request(std::move(query)));
  EXPECT_FALSE(read.has_value());
  if (read) return {0, ""};
  return {read.error().status, read.error().body};
}

TEST(TaskRouteFrame, reads_bodies_as_objects_or_arrays_in_declared_order) {
  auto object = api::read_json_body<TaskUpdateStatusApiRequest>(body_request(
      R"({"status":"stopped","id":"t1","actor":"agent","extra":[1,2],"message":null})"));
  ASSERT_TRUE(object.has_value()) << object.error().body;
  EXPECT_EQ(object->id, "t1");
  EXPECT_EQ(object->status, TaskStatus::stopped);
  EXPECT_EQ(object->actor, task_center::TransitionActor::agent);
  EXPECT_FALSE(object->message.has_value());
  EXPECT_FALSE(object->source.has_value());

  auto array = api::read_json_body<TaskUpdateStatusApiRequest>(
      body_request(R"(["t1","done","m","user","ui"])"));
  ASSERT_TRUE(array.has_value()) << array.error().body;
  EXPECT_EQ(array->message, "m");
  EXPECT_EQ(array->source, task_center::TransitionSource::ui);

  auto id = api::read_json_body<TaskIdApiRequest>(body_request(R"(["t1"])"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->id, "t1");

  auto authorize = api::read_json_body<TaskTurnAuthorizeRequest>(
      body_request(R"({"taskId":" t ","queueId":"q","sessionId":""})"));
  ASSERT_TRUE(authorize.has_value());
  EXPECT_EQ(authorize->task_id, " t ");  // texts are kept as sent
  EXPECT_EQ(authorize->session_id, "");
}

TEST(TaskRouteFrame, refuses_bodies_that_do_not_fit_with_the_member_path_and_position) {
  struct Case {
    std::string name;
    std::pair<unsigned, std::string> refused;
    unsigned status;
    std::string text;
  };
  std::string const deserialize = "Failed to deserialize the JSON body into the target type: ";
  std::vector<Case> const cases = {
      {"empty body", body_refused<TaskIdApiRequest>(""), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"trailing text", body_refused<TaskIdApiRequest>(R"({"id":"t"} x)"), 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 12"},
      {"wrong type of a text", body_refused<task_center::TaskCreateDirectInput>(R"({"name": 5})"),
       422, deserialize + "name: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"id given twice", body_refused<TaskUpdateStatusApiRequest>(R"({"id":"a","id":"b"})"), 422,
       deserialize + "duplicate field `id` at line 1 column 14"},
      {"array without the status", body_refused<TaskUpdateStatusApiRequest>(R"(["t1"])"), 422,
       deserialize +
           "invalid length 1, expected struct TaskUpdateStatusApiRequest with 5 elements at line 1 "
           "column 6"},
      {"required member null", body_refused<TaskIdApiRequest>(R"({"id":null})"), 422,
       deserialize + "id: invalid type: null, expected a string at line 1 column 10"},
      {"required member missing", body_refused<TaskAppendSessionApiRequest>(R"({"id":"t"})"), 422,
       deserialize + "missing field `sessionId` at line 1 column 10"},
      {"status in capitals",
       body_refused<TaskUpdateStatusApiRequest>(R"({"id":"t","status":"Done","actor":"user"})"),
       422,
       deserialize +
           "status: unknown variant `Done`, expected one of `todo`, `running`, `verifying`, "
           "`done`, `blocked`, `stopped`, `archived`, `deleted` at line 1 column 25"},
      {"unknown source",
       body_refused<TaskUpdateStatusApiRequest>(
           R"({"id":"t","status":"done","actor":"user","source":"CLI"})"),
       422,
       deserialize +
           "source: unknown variant `CLI`, expected one of `cli`, `ui`, `watchdog`, `crash`, "
           "`scheduler`, `endCondition`, `rerun`, `migration` at line 1 column 55"},
      {"checkpoint of another type", body_refused<TaskTriggerTestRequest>(R"({"checkpoint":[1]})"),
       422, deserialize + "checkpoint: invalid type: sequence, expected a map at line 1 column 14"},
      {"checkpoint as a text", body_refused<TaskTriggerTestRequest>(R"({"checkpoint":"x"})"), 422,
       deserialize + "checkpoint: invalid type: string \"x\", expected a map at line 1 column 17"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refused.first, c.status);
    EXPECT_EQ(c.refused.second, c.text);
  }
}

TEST(TaskRouteFrame, tells_an_absent_a_null_and_an_object_checkpoint_apart) {
  using Kind = CheckpointOverride::Kind;
  auto absent = api::read_json_body<TaskTriggerTestRequest>(body_request(R"({"taskId":"t"})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->checkpoint.kind, Kind::absent);
  EXPECT_EQ(absent->task_id, "t");

  auto null = api::read_json_body<TaskTriggerTestRequest>(body_request(R"({"checkpoint":null})"));
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->checkpoint.kind, Kind::null);

  auto object = api::read_json_body<TaskTriggerTestRequest>(
      body_request(R"({"checkpoint":{"cursor":7,"nested":{"a":[1]}}})"));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->checkpoint.kind, Kind::object);
  EXPECT_EQ(json::serialize(boost::json::value(object->checkpoint.value)),
            R"({"cursor":7,"nested":{"a":[1]}})");

  // The array form reaches the checkpoint as its fourth element.
  auto positional =
      api::read_json_body<TaskTriggerTestRequest>(body_request(R"([null,null,null,{}])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->checkpoint.kind, Kind::object);
}

TEST(TaskRouteFrame, reads_query_values_as_texts_flags_and_counts) {
  auto list = api::read_query<TaskListQuery>(
      query_request("workspaceId=&status=running%2Cblocked&tag=A+b&includeDeleted=true&x=1"));
  ASSERT_TRUE(list.has_value()) << list.error().body;
  EXPECT_EQ(list->workspace_id, "");  // given, as the empty text
  EXPECT_EQ(list->status, "running,blocked");
  EXPECT_EQ(list->tag, "A b");
  ASSERT_TRUE(list->include_deleted.has_value());
  EXPECT_TRUE(list->include_deleted->value);

  auto bare = api::read_query<TaskListQuery>(query_request("tag"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->tag, "");
  EXPECT_FALSE(bare->workspace_id.has_value());

  auto nothing = api::read_query<TaskListQuery>(query_request(""));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->include_deleted.has_value());

  struct Count {
    std::string query;
    std::optional<std::uint64_t> limit;
  };
  std::vector<Count> const counts = {
      {"limit=7", 7},
      {"limit=%2B7", 7},  // "+7" once decoded
      {"limit=0", 0},
      {"limit=18446744073709551615", 18446744073709551615ull},
      {"limit=18446744073709551616", std::nullopt},
      {"limit=%2B%2B7", std::nullopt},
      {"limit=-1", std::nullopt},
      {"limit=", std::nullopt},
      {"limit=7+", std::nullopt},  // "7 " once decoded
  };
  for (auto const& c : counts) {
    SCOPED_TRACE(c.query);
    auto read = api::read_query<ThoughtListQuery>(query_request(c.query));
    if (c.limit) {
      ASSERT_TRUE(read.has_value()) << read.error().body;
      ASSERT_TRUE(read->limit.has_value());
      EXPECT_EQ(read->limit->value, *c.limit);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, 400u);
      EXPECT_TRUE(read.error().body.starts_with("Failed to deserialize query string: limit: "))
          << read.error().body;
    }
  }
}

TEST(TaskRouteFrame, refuses_queries_that_do_not_fit_naming_the_parameter) {
  struct Case {
    std::string name;
    std::pair<unsigned, std::string> refused;
    std::string text;
  };
  std::string const prefix = "Failed to deserialize query string: ";
  std::vector<Case> const cases = {
      {"no query", query_refused<TaskGetQuery>(""), prefix + "missing field `id`"},
      {"the name in capitals", query_refused<TaskGetQuery>("ID=t1"), prefix + "missing field `id`"},
      {"id twice", query_refused<TaskGetQuery>("id=a&id=b"), prefix + "duplicate field `id`"},
      {"a flag in capitals", query_refused<TaskListQuery>("includeDeleted=TRUE"),
       prefix + "includeDeleted: invalid value: string \"TRUE\", expected `true` or `false`"},
      {"a flag as a digit", query_refused<TaskListQuery>("includeDeleted=1"),
       prefix + "includeDeleted: invalid value: string \"1\", expected `true` or `false`"},
      {"an empty flag", query_refused<TaskListQuery>("includeDeleted="),
       prefix + "includeDeleted: invalid value: string \"\", expected `true` or `false`"},
      {"doc missing", query_refused<TaskReadDocQuery>("id=t"), prefix + "missing field `doc`"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refused.first, 400u);
    EXPECT_EQ(c.refused.second, c.text);
  }
}

TEST(TaskRouteFrame, parse_status_filter_reads_names_and_comma_lists) {
  using Shape = StatusFilter::Shape;
  auto one = [](TaskStatus status) {
    return StatusFilter{.shape = Shape::one, .statuses = {status}};
  };
  auto list = [](std::vector<TaskStatus> statuses) {
    return StatusFilter{.shape = Shape::list, .statuses = std::move(statuses)};
  };
  struct Case {
    std::string text;
    std::optional<StatusFilter> filter;
  };
  std::vector<Case> const cases = {
      {"running", one(TaskStatus::running)},
      {"  running\t", one(TaskStatus::running)},
      {"\u00a0running\u3000", one(TaskStatus::running)},  // White_Space beyond ASCII
      {"running,blocked", list({TaskStatus::running, TaskStatus::blocked})},
      {"running, blocked,,", list({TaskStatus::running, TaskStatus::blocked})},
      {"running,Done", list({TaskStatus::running})},
      {"nope,running", list({TaskStatus::running})},
      {"done,done", list({TaskStatus::done, TaskStatus::done})},
      {"done,", list({TaskStatus::done})},    // a comma makes a list even of one
      {"\\u0064one", one(TaskStatus::done)},  // escapes are decoded first
      {"Running", std::nullopt},
      {"runing", std::nullopt},
      {",", std::nullopt},
      {" , ,", std::nullopt},
      {"", std::nullopt},
      {"done;blocked", std::nullopt},
      {"do\"ne", std::nullopt},
      {"done\\", std::nullopt},
      {"\u200bdone", std::nullopt},  // a zero width space is not White_Space
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_status_filter(c.text), c.filter);
  }
}

TEST(TaskRouteFrame, answers_compactly_with_keys_in_byte_order_at_every_depth) {
  auto success = task_success(boost::json::object{
      {"task", boost::json::object{{"b", 1}, {"a", boost::json::object{{"z", 1}, {"Z", 2}}}}},
      {"extra", true}});
  EXPECT_EQ(success.status, 200u);
  EXPECT_EQ(success.content_type, "application/json");
  EXPECT_EQ(success.body, R"({"extra":true,"ok":true,"task":{"a":{"Z":2,"z":1},"b":1}})");

  EXPECT_EQ(task_refusal("task store not initialized").body,
            R"({"error":"task store not initialized","ok":false})");
  EXPECT_EQ(task_coded_refusal("stale_sidecar", "x").body,
            R"({"code":"stale_sidecar","error":"x","ok":false})");
  EXPECT_EQ(
      task_refusal(task_center::TaskOpError::not_found("nope")).body,
      R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nope\"}","ok":false})");
  // A member named "ok" cannot turn a success into anything else.
  EXPECT_EQ(task_success(boost::json::object{{"ok", false}}).body, R"({"ok":true})");
}

}  // namespace
}  // namespace quillop::control_plane
