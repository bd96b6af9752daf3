// The thought and task creation routes of the staged application, called with curl on the
// port and token a sidecar is started with: a thought created over the API, a task created
// from it, and the thought listing the task afterwards through the API, the bridge and its
// file.
#include "integration/app_process.hpp"
#include "integration/management_access.hpp"
#include "integration/process_probe.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Drives one running application over HTTP, over the bridge and through its files, and expects all
// three to agree. The fixture starts the application, waits for the port file, finds the global
// sidecar's process from it and reads the port and bearer header from that process. Requests go
// through a spawned curl, whose output is parsed as JSON. The test is a chain: the thought's id
// goes into the task request, and the task's id is then looked for in the thought, so its steps
// cannot be reordered.
extern char** environ;

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class ThoughtRoutesApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    LaunchOptions options;
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, std::move(options)));
    // The interface asks for the global sidecar after the bind, so it has the endpoint.
    ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
    // The wait above must have succeeded before this dereference, as an empty optional here would
    // be undefined behaviour; the fatal assertion leaves SetUp in that case.
    int const global_pid = sidecar_pid_on(*port_file(home), home.path);
    ASSERT_GT(global_pid, 0);
    ASSERT_NO_FATAL_FAILURE(read_management_access(global_pid, api, app->errors()));
  }

  // curl against the API: the answer's body, or "curl failed" when it did not end well.
  std::string curl(std::string const& method, std::string const& target,
                   std::string const& body = "") {
    // No shell is involved, so targets and bodies need no quoting. Without a fail option curl
    // exits with 0 on an HTTP error status too, so a refusal's body is returned like any other
    // answer and only transport trouble ends as "curl failed".
    std::vector<std::string> arguments{
        "curl", "-sS",        "--max-time",
        "20",   "-X",         method,
        "-H",   api.bearer(), "http://127.0.0.1:" + std::to_string(api.port) + target};
    if (method == "POST") {
      arguments.insert(arguments.end(),
                       {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    // These pointers refer into the strings of `arguments`, which must not change or grow until
    // the spawn has returned. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto const output = home.path / "curl.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each call reuses the same output file, so truncation is what keeps a shorter answer from
    // ending in the remains of a longer one. It also means that calls must not overlap.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int const error = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error itself, and on failure there is no child to wait for.
    if (error != 0) return "curl failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "curl failed";
    return read_text(output);
  }

  // A failed check here does not stop the test, and an unparsable answer comes back as an empty
  // object. Callers therefore assert that a key is present before they use at(), which throws on a
  // missing one.
  json::object ok_answer(std::string const& method, std::string const& target,
                         std::string const& body = "") {
    auto const text = curl(method, target, body);
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    EXPECT_FALSE(ec) << target << ": " << text;
    if (ec || !value.is_object()) return {};
    EXPECT_EQ(value.as_object()["ok"], true) << target << ": " << text;
    return value.as_object();
  }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::unique_ptr<AppProcess> app;
  ManagementAccess api;
};

TEST_F(ThoughtRoutesApp, a_task_created_from_a_thought_is_listed_by_the_thought) {
  auto created =
      ok_answer("POST", "/api/thought/create", R"({"content":"Pick up the keys at the #bar"})");
  ASSERT_TRUE(created.contains("thought"));
  auto const thought_id = std::string(created["thought"].at("id").as_string());
  EXPECT_EQ(created["thought"].at("tags"), json::array({"bar"}));
  EXPECT_TRUE(eventually([&] {
    return day_logs(home).find("[thought] created id=" + thought_id + " tags=[\"bar\"]") !=
           std::string::npos;
  }));

  // The thought was stored with the tag "bar", so a hit for "BAR" shows that the tag filter
  // ignores case.
  auto listed = ok_answer("GET", "/api/thought/list?tag=BAR");
  ASSERT_EQ(listed["thoughts"].as_array().size(), 1u);
  EXPECT_EQ(listed["thoughts"].as_array()[0].at("id"), thought_id.c_str());

  json::object input{{"name", "Keys"},
                     {"executor", "agent"},
                     {"workspaceId", "w-keys"},
                     {"workspacePath", workspace.string()},
                     {"taskMdContent", "# Keys\n"},
                     {"executionMode", "once"},
                     {"sourceThoughtId", thought_id}};
  auto task = ok_answer("POST", "/api/task/create-direct", json::serialize(input));
  ASSERT_TRUE(task.contains("task"));
  auto const task_id = std::string(task["task"].at("id").as_string());
  EXPECT_EQ(task["task"].at("status"), "todo");
  EXPECT_EQ(task["task"].at("sourceThoughtId"), thought_id.c_str());

  auto after = ok_answer("GET", "/api/thought/list");
  ASSERT_EQ(after["thoughts"].as_array().size(), 1u);
  EXPECT_EQ(after["thoughts"].as_array()[0].at("convertedTaskIds"),
            json::array({json::string(task_id)}));

  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client);
  auto answer =
      client->call("cmd_thought_list", json::object{{"filter", json::object{{"tag", "bar"}}}});
  ASSERT_EQ(answer["ok"], true) << json::serialize(answer);
  EXPECT_EQ(answer["result"].as_array().at(0).at("convertedTaskIds"),
            json::array({json::string(task_id)}));

  // The thought file carries the link, in the month folder of its creation.
  bool found = false;
  // Looking through every month folder avoids computing the month, which could change while the
  // test runs. `found` makes the test fail if no folder holds the file, since the check inside
  // would then never run.
  for (auto const& month : std::filesystem::directory_iterator(home.data() / "thoughts")) {
    auto const file = month.path() / (thought_id + ".md");
    if (!std::filesystem::exists(file)) continue;
    found = true;
    EXPECT_NE(read_text(file).find("convertedTaskIds: [\"" + task_id + "\"]\n"), std::string::npos);
  }
  EXPECT_TRUE(found);

  // A source thought that does not exist: the task is still made.
  input["sourceThoughtId"] = "no-such-thought";
  // The rest of the request is unchanged, so the unknown thought id is the only difference from
  // the call that succeeded. The failed link shows up in the log, not in the answer.
  auto orphan = ok_answer("POST", "/api/task/create-direct", json::serialize(input));
  ASSERT_TRUE(orphan.contains("task"));
  auto const orphan_id = std::string(orphan["task"].at("id").as_string());
  EXPECT_TRUE(eventually([&] {
    return day_logs(home).find(
               "[task] created " + orphan_id +
               " but thought link_task failed for thought no-such-thought: Thought not found: "
               "no-such-thought") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quillop::integration
