// The staged application with its real sidecar server script: the global sidecar's port
// file, URL and launch contract, the monitor's restart after a SIGKILL, concurrent tab
// starts, and the exit that leaves no sidecar behind.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Launches the staged app in a fresh temporary home for each test and judges it from outside,
// through bridge calls, the port file, /proc and plain HTTP on loopback. One fact leads to the
// next: the port file gives the port, the port gives the sidecar's pid, and the pid gives its
// arguments and environment. That is why the tests wait for the port file before they look at the
// global sidecar. The tests that end the app then require that the port file is gone and that no
// process of this home is left.
class SidecarApp : public ::testing::Test {
 protected:
  void SetUp() override {
    LaunchOptions options;
    // Monitor periods of 1.5 s instead of 15 s.
    options.environment = {{"QUILLOP_SIDECAR_TIMING_SCALE", "0.1"}};
    // A fatal failure inside launch_app returns from launch_app alone. The wrapper makes SetUp
    // return as well, and GoogleTest then skips the test body, which would otherwise dereference
    // an empty `app` or `client`.
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }
  TemporaryHome home;
  // Built from home.path, so it must be declared after `home`. Members are destroyed in reverse
  // order: client, app, sweep, and the home last.
  ProcessSweep sweep{home.path};
  std::unique_ptr<AppProcess> app;
  // The outer optional stays empty until launch_app fills it. `*client` is then the inner
  // optional, so `(*client)->call` reaches the BridgeClient itself.
  std::optional<std::optional<BridgeClient>> client;
};

// The names of the app's threads, from /proc/<pid>/task/*/comm.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a pid that has no /proc entry gives an empty range instead of an
  // exception from the constructor.
  for (auto const& task : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(pid) / "task", error)) {
    // The kernel ends comm with a newline and keeps at most 15 characters of a name.
    // "bg-completion" has 13, so the test below can compare it whole.
    auto name = read_text(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST_F(SidecarApp, runs_every_service_on_one_worker_pool_and_one_blocking_pool) {
  // Once the global sidecar is up, the sidecar services have run their clean-up, their
  // monitor and a start: any second runtime would show by now.
  ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); })) << app->errors();
  std::set<std::string> pools;
  for (auto const& name : thread_names(app->pid())) {
    // Splits at the last dash: "quillop-3" becomes "quillop workers" and "quillop-blk" becomes
    // "quillop blocking". The set folds the threads of one pool into one entry, so a pool under
    // another prefix shows up as an extra entry.
    auto dash = name.rfind('-');
    if (dash == std::string::npos) continue;
    auto suffix = name.substr(dash + 1);
    // The check for an empty suffix is needed because all_of is true on an empty range, and a name
    // ending in a dash would pass for a worker.
    bool const worker = !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), ::isdigit);
    if (worker || suffix == "blk")
      pools.insert(name.substr(0, dash) + (worker ? " workers" : " blocking"));
    EXPECT_NE(name, "bg-completion") << "a poller runs on a thread of its own";
  }
  EXPECT_EQ(pools, (std::set<std::string>{"quillop workers", "quillop blocking"}));
}

TEST_F(SidecarApp, the_global_sidecar_comes_up_with_its_contract_and_is_restarted_after_a_kill) {
  std::optional<uint16_t> port;
  // The assignment inside the condition keeps the port from the poll that succeeded, so the file
  // need not be read again.
  ASSERT_TRUE(eventually([&] { return (port = port_file(home)).has_value(); })) << app->errors();
  auto url = (*client)->call("cmd_get_global_server_url");
  ASSERT_EQ(url["ok"], true) << json::serialize(url);
  EXPECT_EQ(url["result"], json::value("http://127.0.0.1:" + std::to_string(*port)));
  int pid = sidecar_pid_on(*port, home.path);
  ASSERT_GT(pid, 0);
  // Only the app's own callers are answered: this test is one once it shows the secret.
  auto const health_request = [&](std::string extra) {
    // `extra` goes in between two header lines, so it must be empty or end with its own line
    // break; that is why the secret line gets one appended below.
    return exchange_on_loopback(*port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                           "\r\n" + extra + "Connection: close\r\n\r\n");
  };
  auto refused = health_request("");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body, "Forbidden: unknown caller");
  auto health = health_request(caller_secret_line(*port, home.path) + "\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  // The app's own traffic carries the secret: the relay reaches the same route.
  auto relayed = (*client)->call(
      "proxy_http_request",
      json::object{{"request", json::object{{"url", "http://127.0.0.1:" + std::to_string(*port) + "/health"},
                                            {"method", "GET"},
                                            {"headers", json::object{}}}}});
  ASSERT_EQ(relayed["ok"], true) << json::serialize(relayed);
  EXPECT_EQ(relayed["result"].as_object().at("status"), 200) << json::serialize(relayed);
  auto args = split_nul(read_proc(pid, "cmdline"));
  auto resources = std::filesystem::path(QUILLOP_APP_DIR) / "Resources";
  // Fatal, because the checks below index up to args[9]. After the program and its script come
  // seven fixed arguments, args[2] to args[8], and then the value of --agent-dir.
  ASSERT_EQ(args.size(), 10u) << read_proc(pid, "cmdline");
  EXPECT_EQ(std::filesystem::path(args[1]), resources / "server-dist.js");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 9),
            (std::vector<std::string>{"--port", std::to_string(*port), "--quillop-sidecar",
                                      "--sidecar-role", "global", "--no-pre-warm", "--agent-dir"}));
  EXPECT_NE(std::filesystem::path(args[9]).filename().string().find(
                "quillop-global-" + std::to_string(app->pid()) + "-"),
            std::string::npos);
  // Read while the first sidecar still lives: its /proc entry goes with it, and these values are
  // compared with the second sidecar's after the restart.
  auto env = environment_of(pid);
  EXPECT_EQ(env["QUILLOP_SIDECAR_ID"], "__global__");
  EXPECT_EQ(env["QUILLOP_SIDECAR_GENERATION"], "1");
  EXPECT_EQ(env["QUILLOP_SESSION_DELETE_AUTHORITY"].size(), 36u);
  EXPECT_EQ(env["QUILLOP_SIDECAR_CALLER_SECRET"].size(), 64u);
  // Reading through the cwd link shows that the sidecar runs in the folder that holds its script.
  EXPECT_EQ(
      read_text(std::filesystem::path("/proc") / std::to_string(pid) / "cwd" / "server-dist.js")
          .empty(),
      false);

  // The command-line mode reaches it through the port file.
  LaunchOptions cli;
  cli.home = home.path;
  cli.arguments = {"status"};
  cli.output_prefix = "cli-";
  auto word = AppProcess::start(std::move(cli));
  ASSERT_NE(word, nullptr);
  auto code = word->wait_for_exit();
  EXPECT_EQ(code, 0) << word->output() << word->errors();
  EXPECT_NE(word->output().find("reachable at http://127.0.0.1:" + std::to_string(*port)),
            std::string::npos)
      << word->output();

  auto listener = BridgeClient::connect(home.path);
  ASSERT_TRUE(listener);
  ASSERT_EQ(listener->call("cmd_get_platform")["ok"], true);  // registered for events from here on
  // SIGKILL cannot be caught, so the sidecar gets no chance to tidy up or report; the app has to
  // notice the loss by itself. The listener is connected before this, or the event could pass
  // unseen.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto restarted = listener->wait_for_event("global-sidecar:restarted");
  ASSERT_TRUE(restarted) << app->errors();
  std::string new_url(restarted->at("payload").as_string());
  std::optional<uint16_t> new_port;
  // The port file may still name the dead sidecar's port, so being readable is not enough: the
  // poll goes on until the number differs.
  ASSERT_TRUE(eventually([&] { return (new_port = port_file(home)) && *new_port != *port; }));
  EXPECT_EQ(new_url, "http://127.0.0.1:" + std::to_string(*new_port));
  int new_pid = sidecar_pid_on(*new_port, home.path);
  ASSERT_GT(new_pid, 0);
  EXPECT_EQ(environment_of(new_pid)["QUILLOP_SIDECAR_GENERATION"], "2");
  // A restart must draw a new authority and a new secret, so values held from the first generation
  // do not match the second.
  EXPECT_NE(environment_of(new_pid)["QUILLOP_SESSION_DELETE_AUTHORITY"],
            env["QUILLOP_SESSION_DELETE_AUTHORITY"]);
  EXPECT_NE(environment_of(new_pid)["QUILLOP_SIDECAR_CALLER_SECRET"],
            env["QUILLOP_SIDECAR_CALLER_SECRET"]);

  EXPECT_EQ(app->stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "sidecar.port"));
  EXPECT_TRUE(eventually([&] { return our_processes(home.path).empty(); }))
      << "a sidecar outlived the app";
}

TEST_F(SidecarApp, tab_sidecars_start_concurrently_and_are_gone_after_the_tray_exit) {
  auto agent = home.path / "project";
  std::filesystem::create_directories(agent);
  // Runs on two threads at once, so each run opens a connection of its own. A failed connection
  // comes back as an ordinary refusal, which the assertions on the answers report.
  auto start = [&](std::string tab) {
    auto own = BridgeClient::connect(home.path);
    if (!own) return json::object{{"ok", false}};
    return own->call("cmd_start_tab_sidecar",
                     json::object{{"tabId", tab}, {"agentDir", agent.string()}});
  };
  // Without launch::async the library may defer the work until get(), and the two starts would
  // then run one after the other.
  auto a = std::async(std::launch::async, start, "tab-a");
  auto b = std::async(std::launch::async, start, "tab-b");
  auto answer_a = a.get();
  auto answer_b = b.get();
  ASSERT_EQ(answer_a["ok"], true) << json::serialize(answer_a);
  ASSERT_EQ(answer_b["ok"], true) << json::serialize(answer_b);
  auto& status_a = answer_a["result"].as_object();
  EXPECT_EQ(status_a.at("running"), true);
  EXPECT_EQ(status_a.at("agent_dir"), json::value(agent.string()));
  // Both tabs name the same agent folder and must still get separate sidecars, seen by their
  // ports.
  EXPECT_NE(status_a.at("port"), answer_b["result"].as_object().at("port"));
  int tab_pid = sidecar_pid_on(static_cast<uint16_t>(status_a.at("port").as_int64()), home.path);
  ASSERT_GT(tab_pid, 0);
  auto env = environment_of(tab_pid);
  EXPECT_EQ(env["QUILLOP_SIDECAR_ID"], "tab-a");
  // The global sidecar carries this authority; a tab's sidecar must not have the variable at all.
  EXPECT_EQ(env.count("QUILLOP_SESSION_DELETE_AUTHORITY"), 0u);

  // An id of the wrong JSON type must come back as a refusal, with the app still running for the
  // steps below.
  auto bad = (*client)->call("cmd_start_tab_sidecar", json::object{{"tabId", 5}});
  EXPECT_EQ(bad["ok"], false);

  // Makes sure the global sidecar is up beside the two tabs before the exit. Otherwise the missing
  // port file checked below could simply mean that it had not been written yet.
  ASSERT_TRUE(eventually([&] { return port_file(home).has_value(); }));
  auto tray = (*client)->call("__shell.tray_click", json::parse(R"({"id":"exit"})"));
  EXPECT_EQ(tray["ok"], true);
  EXPECT_EQ(app->wait_for_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "sidecar.port"));
  EXPECT_TRUE(eventually([&] { return our_processes(home.path).empty(); }))
      << "a sidecar outlived the app";
}

}  // namespace
}  // namespace quillop::integration
