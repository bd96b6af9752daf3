// The staged application's task routes as a session sidecar reaches them: the port, token and
// generation from that sidecar's environment, the server's reading refusals on the task
// routes, the lists and look-ups of a prepared "tasks.jsonl", the system-managed task refused
// everywhere, and the turn authorization's refusals.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "task_center/task.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

std::string const kJson = "Content-Type: application/json";
// Compared as the whole "error" text on six routes below, so it has to match the server's wording
// letter for letter.
std::string const kManagedRefusal =
    "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

// The fixture store: one task of each status a start leaves as it is (a verifying task is
// settled at start-up), tags in two cases, a soft-deleted and a system-managed task. A
// running task is due only tomorrow, so nothing is dispatched while the test runs.
std::string fixture_file(std::filesystem::path const& workspace) {
  std::vector<Task> tasks;
  // The returned reference points into `tasks`, and the next push_back may move the elements.
  // Finish setting up one task before adding another, as `running` and `deleted` below do.
  auto add = [&](std::string id, TaskStatus status, std::int64_t age_ms) -> Task& {
    Task task = seeded_task(id, "Task " + id, workspace, TaskExecutionMode::once, status);
    task.updated_at = now_ms() - age_ms;
    tasks.push_back(std::move(task));
    return tasks.back();
  };
  add("a-todo", TaskStatus::todo, 1'000).tags = {"Alpha"};
  Task& running = add("b-running", TaskStatus::running, 2'000);
  running.execution_mode = TaskExecutionMode::scheduled;
  running.dispatch_at = now_ms() + 86'400'000;
  running.tags = {"alpha"};
  // The one task without a workspace, which lets "?workspaceId=" show that an empty value is still
  // a filter.
  add("d-done", TaskStatus::done, 4'000).workspace_id = "";
  add("e-blocked", TaskStatus::blocked, 5'000);
  add("f-stopped", TaskStatus::stopped, 6'000);
  add("g-archived", TaskStatus::archived, 7'000);
  Task& deleted = add("h-deleted", TaskStatus::deleted, 8'000);
  // Flag and status are both set: includeDeleted decides whether the task may be listed, and a
  // status filter then has to name "deleted" to pick it.
  deleted.deleted = true;
  deleted.deleted_at = deleted.updated_at;
  // The blanks around the kind must not hide it: the task still has to count as managed. At 500 ms
  // it is also the newest, so a list that let it through would show it first.
  add("i-managed", TaskStatus::todo, 500).managed_kind = " memory_molt ";
  std::string text;
  for (auto const& task : tasks) text += task.to_json_text() + "\n";
  return text;
}

// The store is written before the application starts, then the application is launched and asked
// for a session sidecar's access. The tests speak plain HTTP to the port in `api`; `client` serves
// only to obtain that access.
class TaskRoutesApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    home.write(".quillop/tasks.jsonl", fixture_file(workspace));
    LaunchOptions options;
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    // An ASSERT inside a helper leaves only that helper. This wrapper also ends SetUp, so nothing
    // below dereferences a client that was not made.
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));

    // What a session sidecar was handed at its launch.
    ASSERT_NO_FATAL_FAILURE(session_sidecar_access(**client, *app, home, "s-api", workspace, api));
    ASSERT_FALSE(api.token.empty());
    // The authorization test passes the generation to std::stoull, which throws on an empty
    // string.
    ASSERT_FALSE(api.generation.empty());
  }

  std::string host() const { return api.host(); }
  std::string bearer() const { return api.bearer(); }

  // Returns a value, so it can use only the non-fatal EXPECT. A request without an answer is
  // recorded as a failure and the test goes on with an empty reply.
  LoopbackReply send(std::string method, std::string target, std::vector<std::string> headers,
                     std::string body = {}) {
    auto reply =
        exchange_on_loopback(api.port, ManagementAccess::request(method, target, headers, body));
    EXPECT_TRUE(reply) << "no answer to " << method << " " << target;
    return reply.value_or(LoopbackReply{});
  }
  LoopbackReply get(std::string target) {
    return send("GET", std::move(target), {host(), bearer()});
  }
  // `extra` comes after the host, token and content type; the authorization test passes the
  // generation header this way.
  LoopbackReply post(std::string path, std::string body, std::vector<std::string> extra = {}) {
    std::vector<std::string> headers{host(), bearer(), kJson};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return send("POST", std::move(path), std::move(headers), std::move(body));
  }
  // Refusals made by a route itself also arrive with status 200, so callers still have to look at
  // "ok". Text that is not JSON makes json::parse throw and ends the test.
  json::object answer(LoopbackReply const& reply) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value.is_object()) << reply.body;
    return value.is_object() ? value.as_object() : json::object{};
  }
  std::vector<std::string> listed(std::string query) {
    auto object = answer(get("/api/task/list" + query));
    std::vector<std::string> ids;
    // operator[] adds a null for a key that is not there, so an answer without "ok" fails this
    // comparison instead of throwing.
    EXPECT_EQ(object["ok"], true) << json::serialize(object);
    // A refused list may have no "tasks", and as_array() would throw on the null that stands in
    // its place.
    if (object["ok"] != true) return ids;
    for (auto const& row : object["tasks"].as_array())
      ids.emplace_back(row.as_object().at("id").as_string());
    return ids;
  }

  // The order matters: `sweep` and `workspace` are initialised from home.path, and destruction
  // runs backwards, so the client goes before the application and the home goes last.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  // Two layers of optional, which is why uses of the bridge client are written `**client`.
  std::optional<std::optional<BridgeClient>> client;
  ManagementAccess api;
};

TEST_F(TaskRoutesApp, the_server_reads_task_requests_by_its_rules) {
  // The two prefixes tell which reader refused: the JSON body reader or the query string reader.
  // The rest of each message is the reader's own.
  std::string const deserialize = "Failed to deserialize the JSON body into the target type: ";
  std::string const query = "Failed to deserialize query string: ";
  struct Case {
    std::string name;
    LoopbackReply reply;
    unsigned status;
    std::string body;
  };
  // The id is unknown on purpose. A request that gets past the content-type check ends in
  // "not_found" and changes no task.
  std::string const status_body = R"({"id":"nope","status":"done","actor":"user"})";
  Case const cases[] = {
      {"no secret", send("GET", "/api/task/list", {host()}), 401,
       "Missing or invalid management API token"},
      {"text/plain",
       send("POST", "/api/task/update-status", {host(), bearer(), "Content-Type: text/plain"},
            status_body),
       415, "Expected request with `Content-Type: application/json`"},
      {"JSON in capitals with a charset",
       send("POST", "/api/task/update-status",
            {host(), bearer(), "Content-Type: application/JSON; charset=utf-8"}, status_body),
       200,
       R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nope\"}","ok":false})"},
      {"an empty body", post("/api/task/update-status", ""), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"id given twice",
       post("/api/task/update-status",
            R"({"id":"a-todo","id":"b-running","status":"done","actor":"user"})"),
       422, deserialize + "duplicate field `id` at line 1 column 19"},
      {"an array without the status", post("/api/task/update-status", R"(["a-todo"])"), 422,
       deserialize +
           "invalid length 1, expected struct TaskUpdateStatusApiRequest with 5 elements at "
           "line 1 column 10"},
      {"no query", get("/api/task/get"), 400, query + "missing field `id`"},
      {"id in capitals", get("/api/task/get?ID=a-todo"), 400, query + "missing field `id`"},
      {"id twice", get("/api/task/get?id=a&id=b"), 400, query + "duplicate field `id`"},
      {"includeDeleted in capitals", get("/api/task/list?includeDeleted=TRUE"), 400,
       query + "includeDeleted: invalid value: string \"TRUE\", expected `true` or `false`"},
      {"get of an unknown id", get("/api/task/get?id=nope"), 200,
       R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nope\"}","ok":false})"},
      {"POST on a GET route", post("/api/task/list", "{}"), 405, ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
    EXPECT_EQ(c.reply.body, c.body) << c.name;
  }
  // Refused by its announced length, one byte over the limit, before any route runs.
  auto oversized = exchange_on_loopback(api.port, "POST /api/task/update HTTP/1.1\r\n" + host() +
                                                      "\r\n" + bearer() + "\r\n" + kJson +
                                                      "\r\nContent-Length: 52428801\r\n\r\n");
  // 50 × 1024 × 1024 is 52428800, and the request announces one more. No body byte follows the
  // headers, so a server that waited for the body would not answer here.
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->status, 413u);
  EXPECT_EQ(oversized->body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(TaskRoutesApp, lists_and_gets_the_fixture_store_and_refuses_the_managed_task) {
  // Without includeDeleted the deleted task is left out, and the managed one is left out of every
  // list.
  std::vector<std::string> const all = {"a-todo",    "b-running", "d-done",
                                        "e-blocked", "f-stopped", "g-archived"};
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // newest change first
  };
  // Status words are split at commas and trimmed, and unknown or wrongly cased ones are dropped.
  // "running,Done" therefore keeps only "running", while "Running" or "," keeps nothing and acts
  // as no filter at all. "done;blocked" is one unknown word. Tags ignore case, so "Alpha" finds
  // both spellings.
  Case const cases[] = {
      {"", all},
      {"?status=running", {"b-running"}},
      {"?status=%20running%20", {"b-running"}},
      {"?status=blocked,running", {"b-running", "e-blocked"}},
      {"?status=running,%20blocked,,", {"b-running", "e-blocked"}},
      {"?status=running,Done", {"b-running"}},
      {"?status=nope,running", {"b-running"}},
      {"?status=Running", all},
      {"?status=runing", all},
      {"?status=,", all},
      {"?status=", all},
      {"?status=done;blocked", all},
      {"?tag=Alpha", {"a-todo", "b-running"}},
      {"?tag=ALPHA&status=todo", {"a-todo"}},
      {"?workspaceId=", {"d-done"}},
      {"?includeDeleted=true&status=deleted,done", {"d-done", "h-deleted"}},
      {"?includeDeleted=false&status=deleted", {}},
  };
  // The vectors are compared in order. "blocked,running" yields "b-running" first because it
  // changed 2 s ago and "e-blocked" 5 s ago; the order of words in the query has no effect.
  for (auto const& c : cases) EXPECT_EQ(listed(c.query), c.ids) << c.query;

  // A look-up by id returns a deleted task although the plain list hides it.
  auto got = answer(get("/api/task/get?id=h-deleted"));
  ASSERT_EQ(got["ok"], true) << json::serialize(got);
  auto const& task = got["task"].as_object();
  EXPECT_EQ(task.at("deleted"), true);
  auto const folder = (home.data() / "tasks" / "h-deleted").string();
  EXPECT_EQ(task.at("docs").as_object().at("dir").as_string(), folder);
  EXPECT_EQ(task.at("docs").as_object().at("taskMd").as_string(), folder + "/task.md");
  EXPECT_FALSE(task.contains("triggerState"));
  // Compact, keys in byte order at every depth.
  auto const text = get("/api/task/get?id=a-todo").body;
  EXPECT_TRUE(text.starts_with(R"({"ok":true,"task":{)")) << text;
  EXPECT_EQ(text, json::serialize(json::parse(text)));  // no white space added

  // Here "error" is plain text, unlike the "not_found" answers, whose error is packed JSON.
  std::string const refused = R"({"error":")" + kManagedRefusal + R"(","ok":false})";
  EXPECT_EQ(get("/api/task/get?id=i-managed").body, refused);
  EXPECT_EQ(post("/api/task/update", R"({"id":"i-managed","name":"x"})").body, refused);
  EXPECT_EQ(
      post("/api/task/update-status", R"({"id":"i-managed","status":"running","actor":"user"})")
          .body,
      refused);
  EXPECT_EQ(post("/api/task/append-session", R"({"id":"i-managed","sessionId":"s"})").body,
            refused);
  EXPECT_EQ(post("/api/task/archive", R"({"id":"i-managed"})").body, refused);
  EXPECT_EQ(post("/api/task/delete", R"({"id":"i-managed"})").body, refused);
  for (auto const& query : {"", "?includeDeleted=true", "?status=todo", "?workspaceId=w-1"})
    EXPECT_EQ(std::ranges::count(listed(query), "i-managed"), 0) << query;

  // A change through the routes shows in the next list.
  auto moved =
      answer(post("/api/task/update-status", R"(["a-todo","running","started by hand","agent"])"));
  // The array form gives the fields by position: id, status, message, actor. Four of the five are
  // enough here. The changes come last in this test because the lists above expect the untouched
  // store.
  ASSERT_EQ(moved["ok"], true) << json::serialize(moved);
  // The request names only the actor "agent"; the source "cli" is filled in by the server.
  EXPECT_EQ(moved["transition"].as_object().at("source"), "cli");
  EXPECT_EQ(listed("?status=running").front(), "a-todo");
  EXPECT_EQ(post("/api/task/delete", R"({"id":"e-blocked"})").body, R"({"ok":true})");
  EXPECT_EQ(listed("?status=blocked"), std::vector<std::string>{});
}

TEST_F(TaskRoutesApp, turn_authorization_refuses_a_caller_or_run_that_is_not_current) {
  // With std::nullopt the generation header is not sent at all, which is a different case from
  // sending a bad value.
  auto authorize = [&](std::string body, std::optional<std::string> header) {
    std::vector<std::string> extra;
    if (header) extra.push_back("x-quillop-sidecar-generation: " + *header);
    return post("/api/task/turn/authorize", std::move(body), std::move(extra)).body;
  };
  auto refused = [](std::string code, std::string error) {
    return R"({"code":")" + code + R"(","error":")" + error + R"(","ok":false})";
  };
  std::string const body = R"({"taskId":"b-running","queueId":"q-1","sessionId":"s-api"})";
  std::string const invalid = refused("invalid_request", "A valid Sidecar generation is required");
  auto const current = std::stoull(api.generation);
  // The blank taskId is reported although the generation is missing too, so the fields are checked
  // before the header. A blank counts as absent.
  EXPECT_EQ(authorize(R"({"taskId":" ","queueId":"q","sessionId":"s-api"})", std::nullopt),
            refused("invalid_request", "taskId, queueId, and sessionId are required"));
  EXPECT_EQ(authorize(body, std::nullopt), invalid);
  EXPECT_EQ(authorize(body, "0"), invalid);
  // This is 2^64, one more than an unsigned 64-bit integer holds. It must be refused as invalid
  // and not wrap round to 0 or be cut to the largest value.
  EXPECT_EQ(authorize(body, "18446744073709551616"), invalid);
  // A well-formed number that differs from the current generation gets its own code. With
  // generation 3, for instance, 4 is sent and is "stale_sidecar", not "invalid_request".
  EXPECT_EQ(authorize(body, std::to_string(current + 1)),
            refused("stale_sidecar", "Task dispatch came from a stale Sidecar"));
  // The caller is current (a leading plus sign allowed), but no run holds the task's slot.
  EXPECT_EQ(authorize(body, "+" + api.generation),
            refused("task_dispatch_canceled", "Task execution was canceled before dispatch"));
  // A missing field is the body reader's.
  auto missing = post("/api/task/turn/authorize", R"({"taskId":"t","queueId":"q"})");
  // Sent through `post` because `authorize` hands back only the body. A missing sessionId stops at
  // the reader with 422, while a blank one reaches the route and gets its "invalid_request"
  // answer.
  EXPECT_EQ(missing.status, 422u);
}

}  // namespace
}  // namespace quillop::integration
