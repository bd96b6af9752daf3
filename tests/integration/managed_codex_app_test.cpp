// The managed command-line runtime through the staged application's bridge, with the fake
// tool planted as the installed runtime: the status view and what it stores, the tool's
// environment, the sign-in check's time-out, the background and blocking sign-ins, the
// sign-out, the hand-over to a session sidecar's environment, and status writes beside
// writers of other keys.
#include "config/config_io.hpp"
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "support/fake_codex_install.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char const* kUrl = "https://auth.fake.test/oauth/authorize?client_id=fake&state=s1";

// Fixture that leaves starting the application to each test, because the configuration file and
// the planted tool have to be in place before `launch`. Tests then talk to the application through
// `call` or `result`, influence the tool with `steer`, and look at what was left behind with
// `config` and `tool_log`.
class ManagedCodexApp : public ::testing::Test {
 protected:
  // `scale` multiplies the time limits of the managed tool: with 0.1 a limit of 15 s becomes 1.5
  // s.
  void launch(std::string const& scale = "0.1", std::vector<std::pair<std::string, std::string>> extra = {}) {
    LaunchOptions options;
    // SHELL, X_SECRET and CODEX_HOME are bait: the allow-list test expects the first two to be
    // missing from the tool's environment and the third to be replaced by the application's own
    // folder.
    options.environment = {{"QUILLOP_MANAGED_CODEX_TIMING_SCALE", scale},
                           {"SHELL", "/bin/sh"},
                           {"X_SECRET", "must-not-reach-the-tool"},
                           {"CODEX_HOME", (home.path / "own-codex-home").string()}};
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }
  // Hands back the whole answer, so a test that expects a refusal can look at `ok` and `error`
  // itself.
  json::object call(std::string const& command, json::value const& args = json::object()) {
    return (*client)->call(command, args);
  }
  // For commands that must succeed. The check is an EXPECT because a fatal assertion cannot be
  // used in a function that returns a value, so after a failure the caller still goes on with
  // whatever `result` holds.
  json::value result(std::string const& command) {
    auto answer = call(command);
    EXPECT_EQ(answer["ok"], true) << command << ": " << json::serialize(answer);
    return answer["result"];
  }
  std::filesystem::path codex_home() const { return home.data() / "codex"; }
  // Writes a control file into the fake tool's home, replacing an earlier one of that name. With
  // the default content the file is empty and its presence is the signal.
  void steer(std::string const& name, std::string const& content = "") const {
    std::ofstream(test_support::fake_codex_home(home.path) / name) << content;
  }
  // Read from disk on each call, so a copy kept by a test does not follow later writes. Text that
  // is not valid JSON throws and fails the test.
  json::value config() const { return json::parse(read_text(home.data() / "config.json")); }
  std::string tool_log(std::string const& name) const { return read_text(codex_home() / name); }
  // Replaces the whole file, and creates its folder first because tests call this before the
  // application has run.
  void write_config(json::object const& value) const {
    std::filesystem::create_directories(home.data());
    std::ofstream(home.data() / "config.json") << json::serialize(value);
  }

  // Members are destroyed in reverse order: the client and the application go before the sweep,
  // and the home folder goes last. `sweep` also takes its path from `home`, so it has to come
  // after it.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(ManagedCodexApp, without_an_install_the_status_is_not_installed_and_stored) {
  // Seeds a foreign key and another provider's verdict, both of which must come through the status
  // write unchanged.
  write_config(json::object{{"keep", 1}, {"providerVerifyStatus", json::object{{"other", 2}}}});
  launch();
  auto const run = run_ipc_tool(home.path, "cmd_managed_codex_status", "{}");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto view = json::parse(run.out).as_object();
  auto install = view["runtimeInstall"].as_object();
  EXPECT_EQ(install["status"], "not-installed");
  EXPECT_EQ(install["usable"], false);
  EXPECT_EQ(install["requiredVersion"], "0.146.0");
  EXPECT_EQ(install["platform"], "linux-x64");
  for (auto const* key : {"installedVersion", "installedAt", "downloadedBytes", "totalBytes", "progressPercent", "error"})
    EXPECT_EQ(install[key], nullptr) << key;
  EXPECT_EQ(view["auth"], json::parse(R"({"status":"unknown","authMethod":null,"accountEmail":null,"verifiedAt":null,"error":null})"));
  EXPECT_EQ(view["codexHome"], json::value((home.data() / "codex").string()));
  EXPECT_EQ(view["runtimePath"], nullptr);
  // Comparing two JSON objects ignores the order of their members, so the names are gathered into
  // a vector to check the order as well.
  std::vector<std::string> keys;
  for (auto const& member : view) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"runtimeInstall", "auth", "codexHome", "runtimePath"}));

  auto const stored = config().as_object();
  EXPECT_EQ(stored.at("keep"), 1);
  // An `unknown` sign-in state leaves no verdict for `codex-sub`; the other provider's entry
  // stands alone as before.
  EXPECT_EQ(stored.at("providerVerifyStatus"), json::parse(R"({"other":2})"));
  EXPECT_EQ(stored.at("managedCodexRuntimeInstall").at("status"), "not-installed");
  EXPECT_EQ(stored.at("managedCodexAuth").at("status"), "unknown");

  auto again = result("cmd_managed_codex_check_update").as_object();
  // Only the time of the derivation may differ.
  again["runtimeInstall"].as_object()["lastCheckedAt"] = install["lastCheckedAt"];
  // `install` is a copy taken from the first view, so `view` itself is untouched and the
  // comparison covers all its other members.
  EXPECT_EQ(again, view);
  EXPECT_FALSE(std::filesystem::exists(codex_home())) << "no tool ran, no home was made";
}

TEST_F(ManagedCodexApp, the_tool_runs_with_the_allow_list_and_its_check_times_out_on_the_scaled_limit) {
  test_support::plant_fake_codex(home.path);
  launch();
  auto view = result("cmd_managed_codex_status").as_object();
  EXPECT_EQ(view["runtimeInstall"].at("status"), "installed");
  EXPECT_EQ(view["runtimePath"],
            json::value((test_support::fake_runtime_root(home.path) / "0.146.0/linux-x64/codex").string()));
  // Being signed out is a normal answer of the check: the command succeeds and the tool's own
  // words arrive in `error`.
  EXPECT_EQ(view["auth"].at("status"), "logged-out");
  EXPECT_EQ(view["auth"].at("error"), "Not logged in");

  auto const env = tool_log("fake-env.log");
  EXPECT_EQ(env.find("SHELL="), std::string::npos);
  EXPECT_EQ(env.find("X_SECRET"), std::string::npos);
  // The newline put in front lets the pattern match on the first line too, and ties the name to
  // the start of a line, so a longer name ending in CODEX_HOME cannot match. The closing newline
  // does the same for the end of the path.
  EXPECT_NE(("\n" + env).find("\nCODEX_HOME=" + codex_home().string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QUILLOP_RUNTIME_SOURCE=managed-provider\n"), std::string::npos) << env;
  struct stat info {};
  ASSERT_EQ(::stat(codex_home().c_str(), &info), 0);
  // The mask drops the file type bits that `st_mode` also carries and leaves the permissions: the
  // owner alone may enter.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Scaled by 0.1, the 15 s limit is 1.5 s. The bound tells the scaled limit from the
  // unscaled one and from the tool's 30 s sleep, with room for a loaded machine's slow call.
  for (auto const* file : {"fake-sleep", "fake-grandchild"}) {
    steer(file, "30");
    auto const started = std::chrono::steady_clock::now();
    // `result` also checks `ok`, so a time-out has to show inside the view's `auth` and not as a
    // failed command.
    auto auth = result("cmd_managed_codex_status").at("auth");
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(auth.at("status"), "error") << file;
    EXPECT_EQ(auth.at("error"), "[managed-codex] Codex command timed out") << file;
    EXPECT_LT(took, 10s) << file;
  }
  ::kill(std::stoi(tool_log("fake-grandchild.pid")), SIGKILL);
}

TEST_F(ManagedCodexApp, a_background_sign_in_waits_for_approval_and_a_cancel_stores_signed_out) {
  test_support::plant_fake_codex(home.path);
  launch();
  EXPECT_EQ(result("cmd_managed_codex_login_status"),
            json::parse(R"({"status":"idle","loginUrl":null,"startedAt":null,"error":null})"));
  auto const started = result("cmd_managed_codex_login_start");
  EXPECT_EQ(started.at("status"), "waiting");
  EXPECT_EQ(started.at("loginUrl"), kUrl);
  // A second start during a waiting sign-in answers the running one, with the same address and the
  // same `startedAt`.
  EXPECT_EQ(result("cmd_managed_codex_login_start"), started);
  EXPECT_EQ(tool_log("fake-argv.log"), "-c cli_auth_credentials_store=\"file\" -c forced_login_method=\"chatgpt\" login\n")
      << "one process for both starts";

  steer("fake-approve");
  ASSERT_TRUE(eventually([&] { return result("cmd_managed_codex_login_status").at("status") == "succeeded"; }));
  // The file is read once, without polling, right after the status turned to `succeeded`, so the
  // application has to store the outcome before it reports it.
  auto stored = config().as_object();
  EXPECT_EQ(stored["managedCodexAuth"].at("status"), "valid");
  EXPECT_EQ(stored["managedCodexAuth"].at("authMethod"), "chatgpt");
  EXPECT_EQ(stored["providerVerifyStatus"].at("codex-sub").at("status"), "valid");
  struct stat info {};
  ASSERT_EQ(::stat((codex_home() / "auth.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // With the approval still in place the next sign-in could complete at once, and there would be
  // no waiting one to cancel.
  std::filesystem::remove(codex_home() / "fake-approve");
  ASSERT_EQ(result("cmd_managed_codex_login_start").at("status"), "waiting");
  steer("fake-cancel");
  ASSERT_TRUE(eventually([&] { return result("cmd_managed_codex_login_status").at("status") == "cancelled"; }));
  EXPECT_EQ(result("cmd_managed_codex_login_status").at("error"), "登录已取消，可以重新发起登录。");
  // The first sign-in had stored `valid`, so this shows that the cancel replaced it.
  EXPECT_EQ(config().at("managedCodexAuth").at("status"), "logged-out");
}

TEST_F(ManagedCodexApp, a_background_sign_in_past_its_scaled_limit_is_killed) {
  test_support::plant_fake_codex(home.path);
  launch("0.01");  // the 300 s limit is 3 s
  // At this scale the start waits only 50 ms for the tool's address, so on a busy machine it
  // may answer before the tool has printed it; the time limit runs from the start either way.
  auto const started = result("cmd_managed_codex_login_start").at("status");
  EXPECT_TRUE(started == "waiting" || started == "starting") << started;
  // The pid file has to have content before it is converted, because `std::stoi` throws on an
  // empty string. Taking the pid now also allows the check after the time limit.
  ASSERT_TRUE(eventually([&] { return !tool_log("fake-login.pid").empty(); }, 20s));
  auto const pid = std::stoi(tool_log("fake-login.pid"));
  ASSERT_TRUE(eventually([&] { return result("cmd_managed_codex_login_status").at("status") == "error"; }, 20s));
  EXPECT_EQ(result("cmd_managed_codex_login_status").at("error"), "登录超时，请重新发起 Codex 登录。");
  // A time-out stores `logged-out` even though the sign-in itself reports `error`; the blocking
  // sign-in that fails in a later test stores `error` instead.
  EXPECT_EQ(config().at("managedCodexAuth").at("status"), "logged-out");
  // Polled, so the process may take a moment to disappear after the error has been reported.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(ManagedCodexApp, signing_in_hands_the_managed_runtime_to_a_session_sidecar_and_signing_out_takes_it_back) {
  auto const workspace = home.path / "project";
  std::filesystem::create_directories(workspace);
  // The agent entry ties this workspace to `codex-sub`, and `ensure` opens its sessions in the
  // same folder, so the sidecars get their runtime from that provider.
  write_config(json::object{{"managedCodexProviderDevGate", true},
                            {"agents", json::array{json::object{{"workspacePath", workspace.string()},
                                                                {"providerId", "codex-sub"}}}}});
  test_support::plant_fake_codex(home.path);
  launch();
  // Starts a sidecar for `session` and follows its port to the pid and from there to the
  // environment. A process receives its environment when it starts, so signing out is checked on a
  // second session id, not on the sidecar that is already running.
  auto ensure = [&](std::string const& session) {
    auto answer = call("cmd_ensure_session_sidecar", json::object{{"sessionId", session},
                                                                  {"workspacePath", workspace.string()},
                                                                  {"ownerType", "tab"},
                                                                  {"ownerId", "t1"}});
    EXPECT_EQ(answer["ok"], true) << json::serialize(answer) << app->errors();
    auto const port = static_cast<uint16_t>(answer["result"].at("port").as_int64());
    return environment_of(sidecar_pid_on(port, home.path));
  };

  // The approval is planted first because the blocking sign-in holds this thread until the tool is
  // done, leaving no chance to approve afterwards.
  steer("fake-approve");
  auto const signed_in = result("cmd_managed_codex_login");
  EXPECT_EQ(signed_in.at("auth").at("status"), "valid");
  auto env = ensure("s-in");
  EXPECT_EQ(env["QUILLOP_RUNTIME"], "codex");
  EXPECT_EQ(env["QUILLOP_RUNTIME_SOURCE"], "managed-provider");

  auto const signed_out = result("cmd_managed_codex_logout");
  EXPECT_EQ(signed_out.at("auth").at("status"), "logged-out");
  EXPECT_FALSE(std::filesystem::exists(codex_home() / "auth.json"));
  auto const verdict = config().at("providerVerifyStatus").at("codex-sub").as_object();
  EXPECT_EQ(verdict.at("status"), "invalid");
  EXPECT_TRUE(verdict.contains("verifiedAt"));
  // Exactly these two members, so nothing else from the earlier `valid` verdict stays behind.
  EXPECT_EQ(verdict.size(), 2u);
  env = ensure("s-out");
  // `count` tells a variable that is absent from one that is set but empty; indexing would give an
  // empty string for both.
  EXPECT_EQ(env.count("QUILLOP_RUNTIME"), 0u);
  EXPECT_EQ(env.count("QUILLOP_RUNTIME_SOURCE"), 0u);
}

TEST_F(ManagedCodexApp, a_failing_blocking_sign_in_answers_its_redacted_output_and_stores_an_error) {
  test_support::plant_fake_codex(home.path);
  launch();
  // `abc` plays the secret: the answer has to keep the text around it and the name
  // `refresh_token`, but not the value.
  steer("fake-login-output", "denied: refresh_token=abc");
  auto answer = call("cmd_managed_codex_login");
  ASSERT_EQ(answer["ok"], false);
  auto const error = std::string(answer["error"].as_string());
  EXPECT_NE(error.find("denied: refresh_token=<redacted>"), std::string::npos) << error;
  // Searches the whole message, so a second, unredacted copy of the output would be found as well.
  EXPECT_EQ(error.find("abc"), std::string::npos) << error;
  EXPECT_EQ(config().at("managedCodexAuth").at("status"), "error");
}

// Sixteen threads each add a key of their own while sixteen tool processes make the application
// store its status in the same file. Afterwards all the keys must be there, and a reader that
// takes no lock must never have met half a document.
TEST_F(ManagedCodexApp, status_writes_beside_writers_of_other_keys_lose_nothing) {
  test_support::plant_fake_codex(home.path);
  launch();
  auto const path = home.data() / "config.json";
  std::atomic<bool> running = true;
  std::atomic<int> unreadable = 0;
  std::thread reader([&] {
    while (running) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      boost::system::error_code error;
      // An empty read leaves `error` clear and is not counted, which covers the time when the file
      // cannot be opened yet; text that does not parse is what counts.
      if (!text.empty()) json::parse(text, error);
      if (error) ++unreadable;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&, i] {
      // The change runs inside the lock, on the value handed to it. Adding one key there, instead
      // of writing back a value read earlier, is what preserves the keys of the others.
      auto written = config::config_io::with_config_lock(
          path, config::config_io::Backup::no, [i](json::value& value) -> std::expected<void, std::string> {
            if (!value.is_object()) value = json::object();
            value.as_object()["writer-" + std::to_string(i)] = i;
            return {};
          });
      EXPECT_TRUE(written) << written.error();
    });
  std::vector<IpcToolChild> requests;
  // Started without waiting, so the requests overlap one another and the writers; a tag per
  // request keeps their output files apart.
  for (int i = 0; i < 16; ++i)
    requests.push_back(start_ipc_tool(home.path, "cmd_managed_codex_status", "{}", "status-" + std::to_string(i)));
  for (auto& writer : writers) writer.join();
  for (auto const& request : requests) {
    auto const run = finish_ipc_tool(request);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  // Cleared after the writers and requests have finished, so the reader watches through all of
  // their writes; joining it then makes the count final.
  running = false;
  reader.join();
  EXPECT_EQ(unreadable, 0);
  auto const stored = config().as_object();
  // A lost update shows up as a missing key, on which `at` throws and fails the test.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(stored.at("writer-" + std::to_string(i)), i);
  EXPECT_EQ(stored.at("managedCodexRuntimeInstall").at("status"), "installed");
  EXPECT_EQ(stored.at("managedCodexAuth").at("status"), "logged-out");
}

}  // namespace
}  // namespace quillop::integration
