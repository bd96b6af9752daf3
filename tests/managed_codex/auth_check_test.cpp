/*
 * Checks how auth_state_from_login_status turns a run of the status command into a sign-in state.
 * Each test plants a fake runtime, steers its output, exit code or delay through named settings,
 * and calls the check with the fixture's context. The state depends on the runtime being usable,
 * on the exit code and on the printed text, in that order. The fixture's clock supplies the time,
 * so timestamps are exact and a timeout needs no real waiting.
 */
#include "managed_codex/auth_check.hpp"

#include "managed_codex_fixture.hpp"

namespace quillop::managed_codex {
namespace {

using testing::ManagedCodexTest;

class SignInCheck : public ManagedCodexTest {};

TEST_F(SignInCheck, the_status_command_decides_the_sign_in_state) {
  plant();
  struct Case {
    char const* name;
    char const* output;
    char const* exit;
    char const* status;
    std::optional<std::string> method;
    std::optional<std::string> error;
  };
  auto const api_key = "Managed Codex Provider requires ChatGPT subscription login, not API key auth";
  // Exit code 0 alone is not enough: the text must point to ChatGPT or a subscription, and any
  // mention of an API key outranks that. With a failing exit code the output becomes the error,
  // with key values redacted. A silent failure therefore has an empty error, which differs from
  // nullopt.
  Case const cases[] = {
      {"an API key", "Logged in using an API key", "0", "invalid", "api-key", api_key},
      {"an API key beside ChatGPT wording", "Logged in with apikey; chatgpt plan detected", "0", "invalid", "api-key",
       api_key},
      {"ChatGPT", "Logged in using ChatGPT", "0", "valid", "chatgpt", std::nullopt},
      {"a subscription", "Active Subscription", "0", "valid", "chatgpt", std::nullopt},
      {"the web application's host", "Signed in at chatgpt.example", "0", "valid", "chatgpt", std::nullopt},
      {"neither", "Logged in", "0", "invalid", std::nullopt,
       "Managed Codex could not verify ChatGPT subscription login from Codex status output"},
      {"signed out", "Not logged in", "1", "logged-out", std::nullopt, "Not logged in"},
      {"silent failure", "", "1", "invalid", std::nullopt, ""},
      {"another failure, redacted", "error: bad api_key=sk-123", "2", "invalid", std::nullopt,
       "error: bad api_key=<redacted>"},
  };
  for (auto const& c : cases) {
    // Both settings are rewritten for each case, so nothing carries over from the one before.
    steer("fake-status-output", c.output);
    steer("fake-status-exit", c.exit);
    auto const auth = auth_state_from_login_status(context());
    EXPECT_EQ(auth.status, c.status) << c.name;
    EXPECT_EQ(auth.authMethod, c.method) << c.name;
    EXPECT_EQ(auth.error, c.error) << c.name;
    EXPECT_EQ(auth.accountEmail, std::nullopt) << c.name;
    EXPECT_EQ(auth.verifiedAt, "2023-11-14T22:13:20+00:00") << c.name;
  }
}

TEST_F(SignInCheck, the_check_tightens_the_credentials_file_and_creates_none) {
  plant();
  auto const auth_file = test_support::fake_codex_home(home()) / "auth.json";
  std::ofstream(auth_file) << "{}";
  // Starts with wider permissions, so that 0600 afterwards can only come from the check.
  std::filesystem::permissions(auth_file, std::filesystem::perms(0644));
  EXPECT_EQ(auth_state_from_login_status(context()).status, "valid");
  EXPECT_EQ(mode_of(auth_file), 0600u);
  std::filesystem::remove(auth_file);
  EXPECT_EQ(auth_state_from_login_status(context()).status, "logged-out");
  // The check may tighten an existing credentials file but must not create one.
  EXPECT_FALSE(std::filesystem::exists(auth_file));
}

TEST_F(SignInCheck, a_runtime_that_is_not_usable_is_unknown_and_nothing_runs) {
  auto record = test_support::proven_install_record();
  // Without this field the planted record no longer proves the install, so the runtime counts as
  // unusable.
  record.erase("platformSignature");
  plant(record);
  auto const auth_file = test_support::fake_codex_home(home()) / "auth.json";
  std::ofstream(auth_file) << "{}";
  std::filesystem::permissions(auth_file, std::filesystem::perms(0644));
  auto const auth = auth_state_from_login_status(context());
  // Compares the whole state: apart from the status, each field must keep its default, including
  // the time of verification.
  EXPECT_EQ(auth, (ManagedCodexAuthState{.status = "unknown"}));
  // The fake command leaves this log when it runs, so its absence shows that nothing was started.
  // The unchanged 0644 below shows that the credentials file was left alone too.
  EXPECT_FALSE(std::filesystem::exists(codex_home_folder() / "fake-argv.log"));
  EXPECT_EQ(mode_of(auth_file), 0644u);
}

TEST_F(SignInCheck, a_run_that_fails_is_an_error_state_with_its_text) {
  plant();
  steer("fake-sleep", "30");
  // The check blocks until its command ends or times out, so it runs on another thread while this
  // one moves the clock.
  auto checking = std::async(std::launch::async, [&] { return auth_state_from_login_status(context()); });
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the command has really started before the clock moves, for at most 10 s of real
  // time.
  while (!std::filesystem::exists(codex_home_folder() / "fake-argv.log") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Moves the test clock 15.001 s at once, which triggers the timeout well before the 30 set for
  // the fake's sleep.
  clock_.advance(std::chrono::milliseconds(15'001));
  auto const auth = checking.get();
  EXPECT_EQ(auth.status, "error");
  EXPECT_EQ(auth.error, "[managed-codex] Codex command timed out");
  EXPECT_EQ(auth.authMethod, std::nullopt);
}

}  // namespace
}  // namespace quillop::managed_codex
