/*
 * Drives the four terminal commands by name with JSON arguments and checks the answer or the exact
 * error text. Each call runs on a second thread while the test thread moves the manual clock, so a
 * command that sleeps on that clock can still end. The manager is handed to the harness's app
 * inside the tests that need it, which lets the first test see the commands without one.
 */
#include "terminal/commands.hpp"

#include "support/command_harness.hpp"
#include "terminal/terminal_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

namespace quillop::terminal {
namespace {

namespace json = boost::json;
using test_support::error_text;

class TerminalCommands : public testing::TerminalTest {
 protected:
  // The kill of a close sleeps on the manual clock, which moves while the call runs.
  framework::CommandResult call(std::string_view name, json::value args) {
    // Capturing by reference holds because the answer is waited for before this function returns.
    // `args` is moved out, so the lambda can run only once.
    auto answer = std::async(std::launch::async, [&] {
      return harness_.call(commands(), name, framework::Payload(std::move(args)));
    });
    pump_until_ready(answer);
    return answer.get();
  }
  test_support::CommandHarness harness_{runtime_};
};

TEST_F(TerminalCommands, without_the_manager_every_command_says_so) {
  // One object carries the keys of all four commands, so the missing manager is what gets reported
  // and not a missing argument.
  for (auto name : {"cmd_terminal_create", "cmd_terminal_write", "cmd_terminal_resize", "cmd_terminal_close"})
    EXPECT_EQ(error_text(call(name, json::object{{"terminalId", "t"}, {"workspacePath", "/"}, {"rows", 1}, {"cols", 1}, {"data", json::array{}}})),
              "terminals are not available")
        << name;
}

TEST_F(TerminalCommands, the_argument_reader_refuses_values_outside_their_types) {
  harness_.app().manage(manager_);
  struct Case {
    char const* command;
    json::value args;
    std::string starts_with;
  };
  // The numbers lie just past their ranges: -1 and 256 for a byte, -1 and 65536 for a 16-bit size.
  // In the first case the 1 is valid, so one bad element is enough to refuse the whole array.
  std::vector<Case> const cases = {
      {"cmd_terminal_write", json::object{{"terminalId", "t"}, {"data", json::array{1, 256}}},
       "invalid args `data` for command `cmd_terminal_write`: "},
      {"cmd_terminal_write", json::object{{"terminalId", "t"}, {"data", json::array{-1}}},
       "invalid args `data` for command `cmd_terminal_write`: "},
      {"cmd_terminal_create", json::object{{"rows", 24}, {"cols", 80}},
       "invalid args `workspacePath` for command `cmd_terminal_create`: command cmd_terminal_create missing required key workspacePath"},
      {"cmd_terminal_create", json::object{{"workspacePath", "/"}, {"rows", -1}, {"cols", 80}},
       "invalid args `rows` for command `cmd_terminal_create`: "},
      {"cmd_terminal_resize", json::object{{"terminalId", "t"}, {"rows", 1}, {"cols", 65536}},
       "invalid args `cols` for command `cmd_terminal_resize`: "},
  };
  for (auto const& c : cases) {
    auto const text = error_text(call(c.command, c.args));
    EXPECT_TRUE(text.starts_with(c.starts_with)) << c.command << ": " << text;
  }
  EXPECT_TRUE(ids().empty()) << "a refused call opened nothing";
}

TEST_F(TerminalCommands, the_commands_answer_as_the_interface_expects) {
  harness_.app().manage(manager_);
  auto created = call("cmd_terminal_create", json::object{{"workspacePath", workspace_.path().string()},
                                                          {"rows", 24},
                                                          {"cols", 80},
                                                          {"terminalId", "t1"},
                                                          {"sidecarPort", 4321}});
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(*created, json::value("t1"));
  // The terminal echoes the typed line with the variable's name still in it, so "joined-4321" can
  // come only from the shell having expanded it.
  std::string const line = "echo joined-$QUILLOP_PORT\n";
  json::array bytes;
  for (unsigned char byte : line) bytes.push_back(byte);
  // Success without a value is a JSON null.
  EXPECT_EQ(call("cmd_terminal_write", json::object{{"terminalId", "t1"}, {"data", bytes}}), framework::CommandResult(nullptr));
  EXPECT_TRUE(events_->wait_for_output("t1", "joined-4321"));
  EXPECT_EQ(call("cmd_terminal_write", json::object{{"terminalId", "t1"}, {"data", json::array{}}}),
            framework::CommandResult(nullptr));
  EXPECT_EQ(call("cmd_terminal_resize", json::object{{"terminalId", "t1"}, {"rows", 0}, {"cols", 0}}),
            framework::CommandResult(nullptr));
  EXPECT_EQ(error_text(call("cmd_terminal_resize", json::object{{"terminalId", "t9"}, {"rows", 1}, {"cols", 1}})),
            "Terminal t9 not found");
  EXPECT_EQ(call("cmd_terminal_close", json::object{{"terminalId", "t1"}}), framework::CommandResult(nullptr));
  // A second close of the same id succeeds just like the first, while the write after it reports
  // the terminal as not found.
  EXPECT_EQ(call("cmd_terminal_close", json::object{{"terminalId", "t1"}}), framework::CommandResult(nullptr));
  EXPECT_EQ(error_text(call("cmd_terminal_write", json::object{{"terminalId", "t1"}, {"data", json::array{65}}})),
            "Terminal t1 not found");
}

}  // namespace
}  // namespace quillop::terminal
