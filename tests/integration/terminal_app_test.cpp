// Terminals of the staged application through its bridge, as the interface uses them: real
// login shells on pseudo-terminals, their output read off `quillop-ipc --events`, their
// processes off /proc, and the exits that must leave none of them behind.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "support/process_session.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillop::integration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::session_members;

// Iterating as unsigned char keeps bytes above 127 positive: 0xe4 becomes 228, where a signed char
// would give -28, outside a byte's range.
json::array bytes_of(std::string const& text) {
  json::array bytes;
  for (unsigned char byte : text) bytes.push_back(byte);
  return bytes;
}

class TerminalApp : public ::testing::Test {
 protected:
  // The event tap starts before any terminal exists, so the first output of a shell is not missed.
  // A test that needs another shell has to name it here, because the variable is set before the
  // launch.
  void start(std::string const& shell = "/bin/bash") {
    // Inherited too: the launch keeps this program's own entry ahead of the options' one.
    shell_variable.emplace("SHELL", shell);
    LaunchOptions options;
    options.environment = {{"SHELL", shell}};
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, options));
    tap.emplace(home.path);
    ASSERT_TRUE(tap->start_and_wait(**client));
  }
  json::object call(std::string const& command, json::object args) { return (*client)->call(command, args); }

  // The port 4321 is only a recognisable number: the first test expects the shell to show it as
  // QUILLOP_PORT.
  json::object create(std::string const& id, std::string const& workspace) {
    return call("cmd_terminal_create", {{"workspacePath", workspace}, {"rows", 24}, {"cols", 80},
                                        {"terminalId", id}, {"sidecarPort", 4321}});
  }
  json::object write(std::string const& id, std::string const& text) {
    return call("cmd_terminal_write", {{"terminalId", id}, {"data", bytes_of(text)}});
  }
  // The terminal's output so far, joined from its data events.
  std::string output_of(std::string const& id) const {
    // Bytes are joined across events before anyone searches them, so a word or a character split
    // between two events is still found.
    std::string joined;
    for (auto const& payload : tap->payload_values("terminal:data:" + id))
      for (auto const& byte : payload.as_array()) joined.push_back(static_cast<char>(byte.to_number<int>()));
    return joined;
  }
  // The terminal also echoes what is typed, so the text looked for should be one that only the
  // executed command prints, such as 42 for a typed $((6*7)).
  bool shows(std::string const& id, std::string const& text) const {
    return eventually([&] { return output_of(id).find(text) != std::string::npos; });
  }
  // The shell's pid, as the shell itself prints it.
  int shell_pid(std::string const& id) {
    // The echoed command holds "pid:$((0+$$)):", whose middle is not a number, while the shell's
    // answer reads like "pid:1234:". Only the second passes the digit check.
    write(id, "echo pid:$((0+$$)):\n");
    int pid = -1;
    eventually([&] {
      auto const text = output_of(id);
      // Every occurrence is tried, since the echoed command usually comes first. Without a closing
      // colon the candidate is empty and refused, so a number that has arrived only in part is not
      // taken.
      for (auto at = text.find("pid:"); at != std::string::npos; at = text.find("pid:", at + 1)) {
        auto const end = text.find(':', at + 4);
        auto const digits = end == std::string::npos ? "" : text.substr(at + 4, end - at - 4);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
          pid = std::stoi(digits);
          return true;
        }
      }
      return false;
    });
    // Still -1 if no complete number appeared before the wait ran out.
    return pid;
  }
  // Three terminals "<prefix>1" to "<prefix>3" in a started application; their shells' pids.
  void start_shells(std::string const& prefix, std::vector<int>& pids) {
    // The pids come back through a parameter because the ASSERT macros need a method that returns
    // void.
    ASSERT_NO_FATAL_FAILURE(start());
    for (auto const* number : {"1", "2", "3"}) {
      ASSERT_EQ(create(prefix + number, scratch.path().string())["ok"], true);
      pids.push_back(shell_pid(prefix + number));
      ASSERT_GT(pids.back(), 0);
    }
  }
  // Uses the shell's pid as the session id, which holds because a login shell on its own terminal
  // leads its session.
  bool session_ends(int pid, std::chrono::milliseconds patience) {
    return eventually([&] { return session_members(pid).empty(); }, patience);
  }

  // Declared first, so it is destroyed last and the variable stays set until the application and
  // the tap are gone.
  std::optional<test_support::ScopedVariable> shell_variable;
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  test_support::ScratchDir scratch;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  std::optional<IpcEventTap> tap;
};

TEST_F(TerminalApp, a_terminal_runs_a_login_shell_in_the_workspace_and_closes_with_its_session) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The shell's `pwd` is compared with this path, so symbolic links in the temporary directory are
  // resolved beforehand.
  std::string const workspace = fs::canonical(scratch.path()).string();
  auto created = create("t1", workspace);
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  EXPECT_EQ(created["result"], "t1");
  EXPECT_EQ(create("t1", workspace)["error"], "Terminal t1 already exists");
  // With no id given, the application makes one up.
  auto generated = call("cmd_terminal_create", {{"workspacePath", workspace}, {"rows", 24}, {"cols", 80}});
  ASSERT_EQ(generated["ok"], true);
  std::string const uuid(generated["result"].as_string());
  EXPECT_EQ(uuid.size(), 36U);
  // In the 8-4-4-4-12 layout of a UUID, index 14 (8+1+4+1) is the version digit, and 4 marks a
  // random one.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);

  EXPECT_EQ(write("t1", "echo $((6*7))-$QUILLOP_TERMINAL-$QUILLOP_PORT-$TERM-$COLORTERM-$TERM_PROGRAM; pwd\n")["result"], nullptr);
  EXPECT_TRUE(shows("t1", "42-1-4321-xterm-256color-truecolor-Quillop")) << output_of("t1");
  // The terminal turns a newline into CR LF on output; including it also proves that the path ends
  // there.
  EXPECT_TRUE(shows("t1", workspace + "\r\n"));
  EXPECT_EQ(call("cmd_terminal_resize", {{"terminalId", "t1"}, {"rows", 30}, {"cols", 100}})["ok"], true);
  // `stty size` prints rows before columns. The echoed command has "$(" after "size=", so it
  // cannot match the expected text.
  write("t1", "echo size=$(stty size)=\n");
  EXPECT_TRUE(shows("t1", "size=30 100="));
  EXPECT_EQ(call("cmd_terminal_resize", {{"terminalId", "t1"}, {"rows", 0}, {"cols", 0}})["ok"], true);
  auto empty = call("cmd_terminal_write", {{"terminalId", "t1"}, {"data", json::array{}}});
  EXPECT_EQ(empty["ok"], true);
  EXPECT_EQ(empty["result"], nullptr);
  // 65 is a valid byte but 256 is one too many, so the whole call is refused as a bad argument.
  auto refused = call("cmd_terminal_write", {{"terminalId", "t1"}, {"data", json::array{65, 256}}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(std::string(refused["error"].as_string()).starts_with("invalid args `data` for command `cmd_terminal_write`"));

  // A missing workspace is no error: the terminal opens and its shell starts in the home
  // directory.
  ASSERT_EQ(create("away", (fs::path(workspace) / "missing").string())["ok"], true);
  write("away", "echo \"at:$(pwd):\"\n");
  EXPECT_TRUE(shows("away", "at:" + home.path.string() + ":"));

  // The octal bytes 344, 270 and 255 are e4, b8 and ad, one UTF-8 character sent in two parts 0.2
  // s apart. Decoding each part separately would spoil it; passing raw bytes on does not.
  write("t1", "printf 'mark:'; printf '\\344'; sleep 0.2; printf '\\270\\255\\n'\n");
  EXPECT_TRUE(shows("t1", "mark:\xe4\xb8\xad"));

  int const pid = shell_pid("t1");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(call("cmd_terminal_close", {{"terminalId", "t1"}})["result"], nullptr);
  EXPECT_TRUE(eventually([&] { return !tap->payloads("terminal:exit:t1").empty(); }));
  // Exactly one exit event, with a null payload; a second one would make the lists differ.
  EXPECT_EQ(tap->payloads("terminal:exit:t1"), std::vector<std::string>{"null"});
  EXPECT_TRUE(session_ends(pid, std::chrono::seconds(1))) << "nothing of the session, no zombie, within 1 s";
  EXPECT_TRUE(eventually([&] { return day_logs(home).find("[terminal] Closed terminal t1") != std::string::npos; }));
  EXPECT_EQ(write("t1", "x")["error"], "Terminal t1 not found");

  EXPECT_EQ(call("cmd_terminal_close", {{"terminalId", "never"}})["result"], nullptr);
  EXPECT_EQ(day_logs(home).find("never"), std::string::npos) << "an unknown id logs nothing";
}

// Here no close command is sent: the application has to notice the shell's end by itself, report
// it, and only then drop the terminal.
TEST_F(TerminalApp, an_exit_typed_in_the_shell_self_cleans_the_terminal) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(create("t2", scratch.path().string())["ok"], true);
  int const pid = shell_pid("t2");
  write("t2", "exit\n");
  EXPECT_TRUE(eventually([&] { return tap->payloads("terminal:exit:t2") == std::vector<std::string>{"null"}; }));
  EXPECT_TRUE(eventually([&] {
    auto const logs = day_logs(home);
    auto const exited = logs.find("[terminal] Shell exited for terminal t2");
    auto const cleaned = logs.find("[terminal] Self-cleaned dead session t2");
    return exited != std::string::npos && cleaned != std::string::npos && exited < cleaned;
  }));
  EXPECT_EQ(write("t2", "x")["error"], "Terminal t2 not found");
  EXPECT_TRUE(session_ends(pid, std::chrono::seconds(5)));
}

// The bad shell path does not disturb the launch. It surfaces as the error of the create call, and
// the id stays unknown to later writes.
TEST_F(TerminalApp, a_shell_that_does_not_exist_registers_nothing) {
  ASSERT_NO_FATAL_FAILURE(start("/nonexistent"));
  auto created = create("t1", scratch.path().string());
  EXPECT_EQ(created["error"], "Failed to spawn shell '/nonexistent': No such file or directory");
  EXPECT_EQ(write("t1", "x")["error"], "Terminal t1 not found");
}

TEST_F(TerminalApp, a_quit_closes_every_shell) {
  std::vector<int> pids;
  ASSERT_NO_FATAL_FAILURE(start_shells("q", pids));
  EXPECT_EQ(call("__shell.quit", {})["ok"], true);
  EXPECT_TRUE(app->wait_for_exit().has_value());
  // The application has already exited, so its log is complete and needs no polling.
  EXPECT_NE(day_logs(home).find("[terminal] Closed 3 terminal(s) on shutdown (residual=0)"), std::string::npos);
  for (int pid : pids) EXPECT_TRUE(session_ends(pid, std::chrono::seconds(2))) << pid;
}

// Unlike a quit, SIGKILL lets no shutdown code run, so this test looks at the sessions alone and
// expects no closing line in the log.
TEST_F(TerminalApp, a_killed_application_leaves_no_shell_behind) {
  std::vector<int> pids;
  ASSERT_NO_FATAL_FAILURE(start_shells("k", pids));
  ::kill(app->pid(), SIGKILL);
  EXPECT_TRUE(app->wait_for_exit().has_value());
  // The master closes with the application, which hangs every shell's terminal up.
  for (int pid : pids) EXPECT_TRUE(session_ends(pid, std::chrono::seconds(2))) << pid;
}

}  // namespace
}  // namespace quillop::integration
