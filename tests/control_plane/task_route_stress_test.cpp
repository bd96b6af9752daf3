// Many lifecycle requests, edits and document writes of one task at once, through the mounted route
// table over a real store and scheduler: each is answered with a refusal the routes give or a
// change, none waits forever, and the task that remains holds every change reported as made. Built
// with ThreadSanitizer, the same case looks for data races between the routes' locks.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "control_plane/task_routes.hpp"
#include "net/management_api/router.hpp"
#include "task_center/task.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_store/task_docs.hpp"

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using task_center::Task;
using task_center::TaskStatus;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;

struct Call {
  std::string path;
  boost::json::object body;
};

class TaskRouteStress : public ::testing::Test, protected ControlFixture {
 protected:
  void mount() {
    TaskRouteContext context;
    context.tasks = store_ptr();
    context.scheduler = scheduler_ptr();
    context.clock = &clock();
    ASSERT_TRUE(add_task_routes(router, std::move(context)));
  }

  // The route's answer, run on the runtime as the server would run it.
  std::future<api::Answer> send(Call const& call) {
    auto match = router.match("POST", call.path);
    EXPECT_EQ(match.kind, api::RouteMatch::Kind::found) << call.path;
    api::Request request{.method = "POST",
                         .path = call.path,
                         .query = "",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = boost::json::serialize(call.body)};
    return start(match.route->handler(std::move(request)));
  }

  api::Router router;
};

TEST_F(TaskRouteStress,
       run_status_edit_append_and_doc_writes_on_one_task_all_answer_and_all_stick) {
  open({control_task("t1", TaskStatus::todo)});
  give_app_handle();
  mount();

  // Rounds of six at once, so that the lifecycle requests meet the edits both inside and
  // outside their locks.
  constexpr int kRounds = 24;
  std::vector<Call> calls;
  std::vector<std::future<api::Answer>> pending;
  for (int i = 0; i < kRounds; ++i) {
    auto const n = std::to_string(i);
    std::vector<Call> round{
        {"/api/task/run", {{"id", "t1"}}},
        {"/api/task/update-status",
         {{"id", "t1"}, {"status", i % 3 == 0 ? "done" : "stopped"}, {"actor", "agent"}}},
        {"/api/task/rerun", {{"id", "t1"}}},
        {"/api/task/update", {{"id", "t1"}, {"name", "Name " + n}}},
        {"/api/task/append-session", {{"id", "t1"}, {"sessionId", "s-" + n}}},
        {"/api/task/write-doc", {{"id", "t1"}, {"doc", "task"}, {"content", "Doc " + n + "\n"}}},
    };
    std::vector<std::future<api::Answer>> sent;
    for (auto const& call : round) sent.push_back(send(call));
    for (auto& answer : sent) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "a request never ended";
      pending.push_back(std::move(answer));
    }
    calls.insert(calls.end(), round.begin(), round.end());
  }
  // Every refusal is one the routes give for a task in some state or a lock held elsewhere.
  auto const expected_refusal = [](std::string_view error) {
    return error == "task t1 is stopping or changing scheduler state; retry after it settles" ||
           error.starts_with("task is in state '") ||
           error.starts_with("rerun only valid from blocked/stopped/done/archived; current = '") ||
           error.starts_with(R"({"code":"invalid_transition")") ||
           error.starts_with(R"({"code":"update_rejected_running")");
  };

  std::set<std::string> appended;
  std::set<std::string> names;
  std::set<std::string> documents;
  std::size_t changes = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(calls[i].path);
    auto const answer = pending[i].get();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto const value = boost::json::parse(answer.body).as_object();
    ASSERT_TRUE(value.at("ok").is_bool()) << answer.body;
    if (value.at("ok") != true) {
      EXPECT_TRUE(expected_refusal(value.at("error").as_string())) << answer.body;
      continue;
    }
    ++changes;
    if (calls[i].path == "/api/task/append-session")
      appended.insert(std::string(calls[i].body.at("sessionId").as_string()));
    if (calls[i].path == "/api/task/update")
      names.insert(std::string(calls[i].body.at("name").as_string()));
    if (calls[i].path == "/api/task/write-doc")
      documents.insert(std::string(calls[i].body.at("content").as_string()));
  }
  // Appends wait for their locks instead of refusing, so each of them lands.
  EXPECT_EQ(appended.size(), static_cast<std::size_t>(kRounds));
  EXPECT_GT(changes, static_cast<std::size_t>(kRounds));

  // The task as the store keeps it and as its file holds it: every reported append is there,
  // and the name is one that some reported edit set.
  auto const task = *run(store().get("t1"));
  for (auto const& session : appended)
    EXPECT_NE(std::find(task.session_ids.begin(), task.session_ids.end(), session),
              task.session_ids.end())
        << session;
  if (!names.empty()) {
    EXPECT_TRUE(names.contains(task.name)) << task.name;
  }
  // The document holds the whole text of one write that was reported as made.
  if (!documents.empty()) {
    auto const folder = task_store::task_docs_dir("t1");
    ASSERT_TRUE(folder) << folder.error();
    std::ifstream doc(*folder / "task.md");
    std::string const text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(documents.contains(text)) << text;
    EXPECT_FALSE(std::filesystem::exists(*folder / "task.tmp"));
  }
  std::ifstream in(data_folder() / "tasks.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto const written = Task::deserialize(line);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, task);
  // Nothing is left holding the task.
  EXPECT_TRUE(run(task_scheduler::try_acquire_task_control(*core(), "t1")).has_value());
}

}  // namespace
}  // namespace quillop::control_plane
