/*
 * Covers the decisions made before the command-line script starts: whether the arguments ask for
 * it, which port text is passed on, what program, arguments and environment the launch gets, and
 * where the resources lie. These are checked on returned values alone, so no process is started
 * and the paths need not exist.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace quillop::app::cli {
namespace {

TEST(Cli, switches_mode_only_on_a_whole_word_in_any_position) {
  struct Case {
    std::vector<std::string> arguments;
    bool cli;
  };
  // Matching is case-sensitive and needs the whole argument: "task" switches even in second place,
  // but "TASK" and "tasks" do not. The failure message tests for the empty list first, because
  // back() on an empty vector is undefined.
  for (auto const& c : std::vector<Case>{
           {{}, false},
           {{"--minimized"}, false},
           {{"x", "task"}, true},
           {{"TASK"}, false},
           {{"Task"}, false},
           {{"--version"}, false},
           {{"-v"}, false},
           {{"tasks"}, false},
           {{"-h"}, true},
           {{"cc-plugin"}, true},
           {{"--quillop-cli-bootstrap"}, true},
           {{"diagnose"}, true},
       })
    EXPECT_EQ(is_cli_mode(c.arguments), c.cli) << (c.arguments.empty() ? "(none)" : c.arguments.back());
}

TEST(Cli, keeps_a_port_only_when_the_trimmed_text_is_a_16_bit_number) {
  struct Case {
    char const* text;
    std::optional<std::string> port;
  };
  // The result is the trimmed text and not a number, so "+8080" keeps its plus sign. 65535 is the
  // highest 16-bit value, and 65536 is refused.
  for (auto const& c : std::vector<Case>{
           {" 31415 \n", "31415"},
           {"65535", "65535"},
           {"65536", std::nullopt},
           {"+8080", "+8080"},
           {"80a", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-1", std::nullopt},
           {"++1", std::nullopt},
       })
    EXPECT_EQ(parse_port_text(c.text), c.port) << c.text;
}

TEST(Cli, hands_the_script_every_argument_but_the_bootstrap_word_and_the_loopback_no_proxy) {
  // The bootstrap word appears twice to show that each occurrence is dropped, not just the first.
  std::vector<std::string> arguments{"--quillop-cli-bootstrap", "task", "--quillop-cli-bootstrap", "list"};
  auto launch = build_script_launch("/app/Resources/nodejs/bin/node", "/app/Resources/cli/quillop.js", arguments, "31415");
  EXPECT_EQ(launch.program, "/app/Resources/nodejs/bin/node");
  EXPECT_EQ(launch.arguments, (std::vector<std::string>{"/app/Resources/cli/quillop.js", "task", "list"}));
  using Variables = std::vector<std::pair<std::string, std::string>>;
  std::string loopback = "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";
  EXPECT_EQ(loopback.size(), 63u);
  // Both spellings of the variable are set because programs differ in which one they read. The
  // comparison also fixes the order, with the port first.
  EXPECT_EQ(launch.environment, (Variables{{"QUILLOP_PORT", "31415"}, {"NO_PROXY", loopback}, {"no_proxy", loopback}}));
  auto without_port = build_script_launch("n", "s", std::vector<std::string>{"--quillop-cli-bootstrap"}, std::nullopt);
  EXPECT_EQ(without_port.arguments, (std::vector<std::string>{"s"}));
  // Without a port just the two proxy variables remain; no empty QUILLOP_PORT is added.
  EXPECT_EQ(without_port.environment.size(), 2u);
}

TEST(Cli, finds_resources_two_levels_above_the_executable) {
  EXPECT_EQ(resource_base("/opt/app/bin/quillop"), "/opt/app");
  // Removing the file name and then its folder leaves the root. For "/quillop" the second step has
  // nothing left to remove, so the root stays.
  EXPECT_EQ(resource_base("/bin/quillop"), "/");
  EXPECT_EQ(resource_base("/quillop"), "/");
}

}  // namespace
}  // namespace quillop::app::cli
