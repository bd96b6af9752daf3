/*
 * Runs the built application as a real child process in a throwaway home folder and checks it from
 * outside: bridge answers and events, captured output, exit codes, and the files it leaves behind.
 * A test usually prepares the home, starts the application and waits for its bridge, then connects
 * a client and issues commands. The __shell.* commands stand in for window, menu and tray actions.
 * Files written at shutdown are read only after the process has been waited for. Runs that are
 * expected to end by themselves bypass the bridge wait and are judged by exit code and error
 * output.
 */
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"

#include "framework/unix_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;

// Fills the options for runs passed straight to AppProcess::start, where the process is expected
// to exit by itself and so there is no bridge to wait for.
LaunchOptions launch(std::filesystem::path home, std::filesystem::path executable, std::vector<std::string> arguments,
                     std::vector<std::pair<std::string, std::string>> environment = {}, std::string prefix = "") {
  LaunchOptions options;
  options.home = std::move(home);
  options.executable = std::move(executable);
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.output_prefix = std::move(prefix);
  return options;
}

std::filesystem::path const staged = std::filesystem::path(QUILLOP_APP_DIR) / "bin" / "quillop";

// Returns only after the wait for the bridge, so a caller can connect a client at once. The home
// in the passed options is always replaced by the one of the TemporaryHome. Checks here are EXPECT
// because ASSERT needs a function returning void, so a failed start is recorded and a null pointer
// is still returned.
std::unique_ptr<AppProcess> start_app(TemporaryHome const& home, LaunchOptions options = {}) {
  options.home = home.path;
  auto app = AppProcess::start(std::move(options));
  EXPECT_NE(app, nullptr);
  if (app) {
    EXPECT_TRUE(app->wait_for_bridge()) << app->errors();
  }
  return app;
}

TEST(Shell, answers_the_platform_and_words_unknown_commands_and_bad_arguments) {
  // Declared before the application so that it is destroyed after it; the process must not outlive
  // its home folder. The other tests keep the same order.
  TemporaryHome home;
  auto app = start_app(home);
  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client.has_value());
  // Comparing the serialized frame pins the key order and the id too: the first call on a new
  // connection has id 1.
  EXPECT_EQ(json::serialize(client->call("cmd_get_platform")), R"({"id":1,"ok":true,"result":"linux-x86_64"})");
  EXPECT_EQ(client->call("cmd_get_platform", json::parse(R"({"ignored":[1,2]})"))["result"], "linux-x86_64");
  // Command names match exactly. Neither a different case nor a trailing space is forgiven, and
  // the error repeats the name as received, hence the two spaces before "not found" in the next
  // check.
  EXPECT_EQ(client->call("CMD_GET_PLATFORM")["error"], "Command CMD_GET_PLATFORM not found");
  EXPECT_EQ(client->call("cmd_get_platform ")["error"], "Command cmd_get_platform  not found");
  // A missing key and a value of the wrong type have separate wordings, and both name the argument
  // and the command.
  EXPECT_EQ(client->call("__shell.window_close", json::object())["error"],
            "invalid args `label` for command `__shell.window_close`: command __shell.window_close missing required key label");
  EXPECT_EQ(client->call("__shell.tray_click", json::parse(R"({"id":5})"))["error"],
            "invalid args `id` for command `__shell.tray_click`: invalid type: integer `5`, expected a string");
  auto socket_mode = std::filesystem::status(home.data() / "ipc.sock").permissions();
  // The mask keeps the nine permission bits, and equality demands exactly 0600: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(socket_mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A client that sends its request and shuts its write side at once, as a one-shot script
// would, still gets the answer of a command that answers later (from the blocking pool).
TEST(Shell, a_client_that_shuts_its_write_side_gets_its_asynchronous_answer) {
  TemporaryHome home;
  auto app = start_app(home);
  auto fd = framework::unix_socket::connect_to(home.data() / "ipc.sock");
  ASSERT_TRUE(fd.has_value());
  // The newline ends the request; frames are one JSON object per line in both directions.
  ASSERT_TRUE(framework::unix_socket::write_all(*fd, "{\"id\":1,\"cmd\":\"cmd_detect_runtimes\"}\n"));
  // Closes only the sending direction. The server sees end of input while this side can still
  // read, so the server must not take that end as a reason to drop the pending answer.
  ASSERT_EQ(::shutdown(*fd, SHUT_WR), 0);
  std::string line;
  std::optional<json::object> answer;
  // Frames without an id, such as events, are skipped until the answer appears. The 30 seconds are
  // given to each read, not to the whole loop, and a failed read ends the loop with no answer.
  while (!answer && framework::unix_socket::read_line(*fd, line, std::chrono::seconds(30))) {
    auto frame = json::parse(line).as_object();
    if (frame.contains("id")) answer = std::move(frame);
  }
  ::close(*fd);
  ASSERT_TRUE(answer.has_value()) << "no answer reached the half-closed client";
  EXPECT_EQ((*answer)["id"], 1);
  EXPECT_EQ((*answer)["ok"], true) << json::serialize(*answer);
}

TEST(Shell, builds_the_main_window_in_the_colour_of_the_stored_appearance) {
  // A null config means that no config file is written; background is the serialized RGBA array
  // expected for both the window and its webview.
  struct Case {
    char const* config;
    char const* background;
  };
  // Only the exact value "dark" selects the dark colour. With no file, with "light", or with the
  // differently cased "Dark", the window gets [244,245,247,255].
  for (auto const& c : std::vector<Case>{
           {nullptr, "[244,245,247,255]"},
           {R"({"appearanceMode":"dark"})", "[23,24,27,255]"},
           {R"({"appearanceMode":"light"})", "[244,245,247,255]"},
           {R"({"appearanceMode":"Dark"})", "[244,245,247,255]"},
       }) {
    // A fresh home and process for each case, because the config has to be in place before the
    // window is built.
    TemporaryHome home;
    if (c.config) home.write(".quillop/config.json", c.config);
    auto app = start_app(home);
    auto client = BridgeClient::connect(home.path);
    ASSERT_TRUE(client.has_value());
    auto windows = client->call("__shell.windows")["result"].as_array();
    ASSERT_EQ(windows.size(), 1u);
    auto const& main = windows[0].as_object();
    std::string label = c.config ? c.config : "no config";
    EXPECT_EQ(main.at("label"), "main") << label;
    EXPECT_EQ(main.at("title"), "Quillop");
    EXPECT_EQ(json::serialize(main.at("innerSize")), R"({"width":1200,"height":800})");
    EXPECT_EQ(json::serialize(main.at("minInnerSize")), R"({"width":800,"height":600})");
    EXPECT_EQ(json::serialize(main.at("backgroundColor")), c.background) << label;
    EXPECT_EQ(json::serialize(main.at("webviewBackgroundColor")), c.background) << label;
    EXPECT_EQ(main.at("visible"), true);
    EXPECT_EQ(main.at("focused"), true);
    // Exactly one script runs at page start, and it must carry this window's label.
    ASSERT_EQ(main.at("pageStartScripts").as_array().size(), 1u);
    EXPECT_NE(main.at("pageStartScripts").as_array()[0].as_string().find("WINDOW_LABEL = \"main\""), std::string::npos);
  }
}

TEST(Shell, the_setup_starts_its_background_services_in_their_order) {
  TemporaryHome home;
  auto app = start_app(home);
  std::vector<std::string> const in_order = {
      "[app-lock] Lock acquired",
      "[App] Automation control-plane initialization scheduled",
      "[App] Sidecar terminal-event forwarder spawned",
      "[App] SearchEngine initialized",
      "[App] Global sidecar health monitor spawned",
      "[App] Session sidecar health monitor spawned",
      "[App] LiteLLM model-data refresh task spawned",
  };
  // Waiting for the last expected line is enough: if the order holds, the earlier ones are already
  // in the output by then.
  ASSERT_TRUE(eventually([&] { return app->output().find(in_order.back()) != std::string::npos; })) << app->output();
  // One snapshot serves the whole loop, so the positions compared below refer to the same text.
  auto const log = app->output();
  std::size_t previous = 0;
  for (auto const& line : in_order) {
    auto const at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_GE(at, previous) << line << " comes before the line that precedes it";
    // Searching from one past the first hit finds only a repeat. A line found at 120 is searched
    // again from 121, and a second hit fails the test.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line << " is logged once";
    previous = at;
  }
}

TEST(Shell, the_tray_exit_records_a_clean_exit_and_releases_the_lock) {
  TemporaryHome home;
  auto app = start_app(home);
  // Taken while the process runs, since it is needed after the exit to match the release line in
  // the log.
  auto pid = std::to_string(app->pid());
  EXPECT_EQ(read_text(home.data() / "app.lock"), pid);
  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client.has_value());
  auto tray = client->call("__shell.tray_click", json::parse(R"({"id":"exit"})"));
  EXPECT_EQ(tray["ok"], true) << json::serialize(tray);
  // The exit must be awaited first: the record is written and the lock and socket are removed
  // during shutdown, after the click has been answered.
  EXPECT_EQ(app->wait_for_exit(), 0) << app->errors();
  EXPECT_EQ(read_text(home.data() / "last-exit.json"), R"({"clean":true})");
  EXPECT_FALSE(std::filesystem::exists(home.data() / "app.lock"));
  EXPECT_FALSE(std::filesystem::exists(home.data() / "ipc.sock"));
  auto log = app->output();
  EXPECT_NE(log.find("[Tray] Exit menu clicked"), std::string::npos) << log;
  EXPECT_NE(log.find("[app-lock] Lock released (PID " + pid + ")"), std::string::npos) << log;
}

TEST(Shell, sigterm_and_the_interface_quit_confirmation_are_exit_requests_with_code_zero) {
  {
    TemporaryHome home;
    auto app = start_app(home);
    // Guards the kill that follows. A pid of 0 would signal the test's own process group, and -1
    // every process the test may signal.
    ASSERT_GT(app->pid(), 0);
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait_for_exit(), 0) << app->errors();
    EXPECT_EQ(read_text(home.data() / "last-exit.json"), R"({"clean":true})");
  }
  {
    TemporaryHome home;
    auto app = start_app(home);
    auto client = BridgeClient::connect(home.path);
    ASSERT_TRUE(client.has_value());
    // Emits the event the interface would send once the user confirms. The count of 1 in the
    // result shows that the event found a listener, which the exit below depends on.
    auto sent = client->call("__shell.listen_emit", json::parse(R"({"event":"tray:confirm-exit","payload":null})"));
    EXPECT_EQ(sent["result"], json::parse(R"({"listeners":1})"));
    EXPECT_EQ(app->wait_for_exit(), 0) << app->errors();
    EXPECT_NE(app->output().find("[App] Frontend confirmed exit, delegating to run-loop cleanup"), std::string::npos);
    EXPECT_EQ(read_text(home.data() / "last-exit.json"), R"({"clean":true})");
  }
}

TEST(Shell, the_close_tab_item_becomes_the_cmd_w_event_for_every_client) {
  TemporaryHome home;
  auto app = start_app(home);
  auto client = BridgeClient::connect(home.path);
  // A second connection that triggers nothing itself, so receiving the events shows that they go
  // to clients other than the one that clicked.
  auto listener = BridgeClient::connect(home.path);
  ASSERT_TRUE(client && listener);
  // An answer proves the bridge has registered the listener's connection for events.
  EXPECT_EQ(listener->call("cmd_get_platform")["ok"], true);
  EXPECT_EQ(client->call("__shell.menu_click", json::parse(R"({"id":"cmd-w-close"})"))["ok"], true);
  auto event = listener->wait_for_event("window:cmd-w");
  ASSERT_TRUE(event.has_value());
  // The payload key is present and holds JSON null; at() would throw if the key were absent.
  EXPECT_EQ(event->at("payload"), nullptr);
  EXPECT_EQ(client->call("__shell.tray_click", json::parse(R"({"id":"settings"})"))["ok"], true);
  EXPECT_TRUE(listener->wait_for_event("tray:open-settings").has_value());
}

TEST(Shell, a_second_launch_with_the_same_home_leaves_the_first_alone) {
  TemporaryHome home, other;
  auto first = start_app(home);
  // Read before the second launch, to show afterwards that the lock still names the first process.
  auto lock_before = read_text(home.data() / "app.lock");
  struct stat lock_stat {};
  ::stat((home.data() / "app.lock").c_str(), &lock_stat);

  // Started without the bridge wait, because this process should hand over to the first one and
  // exit with 0. The prefix sets its output apart from that of the first, which uses the same
  // home.
  auto second = AppProcess::start(launch(home.path, staged, {}, {}, "second-"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wait_for_exit(), 0) << second->errors();
  EXPECT_EQ(read_text(home.data() / "app.lock"), lock_before);
  struct stat lock_after {};
  ::stat((home.data() / "app.lock").c_str(), &lock_after);
  EXPECT_EQ(lock_after.st_mtim.tv_nsec, lock_stat.st_mtim.tv_nsec);
  // An exit record here would mean that the second launch had ended the first one or run its exit
  // steps.
  EXPECT_FALSE(std::filesystem::exists(home.data() / "last-exit.json"));
  EXPECT_NE(first->output().find("[App] single-instance activation, showing main window"), std::string::npos);

  // The single-instance rule holds per home: an application in another home starts beside the
  // first, and both keep answering.
  auto beside = start_app(other);
  auto client = BridgeClient::connect(other.path);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call("cmd_get_platform")["result"], "linux-x86_64");
  auto still = BridgeClient::connect(home.path);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->call("cmd_get_platform")["result"], "linux-x86_64");
}

// Gives the permission bits, including setuid, setgid and sticky, without the file type: a folder
// with st_mode 040700 yields 0700. Links are followed. If stat fails, the failure is recorded and
// the zeroed struct gives 0.
mode_t mode_of(std::filesystem::path const& path) {
  struct stat found {};
  EXPECT_EQ(::stat(path.c_str(), &found), 0) << path;
  return found.st_mode & 07777;
}

TEST(Shell, the_data_folder_and_the_framework_log_folder_are_private_after_a_start) {
  TemporaryHome home;
  // Made with a common umask before this version, and a new launch must tighten it.
  std::filesystem::create_directories(home.data());
  // An explicit chmod, because the mode that create_directories leaves depends on the umask of the
  // test run.
  ASSERT_EQ(::chmod(home.data().c_str(), 0755), 0);
  auto app = start_app(home);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(mode_of(home.data()), 0700u);
  EXPECT_EQ(mode_of(home.path / ".local/state/com.tarvenmor.quillop/logs"), 0700u);

  // The second half covers the other path: here the data folder does not exist beforehand, so it
  // has to be created private rather than tightened.
  TemporaryHome fresh;
  auto other = start_app(fresh);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(mode_of(fresh.data()), 0700u) << "a data folder made at the start is private";
}

TEST(Shell, a_data_folder_of_another_user_refuses_the_start_before_anything_is_made_in_it) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  constexpr uid_t other_user = 65534;
  // The link case puts the foreign folder elsewhere in the home and makes the data folder a link
  // to it, so the ownership check has to look at the target.
  struct Case {
    std::string name;
    bool through_a_link;
  };
  for (auto const& c : {Case{"the folder itself", false}, Case{"a link to it", true}}) {
    TemporaryHome home;
    auto const foreign = c.through_a_link ? home.path / "elsewhere" : home.data();
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
    if (c.through_a_link) std::filesystem::create_directory_symlink(foreign, home.data());
    // Uses AppProcess::start directly, since waiting for a bridge that must not come up would fail
    // the test.
    auto app = AppProcess::start(launch(home.path, staged, {}));
    ASSERT_NE(app, nullptr) << c.name;
    EXPECT_EQ(app->wait_for_exit(), 1) << c.name << ": " << app->errors();
    // The message names the data folder path even when that is a link, while the uid is that of
    // the folder it leads to.
    EXPECT_NE(app->errors().find("[App] the data folder " + home.data().string() +
                                 " is owned by uid 65534 (or writable by others); refusing to start"),
              std::string::npos)
        << c.name << ": " << app->errors();
    EXPECT_TRUE(std::filesystem::is_empty(foreign)) << c.name << ": nothing is made inside";
    EXPECT_EQ(mode_of(foreign), 0755u) << c.name << ": another user's folder is left as it is";
  }
}

TEST(Shell, the_ipc_tool_sends_nothing_to_a_socket_another_user_serves) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  TemporaryHome home;
  std::filesystem::create_directories(home.data());
  auto const socket_path = home.data() / "ipc.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // Bound before the fork, still as root, so the other user needs no right to create files in the
  // data folder. The socket does not listen yet; that happens in the child after its change of
  // user.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Carries one number from the child back to the test: how many bytes the connection delivered.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The impostor: the server's credentials are those it has when it listens. Only system
  // calls after the fork.
  pid_t const impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    ::close(report[0]);
    // The group has to change first, because a process that has given up root may no longer change
    // its group. Listening comes last so that the socket carries the new user's credentials.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0) ::_exit(3);
    pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
    // The value tells the outcomes apart: -1 means nobody connected within the 20 seconds, 0 a
    // connection without data, and a positive number the bytes received.
    long received = -1;
    if (::poll(&waiting, 1, 20'000) == 1) {
      int const client = ::accept(listener, nullptr, nullptr);
      received = 0;
      char buffer[4096];
      // Reads until the peer closes, so the count covers the whole connection and not just the
      // first piece.
      for (ssize_t count; (count = ::read(client, buffer, sizeof buffer)) > 0;) received += count;
    }
    (void)!::write(report[1], &received, sizeof received);
    ::_exit(0);
  }
  ::close(listener);
  ::close(report[1]);

  // The tool runs as root against a server running as 65534, so it must refuse with code 2 before
  // the request leaves it.
  auto const run = run_ipc_tool(home.path, "cmd_write_text_file", R"({"content":"secret"})");
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find("quillop-ipc: refusing " + socket_path.string() +
                         ": the peer runs as uid 65534, not as uid 0"),
            std::string::npos)
      << run.err;
  long received = -2;
  // The parent has already closed its own write end. If the child dies before reporting, this read
  // therefore returns 0 instead of blocking, and the size check fails.
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "the impostor was connected to but sent nothing";
  ::close(report[0]);
  int status = 0;
  // Reaps the child so that it does not remain as a zombie in the test process.
  EXPECT_EQ(::waitpid(impostor, &status, 0), impostor);
}

TEST(Shell, a_stale_lock_naming_a_dead_process_is_taken_over) {
  TemporaryHome home;
  pid_t dead = -1;
  char const* argv[] = {"true", nullptr};
  ASSERT_EQ(posix_spawnp(&dead, "true", nullptr, nullptr, const_cast<char**>(argv), nullptr), 0);
  ASSERT_GT(dead, 0);
  // Until it is reaped, a finished child still occupies its pid as a zombie. Only after this wait
  // does the number stand for a process that is gone.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  home.write(".quillop/app.lock", std::to_string(dead));
  auto app = start_app(home);
  EXPECT_EQ(read_text(home.data() / "app.lock"), std::to_string(app->pid()));
  auto log = app->output();
  // The prior value in this line shows that the leftover lock was recognised as the remains of a
  // crash and not as a running instance.
  EXPECT_NE(log.find("[app-lock] Lock acquired (PID " + std::to_string(app->pid()) + ", prior=CrashRecovery)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[boot] v=1.25.3 build=release os=linux-x86_64 provider=? "), std::string::npos) << log;
}

TEST(Shell, a_fatal_signal_leaves_a_panic_report) {
  TemporaryHome home;
  auto app = start_app(home);
  ASSERT_GT(app->pid(), 0);
  auto pid = app->pid();
  ::kill(pid, SIGSEGV);
  // Only the fact that the process ended is required; the exit value after a fatal signal is not
  // pinned.
  EXPECT_TRUE(app->wait_for_exit().has_value());
  std::vector<std::string> reports;
  // The dash after the pid in the prefix matters: "panic-12-" does not match a report of process
  // 123.
  for (auto const& entry : std::filesystem::directory_iterator(home.data() / "logs"))
    if (entry.path().filename().string().starts_with("panic-" + std::to_string(pid) + "-")) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u) << app->errors();
  auto report = read_text(reports[0]);
  EXPECT_NE(report.find("PID: " + std::to_string(pid) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nBACKTRACE:\n"), std::string::npos);
  // The error output must name the very file found above, so a user can get from the message to
  // the report.
  EXPECT_NE(app->errors().find("[PANIC-HOOK] wrote " + reports[0]), std::string::npos);
}

// The executable in an application tree whose command-line script is a stub that records what
// it was given.
TEST(Shell, command_line_words_run_the_script_with_the_port_and_its_exit_code) {
  TemporaryHome home;
  auto tree = home.path / "app";
  // The executable is placed in a tree of its own, so that it finds the stub under that tree's
  // Resources and not the real script.
  place_staged_executable(tree / "bin" / "quillop");
  std::filesystem::create_directories(tree / "Resources" / "nodejs" / "bin");
  // The target is made canonical because a relative link target would be resolved from the link's
  // own folder.
  std::filesystem::create_symlink(std::filesystem::canonical(std::filesystem::path(QUILLOP_APP_DIR) / "Resources" / "nodejs" / "bin" / "node"),
                                  tree / "Resources" / "nodejs" / "bin" / "node");
  // Makes Node treat the .js stub as an ES module; its import statement would be a syntax error
  // otherwise.
  home.write("app/Resources/package.json", R"({"type":"module"})");
  home.write("app/Resources/cli/quillop.js", R"(import { writeFileSync } from "node:fs";
writeFileSync(process.env.HOME + "/seen.json", JSON.stringify({
  args: process.argv.slice(2),
  port: process.env.QUILLOP_PORT ?? null,
  NO_PROXY: process.env.NO_PROXY,
  no_proxy: process.env.no_proxy,
}));
process.exit(Number(process.env.STUB_EXIT ?? 0));
)");
  // The blanks and the newline are deliberate: the script has to receive the bare "31415".
  home.write(".quillop/sidecar.port", " 31415\n");
  // The bootstrap flag is consumed and does not reach the script, which sees only "task" and
  // "list". STUB_EXIT makes the stub end with 3, and that code has to come back through the
  // application.
  auto cli = AppProcess::start(launch(home.path, tree / "bin" / "quillop", {"--quillop-cli-bootstrap", "task", "list"},
                                      {{"STUB_EXIT", "3"}, {"NO_PROXY", "example.com"}}));
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->wait_for_exit(), 3) << cli->errors();
  auto seen = json::parse(read_text(home.path / "seen.json"));
  std::string loopback = "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";
  // The inherited NO_PROXY of example.com is replaced, not extended, and both spellings of the
  // variable carry the same loopback list.
  EXPECT_EQ(seen, json::value({{"args", {"task", "list"}}, {"port", "31415"}, {"NO_PROXY", loopback}, {"no_proxy", loopback}}));
  // A command-line run is not an application instance: it takes no lock and creates no log folder.
  EXPECT_FALSE(std::filesystem::exists(home.data() / "app.lock"));
  EXPECT_FALSE(std::filesystem::exists(home.data() / "logs"));

  std::filesystem::remove(home.data() / "sidecar.port");
  // Without the port file the script still runs, with QUILLOP_PORT unset. Here "x" is an ordinary
  // word and stays in the arguments. The stub overwrites seen.json, so the file is read again
  // below.
  auto without_port = AppProcess::start(launch(home.path, tree / "bin" / "quillop", {"x", "status"}));
  ASSERT_NE(without_port, nullptr);
  EXPECT_EQ(without_port->wait_for_exit(), 0) << without_port->errors();
  seen = json::parse(read_text(home.path / "seen.json"));
  EXPECT_EQ(seen.at("args"), json::parse(R"(["x","status"])"));
  EXPECT_EQ(seen.at("port"), nullptr);

  // With the script gone, the run must end with 1 and print exactly one line of error output.
  std::filesystem::remove(tree / "Resources" / "cli" / "quillop.js");
  auto missing = AppProcess::start(launch(home.path, tree / "bin" / "quillop", {"task"}));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->wait_for_exit(), 1);
  EXPECT_EQ(missing->errors(), "Error: CLI bundle not found in the install resources (cli/quillop.js).\n");
}

}  // namespace
}  // namespace quillop::integration

namespace quillop::integration {
namespace {

// A close request of the main window is handed to the interface and refused; only the quit
// ends the application, with the clean exit record.
TEST(Shell, closing_the_main_window_keeps_it_and_the_quit_exits_cleanly) {
  TemporaryHome home;
  auto app = start_app(home);
  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->call("__shell.window_close", json::parse(R"({"label":"main"})"))["ok"], true);
  EXPECT_TRUE(client->wait_for_event("window:close-requested").has_value());
  // Asked after the close event has arrived, so the list shows the state once the request has been
  // handled.
  auto windows = client->call("__shell.windows")["result"].as_array();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].as_object().at("label"), "main");
  EXPECT_EQ(client->call("__shell.quit")["ok"], true);
  EXPECT_EQ(app->wait_for_exit(), 0) << app->errors();
  EXPECT_FALSE(std::filesystem::exists(home.data() / "app.lock"));
  EXPECT_EQ(read_text(home.data() / "last-exit.json"), R"({"clean":true})");
  auto log = app->output();
  EXPECT_NE(log.find("[App] Window close requested, emitting event to frontend"), std::string::npos) << log;
  EXPECT_NE(log.find("[App] Exit requested"), std::string::npos) << log;
  // Holds for the whole run including the quit, as the log was taken after the exit.
  EXPECT_EQ(log.find("[App] Window destroyed"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillop::integration

namespace quillop::integration {
namespace {

TEST(Shell, foundation_commands_decode_their_arguments_and_answer_in_the_command_frame) {
  TemporaryHome home;
  auto app = start_app(home);
  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client.has_value());
  struct Case {
    char const* command;
    char const* args;
    std::string answer;  // the whole answer frame
  };
  home.write("flush-me.txt", "x");
  auto flush_path = (home.path / "flush-me.txt").string();
  // Unknown keys and a null detail are accepted. A wrongly typed directory is reported as an
  // argument error, whatever the state of /x, and an array in place of an object is answered as a
  // missing path.
  std::vector<Case> cases = {
      {"cmd_record_renderer_boot_event", R"({"windowLabel":"main"})",
       R"({"id":0,"ok":false,"error":"invalid args `stage` for command `cmd_record_renderer_boot_event`: command cmd_record_renderer_boot_event missing required key stage"})"},
      {"cmd_record_renderer_boot_event", R"({"stage":5,"windowLabel":"main"})",
       R"({"id":0,"ok":false,"error":"invalid args `stage` for command `cmd_record_renderer_boot_event`: invalid type: integer `5`, expected a string"})"},
      {"cmd_record_renderer_boot_event", R"({"stage":"native-init-script","windowLabel":"main","detail":null,"extra":1})",
       R"({"id":0,"ok":true,"result":null})"},
      {"cmd_fsync_path", R"({"path":"/x","directory":"yes"})",
       R"({"id":0,"ok":false,"error":"invalid args `directory` for command `cmd_fsync_path`: invalid type: string \"yes\", expected a boolean"})"},
      {"cmd_fsync_path", "[1]",
       R"({"id":0,"ok":false,"error":"invalid args `path` for command `cmd_fsync_path`: command cmd_fsync_path missing required key path"})"},
  };
  for (auto const& c : cases) {
    auto frame = client->call(c.command, json::parse(c.args));
    // Ids count up with each call on the connection, so the id is set to a fixed 0 before
    // comparing. Assigning to an existing key keeps its position, and the serialized order stays
    // as received.
    frame["id"] = 0;
    EXPECT_EQ(json::serialize(frame), c.answer) << c.command << " " << c.args;
  }
  auto flushed = client->call("cmd_fsync_path", json::object{{"path", flush_path}, {"directory", false}});
  EXPECT_EQ(flushed["result"], nullptr) << json::serialize(flushed);
  auto missing = client->call("cmd_fsync_path", json::object{{"path", flush_path + ".missing"}, {"directory", false}});
  // Only the fixed beginning is compared; the rest of the message is left open.
  EXPECT_TRUE(missing["error"].as_string().starts_with("[config-io] Cannot open file for fsync: ")) << json::serialize(missing);
  auto id = client->call("cmd_get_device_id");
  EXPECT_EQ(id["ok"], true) << json::serialize(id);
  EXPECT_EQ(client->call("cmd_get_device_identity")["result"].as_object().at("platform"), "linux-x86_64");
}

TEST(Shell, log_lines_reach_the_interface_and_the_day_log) {
  TemporaryHome home;
  auto app = start_app(home);
  auto client = BridgeClient::connect(home.path);
  ASSERT_TRUE(client.has_value());
  // The click is a known trigger: its log line is followed along both routes, as an event and in
  // the day log.
  EXPECT_EQ(client->call("__shell.tray_click", json::parse(R"({"id":"open"})"))["ok"], true);
  // Lines of the start-up may arrive first.
  std::optional<json::object> entry;
  // Each round consumes one event. Entries with other messages are passed over, and the loop also
  // ends when no further event arrives in time.
  while (auto event = client->wait_for_event("log:vesk")) {
    auto const& payload = event->at("payload").as_object();
    if (payload.at("message") != "[Tray] Open menu clicked") continue;
    entry = payload;
    break;
  }
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->at("source"), "vesk");
  EXPECT_EQ(entry->at("level"), "info");
  // The day log's writer flushes on its own period.
  auto day_logs = [&] {
    std::string days;
    std::error_code ec;
    // With the error code overload, a log folder that cannot be opened gives an empty range
    // instead of an exception, so the caller simply polls again.
    for (auto const& file : std::filesystem::directory_iterator(home.data() / "logs", ec))
      if (file.is_regular_file()) days += read_text(file.path());
    return days;
  };
  // Polls every 20 milliseconds for at most 10 seconds. Running out of time is not a failure in
  // itself; the checks below then fail and print what was read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (day_logs().find("[Tray] Open menu clicked") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto days = day_logs();
  EXPECT_NE(days.find("[app-lock] Lock acquired"), std::string::npos) << days;
  EXPECT_NE(days.find("[Tray] Open menu clicked"), std::string::npos) << days;
}

}  // namespace
}  // namespace quillop::integration

namespace quillop::integration {
namespace {

// A reused process id can make a lock file name a running instance of another data folder;
// that instance is never ours to end.
TEST(Shell, a_lock_naming_another_homes_instance_kills_nothing) {
  TemporaryHome first_home, second_home;
  auto first = start_app(first_home);
  ASSERT_GT(first->pid(), 0);
  // Unlike the dead pid in the stale lock test, this one belongs to a live Quillop process, so
  // checking that the process exists is not enough to tell whose lock it is.
  second_home.write(".quillop/app.lock", std::to_string(first->pid()));
  auto second = start_app(second_home);
  auto log = second->output();
  // The lock is taken over as after a crash, but without the step that ends a stale instance.
  EXPECT_NE(log.find("prior=CrashRecovery)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Killing stale Quillop instance"), std::string::npos) << log;
  auto client = BridgeClient::connect(first_home.path);
  ASSERT_TRUE(client.has_value());
  // An answer from the first application proves that it survived the takeover, which the second
  // one's log alone could not show.
  EXPECT_EQ(client->call("cmd_get_platform")["result"], "linux-x86_64");
}

}  // namespace
}  // namespace quillop::integration
