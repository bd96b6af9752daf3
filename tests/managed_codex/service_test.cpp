/*
 * Drives sign-in and sign-out through the service with a fake tool that prints a URL and then
 * waits to be steered by files in its home folder. A background attempt goes from idle to waiting
 * and then to succeeded, cancelled or error, and its end is also stored in the config file. The
 * tests therefore compare three places: the state in memory, the stored config and the files or
 * processes of the tool. Changes made by other threads are polled for, while the sign-in limit
 * runs on the manual clock.
 */
#include "managed_codex/service.hpp"

#include "json/json.hpp"
#include "managed_codex_fixture.hpp"
#include "runtime/runtime.hpp"

#include <boost/json/serialize.hpp>

#include <signal.h>

#include <functional>

namespace quillop::managed_codex::service_tests {
namespace {

using testing::ManagedCodexTest;
using namespace std::chrono_literals;
namespace bj = boost::json;

// The address the fake tool prints, which the service has to find in the output and report
// unchanged.
constexpr char const* kUrl = "https://auth.fake.test/oauth/authorize?client_id=fake&state=s1";

// Polls in real time, every 10 ms for up to 20 s, because the manual clock stands still unless a
// test moves it. The last call after the loop catches a condition that came true during the final
// sleep.
bool eventually(std::function<bool()> const& done) {
  auto const deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Fixture for the sign-in tests, with shortcuts to the three views of an attempt: the service's
// state, the stored config and the tool's own files.
class SignIn : public ManagedCodexTest {
 protected:
  ManagedCodexLoginState state() const { return service_->login_status(); }
  // Waits for the status instead of reading it once, since an attempt ends on another thread.
  bool ends_with(std::string const& status) {
    return eventually([&] { return state().status == status; });
  }
  std::string stored_auth_status() const { return std::string(config().at("managedCodexAuth").at("status").as_string()); }
  // Counts the sign-in runs in the argument log, which has one line per run. "login" directly
  // before the line feed marks a sign-in; "login status" goes on with a blank and "logout" does
  // not match.
  std::size_t login_runs() const {
    auto const log = tool_file("fake-argv.log");
    std::size_t count = 0;
    for (std::size_t at = log.find("login\n"); at != std::string::npos; at = log.find("login\n", at + 1)) ++count;
    return count;
  }
  // Needs a tool that has already written its pid: std::stoi throws on empty text.
  pid_t tool_pid() const { return std::stoi(tool_file("fake-login.pid")); }
  // Signal 0 only tests for existence. A killed child that nobody has waited for still exists, so
  // this turns true once it has been reaped too.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

  // Declared before the service, which is built with a reference to it and has to be destroyed
  // first.
  runtime::Runtime runtime_;
  std::unique_ptr<ManagedCodexService> service_ = std::make_unique<ManagedCodexService>(runtime_, clock_, Timings{});
};

TEST_F(SignIn, before_any_start_the_state_is_idle) {
  EXPECT_EQ(quillop::json::to_text(state()), R"({"status":"idle","loginUrl":null,"startedAt":null,"error":null})");
}

TEST_F(SignIn, a_background_sign_in_shows_its_url_joins_a_second_start_and_succeeds_on_approval) {
  plant();
  auto const started = service_->login_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "waiting");
  EXPECT_EQ(started->loginUrl, kUrl);
  EXPECT_EQ(started->startedAt, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(started->error, std::nullopt);
  EXPECT_EQ(stored_auth_status(), "logging-in");
  auto const again = service_->login_start();
  ASSERT_TRUE(again);
  // Equality covers the start time as well, so the second caller sees the same attempt and not a
  // new one with the same URL.
  EXPECT_EQ(*again, *started);
  EXPECT_EQ(login_runs(), 1u) << "a second start joins the running attempt";
  EXPECT_EQ(tool_file("fake-argv.log"),
            "-c cli_auth_credentials_store=\"file\" -c forced_login_method=\"chatgpt\" login\n");

  // The fake tool waits for this file, which stands for the user's approval in the browser.
  steer("fake-approve");
  ASSERT_TRUE(ends_with("succeeded")) << quillop::json::to_text(state());
  EXPECT_EQ(state().loginUrl, kUrl) << "the URL stays until the next start";
  auto const stored = config();
  EXPECT_EQ(stored.at("managedCodexAuth").at("status"), "valid");
  EXPECT_EQ(stored.at("managedCodexAuth").at("authMethod"), "chatgpt");
  EXPECT_EQ(stored.at("providerVerifyStatus").at("codex-sub").at("status"), "valid");
  EXPECT_EQ(mode_of(codex_home_folder() / "auth.json"), 0600u) << "the tool wrote it 0644";

  // A start after an ended attempt begins afresh.
  std::filesystem::remove(codex_home_folder() / "fake-approve");
  // The approval file has to be gone before this start, or the new attempt would be approved at
  // once instead of staying in waiting.
  auto const next = service_->login_start();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, "waiting");
  EXPECT_EQ(login_runs(), 2u);
  // Ends the second attempt as well, so that no tool is left running behind the test.
  steer("fake-cancel");
  ASSERT_TRUE(ends_with("cancelled"));
}

TEST_F(SignIn, an_attempt_ends_by_its_exit_as_the_tool_says) {
  plant();
  struct Case {
    char const* name;
    char const* file;
    char const* content;
    char const* status;
    char const* error;
    char const* stored;
  };
  // The Chinese text says that the login was cancelled and can be started again. Cancelling is
  // recognised in either spelling and in capitals, and is stored as signed out, not as an error.
  // The API key row is approved by the tool but refused by the service. A leading line feed in the
  // error column asks for one matching line instead of the whole message.
  Case const cases[] = {
      {"cancelled", "fake-cancel", "", "cancelled", "登录已取消，可以重新发起登录。", "logged-out"},
      {"cancelled, other spelling", "fake-login-output", "LOGIN CANCELED by user", "cancelled",
       "登录已取消，可以重新发起登录。", "logged-out"},
      {"failed with output", "fake-login-output", "refused: token=abc api_key=sk-1", "error",
       "\nrefused: token=abc api_key=<redacted>", "error"},
      {"approved with an API key", "fake-api-key", "", "error",
       "Managed Codex Provider requires ChatGPT subscription login, not API key auth", "invalid"},
  };
  for (auto const& c : cases) {
    // Clears the steering of the previous row; a leftover approval or cancel file would decide the
    // next attempt.
    for (auto const* file : {"fake-cancel", "fake-login-output", "fake-api-key", "fake-approve"})
      std::filesystem::remove(codex_home_folder() / file);
    auto const started = service_->login_start();
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    // Steered after the start, so the attempt is first seen running and then ends for the reason
    // in the row.
    steer(c.file, c.content);
    // The key file chooses the kind of login, and the approval lets the tool finish. The
    // string_view makes this a comparison of text and not of pointers.
    if (std::string_view(c.file) == "fake-api-key") steer("fake-approve");
    ASSERT_TRUE(eventually([&] { return state().status != "waiting"; })) << c.name;
    EXPECT_EQ(state().status, c.status) << c.name;
    // The two streams interleave as they come; a failure's own line is one line of the message.
    auto const error = state().error.value_or("");
    if (std::string_view(c.error).starts_with("\n")) {
      // Line feeds are added on both sides so that the first and the last line of the message can
      // match as whole lines too.
      EXPECT_NE(("\n" + error + "\n").find(std::string(c.error) + "\n"), std::string::npos) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(stored_auth_status(), c.stored) << c.name;
  }
}

TEST_F(SignIn, a_failed_attempt_without_output_says_the_login_failed) {
  plant();
  // Set before the start, so the tool prints nothing at all. The start still succeeds, no URL is
  // found, and the error falls back to a fixed sentence.
  steer("fake-silent");
  auto const started = service_->login_start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(ends_with("error")) << quillop::json::to_text(state());
  EXPECT_EQ(state().error, "Codex login failed");
  EXPECT_EQ(state().loginUrl, std::nullopt);
  EXPECT_EQ(stored_auth_status(), "error");
}

TEST_F(SignIn, a_sign_in_past_its_time_limit_is_killed_and_stored_as_signed_out) {
  plant();
  ASSERT_TRUE(service_->login_start());
  // Read while the tool is still running, so the check at the end looks at this very process.
  auto const pid = tool_pid();
  // The watcher sleeps on the clock until the limit.
  ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() >= 1; }));
  // Moved only once the watcher sleeps: an earlier step could pass before the watcher has set its
  // limit, and the attempt would then outlast the test's clock.
  clock_.advance(300s);
  EXPECT_EQ(state().status, "waiting") << "exactly the limit is not more";
  clock_.advance(1ms);
  ASSERT_TRUE(ends_with("error"));
  // The text says that the login timed out and should be started again. Running out of time leaves
  // the state at error but is stored as signed out.
  EXPECT_EQ(state().error, "登录超时，请重新发起 Codex 登录。");
  EXPECT_EQ(stored_auth_status(), "logged-out");
  EXPECT_TRUE(eventually([&] { return gone(pid); })) << "the tool was killed";
}

TEST_F(SignIn, stopping_the_service_kills_a_running_sign_in) {
  plant();
  ASSERT_TRUE(service_->login_start());
  auto const pid = tool_pid();
  service_->stop();
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  // Stopping is final: a later start is refused and does not launch another tool.
  auto const refused = service_->login_start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the application is quitting");
}

TEST_F(SignIn, a_runtime_that_is_not_usable_refuses_every_sign_in) {
  // Nothing was planted, so there is no usable install. The refusal is returned and also stored,
  // while the state in memory stays idle.
  EXPECT_EQ(service_->login_start().error(), kNotUsableText);
  EXPECT_EQ(state().status, "idle") << "the background state is untouched";
  EXPECT_EQ(stored_auth_status(), "error");
  EXPECT_EQ(config().at("managedCodexAuth").at("error"), bj::value(kNotUsableText));
  // Removes what the background start stored, so the status read below must come from the blocking
  // sign-in.
  std::filesystem::remove(config_file());
  EXPECT_EQ(service_->login_blocking().error(), kNotUsableText);
  EXPECT_EQ(stored_auth_status(), "error");
}

TEST_F(SignIn, the_url_comes_from_the_marker_or_the_first_https_url_of_the_kept_output) {
  struct Case {
    char const* name;
    std::vector<std::string> chunks;
    std::optional<std::string> url;
  };
  // Long enough to push the marker out of the kept output, so the plain http address that follows
  // counts as one without a marker.
  std::string const chatter(4000, 'x');
  // With the marker, the first https address after it wins, even behind an http one, and http is
  // taken if there is no other. Without the marker only https counts. Chunks are joined before the
  // search, so a marker split as "auth" and "enticate" is found, and a closing dot, quote or brace
  // is cut from the address.
  Case const cases[] = {
      {"marker in capitals, quoted URL on the next line",
       {"NAVIGATE TO THIS URL TO AUTHENTICATE:\n  'https://a.test/x?y=1'.\n"}, "https://a.test/x?y=1"},
      {"the marker split across chunks", {"Navigate to this URL to auth", "enticate:\n", "https://b.test/path."},
       "https://b.test/path"},
      {"a sentence's dot is trimmed", {"Open https://c.test/login."}, "https://c.test/login"},
      {"only plain http without the marker", {"server on http://localhost:1455/"}, std::nullopt},
      {"plain http after the marker", {"navigate to this url to authenticate: http://d.test/"}, "http://d.test/"},
      {"https preferred after the marker",
       {"navigate to this url to authenticate: http://e.test/ or https://f.test/}"}, "https://f.test/"},
      {"the marker cut away with the oldest output",
       {"navigate to this url to authenticate: ", chatter, " http://g.test/"}, std::nullopt},
      {"nothing", {"", "waiting..."}, std::nullopt},
  };
  for (auto const& c : cases) {
    // A new service for each row, so no output is carried over from the one before.
    ManagedCodexService fresh(runtime_, clock_, Timings{});
    for (auto const& chunk : c.chunks) fresh.append_login_output(chunk);
    EXPECT_EQ(fresh.login_status().loginUrl, c.url) << c.name;
    EXPECT_EQ(fresh.login_status().status, "idle") << c.name << ": only a starting attempt moves on";
  }
  // A comma inside the address is kept, while the quote here and the bracket below are cut off.
  EXPECT_EQ(extract_first_http_url("x 'https://h.test/a,b'"), "https://h.test/a,b");
  EXPECT_EQ(extract_first_http_url("(https://i.test/q)"), "https://i.test/q");
  // Both fragments lack the full "://" and are not taken for addresses.
  EXPECT_EQ(extract_first_http_url("no link, only http:/ and https:"), std::nullopt);
}

TEST_F(SignIn, the_blocking_sign_in_answers_the_view_or_its_redacted_failure) {
  plant();
  // Set beforehand, because the blocking call returns only after the tool has ended and leaves no
  // moment to approve it.
  steer("fake-approve");
  auto const view = service_->login_blocking();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->auth.status, "valid");
  EXPECT_EQ(view->runtimeInstall.status, "installed");
  EXPECT_EQ(mode_of(codex_home_folder() / "auth.json"), 0600u);
  EXPECT_EQ(state().status, "idle") << "the blocking sign-in leaves the background state alone";

  std::filesystem::remove(codex_home_folder() / "fake-approve");
  steer("fake-login-output", "denied for Bearer abc");
  auto const failed = service_->login_blocking();
  ASSERT_FALSE(failed);
  // With no state to report through, the blocking call hands back the tool's whole output as the
  // error, line breaks kept and redaction applied.
  EXPECT_EQ(failed.error(),
            "Starting local login server on <redacted-url>\nIf your browser did not open, NAVIGATE TO THIS URL TO "
            "AUTHENTICATE:\n'" + std::string(kUrl) + "'.\ndenied for Bearer <redacted> abc");
  EXPECT_EQ(stored_auth_status(), "error");
}

TEST_F(SignIn, signing_out_removes_the_credentials_and_stores_signed_out) {
  plant();
  steer("fake-approve");
  // Signs in first, so there is a credentials file and a valid verdict for the sign-out to
  // replace.
  ASSERT_TRUE(service_->login_blocking());
  auto const view = service_->logout();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->auth.status, "logged-out");
  EXPECT_EQ(view->runtimePath, (test_support::fake_runtime_root(home()) / "0.146.0/linux-x64/codex").string());
  EXPECT_FALSE(std::filesystem::exists(codex_home_folder() / "auth.json"));
  EXPECT_NE(tool_file("fake-argv.log").find("logout\n"), std::string::npos);
  auto const verdict = config().at("providerVerifyStatus").at("codex-sub").as_object();
  EXPECT_EQ(verdict.at("status"), "invalid");
  // The count shows that the verdict is written anew and holds nothing left over from the valid
  // one.
  EXPECT_EQ(verdict.size(), 2u) << bj::serialize(verdict);

  // Not usable: no tool run, the file still removed.
  auto record = test_support::proven_install_record();
  // One unproven flag is enough to make the planted install unusable, though its files are still
  // there.
  record["artifactSignatureVerified"] = false;
  test_support::write_install_record_text(home(), bj::serialize(record));
  // With the old log gone, a new one could only come from a tool started by this sign-out.
  std::filesystem::remove(codex_home_folder() / "fake-argv.log");
  // The content does not matter: the sign-out has to remove the file itself, as no tool runs to do
  // it.
  std::ofstream(codex_home_folder() / "auth.json") << "{}";
  auto const unusable = service_->logout();
  ASSERT_TRUE(unusable) << unusable.error();
  EXPECT_EQ(unusable->runtimePath, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(codex_home_folder() / "fake-argv.log"));
  EXPECT_FALSE(std::filesystem::exists(codex_home_folder() / "auth.json"));
  EXPECT_EQ(stored_auth_status(), "logged-out");
  // The call before has already removed the file, so signing out twice in a row has to succeed.
  EXPECT_TRUE(service_->logout()) << "a missing credentials file is fine";
}

}  // namespace
}  // namespace quillop::managed_codex::service_tests
