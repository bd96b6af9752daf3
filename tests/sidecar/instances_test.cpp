// Starting, finding and stopping tab-keyed sidecars against the scriptable fake sidecar.
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "net/caller_secret.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

#include "log/logger.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/health.hpp"
#include "sidecar/legacy.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/timings.hpp"
#include "support/scoped_variable.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/json.hpp>
#include <atomic>
#include <fstream>
#include <future>

namespace quillop::sidecar {
namespace {

using test_support::FakeResources;
using test_support::LogCapture;
using test_support::TestHost;
using Kind = StartError::Kind;

// Launches the fake sidecar as a real child and follows it through the port choice, the spawn, the
// health wait and the registry. A test scripts the fake through the resources before a start and
// afterwards reads back the events it recorded, such as its arguments, environment and requests.
// The registry is created apart from the services, so some tests put second services with a manual
// clock over the same registry.
class Instances : public ::testing::Test {
 protected:
  // Stops whatever a test left running while the runtime and the resource folder still exist.
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // Answers -1 for a key without an instance, so a comparison with a real pid fails instead of
  // following a null pointer.
  int pid_of(std::string const& key) {
    std::lock_guard lock(registry->mutex);
    auto* instance = registry->manager.find_instance(key);
    return instance ? instance->child->pid() : -1;
  }
  test_support::SidecarSweep sweep;
  LogCapture log;
  FakeResources resources;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(resources.dir());
  SidecarRegistryHandle registry = create_sidecar_state();
  std::filesystem::path agent_dir = resources.dir();
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  // Real children on real time, with the waits shrunk.
  SidecarServices services{runtime, http, runtime::system_clock(), Timings{}.scaled(0.1), host, registry};
};

TEST_F(Instances, starts_a_tab_sidecar_with_the_launch_contract_and_reuses_it_while_it_runs) {
  std::string const token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Set on the host before the start, because the child gets its environment at launch.
  host->management_port_ = 4242;
  host->management_token_ = token;
  auto port = instances::start_tab_sidecar(services, "tab-1", agent_dir);
  ASSERT_TRUE(port) << port.error();
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  auto& argv = starts[0].at("argv").as_array();
  std::vector<std::string> args;
  // The recorded arguments begin with the script path, without the program that runs it. The whole
  // list is compared, so an added or reordered argument fails here.
  for (auto const& item : argv) args.emplace_back(item.as_string());
  std::vector<std::string> expected{(resources.dir() / "server-dist.js").string(),
                                    "--port",
                                    std::to_string(*port),
                                    "--quillop-sidecar",
                                    "--sidecar-role",
                                    "session",
                                    "--agent-dir",
                                    agent_dir.string()};
  EXPECT_EQ(args, expected);
  auto& env = starts[0].at("env").as_object();
  EXPECT_EQ(env.at("QUILLOP_SIDECAR_ID").as_string(), "tab-1");
  // Generations count from one: this launch takes 1 and leaves 2 as the next, which the reuse
  // below must not change.
  EXPECT_EQ(env.at("QUILLOP_SIDECAR_GENERATION").as_string(), "1");
  EXPECT_EQ(env.at("QUILLOP_MANAGEMENT_PORT").as_string(), "4242");
  EXPECT_EQ(env.at("QUILLOP_MANAGEMENT_TOKEN").as_string(), token);
  // Goes through the captured lines of all levels, since a debug line would give the token away
  // just as well.
  for (auto const& [level, line] : log.lines())
    EXPECT_EQ(line.find(token), std::string::npos) << "the token was logged: " << line;
  // Only the global sidecar gets this variable, and this is a session one.
  EXPECT_FALSE(env.contains("QUILLOP_SESSION_DELETE_AUTHORITY"));
  EXPECT_TRUE(env.contains("QUILLOP_INSTANCE_DATA_DIR"));
  EXPECT_EQ(starts[0].at("cwd").as_string(), resources.dir().string());
  EXPECT_GE(*port, registry->manager.ports.first);
  EXPECT_LE(*port, registry->manager.ports.last);

  // Same key and folder while the first process runs, so the answer is the existing port and not a
  // new launch.
  auto again = instances::start_tab_sidecar(services, "tab-1", agent_dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port);
  EXPECT_TRUE(log.contains("[sidecar] Tab tab-1 already has running instance on port " +
                           std::to_string(*port)));
  // The fake records one start event for each process, so a count still at one shows that no
  // second process ran, even briefly.
  EXPECT_EQ(resources.events("start").size(), 1u);
  EXPECT_EQ(registry->manager.next_generation.load(), 2u) << "a reuse takes no generation";

  auto status = instances::get_tab_sidecar_status(registry, "tab-1");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (SidecarStatus{true, *port, agent_dir.string()}));
  auto url = instances::get_tab_server_url(registry, "tab-1");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(*port));
}

// A management endpoint this process inherited belongs to some other instance: before our own
// server has bound, a sidecar gets neither port nor token, whatever the parent carried.
TEST_F(Instances, an_inherited_management_port_and_token_never_reach_a_sidecar) {
  test_support::ScopedVariable port("QUILLOP_MANAGEMENT_PORT", "4999");
  test_support::ScopedVariable token("QUILLOP_MANAGEMENT_TOKEN", "inherited-token");
  // The host's own port and token are left unset in this test, so a value in the child could only
  // have come from the two variables above.
  auto started = instances::start_tab_sidecar(services, "tab-1", agent_dir);
  ASSERT_TRUE(started) << started.error();
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  auto const& env = starts[0].at("env").as_object();
  EXPECT_FALSE(env.contains("QUILLOP_MANAGEMENT_PORT"));
  EXPECT_FALSE(env.contains("QUILLOP_MANAGEMENT_TOKEN"));
  EXPECT_TRUE(env.contains("QUILLOP_SIDECAR_ID")) << "the fake reports the environment it got";
}

TEST_F(Instances,
       the_global_sidecar_gets_its_authority_its_own_private_folder_and_no_agent_dir_from_outside) {
  // The two roles have opposite rules: the global key must come without a folder and a session key
  // must bring one. Both refusals come before a process is launched, which the empty list of start
  // events shows.
  auto refused = instances::start_tab_sidecar(services, "__global__", agent_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::agent_dir_not_allowed);
  EXPECT_EQ(refused.error().text(), "Global Sidecar '__global__' must not receive an agent directory");
  auto missing = instances::start_tab_sidecar(services, "tab-x", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::agent_dir_missing);
  EXPECT_EQ(missing.error().text(), "Session Sidecar 'tab-x' requires an agent directory");
  EXPECT_TRUE(resources.events("start").empty());

  auto port = instances::start_global_sidecar(services);
  ASSERT_TRUE(port) << port.error();
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  auto& argv = starts[0].at("argv").as_array();
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[4].as_string(), "--sidecar-role");
  EXPECT_EQ(argv[5].as_string(), "global");
  EXPECT_EQ(argv[6].as_string(), "--no-pre-warm");
  EXPECT_EQ(argv[7].as_string(), "--agent-dir");
  // The folder carries the pid of the process that made it. The cleanup of stale folders relies on
  // this to tell whether the owner is gone.
  std::filesystem::path folder(std::string(argv[8].as_string()));
  EXPECT_TRUE(
      folder.filename().string().starts_with("quillop-global-" + std::to_string(::getpid()) + "-"));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask removes the file type bits. What is left must be access for the owner alone, whatever
  // the umask of the test run.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto& env = starts[0].at("env").as_object();
  auto authority = std::string(env.at("QUILLOP_SESSION_DELETE_AUTHORITY").as_string());
  EXPECT_EQ(authority.size(), 36u);
  EXPECT_FALSE(log.contains(authority)) << "the authority never reaches the log";
  {
    std::lock_guard lock(registry->mutex);
    // The registry keeps the same value that the child received, so both sides hold one authority
    // for this launch.
    EXPECT_EQ(registry->manager.find_instance("__global__")->delete_authority, authority);
  }
  // A global start also leaves its port in a file, as bare digits.
  auto port_file = cleanup::global_port_file_path();
  ASSERT_TRUE(port_file);
  std::ifstream in(*port_file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::to_string(*port));

  // Stopping the instance must also remove the folder made for it; a session's folder belongs to
  // the caller, but this one has no other owner.
  ASSERT_TRUE(instances::stop_tab_sidecar(registry, "__global__"));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the global folder goes with its instance";
  EXPECT_TRUE(log.contains("[sidecar] Stopped instance for tab __global__ on port " +
                           std::to_string(*port)));
}

// A failed start must clean up its registry entry, whichever step noticed the exit, and both ways
// the error has to name the exit code.
TEST_F(Instances, a_sidecar_that_exits_at_once_fails_the_start_and_leaves_nothing) {
  resources.configure({{"exitImmediately", 1}});
  auto port = instances::start_tab_sidecar(services, "tab-exit", agent_dir);
  ASSERT_FALSE(port);
  // Seen by the exit query right after the launch or, on a slower start, by the health wait.
  EXPECT_TRUE(port.error().kind == Kind::exited_immediately || port.error().kind == Kind::not_ready)
      << kind_name(port.error().kind);
  EXPECT_NE(port.error().text().find("exited with code 1"), std::string::npos) << port.error();
  std::lock_guard lock(registry->mutex);
  EXPECT_EQ(registry->manager.find_instance("tab-exit"), nullptr);
  EXPECT_EQ(registry->manager.generations.at("tab-exit"), 1u) << "the generation record stays";
}

// Checks that the start lets go of the registry during its pause after an early exit. The start
// runs on a thread of its own, the logger holds it until the child is gone, and then this thread
// takes the lock while the start sleeps on the manual clock.
TEST_F(Instances, the_registry_lock_is_free_while_a_start_pauses_after_an_immediate_exit) {
  // The pause is on a manual clock: it lasts until the look below has been taken.
  runtime::ManualClock clock;
  // Built over the fixture's registry but with unscaled timings, so the pause is exactly 100 ms of
  // manual time.
  SidecarServices paused(runtime, http, clock, Timings{}, host, registry);
  resources.configure({{"exitImmediately", 1}});
  // The launch is held at its spawn line until the child has exited (it stays unreaped), so
  // the exit query after it always finds the child gone and the start takes the pause.
  struct Watch {
    std::promise<void> child_gone;
    std::atomic<bool> exit_reported{false};
  };
  // The logger holds its own reference, so the state stays valid for as long as the logger is
  // installed.
  auto watch = std::make_shared<Watch>();
  log::set_general_logger([watch](log::LogLevel, std::string_view message) {
    constexpr std::string_view spawned = "[sidecar] Process spawned with pid: ";
    if (message.starts_with(spawned)) {
      // Blocks inside the log call and so holds up the launching thread. WNOWAIT leaves the exit
      // status uncollected; taking it here would lose the code 1 that the error text must report.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(std::stoi(std::string(message.substr(spawned.size())))), &info,
               WEXITED | WNOWAIT);
      // A promise can be set only once, so this counts on a single spawn line during the test.
      watch->child_gone.set_value();
    }
    if (message.find("exited immediately") != std::string_view::npos) watch->exit_reported = true;
  });
  // The start sleeps on a clock that only this thread advances, so calling it directly would not
  // return.
  auto start = std::async(std::launch::async, [&] {
    return instances::start_tab_sidecar(paused, "tab-exit", agent_dir);
  });
  watch->child_gone.get_future().wait();
  ASSERT_TRUE(test_support::eventually([&] { return clock.sleeper_count() == 1; }))
      << "the start pauses on its clock";
  // Starts out true so that the check below passes only if the value was really read under the
  // lock.
  bool reported_when_locked = true;
  {
    std::lock_guard lock(registry->mutex);
    // The exit line comes only after the pause. Not seeing it while holding the lock shows that
    // the lock was free in the middle of the pause.
    reported_when_locked = watch->exit_reported;
    EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_FALSE(reported_when_locked) << "the registry lock was held through the pause";
  // 99 ms and then 1 ms: the start must still be waiting just before the end and finish exactly at
  // 100 ms. The 50 ms of real time between them let a start that woke too early return.
  clock.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the pause lasts its 100 ms";
  clock.advance(std::chrono::milliseconds(1));
  auto port = start.get();
  // Taken out before the next assertion, which may leave the test.
  log::set_general_logger({});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, Kind::exited_immediately) << port.error();
  EXPECT_TRUE(port.error().text().starts_with("Node process exited immediately: exited with code 1"))
      << port.error();
  EXPECT_TRUE(watch->exit_reported);
  std::lock_guard lock(registry->mutex);
  EXPECT_EQ(registry->manager.find_instance("tab-exit"), nullptr);
  EXPECT_EQ(registry->manager.generations.at("tab-exit"), 1u) << "the generation record stays";
}

// A child that runs but does not listen uses up the whole health wait. The failed start then has
// to end that process and remove its entry.
TEST_F(Instances, a_silent_sidecar_fails_the_health_wait_and_its_group_is_terminated) {
  resources.configure({{"silent", true}});
  // The whole wait of the production timings, passed on a manual clock.
  runtime::ManualClock clock;
  // Production timings with a real child: only the waiting is simulated, so minutes of pauses pass
  // quickly.
  SidecarServices waiting(runtime, http, clock, Timings{}, host, registry);
  auto start = std::async(std::launch::async,
                          [&] { return instances::start_tab_sidecar(waiting, "tab-silent", agent_dir); });
  // Moves the clock in steps of 50 ms until the start has answered, as the pauses would otherwise
  // not end.
  auto answered = test_support::drive_until(clock, start, std::chrono::milliseconds(50));
  ASSERT_TRUE(answered);
  // Two layers are unwrapped: whether the start answered at all, and then its own result, which
  // must be an error.
  auto& port = *answered;
  ASSERT_FALSE(port);
  // 600 attempts have 599 pauses between them, as the wait ends on an attempt.
  EXPECT_GE(clock.now(), Timings{}.monitor_start_bound)
      << "599 pauses: four doubling ones, then the capped one";
  EXPECT_EQ(port.error().kind, Kind::not_ready) << port.error();
  EXPECT_TRUE(port.error().text().starts_with(
      "Sidecar failed TCP health check after 600 attempts on port "))
      << port.error();
  // The ending tells this case from an exit: the child was still alive at the last attempt, so the
  // text names causes outside the process.
  EXPECT_TRUE(port.error().text().ends_with(
      " | process alive but not listening. Possible causes: antivirus slow-scanning bun.exe, or "
      "port conflict"));
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  int pid = static_cast<int>(starts[0].at("pid").as_int64());
  // The end of the process is waited for, since a terminated child may take a moment to disappear.
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(pid); }));
  std::lock_guard lock(registry->mutex);
  EXPECT_EQ(registry->manager.find_instance("tab-silent"), nullptr);
}

TEST_F(Instances, a_slow_listener_is_waited_for) {
  // The delay makes the first connection attempts fail, so the start succeeds only by trying
  // again.
  resources.configure({{"listenDelayMs", 400}});
  auto port = instances::start_tab_sidecar(services, "tab-slow", agent_dir);
  ASSERT_TRUE(port) << port.error();
  EXPECT_TRUE(log.contains("[sidecar] TCP health check passed after "));
}

TEST_F(Instances, two_tabs_start_at_once_and_the_later_start_of_one_tab_wins) {
  // The delay keeps both starts in their health waits at the same time, so they overlap and must
  // still get different ports.
  resources.configure({{"listenDelayMs", 300}});
  auto a = std::async(std::launch::async, [&] {
    return instances::start_tab_sidecar(services, "tab-a", agent_dir);
  });
  auto b = std::async(std::launch::async, [&] {
    return instances::start_tab_sidecar(services, "tab-b", agent_dir);
  });
  auto port_a = a.get();
  auto port_b = b.get();
  ASSERT_TRUE(port_a) << port_a.error();
  ASSERT_TRUE(port_b) << port_b.error();
  EXPECT_NE(*port_a, *port_b);

  // The replacing start must register before the first one's process listens, also on a
  // loaded machine.
  resources.configure({{"listenDelayMs", 1500}});
  auto first = std::async(std::launch::async, [&] {
    return instances::start_tab_sidecar(services, "tab-c", agent_dir);
  });
  // Two events come from the tabs above and the third from tab-c, so at this point its first
  // process is up but not yet listening.
  ASSERT_TRUE(test_support::eventually([&] { return resources.events("start").size() == 3; }));
  // Replaces the entry of the first start, which is still waiting. That start must then notice
  // that the instance under its key is no longer its own.
  auto second = instances::start_tab_sidecar(services, "tab-c", agent_dir);
  auto first_result = first.get();
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(first_result) << "the replaced start must not answer success";
  // Replaced during its health wait, the start answers that wait's failure; replaced after
  // the wait passed, the replacement.
  EXPECT_TRUE(first_result.error().kind == Kind::not_ready ||
              first_result.error().kind == Kind::replaced)
      << kind_name(first_result.error().kind) << ": " << first_result.error();
  EXPECT_TRUE(log.contains("[sidecar] Tab tab-c instance replaced during wait_for_health"));
  auto status = instances::get_tab_sidecar_status(registry, "tab-c");
  ASSERT_TRUE(status);
  // The losing start must leave the entry alone when it gives up; removing it by key would take
  // away the winner's.
  EXPECT_EQ(status->port, *second);
  EXPECT_TRUE(status->running);
}

// Status and stop succeed for a key nobody started, and only the URL is an error. The stop is
// logged at debug level, as it is an ordinary case.
TEST_F(Instances, unknown_keys_answer_empty_status_and_no_url_and_stop_quietly) {
  auto status = instances::get_tab_sidecar_status(registry, "nobody");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, SidecarStatus{});
  auto url = instances::get_tab_server_url(registry, "nobody");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "No running sidecar for tab nobody");
  EXPECT_TRUE(instances::stop_tab_sidecar(registry, "nobody"));
  EXPECT_EQ(log.level_of("[sidecar] No instance found for tab nobody"), log::LogLevel::debug);
  // The global check answers empty when no global instance is registered, which is not the same as
  // an instance that is not running.
  EXPECT_FALSE(instances::check_global_sidecar_status(registry));
}

// A candidate is handed out and the counter moves on in one step. Taking the last port sets the
// counter back to the first, so the last one is itself used and no number beyond it is given out.
TEST_F(Instances, ports_run_from_the_first_to_the_last_and_wrap) {
  auto const ports = registry->manager.ports;
  EXPECT_EQ(registry->manager.next_port.load(), ports.first);
  registry->manager.next_port = ports.last;
  EXPECT_EQ(registry->manager.take_port_candidate(), ports.last);
  EXPECT_EQ(registry->manager.next_port.load(), ports.first);
  EXPECT_EQ(registry->manager.take_port_candidate(), ports.first);
  EXPECT_EQ(registry->manager.next_port.load(), ports.first + 1);
}

// A base counts only if it is all digits, at least 1024, and leaves room for the whole band. The
// highest base, 65535 less the band, ends at 65534; one more falls back to the production range,
// as do signs, spaces, trailing letters and numbers too large to hold.
TEST(PortRange, a_test_base_names_a_band_and_anything_else_the_production_range) {
  PortRange const production{kFirstSidecarPort, kLastSidecarPort};
  struct Case {
    // Owns its text because two of the cases are built at run time; the call below gets only a
    // view into it.
    std::optional<std::string> base;
    PortRange want;
  } const cases[] = {
      {std::nullopt, production},
      {"", production},
      {"20000", {20000, static_cast<uint16_t>(20000 + kTestPortBand - 1)}},
      {"1024", {1024, static_cast<uint16_t>(1024 + kTestPortBand - 1)}},
      {"1023", production},
      {std::to_string(65535 - kTestPortBand), {static_cast<uint16_t>(65535 - kTestPortBand), 65534}},
      {std::to_string(65536 - kTestPortBand), production},
      {"20000x", production},
      {"-20000", production},
      {" 20000", production},
      {"99999999999", production},
  };
  for (auto const& c : cases)
    EXPECT_EQ(port_range_for(c.base ? std::optional<std::string_view>(*c.base) : std::nullopt), c.want)
        << c.base.value_or("none");
  // Test programs run with a band of their own.
  EXPECT_NE(sidecar_port_range(), production);
}

TEST_F(Instances, a_start_while_the_update_gate_is_closed_is_refused_before_anything_else) {
  // The guard keeps the gate closed while it lives, so it is held in a variable for the whole
  // test.
  auto guard = services.update_gate().begin_shutdown();
  ASSERT_TRUE(guard);
  auto port = instances::start_tab_sidecar(services, "tab-gate", agent_dir);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, Kind::update_in_progress);
  EXPECT_EQ(port.error().text(), "UPDATE_SHUTDOWN_IN_PROGRESS");
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(Instances, a_start_without_a_server_script_launches_nothing) {
  // The rest of the resource folder stays in place, so the script is the only thing the start can
  // miss.
  std::filesystem::remove(resources.dir() / "server-dist.js");
  auto port = instances::start_tab_sidecar(services, "tab-script", agent_dir);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, Kind::script_not_found);
  EXPECT_EQ(port.error().text(), "Server script not found");
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(Instances, a_global_start_whose_own_folder_cannot_be_made_launches_nothing) {
  char const* saved = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may become invalid when the variable is set
  // below.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Not created, so a folder cannot be made inside it.
  auto missing = resources.dir() / "no-such-folder";
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto port = instances::start_global_sidecar(services);
  // Put back before the first assertion, as the environment belongs to the whole process and a
  // failing test would leave it changed for the next ones. A variable that was not set is removed
  // again, since an empty one is something else.
  if (previous)
    ::setenv("TMPDIR", previous->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, Kind::agent_dir_failed);
  EXPECT_TRUE(port.error().text().starts_with("[sidecar] Failed to create temp directory \"" +
                                              missing.string() + "/quillop-global-"))
      << port.error();
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(Instances, a_legacy_restart_without_an_earlier_folder_launches_nothing) {
  // The folder comes from an earlier legacy start. The fixture's registry is new for each test, so
  // none is remembered here.
  auto port = legacy::restart_sidecar(services);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, Kind::no_previous_agent_dir);
  EXPECT_EQ(port.error().text(), "No previous agent_dir to restart with");
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(Instances, a_program_that_cannot_start_fails_the_launch) {
  auto node = resources.dir() / "nodejs" / "bin" / "node";
  std::filesystem::remove(node);
  // The name was removed first, so this makes a new file even if it was a link to a program. The
  // temporary stream closes at the end of the statement, before the permissions change.
  std::ofstream(node) << "not a program";
  // Without the execute bit the program is found but cannot be run, so the failure comes from the
  // spawn and not from a missing file.
  std::filesystem::permissions(node, std::filesystem::perms::owner_read);
  auto port = instances::start_tab_sidecar(services, "tab-spawn", agent_dir);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, Kind::spawn_failed) << port.error();
  EXPECT_TRUE(port.error().text().starts_with("Failed to spawn sidecar: ")) << port.error();
  std::lock_guard lock(registry->mutex);
  EXPECT_EQ(registry->manager.find_instance("tab-spawn"), nullptr);
}

// The stdout relay copies lines up to and including the one with the marker, so one and two arrive
// and three does not. The stderr relay has no such end.
TEST_F(Instances, the_relays_copy_output_until_the_logging_marker_and_all_errors) {
  resources.configure(
      {{"stdout", boost::json::array{"one", "two [Logger] Unified logging initialized", "three"}},
       {"stderr", boost::json::array{"  [startup] booting", "bad thing"}}});
  auto port = instances::start_tab_sidecar(services, "tab-out", agent_dir);
  ASSERT_TRUE(port) << port.error();
  // The output arrives on its own time after the start has returned, so both last expected lines
  // are waited for before the others are looked up.
  ASSERT_TRUE(log.wait_for("[bun-err][tab-out] bad thing"));
  ASSERT_TRUE(log.wait_for("[bun-out][tab-out] two [Logger] Unified logging initialized"));
  EXPECT_TRUE(log.contains("[bun-out][tab-out] one"));
  EXPECT_FALSE(log.contains("[bun-out][tab-out] three"));
  // The level depends on the text: a [startup] line on stderr is information, other text there an
  // error. The leading spaces are kept in the copy.
  EXPECT_EQ(log.level_of("[bun-err][tab-out]   [startup] booting"), log::LogLevel::info);
  EXPECT_EQ(log.level_of("[bun-err][tab-out] bad thing"), log::LogLevel::error);
}

}  // namespace
}  // namespace quillop::sidecar

namespace quillop::sidecar {
namespace {

// The fake's requests of one event kind, by the pid of the fake that recorded them.
std::vector<boost::json::object> requests_of(FakeResources const& resources, std::string_view event,
                                             int pid, std::string_view url) {
  std::vector<boost::json::object> found;
  // The fakes of one test record into the same place, so the pid picks out one sidecar; the event
  // kind separates accepted requests from refused ones.
  for (auto const& record : resources.events(event))
    if (record.at("pid").as_int64() == pid && record.at("url").as_string() == url) found.push_back(record);
  return found;
}

TEST_F(Instances, each_launch_gets_a_caller_secret_of_its_own_that_the_native_side_sends_and_nobody_sees) {
  auto first = instances::start_tab_sidecar(services, "tab-a", agent_dir);
  auto second = instances::start_tab_sidecar(services, "tab-b", agent_dir);
  ASSERT_TRUE(first && second);
  // The second start began only after the first had returned, so the events are in that order and
  // secrets[1] belongs to tab-b.
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 2u);
  std::vector<std::string> secrets;
  for (auto const& start : starts) {
    auto const& env = start.at("env").as_object();
    ASSERT_TRUE(env.contains("QUILLOP_SIDECAR_CALLER_SECRET"));
    secrets.emplace_back(env.at("QUILLOP_SIDECAR_CALLER_SECRET").as_string());
    EXPECT_EQ(secrets.back().size(), 64u);
  }
  EXPECT_NE(secrets[0], secrets[1]);
  for (auto const& [level, line] : log.lines())
    for (auto const& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // The fake checks callers as the real server does: the native side's check passes...
  EXPECT_TRUE(runtime.block_on(health::check_sidecar_http_health(http, services.timings(), *first)));
  int const pid = pid_of("tab-a");
  // Exactly one, so the start itself sent no /health request; its own wait is a TCP check.
  EXPECT_EQ(requests_of(resources, "request", pid, "/health").size(), 1u);
  // ...and the same request under another name for the host carries no secret and is refused.
  auto foreign = runtime.block_on(
      http.request(net::Request{.url = "http://localhost:" + std::to_string(*first) + "/health"}));
  // A refusal is still a complete HTTP answer, so the request succeeds and the status carries the
  // 403.
  ASSERT_TRUE(foreign) << foreign.error().message;
  EXPECT_EQ(foreign->status, 403u);
  EXPECT_EQ(foreign->body, "Forbidden: unknown caller");
  EXPECT_EQ(requests_of(resources, "refused", pid, "/health").size(), 1u);

  // A stopped sidecar's secret goes with it.
  ASSERT_TRUE(net::caller_secret_for_port(*first));
  ASSERT_TRUE(instances::stop_tab_sidecar(registry, "tab-a"));
  EXPECT_FALSE(net::caller_secret_for_port(*first));
  // The lookup goes by port, so stopping tab-a must remove its entry alone and leave tab-b's in
  // place.
  EXPECT_EQ(net::caller_secret_for_port(*second), secrets[1]);
}

// A listener of this test process: another process, as the sidecar sees it.
struct ForeignListener {
  explicit ForeignListener(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as any server does
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The steps stop at the first failure, so bound is true only if the socket, the bind and the
    // listen all worked. A port already in use gives false, which the test asserts on.
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 4) == 0;
  }
  // The port stays taken for as long as the object lives.
  ~ForeignListener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool bound = false;
};

TEST_F(Instances, a_listener_of_another_process_on_the_next_port_is_passed_over) {
  // The first free candidate, made the next one again and then taken by this process.
  uint16_t taken = 0;
  // Ports may be in use elsewhere on the machine, so candidates are taken until one is free. Each
  // try moves the counter, which is why it is set back afterwards.
  do taken = registry->manager.take_port_candidate();
  while (!spawn::is_port_available(taken));
  registry->manager.next_port = taken;
  ForeignListener foreign(taken);
  ASSERT_TRUE(foreign.bound) << "port " << taken;
  auto port = instances::start_tab_sidecar(services, "tab-next", agent_dir);
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, taken);
  EXPECT_TRUE(runtime.block_on(health::check_sidecar_http_health(http, services.timings(), *port)));
  EXPECT_EQ(requests_of(resources, "request", pid_of("tab-next"), "/health").size(), 1u)
      << "the answer came from our own sidecar";
}

TEST_F(Instances, a_port_another_process_takes_before_our_child_listens_is_left_for_the_next) {
  test_support::PortOccupier occupier(resources, registry->manager);
  // Read before the start, which moves on to another port.
  uint16_t const first = occupier.first_port();
  // One call covers both launches: the start notices that the port answers from outside its
  // child's group, gives that child up and tries the next port.
  auto port = instances::start_tab_sidecar(services, "tab-race", agent_dir);
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, first);
  EXPECT_TRUE(log.contains(fmt::format(
      "[sidecar] Port {} answers from a process outside the sidecar's group; trying another port", first)));
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 2u) << "the first child was given up, a second one started";
  int const given_up = static_cast<int>(starts[0].at("pid").as_int64());
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(given_up); }));
  // The registry must name the second child; an entry left from the first would point at a process
  // that is gone.
  EXPECT_EQ(pid_of("tab-race"), static_cast<int>(starts[1].at("pid").as_int64()));
  EXPECT_TRUE(std::filesystem::exists(occupier.pid_file())) << "the other process listened on the first port";
  EXPECT_FALSE(net::caller_secret_for_port(first)) << "the given-up launch's secret went with it";
  EXPECT_TRUE(runtime.block_on(health::check_sidecar_http_health(http, services.timings(), *port)));
  EXPECT_EQ(requests_of(resources, "request", pid_of("tab-race"), "/health").size(), 1u);
}

// A folder is removed only if its name has the exact form, its pid belongs to no process and it is
// a real directory. Each entry below breaks one of these conditions, except the stale one.
TEST(GlobalFolders, only_our_own_folders_of_gone_processes_are_removed_and_no_link_is_followed) {
  test_support::ScratchDir root;
  test_support::ScratchDir outside;
  std::filesystem::path const kept_file = outside.path() / "kept.txt";
  std::ofstream(kept_file) << "kept";
  // A pid that ran and is gone: a child of ours, reaped.
  pid_t const gone_pid = ::fork();
  // Leaves the forked copy at once, without running the exit handlers or the remaining tests a
  // second time.
  if (gone_pid == 0) ::_exit(0);
  ASSERT_GT(gone_pid, 0);
  // Until it is reaped, an exited child still holds its pid and would count as existing.
  ASSERT_EQ(::waitpid(gone_pid, nullptr, 0), gone_pid);
  // Kept in a variable so that its process is still running when the folders are examined.
  auto live = test_support::sleeper_child();
  auto folder = [&](std::string const& name) {
    std::filesystem::create_directory(root.path() / name);
    return root.path() / name;
  };
  auto const stale = folder(fmt::format("quillop-global-{}-aB3xY9", gone_pid));
  std::filesystem::create_directory(stale / "inner");
  std::ofstream(stale / "inner" / "note") << "x";
  // The links point out of the folder, to a directory and to a file. Removing the folder must
  // delete the links themselves and leave their targets alone.
  std::filesystem::create_symlink(outside.path(), stale / "link-out");
  std::filesystem::create_symlink(kept_file, stale / "file-link");
  // In order: the owner is alive, the owner is this process, the suffix has five characters, it
  // has eight, it has six but not only letters and digits, the pid is not a number, the pid is
  // empty, and the prefix is another one.
  std::vector<std::filesystem::path> const left = {
      folder(fmt::format("quillop-global-{}-aB3xY9", live.pid())),
      folder(fmt::format("quillop-global-{}-aB3xY9", ::getpid())),
      folder(fmt::format("quillop-global-{}-short", gone_pid)),
      folder(fmt::format("quillop-global-{}-toolong1", gone_pid)),
      folder(fmt::format("quillop-global-{}-a.b_c!", gone_pid)),
      folder("quillop-global-x1-aB3xY9"),
      folder("quillop-global--aB3xY9"),
      folder(fmt::format("other-global-{}-aB3xY9", gone_pid)),
  };
  // The name is right in each part and the pid is gone, so only the kind of entry can save this
  // link and the plain file below.
  auto const linked = root.path() / fmt::format("quillop-global-{}-Lnk123", gone_pid);
  std::filesystem::create_directory_symlink(outside.path(), linked);
  auto const plain_file = root.path() / fmt::format("quillop-global-{}-File12", gone_pid);
  std::ofstream(plain_file) << "not a folder";

  // The answer is the number of folders removed, so one means the stale folder alone.
  EXPECT_EQ(instances::remove_stale_global_agent_dirs(root.path()), 1);
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (auto const& path : left) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::is_symlink(linked)) << "a link of that name is left alone";
  EXPECT_TRUE(std::filesystem::exists(plain_file));
  EXPECT_TRUE(std::filesystem::exists(kept_file)) << "nothing behind a link inside was touched";
  EXPECT_TRUE(std::filesystem::exists(outside.path()));
  // A root that does not exist counts as nothing to remove and does not fail.
  EXPECT_EQ(instances::remove_stale_global_agent_dirs(root.path() / "missing"), 0);
}

}  // namespace
}  // namespace quillop::sidecar
