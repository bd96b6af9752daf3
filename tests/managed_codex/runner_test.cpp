/*
 * Covers the running of the managed tool: cleaning its output of credentials, building its command
 * and environment, and capturing its result under a time limit. The command tests plant a fake
 * tool below a temporary home, steer it through small files in its home folder and read back what
 * it logged there. Time-outs are measured on the fixture's manual clock, while waiting for real
 * processes uses the steady clock.
 */
#include "managed_codex/runner.hpp"

#include "managed_codex_fixture.hpp"

#include <signal.h>

#include <future>
#include <thread>

namespace quillop::managed_codex {
namespace {

using testing::ManagedCodexTest;
using namespace std::chrono_literals;

TEST(ManagedCodexRedaction, strips_credentials_urls_and_tokens) {
  std::string const token40 = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  struct Case {
    std::string text;
    std::string redacted;
  };
  // The rows fix where redaction starts and stops. A key word takes its value and the separator
  // behind it, which is why "next" follows directly. A run of 24 token characters is replaced, one
  // of 23 is not, and a colon splits 30 characters into runs of 15 and 14. The limit is 1000
  // characters: "ab " plus 998 is 1001, so one is cut and the marker added, and é counts as one.
  // The long rows use "!" because as many letters would be replaced as a token.
  Case const cases[] = {
      {"", ""},
      {"refresh_token=abc next", "refresh_token=<redacted>next"},
      {R"({"access_token":"abc","expires":1})", R"({"access_token":<redacted>"expires":1})"},
      {"Authorization: Bearer " + token40, "Authorization:<redacted>Bearer <redacted-token>"},
      {"apikey sk-live-value", "<redacted><redacted>"},
      {"API_KEY", "<redacted>"},
      // The Kelvin sign lower-cases to "k": the key word is found by the full mapping.
      {"api\u212Aey=v rest", "api\u212Aey=<redacted>rest"},
      {"été token_auth x", "été token_auth x"},
      {"see https://chatgpt.example/login now", "see <redacted-url> now"},
      {"HTTPS://short", "HTTPS://short"},
      {"bEaReR", "Bearer <redacted>"},
      {std::string(23, 'a'), std::string(23, 'a')},
      {std::string(24, 'a'), "<redacted-token>"},
      {std::string(15, 'a') + ":" + std::string(14, 'b'), std::string(15, 'a') + ":" + std::string(14, 'b')},
      {"a    b\t\tc", "a b c"},
      {"\n\n  first\r\n\nthird  \n", "first\n\nthird"},
      {std::string(1000, '!'), std::string(1000, '!')},
      {"a " + std::string(998, '!'), "a " + std::string(998, '!')},
      {"ab " + std::string(998, '!'), "ab " + std::string(997, '!') + "...<truncated>"},
      {"é " + std::string(999, '!'), "é " + std::string(998, '!') + "...<truncated>"},
  };
  for (auto const& c : cases) EXPECT_EQ(redact_managed_codex_output(c.text), c.redacted) << c.text;
}

TEST(ManagedCodexRedaction, combining_keeps_the_non_empty_streams_in_order) {
  // Both streams are redacted, and the line feed between them appears when neither is empty.
  EXPECT_EQ(combine_sanitized_output("", ""), "");
  EXPECT_EQ(combine_sanitized_output("", "Not logged in"), "Not logged in");
  EXPECT_EQ(combine_sanitized_output("out", "err"), "out\nerr");
  EXPECT_EQ(combine_sanitized_output("open https://x.test", "api_key=sk-1"), "open <redacted-url>\napi_key=<redacted>");
}

// Adds nothing to the fixture; it gives the tests below a suite name of their own.
class CommandRunner : public ManagedCodexTest {};

TEST_F(CommandRunner, without_a_proven_install_nothing_is_created_or_started) {
  auto const run = run_codex_capture(status_arguments(), 15s, context());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Managed Codex runtime 0.146.0 is not installed");
  // The install check comes before the home folder is made, so a refused run leaves no trace on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(codex_home_folder()));
}

TEST_F(CommandRunner, a_file_in_place_of_the_home_folder_stops_the_build) {
  // With a proven install in place, the command gets past the install check and fails at the
  // folder.
  plant();
  std::filesystem::create_directories(data());
  std::ofstream(codex_home_folder()) << "not a folder";
  auto const command = managed_codex_command(status_arguments());
  ASSERT_FALSE(command);
  EXPECT_TRUE(command.error().starts_with("[managed-codex] Cannot create CODEX_HOME: ")) << command.error();
}

TEST_F(CommandRunner, the_tool_sees_only_the_allow_list_and_the_managed_home) {
  auto const executable = plant();
  test_support::ScopedVariable shell("SHELL", "/bin/bash");
  test_support::ScopedVariable secret("X_SECRET", "do-not-pass");
  // SHELL, X_SECRET and this CODEX_HOME must not reach the tool. The two proxy spellings get
  // different ports, so the checks below can tell that both are passed on under their own names.
  test_support::ScopedVariable own_home("CODEX_HOME", (home() / "elsewhere").string());
  test_support::ScopedVariable upper("HTTPS_PROXY", "http://127.0.0.1:9/");
  test_support::ScopedVariable lower("https_proxy", "http://127.0.0.1:8/");
  test_support::ScopedVariable lang("LANG", "C.UTF-8");
  std::filesystem::create_directories(codex_home_folder());
  // Starts wider than 0700, so that the tightening checked below has something to change.
  std::filesystem::permissions(codex_home_folder(), std::filesystem::perms(0755));

  auto const run = run_codex_capture(status_arguments(), 15s, context());
  ASSERT_TRUE(run) << run.error();
  // A tool that ran and exited with a failure is still a result; success tells how it ended.
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->stderr_text, "Not logged in");
  EXPECT_EQ(tool_file("fake-argv.log"), "-c cli_auth_credentials_store=\"file\" login status\n");
  // The map is not const because operator[] below needs to insert. The absent names are checked
  // with count first, since [] would create them.
  auto env = tool_environment();
  EXPECT_EQ(env.count("SHELL"), 0u);
  EXPECT_EQ(env.count("X_SECRET"), 0u);
  EXPECT_EQ(env["CODEX_HOME"], codex_home_folder().string());
  EXPECT_EQ(env["QUILLOP_RUNTIME_SOURCE"], "managed-provider");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://127.0.0.1:9/");
  EXPECT_EQ(env["https_proxy"], "http://127.0.0.1:8/");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["HOME"], home().string());
  EXPECT_EQ(mode_of(codex_home_folder()), 0700u) << "an existing folder is tightened";
  EXPECT_EQ(mode_of(codex_home_folder() / "logs"), 0700u);
  EXPECT_EQ(mode_of(codex_home_folder() / "sessions"), 0700u);
  EXPECT_EQ(managed_codex_command({"x"}).value().program, executable);
}

TEST_F(CommandRunner, a_capture_reports_the_exit_and_trimmed_lossy_streams) {
  plant();
  struct Case {
    char const* output;
    char const* exit;
    bool success;
    std::string stdout_text;
  };
  // Output is trimmed at both ends and an invalid byte becomes U+FFFD. What was printed before a
  // failing exit is kept.
  Case const cases[] = {
      {"", "0", true, ""},
      {"\n  Logged in\xFF  \n\n", "0", true, "Logged in\xEF\xBF\xBD"},
      {"partial", "1", false, "partial"},
  };
  for (auto const& c : cases) {
    steer("fake-status-output", c.output);
    steer("fake-status-exit", c.exit);
    auto const run = run_codex_capture(status_arguments(), 15s, context());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->success, c.success) << c.exit;
    EXPECT_EQ(run->stdout_text, c.stdout_text);
    EXPECT_EQ(run->stderr_text, "");
  }
}

TEST_F(CommandRunner, a_tool_that_outlives_the_time_out_is_killed_even_when_a_grandchild_holds_its_pipe) {
  plant();
  struct Case {
    char const* name;
    bool grandchild;
  };
  for (auto const& c : {Case{"a sleeping tool", false}, Case{"a grandchild holding stdout", true}}) {
    // The log of the previous round would otherwise end the wait below before this tool has
    // started.
    std::filesystem::remove(codex_home_folder() / "fake-argv.log");
    steer("fake-sleep", "30");
    if (c.grandchild) steer("fake-grandchild", "30");
    // The call blocks until the tool ends or time runs out, so it needs its own thread while this
    // one moves the clock.
    auto running = std::async(std::launch::async, [&] { return run_codex_capture(status_arguments(), 15s, context()); });
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(codex_home_folder() / "fake-argv.log") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // The wait is for content and not for the file alone, as the pid is parsed further down.
    if (c.grandchild)
      while (tool_file("fake-grandchild.pid").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    clock_.advance(15s);
    // The limit is passed only when more than 15 s have gone by, so the call must still be running
    // here; the next millisecond ends it.
    EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout) << c.name << ": exactly the time-out is not more";
    clock_.advance(1ms);
    // Without the kill, or if the capture waited for the pipe to close, the grandchild could hold
    // the call open past this bound.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << c.name;
    auto const run = running.get();
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error(), "[managed-codex] Codex command timed out") << c.name;
    if (c.grandchild) {
      auto const pid = std::stoi(tool_file("fake-grandchild.pid"));
      // Signal 0 delivers nothing and merely asks whether the process exists. The test then has to
      // kill the grandchild itself, as the time-out did not reach it.
      EXPECT_EQ(::kill(pid, 0), 0) << "the grandchild left the group and still holds the pipe";
      ::kill(pid, SIGKILL);
      std::filesystem::remove(codex_home_folder() / "fake-grandchild");
    }
  }
}

}  // namespace
}  // namespace quillop::managed_codex
