/*
 * Exercises the two configuration routes, mostly by calling their handlers directly and once
 * through a server listening on the loopback address. A fixture holds a scratch folder, a runtime,
 * an optional task store, a router and an event recorder; its constructor writes the task file,
 * opens the store over it and then registers the routes. The tests send bodies through that
 * fixture and check the answer together with what it left behind: the bytes of the task file,
 * tasks read back from the store, recorded events and captured log lines. Starting the server
 * moves the router out of the fixture, so direct calls have to come before that.
 */
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "control_plane/config_routes.hpp"
#include "log/logger.hpp"
#include "net/management_api/exchange.hpp"
#include "net/management_api/router.hpp"
#include "net/management_api/server.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using task_center::Task;
using test_support::LogCapture;

constexpr std::string_view kRemovePath = "/api/mcp/remove-references";
constexpr std::string_view kChangedPath = "/api/app/config-changed";

// The application's event side as the routes see it: records what was sent, or refuses.
class ConfigRoutesEventRecorder final : public log::EventSink {
 public:
  struct Sent {
    std::string event;
    std::string payload_json;
  };

  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    // The lock is needed because a started server may run the handler on a runtime thread while
    // the test thread calls sent().
    std::lock_guard lock(mutex_);
    // A refusal stays in force once set and returns before anything is recorded, so an empty
    // sent() also shows that a refused event was not kept.
    if (refusal_) return std::unexpected(*refusal_);
    // Both views are copied into strings, because the caller's text need not outlive the call.
    sent_.push_back(Sent{std::string(event), std::string(payload_json)});
    return {};
  }
  void refuse_with(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  // Returns a copy made under the lock, so a test can index the result without holding the mutex.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::vector<Sent> sent_;
};

// A task store over a scratch folder, the routes registered over it, and the event recorder.
class ConfigRoutesFixture {
 public:
  // `tasks_file`: the content of "tasks.jsonl" before the store opens; none: no store.
  explicit ConfigRoutesFixture(std::optional<std::string> tasks_file, bool with_app_handle = true) {
    // The test is for presence, not content: an empty string would still open a store over an
    // empty file. With nullopt store_ stays null and no file is written, so neither store() nor
    // tasks_file() may be used then.
    if (tasks_file) {
      test_support::write_file(tasks_path(), *tasks_file);
      // The context takes plain addresses of fixture members, so the store must not be used after
      // those members are gone.
      store_ = task_store::TaskStore::open(
          scratch_.path(), task_store::StoreContext{
                               .runtime = &runtime_,
                               .task_control = &task_control_,
                               .session_lifecycle = &session_lifecycle_,
                               .neighbours = task_store::idle_neighbours([] { return nullptr; }),
                               .clock = &clock_});
    }
    ConfigRoutesContext context{.tasks = store_, .app_handle = nullptr};
    // The lambda keeps its own shared_ptr to the recorder, so what the routes emit and what
    // events() shows are the same object. Without this line the routes see an application that has
    // no handle yet.
    if (with_app_handle) context.app_handle = [events = events_] { return events; };
    auto added = add_config_routes(router_, std::move(context));
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // The streamed error() is evaluated only when the check fails, when there is an error to read.
    EXPECT_TRUE(added.has_value()) << added.error();
  }
  // Drops the fixture's own reference before any member is destroyed. The context given to the
  // routes carries another one, which goes with router_ or with the server that took the router
  // over.
  ~ConfigRoutesFixture() { store_.reset(); }

  // Goes from the route table straight to the handler, so the server's token, content type and
  // body checks take no part; the JSON header is sent even with a body that is not JSON. An
  // unknown path fails the test and yields a default answer.
  api::Answer call(std::string_view path, std::string body) {
    auto match = router_.match("POST", path);
    EXPECT_EQ(match.kind, api::RouteMatch::Kind::found) << path;
    if (match.kind != api::RouteMatch::Kind::found) return {};
    api::Request request{.method = "POST",
                         .path = std::string(path),
                         .query = "",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body)};
    // Waits for the handler's coroutine to finish, so its answer is complete when the test goes on
    // to look at files and events.
    return runtime_.block_on(match.route->handler(std::move(request)));
  }

  std::filesystem::path tasks_path() const { return scratch_.path() / "tasks.jsonl"; }
  std::string tasks_file() const { return test_support::read_file(tasks_path()); }
  api::Router& router() { return router_; }
  // Serves the routes on the fixture's runtime; the router is the server's from then on.
  std::unique_ptr<api::ManagementApi> start_server() {
    auto started = api::start_management_api(runtime_, std::move(router_));
    EXPECT_TRUE(started.has_value()) << started.error();
    // Returns null when the start failed, so the caller has to check the pointer before using it.
    return started ? std::move(*started) : nullptr;
  }
  task_store::TaskStore& store() { return *store_; }
  runtime::Runtime& runtime() { return runtime_; }
  ConfigRoutesEventRecorder& events() { return *events_; }

 private:
  // Members are destroyed in reverse order: the router and the store go before the registries,
  // runtime and clock they point to, and the scratch folder goes last. Keep that order when adding
  // a member.
  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "cfgroute"}};
  task_store::LifecycleRegistry task_control_;
  task_store::LifecycleRegistry session_lifecycle_;
  std::shared_ptr<task_store::TaskStore> store_;
  std::shared_ptr<ConfigRoutesEventRecorder> events_ =
      std::make_shared<ConfigRoutesEventRecorder>();
  api::Router router_;
};

std::string task_line(std::string id, std::optional<std::vector<std::string>> servers,
                      std::int64_t created_at) {
  Task task;
  task.id = std::move(id);
  // Reads task.id and not the parameter, which the line above has already moved from.
  task.name = "task " + task.id;
  task.workspace_id = "ws";
  task.workspace_path = "/tmp/ws";
  task.created_at = created_at;
  task.updated_at = created_at;
  // nullopt stands for a task without a server list, which is a different value from an empty
  // list.
  task.mcp_enabled_servers = std::move(servers);
  // One JSON document per line, with the newline included, so the results can be concatenated into
  // a whole task file.
  return task.to_json_text() + "\n";
}

// The table of the reference pass: two of four tasks name "a".
std::string four_tasks() {
  // Task t1 lists "a" twice but counts once: removing "a" turns it into {"b"} and t2 into an empty
  // list, while t3 and t4 stay as they are, giving taskUpdated 2.
  return task_line("t1", std::vector<std::string>{"a", "b", "a"}, 1'000) +
         task_line("t2", std::vector<std::string>{"a"}, 2'000) +
         task_line("t3", std::vector<std::string>{"c"}, 3'000) +
         task_line("t4", std::nullopt, 4'000);
}

// The body is compared as text, so key order and spacing are part of what is checked.
void expect_json_answer(api::Answer const& answer, std::string_view body) {
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, body);
  // Neither route is one whose answers must never be cached.
  EXPECT_TRUE(answer.headers.empty());
}

TEST(ConfigRoutes, registers_both_paths_once) {
  ConfigRoutesFixture fixture(std::nullopt);
  auto const remove = fixture.router().match("POST", kRemovePath);
  ASSERT_EQ(remove.kind, api::RouteMatch::Kind::found);
  EXPECT_EQ(remove.route->body, api::BodyUse::json);
  auto const changed = fixture.router().match("POST", kChangedPath);
  ASSERT_EQ(changed.kind, api::RouteMatch::Kind::found);
  // Any body, of any type, is accepted and dropped unread.
  EXPECT_EQ(changed.route->body, api::BodyUse::none);
  // The path is known but the method is not, which the router reports differently from a path it
  // has never heard of.
  EXPECT_EQ(fixture.router().match("GET", kChangedPath).kind, api::RouteMatch::Kind::wrong_method);

  // A second registration must fail without leaving a partial result, so the table has to keep its
  // former size.
  std::size_t const before = fixture.router().routes().size();
  auto again = add_config_routes(fixture.router(), ConfigRoutesContext{});
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(fixture.router().routes().size(), before);
}

TEST(ConfigRoutes, remove_references_answers_the_count_of_changed_tasks) {
  struct Case {
    std::string name;
    std::string body;
    std::string answer;
  };
  // The blank id check ignores surrounding blanks but the lookup does not: " a " is accepted as an
  // id and then matches no task, hence a count of 0 and not an error.
  std::vector<Case> const cases = {
      {"object", R"({"serverId":"a"})", R"({"cronUpdated":0,"ok":true,"taskUpdated":2})"},
      {"array form", R"(["a"])", R"({"cronUpdated":0,"ok":true,"taskUpdated":2})"},
      {"other keys are ignored", R"({"other":1,"serverId":"a"})",
       R"({"cronUpdated":0,"ok":true,"taskUpdated":2})"},
      {"the id as sent, blanks kept", R"({"serverId":" a "})",
       R"({"cronUpdated":0,"ok":true,"taskUpdated":0})"},
      {"no task lists it", R"({"serverId":"zz"})",
       R"({"cronUpdated":0,"ok":true,"taskUpdated":0})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, since a successful removal rewrites the file and would change
    // the count for the next one.
    ConfigRoutesFixture fixture(four_tasks());
    std::string const before = fixture.tasks_file();

    expect_json_answer(fixture.call(kRemovePath, c.body), c.answer);
    // taskUpdated is the last key of the answer, so its ending tells whether this case is meant to
    // change anything.
    bool const changed = c.answer.ends_with(":2}");
    // With a count of 0 the file must keep the same bytes; with 2 it must differ.
    EXPECT_EQ(fixture.tasks_file() != before, changed);
    // Reads the task through the store as well, so the change is checked in what the store serves
    // and not just on disk.
    auto const t1 = fixture.runtime().block_on(fixture.store().get("t1"));
    ASSERT_TRUE(t1.has_value());
    auto const expected =
        changed ? std::vector<std::string>{"b"} : std::vector<std::string>{"a", "b", "a"};
    EXPECT_EQ(t1->mcp_enabled_servers, std::optional(expected));
  }
}

// Three kinds of refusal are told apart: the route's own come as status 200 with "ok":false, JSON
// that does not fit the request as 422, and text that is not JSON as 400.
TEST(ConfigRoutes, remove_references_refusals) {
  struct Case {
    std::string name;
    std::optional<std::string> tasks_file;  // none: no task store
    // When set, the test blocks the temporary file the store writes, so the removal fails after
    // the id was accepted.
    bool write_fails = false;
    std::string body;
    unsigned status = 200;
    std::string answer;  // whole, or its start when `prefix`
    bool prefix = false;
  };
  std::vector<Case> const cases = {
      {"blank id", four_tasks(), false, R"({"serverId":"   "})", 200,
       R"({"error":"serverId is required","ok":false})"},
      {"Unicode blanks only", four_tasks(), false, "{\"serverId\":\"\\u3000\\t\"}", 200,
       R"({"error":"serverId is required","ok":false})"},
      {"blank id before the missing store", std::nullopt, false, R"({"serverId":""})", 200,
       R"({"error":"serverId is required","ok":false})"},
      {"no task store", std::nullopt, false, R"({"serverId":"a"})", 200,
       R"({"error":"Task store is not initialized","ok":false})"},
      {"read-only store", four_tasks() + "{broken\n", false, R"({"serverId":"a"})", 200,
       R"({"error":"Task cleanup failed: Task store is read-only because startup validation failed: )",
       true},
      {"rewrite fails", four_tasks(), true, R"({"serverId":"a"})", 200,
       R"({"error":"Task cleanup failed: Failed to open tasks tmp: )", true},
      {"no serverId", four_tasks(), false, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `serverId`", true},
      {"serverId twice", four_tasks(), false, R"({"serverId":"a","serverId":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `serverId`",
       true},
      {"empty array", four_tasks(), false, "[]", 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"not a string", four_tasks(), false, R"({"serverId":5})", 422,
       "Failed to deserialize the JSON body into the target type: serverId: invalid type: integer "
       "`5`",
       true},
      {"malformed JSON", four_tasks(), false, R"({"serverId":"a"}x)", 400,
       "Failed to parse the request body as JSON: trailing characters", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRoutesFixture fixture(c.tasks_file);
    // Without a store there is no file to read, so the later comparison is skipped for those
    // cases.
    std::optional<std::string> const before =
        c.tasks_file ? std::optional(fixture.tasks_file()) : std::nullopt;
    // A directory standing at the temporary file's name cannot be opened for writing, and the
    // "blocker" inside keeps it from being removed as an empty directory.
    if (c.write_fails)
      std::filesystem::create_directories(fixture.tasks_path().parent_path() / "tasks.jsonl.tmp" /
                                          "blocker");

    auto const answer = fixture.call(kRemovePath, c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(answer.body.starts_with(c.answer)) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer);
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.content_type, "application/json");
    }
    if (before) {
      // Whatever the reason for the refusal, the task file must keep its bytes.
      EXPECT_EQ(fixture.tasks_file(), *before);
      // The case with the broken line is left out here: its store failed startup validation, so
      // the test compares only the file.
      if (!c.tasks_file->ends_with("{broken\n")) {
        auto const t2 = fixture.runtime().block_on(fixture.store().get("t2"));
        ASSERT_TRUE(t2.has_value());
        // A successful removal would have emptied this list. Seeing "a" after a failed rewrite
        // shows that the store did not keep a change in memory that never reached the disk.
        EXPECT_EQ(t2->mcp_enabled_servers, std::optional(std::vector<std::string>{"a"}));
      }
    }
  }
}

TEST(ConfigRoutes, config_changed_sends_one_null_event_whatever_the_body) {
  // An empty body, valid JSON, plain text and cut-off JSON must lead to the same event, since the
  // route declares that it uses no body.
  std::vector<std::string> const bodies = {"", R"({"changed":["agents"]})", "not json at all",
                                           "[1,2"};
  for (auto const& body : bodies) {
    SCOPED_TRACE(body);
    LogCapture log;
    ConfigRoutesFixture fixture(std::nullopt);
    expect_json_answer(fixture.call(kChangedPath, body), R"({"ok":true})");
    auto const sent = fixture.events().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "app:config-changed");
    // The payload is the JSON text null, four characters, and not an empty string.
    EXPECT_EQ(sent[0].payload_json, "null");
    EXPECT_EQ(log.count("app:config-changed"), 0u);
  }
}

TEST(ConfigRoutes, config_changed_refusals) {
  {
    SCOPED_TRACE("no application handle yet");
    LogCapture log;
    // No handle is reported in the answer alone: nothing is sent and no log line is written.
    ConfigRoutesFixture fixture(std::nullopt, /*with_app_handle=*/false);
    expect_json_answer(fixture.call(kChangedPath, "{}"),
                       R"({"error":"App handle is not initialized","ok":false})");
    EXPECT_TRUE(fixture.events().sent().empty());
    EXPECT_TRUE(log.lines().empty());
  }
  {
    SCOPED_TRACE("the emission fails");
    LogCapture log;
    ConfigRoutesFixture fixture(std::nullopt);
    // Set after the routes were registered; it still takes effect because they share this
    // recorder.
    fixture.events().refuse_with("invalid event name `app:config-changed`");
    expect_json_answer(fixture.call(kChangedPath, "{}"),
                       R"({"error":"invalid event name `app:config-changed`","ok":false})");
    EXPECT_TRUE(fixture.events().sent().empty());
    // The answer carries the bare reason while the log adds the prefix, and it must be logged once
    // at warning level.
    EXPECT_EQ(log.count(log::LogLevel::warn,
                        "[management] Failed to emit app:config-changed: invalid event name "
                        "`app:config-changed`"),
              1u);
  }
}

// Holds copies of the parts a test checks, so they outlive the connection they came from.
struct ConfigRoutesReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One authenticated POST on a fresh connection, blocking.
ConfigRoutesReply post_to(api::ManagementApi const& server, std::string_view path,
                          std::string_view content_type, std::string body) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), server.port()});
  // Bounds a hang of the server under test; nothing here waits on time to pass.
  timeval patience{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // 11 is Beast's way of writing HTTP version 1.1.
  http::request<http::string_body> request(http::verb::post, std::string(path), 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(server.port()));
  // The started server expects its own token, which the direct calls of the other tests do not
  // need.
  request.set(http::field::authorization, "Bearer " + server.token());
  request.set(http::field::content_type, std::string(content_type));
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it must run after the body is assigned; without it the
  // server could not tell where the body ends.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  // The error_code overload turns a failed read into a test failure with its message instead of an
  // exception.
  http::read(socket, buffer, response, ec);
  EXPECT_FALSE(ec) << ec.message();
  return ConfigRoutesReply{.status = response.result_int(),
                           .content_type = std::string(response[http::field::content_type]),
                           .body = response.body()};
}

// Covers what a direct handler call leaves out: the token, the content type check and the way each
// route's declared body use is applied.
TEST(ConfigRoutes, answer_through_a_started_server) {
  LogCapture log;
  ConfigRoutesFixture fixture(four_tasks());
  auto server = fixture.start_server();
  ASSERT_TRUE(server);

  // A text/plain body passes here because this route takes no body, while the same type is refused
  // on the other route below.
  auto const changed = post_to(*server, kChangedPath, "text/plain", "anything");
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, R"({"ok":true})");
  EXPECT_EQ(fixture.events().sent().size(), 1u);

  // This request names a real server id but is turned away with 415 before any removal, so the
  // valid request that follows still finds both tasks and answers 2.
  auto const wrong_type = post_to(*server, kRemovePath, "text/plain", R"({"serverId":"a"})");
  EXPECT_EQ(wrong_type.status, 415u);

  auto const removed = post_to(*server, kRemovePath, "application/json", R"({"serverId":"a"})");
  EXPECT_EQ(removed.status, 200u);
  EXPECT_EQ(removed.content_type, "application/json");
  EXPECT_EQ(removed.body, R"({"cronUpdated":0,"ok":true,"taskUpdated":2})");
  // Stops serving while the fixture's store, runtime and recorder still exist.
  server->stop();
}

}  // namespace
}  // namespace quillop::control_plane
