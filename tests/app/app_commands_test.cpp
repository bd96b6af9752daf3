#include "app/ipc_table.hpp"
#include "app/main_window.hpp"
#include "app/platform_commands.hpp"

#include <gtest/gtest.h>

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
  framework::Builder builder;
  auto app = builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = {}, .log_folder = {}});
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
