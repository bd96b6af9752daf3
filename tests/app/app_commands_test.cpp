#include "runtime/runtime.hpp"
#include "app/ipc_table.hpp"
#include "app/main_window.hpp"
#include "app/commands.hpp"
#include "fs/file_lock.hpp"
#include "identity/data_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <stdexcept>

#include <boost/json.hpp>

namespace quillop::app {
namespace {

TEST(IpcTable, looks_names_up_exactly) {
  auto const& table = ipc_table();
  EXPECT_NE(table.find("cmd_get_platform"), nullptr);
  for (char const* near : {"CMD_GET_PLATFORM", "cmd_get_platform ", " cmd_get_platform", "cmd_get_platfor", ""})
    EXPECT_EQ(table.find(near), nullptr) << near;
  for (auto const& entry : table.commands()) {
    EXPECT_EQ(table.find(entry.name), &entry);
    EXPECT_GE(entry.name.size(), 11u);
    EXPECT_LE(entry.name.size(), 41u);
    // Exactly one body: the JSON one or the raw-bytes one, a function or, for a runtime task,
    // a coroutine (which an in-place attempt may stand before).
    bool const has_task = entry.runs == framework::CommandRuns::runtime_task ||
                          entry.runs == framework::CommandRuns::in_place_or_runtime_task;
    EXPECT_EQ(entry.body != nullptr || entry.bytes_body != nullptr, !has_task) << entry.name;
    // An in-place-or-task command has one attempt, of the value or of the written-text form.
    EXPECT_EQ((entry.attempt != nullptr) + (entry.text_attempt != nullptr),
              entry.runs == framework::CommandRuns::in_place_or_runtime_task ? 1 : 0)
        << entry.name;
    EXPECT_FALSE(entry.body != nullptr && entry.bytes_body != nullptr) << entry.name;
    if (entry.bytes_body != nullptr) {
      EXPECT_EQ(entry.runs, framework::CommandRuns::blocking_pool) << entry.name;
    }
    int const tasks = (entry.task != nullptr) + (entry.bytes_task != nullptr) + (entry.text_task != nullptr);
    EXPECT_EQ(tasks > 0, has_task) << entry.name;
    EXPECT_LE(tasks, 1) << entry.name;
  }
}

TEST(IpcTable, joins_every_area_and_refuses_a_name_listed_twice) {
  EXPECT_TRUE(check_ipc_table());
  for (char const* name : {"cmd_get_platform", "cmd_start_global_sidecar", "cmd_ensure_session_sidecar",
                           "cmd_detect_runtimes", "cmd_inbox_deliver", "cmd_list_session_metadata",
                           "cmd_workspace_dir_tree", "cmd_workspace_download_bytes"})
    EXPECT_NE(ipc_table().find(name), nullptr) << name;
  framework::CommandTable const twice{commands(), std::span(commands().data() + 2, 1)};
  auto const refused = twice.check_unique();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "duplicate IPC command cmd_get_device_id");
  // Until start-up refuses it, a name listed twice finds the first listed.
  ASSERT_EQ(twice.commands()[2].name, "cmd_get_device_id");
  EXPECT_EQ(twice.find("cmd_get_device_id"), &twice.commands()[2]);
}

TEST(IpcTable, answers_the_platform_whatever_the_payload) {
  runtime::Runtime runtime;
  framework::Builder builder;
  auto app = builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = {}, .log_folder = {}, .runtime = &runtime});
  ASSERT_TRUE(app.has_value());
  for (framework::Payload payload : std::vector<framework::Payload>{boost::json::object(), boost::json::parse(R"({"x":[1]})"),
                                                                    boost::json::value(nullptr), framework::RawBytes{1}}) {
    std::optional<framework::Answer> answer;
    framework::Invocation invocation{"cmd_get_platform", payload, framework::Resolver([&](framework::Answer given) { answer = given; }), "main"};
    EXPECT_TRUE(invoke_command((*app)->handle(), invocation));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, "linux-x86_64");
  }
  framework::Invocation unknown{"CMD_GET_PLATFORM", boost::json::object(), framework::Resolver([](framework::Answer) {}), "main"};
  EXPECT_FALSE(invoke_command((*app)->handle(), unknown));
}

// Only a command that runs in place is answered where the call arrives; every other call is
// left untouched for the main loop.
TEST(IpcTable, answers_in_place_only_what_runs_in_place) {
  runtime::Runtime runtime;
  framework::Builder builder;
  builder.in_place_handler(invoke_command_in_place);
  auto app = builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = {}, .log_folder = {}, .runtime = &runtime});
  ASSERT_TRUE(app.has_value());
  // No main loop runs: an answer can only come from the calling thread.
  std::optional<framework::Answer> answer;
  (*app)->handle().invoke(framework::Invocation{"cmd_get_platform", boost::json::object(),
                                                framework::Resolver([&](framework::Answer given) { answer = given; }), "main"});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, "linux-x86_64");
  // A command that tries in place first answers there when its attempt does: the sign-in
  // status without its service gives its error at once.
  std::optional<framework::Answer> status;
  (*app)->handle().invoke(framework::Invocation{"cmd_grok_auth_status", boost::json::object(),
                                                framework::Resolver([&](framework::Answer given) { status = given; }), "main"});
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->ok);
  EXPECT_EQ(boost::json::serialize(status->value), R"({"code":"internal","message":"Grok 登录服务不可用","retryable":false})");
  for (char const* name : {"cmd_record_renderer_boot_event", "cmd_get_device_id", "cmd_fsync_path", "CMD_GET_PLATFORM",
                           "__shell.windows"}) {
    bool answered = false;
    framework::Invocation invocation{name, boost::json::object(),
                                     framework::Resolver([&](framework::Answer) { answered = true; }), "main"};
    EXPECT_FALSE(invoke_command_in_place((*app)->handle(), invocation)) << name;
    EXPECT_FALSE(answered) << name;
  }
  for (auto const& entry : ipc_table().commands()) {
    if (entry.runs == framework::CommandRuns::in_place) {
      EXPECT_NE(entry.body, nullptr) << entry.name;
    }
  }
}

TEST(MainWindow, builds_dark_only_for_an_exact_dark_appearance) {
  EXPECT_EQ(building_color("dark"), dark_startup_color);
  EXPECT_EQ(building_color("light"), light_startup_color);
  EXPECT_EQ(building_color("Dark"), light_startup_color);
  EXPECT_EQ(building_color("system"), light_startup_color);
  EXPECT_EQ(dark_startup_color, (framework::Color{23, 24, 27, 255}));
  EXPECT_EQ(light_startup_color, (framework::Color{244, 245, 247, 255}));
}

}  // namespace
}  // namespace quillop::app

namespace quillop::app {
namespace {

boost::asio::awaitable<framework::CommandResult> echo_tab(framework::CommandCall call) {
  auto tab = call.args().required<std::string>("tabId");
  if (!tab) co_return std::unexpected(boost::json::value(tab.error()));
  if (*tab == "throw") throw std::runtime_error("the body broke");
  co_return boost::json::value(*tab);
}

framework::CommandResult echo_tab_now(framework::CommandCall const& call) {
  auto tab = call.args().required<std::string>("tabId");
  if (!tab) return std::unexpected(boost::json::value(tab.error()));
  if (*tab == "throw") throw std::runtime_error("the body broke");
  return boost::json::value(*tab);
}

// Each way a body runs decodes, answers and words a failure alike.
TEST(IpcTable, every_kind_of_entry_decodes_and_answers_through_the_one_dispatcher) {
  runtime::Runtime runtime;
  framework::Builder builder;
  auto app = builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = {}, .log_folder = {},
                            .runtime = &runtime});
  ASSERT_TRUE(app.has_value());
  std::array const entries = {framework::as_runtime_task("cmd_test_async", &echo_tab),
                              framework::on_main_thread("cmd_test_async", &echo_tab_now),
                              framework::on_blocking_pool("cmd_test_async", &echo_tab_now)};
  struct Case {
    char const* args;
    bool ok;
    std::string value;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"tabId":"t1"})", true, "t1"},
           {R"({})", false, "invalid args `tabId` for command `cmd_test_async`: command cmd_test_async missing required key tabId"},
           {R"({"tabId":"throw"})", false, "command cmd_test_async failed: the body broke"},
       }) {
    for (auto const& entry : entries) {
    std::promise<framework::Answer> answered;
    framework::Invocation invocation{"cmd_test_async", boost::json::parse(c.args),
                                     framework::Resolver([&](framework::Answer given) { answered.set_value(given); }), "main"};
    framework::dispatch(entry, (*app)->handle(), invocation);
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.args;
    auto answer = future.get();
    EXPECT_EQ(answer.ok, c.ok) << c.args;
    EXPECT_EQ(answer.value, c.value.c_str()) << c.args;
    }
  }
}

}  // namespace
}  // namespace quillop::app

namespace quillop::app {
namespace {

// The device id may wait on its lock folder (and flushes the file it writes), so its
// commands must not hold the main thread: while another holder keeps the lock, the dispatch
// returns unanswered, and the answer comes once the lock is free.
TEST(IpcTable, the_device_id_commands_wait_for_their_lock_off_the_main_thread) {
  auto data = identity::quillop_data_dir();
  ASSERT_TRUE(data.has_value());
  std::filesystem::create_directories(*data);
  runtime::Runtime runtime;
  framework::Builder builder;
  auto app = builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = {}, .log_folder = {}, .runtime = &runtime});
  ASSERT_TRUE(app.has_value());
  // Both commands are asked while the lock is held: the first answer fills the process's
  // cache of the id, after which neither would need the lock, so neither may come first.
  std::optional<fs::file_lock::HeldLock> held;
  {
    auto taken = fs::file_lock::acquire_blocking(*data / "device_id.lock", fs::file_lock::FileLockOptions{});
    ASSERT_TRUE(taken.has_value());
    held.emplace(std::move(*taken));
  }
  std::vector<std::string> const names = {"cmd_get_device_id", "cmd_get_device_identity"};
  std::vector<std::promise<framework::Answer>> answered(names.size());
  std::vector<std::future<framework::Answer>> futures;
  for (std::size_t i = 0; i < names.size(); ++i) {
    futures.push_back(answered[i].get_future());
    framework::Invocation invocation{names[i], boost::json::object(),
                                     framework::Resolver([&answered, i](framework::Answer given) { answered[i].set_value(given); }), "main"};
    ASSERT_TRUE(invoke_command((*app)->handle(), invocation));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(futures[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout) << names[i] << " answered on the dispatch";
  held.reset();
  std::vector<framework::Answer> answers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << names[i];
    answers.push_back(futures[i].get());
    EXPECT_TRUE(answers.back().ok) << names[i];
  }
  EXPECT_EQ(answers[1].value.as_object().at("deviceId"), answers[0].value) << "one id, whichever command made it";
}

}  // namespace
}  // namespace quillop::app
