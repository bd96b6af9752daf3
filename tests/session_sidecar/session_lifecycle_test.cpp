// Ensuring session sidecars against the scriptable fake: start and reuse through the IPC
// command, the launch contract, runtime drift, unhealthy and never-ready sidecars, launches
// that fail, the update gate and the port counter.
#include "session_sidecar/session_lifecycle.hpp"

#include "runtime/clock.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"

#include "identity/data_folder.hpp"
#include "log/logger.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "net/http_client.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <boost/json.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace quillop::session_sidecar::session_lifecycle {
namespace {

using test_support::FakeResources;
using test_support::LogCapture;
using test_support::TestHost;
using Kind = sidecar::StartError::Kind;

// Each test gets its own registry, runtime, HTTP client and fake resources, and drives them either
// through the IPC command (call, ensure_tab) or by handing a request straight to an ensure
// function. Both ways change the same registry, so a test can act by one and inspect or alter the
// records directly.
class SessionEnsure : public ::testing::Test {
 protected:
  // Stops the sidecars under the registry lock, as for other uses of the manager here. The stored
  // sessions go too: the data folder outlives the fixture, and a leftover runtime for s1 would
  // make the next test start codex where it expects the builtin.
  void TearDown() override {
    {
      std::lock_guard lock(registry->mutex);
      registry->manager.stop_all();
    }
    std::filesystem::remove(*identity::quillop_data_dir() / "sessions.json");
  }
  // A context over this test's registry with services of its own.
  session_sidecar::SessionContext context_on(runtime::Clock& clock, sidecar::Timings timings,
                                             SessionTimings session_timings) {
    // Shares this test's registry and host but brings a new SessionState, so the lifecycle locks
    // of two contexts are separate while their sidecar records are the same.
    return session_sidecar::SessionContext(
        std::make_shared<sidecar::SidecarServices>(runtime, http, clock, timings, host, registry),
        std::make_shared<SessionState>(session_timings));
  }

  // Runs the command coroutine to its end on the calling thread, so the registry and the log can
  // be inspected as soon as it returns.
  session_sidecar::SessionCommandResult call(boost::json::object args) {
    session_sidecar::SessionCall call{context, "cmd_ensure_session_sidecar", boost::json::value(std::move(args))};
    return runtime.block_on(cmd_ensure_session_sidecar(std::move(call)));
  }
  // The resource folder doubles as the workspace, which is why the launch checks expect it both as
  // the agent folder and as the working directory.
  session_sidecar::SessionCommandResult ensure_tab(std::string const& session, std::string const& tab) {
    return call({{"sessionId", session},
                 {"workspacePath", resources.dir().string()},
                 {"ownerType", "tab"},
                 {"ownerId", tab}});
  }
  // Leaves both overrides unset, so the expected runtime comes from the stored session or agent
  // settings unless a test fills them in.
  EnsureRequest request(std::string session, sidecar::SidecarOwner owner) {
    return EnsureRequest{.session_id = std::move(session),
                         .workspace_path = resources.dir().string(),
                         .owner = std::move(owner),
                         .runtime_override = std::nullopt,
                         .runtime_source_override = std::nullopt};
  }
  std::vector<sidecar::SidecarOwner> owners_of(std::string const& session) {
    std::lock_guard lock(registry->mutex);
    return registry->manager.session_owners(session);
  }
  // Gives -1 when the session has no record. A test that expects a replacement must read the pid
  // beforehand, because afterwards the record holds the new child.
  int pid_of(std::string const& session) {
    std::lock_guard lock(registry->mutex);
    auto found = registry->manager.sidecars.find(session);
    return found == registry->manager.sidecars.end() ? -1 : found->second.child->pid();
  }
  // Compares the whole url, so a request for "/health/ready" does not count as one for "/health".
  // Each comparison adds 0 or 1.
  size_t requests_to(std::string_view url) {
    size_t n = 0;
    for (auto const& event : resources.events("request")) n += event.at("url").as_string() == url;
    return n;
  }
  // The list begins with the script path; the program name that spawn_fake passes as argument zero
  // is not part of what the fake reports.
  static std::vector<std::string> argv_of(boost::json::object const& start) {
    std::vector<std::string> args;
    for (auto const& item : start.at("argv").as_array()) args.emplace_back(item.as_string());
    return args;
  }
  struct Fake {
    process::ChildTree child;
    uint16_t port;
  };
  // Launches the fake without the ensure code, so it has a process and a port but no record and no
  // generation until register_fake gives it them.
  Fake spawn_fake() {
    uint16_t port = 0;
    {
      std::lock_guard lock(registry->mutex);
      // Draws from the same counter as real starts, under its lock, and goes on to another
      // candidate for as long as something already holds the port.
      do port = registry->manager.take_port_candidate();
      while (!sidecar::spawn::is_port_available(port));
    }
    process::SpawnOptions options;
    auto node = (resources.dir() / "nodejs" / "bin" / "node").string();
    options.program = node;
    // The program path comes twice: once as the file to run and once as argument zero, with the
    // script and its port after it.
    options.arguments = {node, (resources.dir() / "server-dist.js").string(), "--port",
                         std::to_string(port)};
    auto child = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
    EXPECT_TRUE(child);
    return Fake{std::move(*child), port};
  }
  // Registers the fake as another start would have left it, under a new generation.
  uint16_t register_fake(std::string const& session, sidecar::OwnerSet owners, sidecar::SidecarState state,
                         std::optional<Fake> started = std::nullopt) {
    // A fake handed in is taken over; otherwise one is launched here. This must come before the
    // lock below, because spawn_fake takes the registry lock itself and would deadlock under it.
    Fake fake = started ? std::move(*started) : spawn_fake();
    std::lock_guard lock(registry->mutex);
    sidecar::SessionSidecar sidecar(session, resources.dir(), std::move(fake.child), fake.port);
    sidecar.owners = std::move(owners);
    sidecar.state = state;
    // The generation is recorded first and the record is inserted under that number. For a session
    // that already ran once this moves 1 to 2, which is how a waiting ensure notices the change.
    uint64_t generation = registry->manager.record_new_generation(session);
    registry->manager.insert_sidecar_at_generation(session, generation, std::move(sidecar));
    return fake.port;
  }
  void write_sessions(std::string const& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the next ensure
    // reads the complete text.
    std::ofstream(*identity::quillop_data_dir() / "sessions.json") << text;
  }

  // Members are built from here downwards and destroyed in reverse, so the sweep outlives the
  // registry, the runtime and the context.
  test_support::SidecarSweep sweep;
  LogCapture log;
  FakeResources resources;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(resources.dir());
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  runtime::Runtime runtime;
  // Built on the runtime's io_context, so it has to stay below the runtime in this list.
  net::HttpClient http{runtime.io_context()};
  // Real sidecars on real time: a readiness limit of 1 s, short back-offs.
  session_sidecar::SessionContext context =
      context_on(runtime::system_clock(), sidecar::Timings{}.scaled(0.03), SessionTimings{}.scaled(0.03));
};

// Only for an answer already asserted to hold a value. The number must be exactly an integer, or
// the conversion throws, and is then narrowed to 16 bits.
uint16_t port_in(session_sidecar::SessionCommandResult const& answer) {
  return static_cast<uint16_t>(answer->as_object().at("port").to_number<int64_t>());
}

// The start's lines name the record type as the log has always spelled it.
TEST_F(SessionEnsure, a_fresh_start_logs_its_start_and_health_lines) {
  auto first = ensure_tab("s1", "t1");
  ASSERT_TRUE(first) << first.error();
  uint16_t const port = port_in(first);
  // The expected text stops after "owner: ", so this check fixes the record type, session and port
  // but not how the owner is written.
  EXPECT_TRUE(log.contains(fmt::format("[sidecar] Starting SessionSidecar for session s1 on port {}, owner: ", port)));
  EXPECT_TRUE(log.contains(fmt::format("[sidecar] SessionSidecar for session s1 is healthy on port {}", port)));
}

TEST_F(SessionEnsure, a_second_tab_reuses_the_sidecar_after_one_health_request) {
  std::string const token = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  // Set before the first ensure because a child's environment is fixed at launch; the second tab
  // only reuses that child.
  host->management_port_ = 4343;
  host->management_token_ = token;
  auto first = ensure_tab("s1", "t1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->as_object().at("isNew").as_bool());
  uint16_t const port = port_in(first);
  // The size check keeps the reply to its two keys, port and isNew, so an added field would show
  // up here.
  EXPECT_EQ(first->as_object().size(), 2u);
  // A fresh start does not ask "/health" at all. This zero is the baseline that lets the count of
  // one further down be put down to the reuse.
  EXPECT_EQ(requests_to("/health"), 0u);

  auto second = ensure_tab("s1", "t2");
  ASSERT_TRUE(second) << second.error();
  // The doubled braces are format escapes: port 31415 gives {"port":31415,"isNew":false}.
  // Comparing whole objects also rules out extra keys.
  EXPECT_EQ(*second, boost::json::parse(fmt::format(R"({{"port":{},"isNew":false}})", port)));
  EXPECT_EQ(requests_to("/health"), 1u);
  auto owners = owners_of("s1");
  EXPECT_EQ(owners.size(), 2u);
  // Counts each owner instead of comparing lists, so the check does not depend on the order in
  // which owners are returned.
  EXPECT_TRUE(std::ranges::count(owners, sidecar::SidecarOwner::tab("t1")) == 1 &&
              std::ranges::count(owners, sidecar::SidecarOwner::tab("t2")) == 1);

  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  // The complete argument list in its order: a missing, added or swapped argument makes the
  // comparison fail. The session id comes last and, as the pending test shows, is not present for
  // every session.
  std::vector<std::string> const expected_args{(resources.dir() / "server-dist.js").string(),
                                               "--port",
                                               std::to_string(port),
                                               "--quillop-sidecar",
                                               "--sidecar-role",
                                               "session",
                                               "--agent-dir",
                                               resources.dir().string(),
                                               "--session-id",
                                               "s1"};
  EXPECT_EQ(argv_of(starts[0]), expected_args);
  auto const& env = starts[0].at("env").as_object();
  // Held to the end of the test for the reads of generations and sidecars. Helpers that lock for
  // themselves, such as owners_of, therefore have to be called above this line.
  std::lock_guard lock(registry->mutex);
  EXPECT_EQ(env.at("QUILLOP_SIDECAR_ID").as_string(), "s1");
  // The child is told the same generation that the registry holds. Reusing the sidecar for the
  // second tab must not have raised it.
  EXPECT_EQ(env.at("QUILLOP_SIDECAR_GENERATION").as_string(),
            std::to_string(registry->manager.generations.at("s1")));
  EXPECT_EQ(env.at("QUILLOP_MANAGEMENT_PORT").as_string(), "4343");
  EXPECT_EQ(env.at("QUILLOP_MANAGEMENT_TOKEN").as_string(), token);
  // Goes through the captured lines of whatever level: the token must reach the child through its
  // environment and must not appear in the log.
  for (auto const& [level, line] : log.lines())
    EXPECT_EQ(line.find(token), std::string::npos) << "the token was logged: " << line;
  // The builtin runtime is expressed by leaving both variables out, not by giving them a value.
  EXPECT_FALSE(env.contains("QUILLOP_RUNTIME"));
  EXPECT_FALSE(env.contains("QUILLOP_RUNTIME_SOURCE"));
  EXPECT_EQ(starts[0].at("cwd").as_string(), resources.dir().string());
  EXPECT_EQ(registry->manager.sidecars.at("s1").state, sidecar::SidecarState::healthy);
  EXPECT_TRUE(log.contains("[sidecar] Session s1 Sidecar HTTP healthy on port " +
                           std::to_string(port) + ", adding owner Tab(\"t2\")"));
}

// Both bad calls are refused while the arguments are read, and the missing start event shows that
// no process was launched before the refusal.
TEST_F(SessionEnsure, refuses_an_unknown_owner_type_and_starts_nothing) {
  auto answer = call({{"sessionId", "s1"},
                      {"workspacePath", resources.dir().string()},
                      {"ownerType", "window"},
                      {"ownerId", "w"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Invalid owner type: window");
  // The workspace path is left out here, and the error has to name the absent key so that the
  // caller can tell which argument was wrong.
  auto missing = call({{"sessionId", "s1"}, {"ownerType", "tab"}, {"ownerId", "w"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("workspacePath"), std::string::npos) << missing.error();
  EXPECT_TRUE(resources.events("start").empty());
}

// For pending-abc the session argument is omitted, yet the environment still carries the id, so
// the sidecar can be matched with its record.
TEST_F(SessionEnsure, a_pending_session_starts_without_a_session_id_and_a_task_owner_is_kept) {
  host->management_token_ = std::string(64, 'e');  // a token, but no bound port to go with it
  auto answer = call({{"sessionId", "pending-abc"},
                      {"workspacePath", resources.dir().string()},
                      {"ownerType", "task"},
                      {"ownerId", "task-1"}});
  ASSERT_TRUE(answer) << answer.error();
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  auto args = argv_of(starts[0]);
  EXPECT_EQ(std::ranges::count(args, "--session-id"), 0);
  auto const& env = starts[0].at("env").as_object();
  EXPECT_EQ(env.at("QUILLOP_SIDECAR_ID").as_string(), "pending-abc");
  // Port and token travel as a pair: with the token set but no port, neither variable is passed.
  EXPECT_FALSE(env.contains("QUILLOP_MANAGEMENT_PORT")) << "no management port yet";
  EXPECT_FALSE(env.contains("QUILLOP_MANAGEMENT_TOKEN")) << "no token without a port";
  EXPECT_EQ(owners_of("pending-abc"), std::vector{sidecar::SidecarOwner::task("task-1")});
}

// The first start finds no stored runtime and is builtin. Once codex is stored for s1, the next
// ensure sees that the running sidecar no longer matches and replaces it, although it is healthy.
TEST_F(SessionEnsure, a_runtime_drift_replaces_the_running_sidecar) {
  auto builtin = ensure_tab("s1", "t1");
  ASSERT_TRUE(builtin) << builtin.error();
  int const old_pid = pid_of("s1");

  write_sessions(R"([{"id":"s1","runtime":"codex"}])");
  auto codex = ensure_tab("s1", "t2");
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_TRUE(codex->as_object().at("isNew").as_bool());
  EXPECT_TRUE(
      log.contains("[sidecar][runtime-drift-on-reuse] session=s1 "
                   "site=reuse-healthy-precheck sidecar_runtime=builtin"));
  // Polls instead of checking once, since the old process may need a moment to disappear after the
  // ensure has answered.
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(old_pid); }));
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 2u);
  auto const& env = starts[1].at("env").as_object();
  EXPECT_EQ(env.at("QUILLOP_RUNTIME").as_string(), "codex");
  // The stored session names a runtime but no source, so the source falls back to system-cli.
  EXPECT_EQ(env.at("QUILLOP_RUNTIME_SOURCE").as_string(), "system-cli");
  // The first start was generation 1 and its replacement is 2, although the session id stayed the
  // same.
  EXPECT_EQ(env.at("QUILLOP_SIDECAR_GENERATION").as_string(), "2");
  std::lock_guard lock(registry->mutex);
  auto const& sidecar = registry->manager.sidecars.at("s1");
  // The new record must carry the identity it was started with, because later ensures compare
  // against it to detect drift.
  EXPECT_EQ(sidecar.runtime, "codex");
  EXPECT_EQ(sidecar.runtime_source, "system-cli");
}

TEST_F(SessionEnsure, an_override_sets_the_runtime_and_its_source) {
  // Goes past the IPC command to set the override fields directly. No session is stored, so codex
  // and managed-provider can only come from the request.
  auto request_with = request("s1", sidecar::SidecarOwner::task("k"));
  request_with.runtime_override = "codex";
  request_with.runtime_source_override = "managed-provider";
  auto ensured = ensure_session_sidecar_with_runtime_identity_override(context, request_with);
  ASSERT_TRUE(ensured) << ensured.error();
  auto starts = resources.events("start");
  ASSERT_EQ(starts.size(), 1u);
  auto const& env = starts[0].at("env").as_object();
  EXPECT_EQ(env.at("QUILLOP_RUNTIME").as_string(), "codex");
  EXPECT_EQ(env.at("QUILLOP_RUNTIME_SOURCE").as_string(), "managed-provider");
}

TEST_F(SessionEnsure, a_healthy_sidecar_that_fails_its_health_request_is_replaced) {
  // In place from the first start, which still succeeds because it does not ask "/health". Only
  // the second ensure sends that request, gets status 500 and treats the live process as
  // unresponsive.
  resources.configure({{"routes", {{"GET /health", boost::json::array{{{"status", 500}}}}}}});
  auto first = ensure_tab("s1", "t1");
  ASSERT_TRUE(first) << first.error();
  int const old_pid = pid_of("s1");
  auto second = ensure_tab("s1", "t2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->as_object().at("isNew").as_bool());
  EXPECT_TRUE(
      log.contains("[sidecar] Session s1 Sidecar process alive but HTTP unresponsive on port " +
                   std::to_string(port_in(first)) + ", removing"));
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(old_pid); }));
  // The first tab's ownership goes away with the removed record; the replacement belongs only to
  // the tab that asked for it.
  EXPECT_EQ(owners_of("s1"), std::vector{sidecar::SidecarOwner::tab("t2")});
}

// A Starting record that this test registers itself, as a start that is still under way
// would leave it: the fake listens but reports ready only after a delay.
class JoiningEnsure : public SessionEnsure {
 protected:
  uint16_t register_starting(std::string const& session, sidecar::OwnerSet owners,
                             int64_t ready_after_ms = 600000) {
    // Set before the fake is launched so that the delay applies from its start. The default of
    // 600000 ms is ten minutes, far beyond the shortened joining limit, so the fake counts as
    // never ready.
    resources.configure({{"readyDelayMs", ready_after_ms}});
    return register_fake(session, std::move(owners), sidecar::SidecarState::starting);
  }
};

TEST_F(JoiningEnsure,
       a_starting_sidecar_that_never_becomes_ready_fails_the_join_and_takes_the_owner_back) {
  uint16_t const port = register_starting("s1", {sidecar::SidecarOwner::tab("t1")});
  // Enters the attempt function at count 0 with the registered Starting record in place, so it
  // waits on that sidecar instead of launching one.
  auto joined = ensure_session_sidecar_attempt(context, request("s1", sidecar::SidecarOwner::tab("t2")), 0);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, Kind::still_starting);
  EXPECT_EQ(joined.error().text(), fmt::format("Session s1 sidecar on port {} is still starting", port));
  // The join adds t2 before it waits and removes it again on failure. The owner that was there
  // before keeps its claim.
  EXPECT_EQ(owners_of("s1"), std::vector{sidecar::SidecarOwner::tab("t1")});
  std::lock_guard lock(registry->mutex);
  // A joiner that gives up leaves the record and its generation alone, since the start it waited
  // for may still succeed for t1.
  EXPECT_EQ(registry->manager.sidecars.at("s1").state, sidecar::SidecarState::starting);
  EXPECT_TRUE(registry->manager.generations.contains("s1"));
}

TEST_F(JoiningEnsure, a_failed_join_that_leaves_no_owner_removes_the_starting_sidecar) {
  // With no owner registered, t2 is the only one while the join lasts. Taking it back leaves none,
  // so here the process, the record and the generation all go.
  register_starting("s1", {});
  int const pid = pid_of("s1");
  auto joined = ensure_session_sidecar_attempt(context, request("s1", sidecar::SidecarOwner::tab("t2")), 0);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(pid); }));
  std::lock_guard lock(registry->mutex);
  EXPECT_FALSE(registry->manager.sidecars.contains("s1"));
  EXPECT_FALSE(registry->manager.generations.contains("s1"));
}

TEST_F(JoiningEnsure, a_starting_sidecar_that_becomes_ready_is_joined) {
  // The whole joining limit: a readiness 300 ms after the start must be seen however slow the
  // machine is to answer the join's probes.
  auto patient = context_on(runtime::system_clock(), sidecar::Timings{}.scaled(0.03), SessionTimings{});
  uint16_t const port = register_starting("s1", {sidecar::SidecarOwner::tab("t1")}, 300);
  auto joined = ensure_session_sidecar_attempt(patient, request("s1", sidecar::SidecarOwner::tab("t2")), 0);
  ASSERT_TRUE(joined) << joined.error();
  // The answer says false for isNew even though the sidecar had not been ready before: the joiner
  // did not launch it.
  EXPECT_EQ(*joined, (EnsureSidecarResult{port, false}));
  std::lock_guard lock(registry->mutex);
  // The successful join itself moves the record from starting to healthy; no other start is
  // running in this test that could do it.
  EXPECT_EQ(registry->manager.sidecars.at("s1").state, sidecar::SidecarState::healthy);
  EXPECT_EQ(registry->manager.sidecars.at("s1").owners.size(), 2u);
}

TEST_F(SessionEnsure, a_sidecar_that_exits_before_the_first_exit_query_is_not_registered) {
  // The fake ends with code 3, the number that the error text has to report further down.
  resources.configure({{"exitImmediately", 3}});
  // Hold the launch between the start and the exit query until the child has exited (it stays
  // unreaped for the launch to find).
  log::set_general_logger([this](log::LogLevel, std::string_view message) {
    // The logger runs inside the launching call, so blocking here blocks the launch at its spawn
    // record. Other messages pass through without delay.
    if (message.find("phase=spawned") == std::string_view::npos) return;
    int pid = -1;
    EXPECT_TRUE(test_support::eventually([&] {
      auto starts = resources.events("start");
      if (!starts.empty()) pid = static_cast<int>(starts[0].at("pid").as_int64());
      // The pid stays -1 until the fake's start event arrives; only then can its exit be asked
      // for, and both must hold before the launch goes on.
      return pid > 0 && test_support::exited(pid);
    }));
  });
  auto ensured = ensure_session_sidecar_with_runtime_identity_override(
      context, request("s1", sidecar::SidecarOwner::tab("t1")));
  // Removed before the assertions, because a failed ASSERT leaves the test at once and the logger
  // would stay installed with a pointer to a dead fixture.
  log::set_general_logger({});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, Kind::exited_immediately);
  EXPECT_TRUE(ensured.error().text().starts_with("Node process exited immediately: exited with code 3"))
      << ensured.error();
  std::lock_guard lock(registry->mutex);
  // The child was gone at the first exit query, so no record remains and the generation is
  // withdrawn as well. An exit later in the start keeps the generation.
  EXPECT_FALSE(registry->manager.sidecars.contains("s1"));
  EXPECT_FALSE(registry->manager.generations.contains("s1"));
}

TEST_F(SessionEnsure, the_registry_lock_is_free_while_a_start_pauses_after_an_immediate_exit) {
  // The pause is on a manual clock: it lasts until the look below has been taken.
  runtime::ManualClock clock;
  // Unscaled timings, so that the pause lasts exactly 100 ms of the manual clock and can be split
  // into 99 and 1 below.
  auto paused = context_on(clock, sidecar::Timings{}, SessionTimings{});
  resources.configure({{"exitImmediately", 3}});
  // The launch is held at its spawn record until the child has exited (it stays unreaped),
  // so the exit query after it always finds the child gone and the start takes the pause.
  struct Watch {
    // A promise can be fulfilled only once, so this relies on the start writing a single spawn
    // record.
    std::promise<void> child_gone;
    // Atomic because the logger sets it on the starting thread while the test reads it on its own.
    std::atomic<bool> exit_reported{false};
  };
  // Shared with the logger, which keeps its own reference and so never points at a finished stack
  // frame.
  auto watch = std::make_shared<Watch>();
  log::set_general_logger([watch, this](log::LogLevel, std::string_view message) {
    if (message.find("phase=spawned") != std::string_view::npos) {
      int pid = -1;
      EXPECT_TRUE(test_support::eventually([&] {
        auto starts = resources.events("start");
        if (!starts.empty()) pid = static_cast<int>(starts[0].at("pid").as_int64());
        return pid > 0;
      }));
      siginfo_t info{};
      // Blocks until the child exits but leaves it unreaped. Without WNOWAIT this call would
      // collect the exit status, and the launch could no longer find code 3.
      if (pid > 0) ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      watch->child_gone.set_value();
    }
    if (message.find("exited immediately") != std::string_view::npos) watch->exit_reported = true;
  });
  // Needs a thread of its own: the ensure blocks until the pause ends, and this thread has to
  // advance the clock that ends it.
  auto start = std::async(std::launch::async, [&] {
    return ensure_session_sidecar_with_runtime_identity_override(
        paused, request("s1", sidecar::SidecarOwner::tab("t1")));
  });
  watch->child_gone.get_future().wait();
  // A gone child does not yet mean a paused start. One sleeper on the clock shows that the start
  // has reached its pause.
  ASSERT_TRUE(test_support::eventually([&] { return clock.sleeper_count() == 1; }))
      << "the start pauses on its clock";
  bool reported_when_locked = true;
  {
    std::lock_guard lock(registry->mutex);
    // Read while holding the lock and before the clock moves: the start is still unfinished and
    // has not reported the exit, so the lock was obtained in the middle of the pause.
    reported_when_locked = watch->exit_reported;
    EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_FALSE(reported_when_locked) << "the registry lock was held through the pause";
  clock.advance(std::chrono::milliseconds(99));
  // One millisecond of the pause is left. The real wait of 50 ms gives a start that woke too early
  // the time to finish and be noticed.
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the pause lasts its 100 ms";
  clock.advance(std::chrono::milliseconds(1));
  auto ensured = start.get();
  // Comes after the start has returned, since it may log up to its end and the exit report below
  // depends on that.
  log::set_general_logger({});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, Kind::exited_immediately);
  EXPECT_TRUE(ensured.error().text().starts_with("Node process exited immediately: exited with code 3"))
      << ensured.error();
  EXPECT_TRUE(watch->exit_reported);
  std::lock_guard lock(registry->mutex);
  EXPECT_FALSE(registry->manager.sidecars.contains("s1"));
  EXPECT_FALSE(registry->manager.generations.contains("s1"));
}

TEST_F(SessionEnsure,
       a_sidecar_that_exits_during_the_tcp_wait_is_removed_and_keeps_its_generation) {
  // The fake ends by itself long before the 100 seconds after which it would listen. The start
  // therefore gets past its first exit query and notices the exit while waiting for the port.
  resources.configure({{"exitAfterMs", 0}, {"listenDelayMs", 100000}});
  auto ensured = ensure_session_sidecar_with_runtime_identity_override(
      context, request("s1", sidecar::SidecarOwner::tab("t1")));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, Kind::not_ready);
  EXPECT_TRUE(ensured.error().text().starts_with("Sidecar process exited during health check on port "))
      << ensured.error();
  std::lock_guard lock(registry->mutex);
  EXPECT_FALSE(registry->manager.sidecars.contains("s1"));
  // The sidecar had been registered by then, so only its record is removed; the generation stays,
  // unlike after an exit before registration.
  EXPECT_TRUE(registry->manager.generations.contains("s1"));
}

TEST_F(SessionEnsure, a_program_that_cannot_start_drops_its_generation) {
  auto node = resources.dir() / "nodejs" / "bin" / "node";
  // Removed first so that the write creates a new plain file even if this path was a link to a
  // real program.
  std::filesystem::remove(node);
  std::ofstream(node) << "not a program";
  // Without any execute bit the system refuses to run the file, even for root, so the spawn itself
  // fails and no child exists.
  std::filesystem::permissions(node, std::filesystem::perms::owner_read);
  auto ensured = ensure_session_sidecar_with_runtime_identity_override(
      context, request("s1", sidecar::SidecarOwner::tab("t1")));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, Kind::spawn_failed);
  EXPECT_TRUE(ensured.error().text().starts_with("Failed to spawn sidecar: ")) << ensured.error();
  std::lock_guard lock(registry->mutex);
  // The generation was recorded for a launch that produced no process, so it is taken back.
  EXPECT_FALSE(registry->manager.generations.contains("s1"));
  EXPECT_TRUE(registry->manager.sidecars.empty());
}

// The process runs and its port opens, but readiness answers with a failure. That ends the start
// at once, and the sidecar is removed even though it is alive.
TEST_F(SessionEnsure, readiness_that_reports_failure_removes_the_new_sidecar) {
  resources.configure({{"readinessFails", true}});
  auto ensured = ensure_tab("s1", "t1");
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with("sidecar deferred init failed: ")) << ensured.error();
  EXPECT_TRUE(
      log.contains("[sidecar] Session s1 /health/ready failed: sidecar deferred init failed"));
  std::lock_guard lock(registry->mutex);
  EXPECT_FALSE(registry->manager.sidecars.contains("s1"));
}

TEST_F(SessionEnsure, a_replacement_started_during_the_health_check_is_reused_by_the_next_attempt) {
  // The first "/health" answers late, which leaves time to start a replacement.
  boost::json::array const late{boost::json::object{{"headDelayMs", 5000}}};
  // Makes the reuse check of the second tab hang for up to five seconds. The first start is not
  // slowed, as it does not request "/health".
  resources.configure({{"routes", {{"GET /health", late}}}});
  auto first = ensure_tab("s1", "t1");
  ASSERT_TRUE(first) << first.error();
  session_sidecar::SessionCommandResult second;
  std::thread joining([&] { second = ensure_tab("s1", "t2"); });
  // The replacement has to arrive during the check. Registered any earlier, it would simply be the
  // sidecar the second tab checks, and no generation change would be seen.
  ASSERT_TRUE(log.wait_for("phase=reuse_check_start"));
  Fake fake = spawn_fake();
  // The next attempt may probe the replacement immediately, so it has to be listening before it is
  // registered.
  ASSERT_TRUE(test_support::eventually([&] {
    return runtime.block_on(net::tcp_probe(fake.port, std::chrono::milliseconds(100))).has_value();
  }));
  // Drops the late answer, so that a health request to the replacement is not held for five
  // seconds as well.
  resources.configure({});
  // Replacing ends the checked sidecar, so its check fails at once.
  uint16_t const replacement =
      register_fake("s1", {sidecar::SidecarOwner::tab("t1")}, sidecar::SidecarState::healthy, std::move(fake));
  joining.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(port_in(second), replacement);
  EXPECT_FALSE(second->as_object().at("isNew").as_bool());
  // The first start was generation 1 and register_fake recorded 2. The waiting ensure compares the
  // two and so does not take the failed check as a verdict on the newer sidecar.
  EXPECT_TRUE(
      log.contains("[sidecar] Session s1 generation changed (1 \u2192 2) during HTTP check"));
  EXPECT_TRUE(log.contains("[sidecar] Session s1 replacement on port " +
                           std::to_string(replacement) + " is Healthy, retrying ensure"));
  // Attempts count from 0, so the retry after the change is attempt 1.
  EXPECT_TRUE(log.contains("owner: Tab(\"t2\") (attempt 1)"));
  // One owner came with the registered replacement, the other was added by the retry.
  EXPECT_EQ(owners_of("s1").size(), 2u);
}

TEST_F(SessionEnsure, a_new_sidecar_removed_before_it_became_ready_is_not_answered) {
  // The whole readiness limit: its readiness after 1.5 s must arrive in time, however slow the
  // machine.
  auto patient = context_on(runtime::system_clock(), sidecar::Timings{}.scaled(0.03), SessionTimings{});
  resources.configure({{"readyDelayMs", 1500}});
  EnsureResult ensured;
  std::thread start([&] {
    ensured = ensure_session_sidecar_with_runtime_identity_override(
        patient, request("s1", sidecar::SidecarOwner::tab("t1")));
  });
  // At this point the port is open and the start is waiting for readiness, so the record exists
  // and can be taken away. The space at the end keeps a longer phase name from matching.
  ASSERT_TRUE(log.wait_for("phase=tcp_live "));
  // Taken out of the registry but kept running, so that its readiness still arrives.
  std::optional<sidecar::SessionSidecar> taken;
  {
    std::lock_guard lock(registry->mutex);
    // The record is moved out to this scope, and with it the child, which therefore lives on until
    // the test ends.
    taken = registry->manager.remove_sidecar("s1");
  }
  start.join();
  EXPECT_TRUE(taken.has_value());
  ASSERT_FALSE(ensured);
  // A good readiness answer is not enough: the start must still find its own record in the
  // registry, or it would hand out a port that nobody tracks.
  EXPECT_EQ(ensured.error().kind, Kind::replaced_before_ready);
  EXPECT_TRUE(ensured.error().text().ends_with("was removed or replaced before it became ready"))
      << ensured.error();
}

TEST_F(SessionEnsure, nothing_starts_during_an_update_shutdown) {
  {
    // The shutdown lasts as long as this object, hence the block around it. Both the IPC command
    // and the direct call have to be refused while it exists.
    auto gate = context.sidecars->update_gate().begin_shutdown();
    ASSERT_TRUE(gate);
    auto ensured = ensure_tab("s1", "t1");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
    auto direct = ensure_session_sidecar_with_runtime_identity_override(
        context, request("s1", sidecar::SidecarOwner::tab("t1")));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, Kind::update_in_progress);
  }
  EXPECT_TRUE(resources.events("start").empty());
  EXPECT_TRUE(owners_of("s1").empty());
  // A refused ensure must not leave a permit behind, because a permit still counted would look
  // like a start in progress.
  EXPECT_EQ(context.sidecars->update_gate().active_permits(), 0u);
}

TEST_F(SessionEnsure, the_port_counter_tries_its_last_value_then_wraps) {
  auto const ports = registry->manager.ports;
  // With the last port occupied the start would move on to another candidate, and the checks below
  // would say nothing about wrapping.
  if (!sidecar::spawn::is_port_available(ports.last)) GTEST_SKIP() << "port in use on this machine";
  registry->manager.next_port = ports.last;
  auto ensured = ensure_tab("s1", "t1");
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(port_in(ensured), ports.last);
  // Exactly one candidate was used, the last one, so the counter must now stand at the first port
  // of the range.
  EXPECT_EQ(registry->manager.next_port.load(), ports.first);
}

TEST_F(SessionEnsure, the_attempt_chain_ends_after_eight_attempts) {
  // Counts 0 to 7 are the eight permitted attempts. Entering at 8 is refused before any sidecar is
  // looked up or launched.
  auto ensured = ensure_session_sidecar_attempt(context, request("s1", sidecar::SidecarOwner::tab("t1")), 8);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, Kind::attempts_exceeded);
  EXPECT_EQ(ensured.error().text(),
            "Session s1 ensure exceeded 8 attempts (sidecar generation churn not settling)");
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(SessionEnsure, a_start_without_a_server_script_launches_nothing) {
  // The program is still there; only its script is gone. The start has to notice this before
  // spawning, so no start event may appear.
  std::filesystem::remove(resources.dir() / "server-dist.js");
  auto ensured = ensure_session_sidecar_with_runtime_identity_override(
      context, request("s1", sidecar::SidecarOwner::tab("t1")));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind, Kind::script_not_found);
  EXPECT_EQ(ensured.error().text(), "Server script not found");
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(SessionEnsure, without_services_or_a_runtime_nothing_starts) {
  // The form a context takes without a runtime: no services.
  session_sidecar::SessionContext bare(host, registry, nullptr);
  auto blocking = ensure_session_sidecar_with_runtime_identity_override(
      bare, request("s1", sidecar::SidecarOwner::tab("t1")));
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().kind, Kind::services_unavailable);
  EXPECT_EQ(blocking.error().text(), "sidecar services are not available");

  auto stateless = bare;
  // The lifecycle entry takes its locks from the session state, so a missing state has to be
  // reported as an error and not dereferenced.
  stateless.state = nullptr;
  auto locked = runtime.block_on(ensure_session_sidecar_with_runtime_identity_override_lifecycle(
      stateless, request("s1", sidecar::SidecarOwner::tab("t1"))));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, Kind::services_unavailable);

  // The held entry hands its work to the runtime, so without one it fails with task_failed where
  // the other two report services_unavailable. No guard is needed to get that far.
  auto held = runtime.block_on(ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
      bare, request("s1", sidecar::SidecarOwner::tab("t1")), nullptr));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, Kind::task_failed);
  EXPECT_EQ(held.error().text(),
            "ensure_session_sidecar blocking task failed: no runtime to run it on");
  EXPECT_TRUE(resources.events("start").empty());
}

// A caller that gives its only guard away must not see the lock free before the ensure ends.
boost::asio::awaitable<bool> healthy_once_locked(std::shared_ptr<SessionState> state,
                                                sidecar::SidecarRegistryHandle registry) {
  std::vector<std::string> keys{"s1"};
  auto acquiring = state->session_lifecycle_locks().acquire(std::move(keys));
  auto guard = co_await std::move(acquiring);
  // Taken only after the wait for the lifecycle lock, with no suspension before the return, so
  // this blocking lock is not held across a co_await.
  std::lock_guard lock(registry->mutex);
  auto found = registry->manager.sidecars.find("s1");
  // True only if the ensure had finished its work by the time the lifecycle lock became free; a
  // missing or still starting record gives false.
  co_return found != registry->manager.sidecars.end() &&
      found->second.state == sidecar::SidecarState::healthy;
}

TEST_F(SessionEnsure, the_held_entry_keeps_the_lifecycle_lock_until_the_ensure_has_ended) {
  std::vector<std::string> keys{"s1"};
  // Takes the lock for s1 before either task is spawned, so the waiter cannot get in ahead of the
  // ensure.
  auto guard = std::make_shared<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard>(
      runtime.block_on(context.state->session_lifecycle_locks().acquire(std::move(keys))));
  // Moves the only reference into the ensure. From here its hold on the guard alone decides when
  // the waiter can proceed.
  auto ensure = runtime.spawn(ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
      context, request("s1", sidecar::SidecarOwner::tab("t1")), std::move(guard)));
  auto waiter = runtime.spawn(healthy_once_locked(context.state, registry));
  EXPECT_TRUE(runtime.block_on(waiter.join()).value());
  auto ensured = runtime.block_on(ensure.join());
  // Two layers: the outer value says that the task ran to its end, the inner one whether the
  // ensure succeeded.
  ASSERT_TRUE(ensured.has_value());
  EXPECT_TRUE(ensured->has_value()) << ensured->error();
}

TEST(ExpectedRuntime, follows_override_then_session_then_agent) {
  auto const home = *identity::quillop_data_dir();
  // This test has no fixture, so it writes both settings files itself and removes them at the end;
  // other tests use the same data folder.
  std::ofstream(home / "sessions.json")
      << R"([{"id":"stored","runtime":"codex","runtimeSource":"managed-provider"}])";
  std::ofstream(home / "config.json")
      << R"({"agents":[{"workspacePath":"/w","runtime":"gemini"}]})";
  struct Case {
    std::string name, session;
    std::optional<std::string> runtime, source;
    std::string want_runtime;
    // An empty optional expects no source at all, as for the builtin runtime, which differs from
    // expecting the fallback system-cli.
    std::optional<std::string> want_source;
  } const cases[] = {
      {"override without source", "stored", "codex", {}, "codex", "system-cli"},
      {"override with source", "stored", "gemini", "managed-provider", "codex", "managed-provider"},
      {"empty override is builtin", "stored", "", {}, "builtin", {}},
      {"stored identity", "stored", {}, {}, "codex", "managed-provider"},
      {"agent identity", "other", {}, {}, "gemini", "system-cli"},
  };
  for (auto const& c : cases) {
    // An override of codex without a source gives system-cli, although the stored session says
    // managed-provider: the stored source is not inherited. An empty override means builtin,
    // whereas an absent one falls through to the stored session and then to the agent of workspace
    // /w.
    auto identity = resolve_expected_runtime_identity(c.session, "/w", c.runtime, c.source);
    EXPECT_EQ(identity.runtime(), c.want_runtime) << c.name;
    EXPECT_EQ(identity.runtime_source(), c.want_source) << c.name;
  }
  // Neither the session nor the workspace is known here, so the last fallback applies and the
  // runtime is builtin.
  EXPECT_TRUE(resolve_expected_runtime_identity("other", "/elsewhere", {}, {}).is_builtin());
  std::filesystem::remove(home / "sessions.json");
  std::filesystem::remove(home / "config.json");
}

TEST(EnsureResult, is_written_with_camel_case_keys) {
  // Compares the serialized text, so the order of the keys is fixed along with their names.
  EXPECT_EQ(boost::json::serialize(to_json(EnsureSidecarResult{31415, true})),
            R"({"port":31415,"isNew":true})");
}

TEST_F(SessionEnsure, a_port_another_process_takes_first_is_left_for_the_next_and_the_session_answers) {
  // Set up before the ensure so that the first port it picks gets answered by a different process.
  test_support::PortOccupier occupier(resources, registry->manager);
  uint16_t const first = occupier.first_port();
  auto ensured = ensure_tab("s1", "t1");
  ASSERT_TRUE(ensured) << ensured.error();
  uint16_t const port = port_in(ensured);
  EXPECT_NE(port, first);
  // An answer on the port does not prove that the new sidecar gave it. The start checks that the
  // listener belongs to its own process group and otherwise gives up that launch.
  EXPECT_TRUE(log.contains(fmt::format("[sidecar] Port {} answers from a process outside the sidecar's group", first)));
  auto starts = resources.events("start");
  // One launch for the occupied port and one for the next. The first process must be ended, and
  // the record must hold the pid of the second.
  ASSERT_EQ(starts.size(), 2u);
  int const given_up = static_cast<int>(starts[0].at("pid").as_int64());
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(given_up); }));
  EXPECT_EQ(pid_of("s1"), static_cast<int>(starts[1].at("pid").as_int64()));
  EXPECT_EQ(owners_of("s1"), std::vector{sidecar::SidecarOwner::tab("t1")});
  EXPECT_EQ(requests_to("/health/ready"), 1u) << "readiness was asked of our own sidecar only";
}

}  // namespace
}  // namespace quillop::session_sidecar::session_lifecycle
