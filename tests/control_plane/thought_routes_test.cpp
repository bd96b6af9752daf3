// The thought routes and the task creation routes, mounted from the task route table over a
// real task store and thought store in a scratch folder: their answers, the link of a task to
// the thought it was made from, and the refusals before and after the stores.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_plane/task_routes.hpp"
#include "control_plane/thought_routes.hpp"
#include "json/json.hpp"
#include "net/management_api/router.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/thought_fixture.hpp"
#include "task_center/alignment_session_metadata.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_docs.hpp"
#include "task_store/task_store.hpp"
#include "thought/thought_store.hpp"

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
namespace stdfs = std::filesystem;

enum class Stores { both, tasks_only, thoughts_only, none };

class ThoughtRoutesTest : public ::testing::Test {
 protected:
  void mount(Stores stores = Stores::both) {
    stdfs::create_directories(workspace());
    fixture_ = test_support::write_thought_fixture(thoughts_root());
    TaskRouteContext context;
    if (stores == Stores::both || stores == Stores::tasks_only)
      context.tasks = task_store::TaskStore::open(
          scratch_.path(), task_store::StoreContext{
                               .runtime = &runtime_,
                               .task_control = &task_control_,
                               .session_lifecycle = &session_lifecycle_,
                               .neighbours = task_store::idle_neighbours([] { return nullptr; }),
                               .clock = &clock_});
    if (stores == Stores::both || stores == Stores::thoughts_only)
      context.thoughts = thought::ThoughtStore::open(
          thoughts_root(), thought::ThoughtStoreContext{.runtime = &runtime_, .clock = &clock_});
    context.clock = &clock_;
    tasks_ = context.tasks;
    thoughts_ = context.thoughts;
    auto added = add_task_routes(router_, std::move(context));
    ASSERT_TRUE(added) << added.error();
  }
  ~ThoughtRoutesTest() override {
    tasks_.reset();
    thoughts_.reset();
  }

  api::Answer call(std::string method, std::string path, std::string body_or_query) {
    auto match = router_.match(method, path);
    EXPECT_EQ(match.kind, api::RouteMatch::Kind::found) << method << " " << path;
    if (match.kind != api::RouteMatch::Kind::found) return {};
    api::Request request{.method = method, .path = path, .query = "", .headers = {}, .body = ""};
    if (method == "GET")
      request.query = std::move(body_or_query);
    else {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = std::move(body_or_query);
    }
    return runtime_.block_on(match.route->handler(std::move(request)));
  }
  boost::json::object ok_answer(std::string method, std::string path, std::string input) {
    auto answer = call(method, path, std::move(input));
    EXPECT_EQ(answer.status, 200u);
    auto value = boost::json::parse(answer.body);
    EXPECT_EQ(answer.body, json::serialize(value)) << "keys in byte order at every depth";
    EXPECT_EQ(value.at("ok"), true) << answer.body;
    return value.as_object();
  }
  std::vector<std::string> listed_ids(std::string query) {
    std::vector<std::string> out;
    auto const answer = ok_answer("GET", "/api/thought/list", std::move(query));
    for (auto const& thought : answer.at("thoughts").as_array())
      out.emplace_back(thought.at("id").as_string());
    return out;
  }
  std::string direct_body(std::string extra) const {
    return R"({"name":"From a thought","executor":"agent","workspaceId":"w-1","workspacePath":")" +
           workspace().string() + R"(","taskMdContent":"# Do it\n","executionMode":"once")" +
           extra + "}";
  }

  stdfs::path thoughts_root() const { return scratch_.path() / "thoughts"; }
  stdfs::path workspace() const { return scratch_.path() / "work"; }

  test_support::ScratchDir scratch_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "throute"}};
  task_store::LifecycleRegistry task_control_;
  task_store::LifecycleRegistry session_lifecycle_;
  std::shared_ptr<task_store::TaskStore> tasks_;
  std::shared_ptr<thought::ThoughtStore> thoughts_;
  api::Router router_;
  test_support::ThoughtFixture fixture_;
};

TEST_F(ThoughtRoutesTest, lists_thoughts_by_the_query_with_their_keys_sorted) {
  mount();
  auto const all = ok_answer("GET", "/api/thought/list", "archived=all");
  auto const& first = all.at("thoughts").as_array().at(0);
  EXPECT_EQ(
      json::serialize(first),
      R"({"content":"Buy milk #Home\r\nand bread","convertedTaskIds":[],"createdAt":1700000100000,"id":")" +
          fixture_.crlf_id +
          R"(","images":[],"tags":["Home","errand"],"updatedAt":1700000100000})");
  EXPECT_EQ(all.at("thoughts").as_array().at(2).at("archived"), true);

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  std::vector<Case> const cases = {
      {"", {fixture_.crlf_id, fixture_.lf_id}},
      {"limit=0", {}},
      {"limit=%2B1", {fixture_.crlf_id}},
      {"limit=99", {fixture_.crlf_id, fixture_.lf_id}},
      {"archived=archived", {fixture_.archived_id}},
      {"archived=ARCHIVED", {fixture_.crlf_id, fixture_.lf_id}},
      {"archived=true", {fixture_.crlf_id, fixture_.lf_id}},
      {"archived=all&tag=WORK", {fixture_.lf_id, fixture_.archived_id}},
      {"tag=wor", {}},
      {"query=", {fixture_.crlf_id, fixture_.lf_id}},
      {"query=MILK+%23home", {fixture_.crlf_id}},
      {"tag", {}},
  };
  for (auto const& item : cases) EXPECT_EQ(listed_ids(item.query), item.ids) << item.query;
}

TEST_F(ThoughtRoutesTest, refuses_an_unreadable_query_before_the_store) {
  mount(Stores::none);
  for (std::string query : {"limit=-1", "limit=x", "tag=a&tag=b"}) {
    auto answer = call("GET", "/api/thought/list", query);
    EXPECT_EQ(answer.status, 400u) << query;
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << answer.body;
  }
}

TEST_F(ThoughtRoutesTest, answers_without_a_thought_store) {
  mount(Stores::tasks_only);
  std::string const refusal = R"({"error":"thought store not initialized","ok":false})";
  EXPECT_EQ(call("GET", "/api/thought/list", "").body, refusal);
  EXPECT_EQ(call("POST", "/api/thought/create", R"({"content":"x"})").body, refusal);
}

TEST_F(ThoughtRoutesTest, creates_a_thought_listed_first_and_logged) {
  mount();
  clock_.advance(std::chrono::hours(1));  // later than every thought of the fixture
  test_support::LogCapture log;
  auto const created =
      ok_answer("POST", "/api/thought/create", R"({"content":"Plan #idea and #plan","extra":1})");
  auto const& thought = created.at("thought").as_object();
  std::string const id(thought.at("id").as_string());
  EXPECT_EQ(json::serialize(thought),
            R"({"content":"Plan #idea and #plan","convertedTaskIds":[],)"
            R"("createdAt":1700003600000,"id":")" +
                id + R"(","images":[],"tags":["idea","plan"],"updatedAt":1700003600000})");
  EXPECT_EQ(log.level_of("[thought] created id=" + id + " tags=[\"idea\", \"plan\"]"),
            log::LogLevel::info);
  EXPECT_TRUE(stdfs::is_regular_file(thoughts_root() / "2023-11" / (id + ".md")));
  EXPECT_EQ(listed_ids("").at(0), id);

  auto const empty =
      ok_answer("POST", "/api/thought/create", R"({"content":"","images":["a.png"]})");
  EXPECT_EQ(empty.at("thought").at("tags"), boost::json::array());
  EXPECT_EQ(empty.at("thought").at("images"), boost::json::array({"a.png"}));
  EXPECT_TRUE(log.contains(" tags=[]"));
}

TEST_F(ThoughtRoutesTest, refuses_a_create_it_cannot_read_or_write) {
  mount();
  EXPECT_EQ(call("POST", "/api/thought/create", R"({"images":[]})").status, 422u);
  EXPECT_EQ(call("POST", "/api/thought/create", R"({"content":"x","images":null})").status, 422u);
  test_support::LogCapture log;
  // Every month folder but the fixture's is a file where a folder should be.
  clock_.set_system_now(std::chrono::milliseconds(1706745600000));  // 2024-02
  test_support::write_file(thoughts_root() / "2024-02", "not a folder");
  auto answer = call("POST", "/api/thought/create", R"({"content":"#lost"})");
  auto value = boost::json::parse(answer.body);
  EXPECT_EQ(value.at("ok"), false);
  EXPECT_TRUE(
      std::string(value.at("error").as_string()).starts_with("Failed to create thought dir: "))
      << answer.body;
  EXPECT_FALSE(log.contains("[thought] created"));
  EXPECT_EQ(listed_ids("").size(), 2u);
}

TEST_F(ThoughtRoutesTest, create_direct_links_the_source_thought) {
  mount();
  clock_.advance(std::chrono::minutes(5));
  auto const created = ok_answer("POST", "/api/task/create-direct",
                                 direct_body(R"(,"sourceThoughtId":")" + fixture_.lf_id + "\""));
  auto const& task = created.at("task").as_object();
  std::string const task_id(task.at("id").as_string());
  EXPECT_EQ(task.at("status"), "todo");
  EXPECT_EQ(task.at("sourceThoughtId"), fixture_.lf_id.c_str());
  auto stored = runtime_.block_on(tasks_->get(task_id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::serialize(task), json::serialize(stored->to_json_value()));

  auto const listed = ok_answer("GET", "/api/thought/list", "");
  auto const& thought = listed.at("thoughts").as_array().at(0);
  EXPECT_EQ(thought.at("id"), fixture_.lf_id.c_str()) << "the link moves the thought to the top";
  EXPECT_EQ(thought.at("convertedTaskIds"),
            boost::json::array({"t-1", boost::json::string(task_id)}));
  EXPECT_NE(test_support::read_file(thoughts_root() / "2023-11" / (fixture_.lf_id + ".md"))
                .find("convertedTaskIds: [\"t-1\",\"" + task_id + "\"]"),
            std::string::npos);
}

TEST_F(ThoughtRoutesTest, create_direct_answers_the_task_when_its_thought_cannot_be_linked) {
  mount();
  test_support::LogCapture log;
  auto const created =
      ok_answer("POST", "/api/task/create-direct", direct_body(R"(,"sourceThoughtId":"nope")"));
  std::string const task_id(created.at("task").at("id").as_string());
  EXPECT_EQ(log.level_of("[task] created " + task_id +
                         " but thought link_task failed for thought nope: Thought not found: nope"),
            log::LogLevel::warn);

  // A thought file that cannot be written: the task stands, the thought is unchanged.
  stdfs::create_directories(thoughts_root() / "2023-11" / (fixture_.lf_id + ".md.tmp"));
  auto const second = ok_answer("POST", "/api/task/create-direct",
                                direct_body(R"(,"sourceThoughtId":")" + fixture_.lf_id + "\""));
  std::string const second_id(second.at("task").at("id").as_string());
  EXPECT_TRUE(log.contains("[task] created " + second_id +
                           " but thought link_task failed for thought " + fixture_.lf_id +
                           ": open thought tmp: "));
  EXPECT_TRUE(runtime_.block_on(tasks_->get(second_id)));
  auto const thoughts = runtime_.block_on(thoughts_->list({}));
  EXPECT_EQ(thoughts.at(1).converted_task_ids, std::vector<std::string>{"t-1"});
}

TEST_F(ThoughtRoutesTest, create_direct_without_a_thought_store_still_creates) {
  mount(Stores::tasks_only);
  auto const created =
      ok_answer("POST", "/api/task/create-direct", direct_body(R"(,"sourceThoughtId":"any")"));
  EXPECT_TRUE(runtime_.block_on(tasks_->get(std::string(created.at("task").at("id").as_string()))));
}

TEST_F(ThoughtRoutesTest, create_routes_refuse_before_and_relay_the_store) {
  mount(Stores::thoughts_only);
  std::string const missing = R"({"error":"task store not initialized","ok":false})";
  EXPECT_EQ(call("POST", "/api/task/create-direct", direct_body("")).body, missing);
  EXPECT_EQ(
      call("POST", "/api/task/create-from-alignment",
           R"({"name":"n","executor":"agent","alignmentSessionId":"a-1","executionMode":"once"})")
          .body,
      missing);
  auto const wrong = call("POST", "/api/task/create-direct", R"({"name": 5})");
  EXPECT_EQ(wrong.status, 422u);
  EXPECT_EQ(wrong.body,
            "Failed to deserialize the JSON body into the target type: name: invalid type: integer "
            "`5`, expected a "
            "string at line 1 column 10");
}

TEST_F(ThoughtRoutesTest, create_direct_relays_the_store_refusal) {
  mount();
  auto answer = call("POST", "/api/task/create-direct",
                     direct_body(R"(,"managedKind":"memory_gardener","sourceThoughtId":")" +
                                 fixture_.lf_id + "\""));
  EXPECT_EQ(
      answer.body,
      R"({"error":"Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces","ok":false})");
  EXPECT_EQ(runtime_.block_on(thoughts_->list({})).at(1).converted_task_ids,
            std::vector<std::string>{"t-1"});
}

TEST_F(ThoughtRoutesTest, create_from_alignment_links_the_thought_the_session_recorded) {
  mount();
  auto folder = task_store::task_docs_dir("align-thought-1");
  ASSERT_TRUE(folder) << folder.error();
  stdfs::create_directories(*folder);
  task_center::AlignmentSessionMetadata metadata{.workspace_id = "w-1",
                                                 .workspace_path = workspace().string(),
                                                 .source_thought_id = fixture_.crlf_id,
                                                 .created_at = 1700000000000};
  test_support::write_file(*folder / "metadata.json", metadata.to_file_text());
  test_support::write_file(*folder / "task.md", "# Aligned\n");
  auto const created =
      ok_answer("POST", "/api/task/create-from-alignment",
                R"({"name":"Aligned","executor":"agent","alignmentSessionId":"align-thought-1",)"
                R"("executionMode":"once"})");
  std::string const task_id(created.at("task").at("id").as_string());
  EXPECT_EQ(created.at("task").at("sourceThoughtId"), fixture_.crlf_id.c_str());
  auto const thoughts = runtime_.block_on(thoughts_->list({}));
  auto crlf = std::find_if(thoughts.begin(), thoughts.end(),
                           [&](auto const& t) { return t.id == fixture_.crlf_id; });
  ASSERT_NE(crlf, thoughts.end());
  EXPECT_EQ(crlf->converted_task_ids, std::vector<std::string>{task_id});
}

}  // namespace
}  // namespace quillop::control_plane
