#include "runtime/runtime.hpp"
#include "app/ipc_table.hpp"
#include "app/main_window.hpp"
#include "app/platform_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/json.hpp>

namespace quillop::app {
namespace {

TEST(IpcTable, looks_names_up_exactly) {
  EXPECT_NE(find_command("cmd_get_platform"), nullptr);
  for (char const* near : {"CMD_GET_PLATFORM", "cmd_get_platform ", " cmd_get_platform", "cmd_get_platfor", ""})
    EXPECT_EQ(find_command(near), nullptr) << near;
  for (auto const& entry : command_table()) {
    EXPECT_EQ(find_command(entry.name), &entry);
    EXPECT_GE(entry.name.size(), 11u);
    EXPECT_LE(entry.name.size(), 41u);
  }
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

boost::asio::awaitable<CommandResult> echo_tab(CommandCall call) {
  auto tab = call.args().required<std::string>("tabId");
  if (!tab) co_return std::unexpected(boost::json::value(tab.error()));
  if (*tab == "throw") throw std::runtime_error("the body broke");
  co_return boost::json::value(*tab);
}

TEST(IpcTable, an_asynchronous_entry_decodes_and_answers_from_a_runtime_task) {
  runtime::Runtime runtime;
  framework::Builder builder;
  auto app = builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = {}, .log_folder = {},
                            .runtime = &runtime});
  ASSERT_TRUE(app.has_value());
  CommandEntry entry{.name = "cmd_test_async", .mode = CommandMode::asynchronous, .sync_body = nullptr, .async_body = &echo_tab};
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
    std::promise<framework::Answer> answered;
    framework::Invocation invocation{"cmd_test_async", boost::json::parse(c.args),
                                     framework::Resolver([&](framework::Answer given) { answered.set_value(given); }), "main"};
    dispatch(entry, (*app)->handle(), invocation);
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.args;
    auto answer = future.get();
    EXPECT_EQ(answer.ok, c.ok) << c.args;
    EXPECT_EQ(answer.value, c.value.c_str()) << c.args;
  }
}

}  // namespace
}  // namespace quillop::app
