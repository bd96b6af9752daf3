// The session monitor and the terminal-event forwarder on a manual clock. Most cases use plain
// registry records over short-lived system processes and a restart step that registers a
// replacement the way an ensure does; one case kills a real fake sidecar.
#include "session_sidecar/session_monitor.hpp"

#include "session_sidecar/lifecycle_locks.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"
#include "net/http_client.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/blocking_wait.hpp"
#include "sidecar/health.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"

#include <signal.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace quillop::session_sidecar {
namespace {

using namespace std::chrono_literals;
using session_sidecar::session_monitor::RestartRequest;
using test_support::LogCapture;

// Each record gets a real system process. The first test leaves the state field at healthy and
// kills the process, so the monitor has to notice the death in the child itself.
process::ChildTree child(bool exited) {
  return exited ? test_support::exited_child() : test_support::sleeper_child();
}

sidecar::OwnerSet owners_of(std::vector<sidecar::SidecarOwner> owners) {
  return {owners.begin(), owners.end()};
}

// Both arguments come by value, so the coroutine's frame shares ownership and a detached run can't
// outlive the lock table or the flag. The flag is set while the guard is still alive; the lock is
// freed when the coroutine ends.
boost::asio::awaitable<void> acquire_then_flag(std::shared_ptr<SessionState> state,
                                              std::shared_ptr<std::atomic<bool>> flag) {
  auto acquiring = state->session_lifecycle_locks().acquire({"s1"});
  auto guard = co_await std::move(acquiring);
  *flag = true;
}

struct RecordedPoll {
  std::string session_id;
  uint16_t port;
  uint64_t generation;
  friend bool operator==(RecordedPoll const&, RecordedPoll const&) = default;
};

class SessionMonitor : public ::testing::Test {
 protected:
  // The order matters. The stop flag goes up first, so a task woken by the next steps finds it
  // set. A lock still held after a failed assertion is then released, because the monitor could be
  // waiting for it, and the hour on the clock ends a pending sleep. Tasks and runtime stop before
  // the registry is emptied, so that no restart registers another sidecar after stop_all.
  void TearDown() override {
    stopping = true;
    release_held_lock();
    clock.advance(1h);
    if (monitor) monitor->abort();
    if (forwarder) forwarder->abort();
    runtime.stop();
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }

  // The lambdas capture the fixture itself, so a task built from them must not outlive it.
  // TearDown ends the tasks and the runtime before the members go.
  session_sidecar::session_monitor::Dependencies dependencies() {
    session_sidecar::session_monitor::Dependencies deps;
    deps.sidecars = sidecars;
    deps.state = state;
    deps.shutdown_requested = [this] { return stopping.load(); };
    deps.restart = [this](RestartRequest const& request) -> std::expected<uint16_t, std::string> {
      {
        // Stored in a scope of its own, so that the mutex is free again while the step runs. A
        // step may block for a while, and restart_requests needs the same mutex.
        std::lock_guard lock(requests_mutex);
        requests.push_back(request);
      }
      // Counted before the step runs, so a step sees its own number: the first call finds 1. A
      // step that throws is counted as well.
      ++restarts;
      // The step is looked up at each call, which lets a test assign another one between passes.
      // Tests do that while the monitor is asleep, as no lock covers restart_step.
      return restart_step(request);
    };
    // Just records its arguments; no poll is started.
    deps.restart_background_poll = [this](std::string const& session_id, uint16_t port,
                                          uint64_t generation) {
      std::lock_guard lock(requests_mutex);
      polls.push_back({session_id, port, generation});
    };
    return deps;
  }
  void start_monitor() {
    monitor.emplace(runtime.spawn(session_sidecar::session_monitor::monitor_session_sidecars(dependencies())));
  }
  // The caller subscribes, not this helper, so a test can let notices pile up in the receiver
  // before the forwarder reads the first one.
  void start_forwarder(runtime::BroadcastReceiver<sidecar::LifecycleNotice> receiver) {
    forwarder.emplace(runtime.spawn(
        session_sidecar::session_monitor::forward_terminal_events_to_renderer(dependencies(), std::move(receiver))));
  }
  runtime::BroadcastReceiver<sidecar::LifecycleNotice> subscribe_terminal() {
    std::lock_guard lock(registry->mutex);
    return registry->manager.terminal_tx.subscribe();
  }

  // Registers a session sidecar the way a launch does: generation first, then the record.
  uint64_t register_session(std::string const& id, bool dead, std::vector<sidecar::SidecarOwner> owners,
                            uint16_t port = 31500) {
    sidecar::SessionSidecar sidecar(id, "/work/" + id, child(dead), port);
    sidecar.owners = owners_of(std::move(owners));
    sidecar.state = dead ? sidecar::SidecarState::dead : sidecar::SidecarState::healthy;
    sidecar.runtime = recorded_runtime;
    sidecar.runtime_source = recorded_source;
    // Number and record go in under one lock, so a running monitor can't see the new generation
    // without its sidecar.
    std::lock_guard lock(registry->mutex);
    uint64_t generation = registry->manager.record_new_generation(id);
    registry->manager.insert_sidecar_at_generation(id, generation, std::move(sidecar));
    return generation;
  }
  // What an ensure leaves behind: a new generation and a healthy sidecar with the one owner.
  std::expected<uint16_t, std::string> register_replacement(RestartRequest const& request) {
    // The restart hook has already raised the counter, so the replacements get 32001, 32002 and so
    // on, and a port tells which attempt made it.
    uint16_t const port = static_cast<uint16_t>(32000 + restarts.load());
    sidecar::SessionSidecar sidecar(request.session_id, request.agent_dir, child(false), port);
    // The other owners of the dead sidecar are left out on purpose: the monitor has to carry them
    // over, and the owner checks in the tests depend on that.
    sidecar.owners = owners_of({request.owner});
    sidecar.state = sidecar::SidecarState::healthy;
    sidecar.runtime = request.runtime;
    sidecar.runtime_source = request.runtime_source;
    std::lock_guard lock(registry->mutex);
    uint64_t generation = registry->manager.record_new_generation(request.session_id);
    registry->manager.insert_sidecar_at_generation(request.session_id, generation,
                                                   std::move(sidecar));
    return port;
  }

  // In these tests the monitor is the one task that sleeps on the manual clock, so a count of 1
  // means that its work is done and it waits for time to pass. Moving the clock earlier would be
  // lost on it, since its sleep would start from the later time. A failed assertion here ends the
  // helper, not the calling test.
  void wait_for_sleep() {
    ASSERT_TRUE(test_support::eventually([&] { return clock.sleeper_count() == 1; }));
  }
  // From the monitor's start through its first pass (35 s), waiting for that pass to end.
  void first_pass() {
    wait_for_sleep();
    // The start delay is 20 s and the sleep before a pass 15 s, which puts the first pass at 35 s.
    // One jump of 35 s would not do, as the second sleep begins after the first has ended.
    clock.advance(20s);
    ASSERT_TRUE(log.wait_for("[sidecar] Session sidecar health monitor started"));
    next_pass();
  }
  // The first wait makes sure the monitor is asleep before the clock moves. The second returns
  // when it sleeps again, which is after the pass, so a test can check results right after the
  // call.
  void next_pass() {
    wait_for_sleep();
    clock.advance(15s);
    wait_for_sleep();
  }
  // Resetting an empty optional does nothing, so TearDown can call this whether or not a test took
  // the lock.
  void release_held_lock() {
    std::lock_guard lock(requests_mutex);
    held_lock.reset();
  }

  // Returns a copy made under the lock. A session that isn't registered gives an empty set, the
  // same as one without owners, so tests that must tell the two apart look at the map itself.
  sidecar::OwnerSet registered_owners(std::string const& id) {
    std::lock_guard lock(registry->mutex);
    auto found = registry->manager.sidecars.find(id);
    return found == registry->manager.sidecars.end() ? sidecar::OwnerSet{} : found->second.owners;
  }
  // Reads the other map, where a dead sidecar is set aside while a replacement is tried. A session
  // can be in both maps at once when someone registers a new sidecar meanwhile.
  sidecar::OwnerSet held_owners(std::string const& id) {
    std::lock_guard lock(registry->mutex);
    auto found = registry->manager.parked_sidecars.find(id);
    return found == registry->manager.parked_sidecars.end() ? sidecar::OwnerSet{} : found->second.owners;
  }
  std::vector<std::string> payloads_of(std::string_view event) {
    std::vector<std::string> found;
    for (auto const& [name, payload] : host->events())
      if (name == event) found.push_back(payload);
    return found;
  }
  std::vector<RestartRequest> restart_requests() {
    std::lock_guard lock(requests_mutex);
    return requests;
  }

  LogCapture log;
  runtime::ManualClock clock;
  std::shared_ptr<test_support::TestHost> host = std::make_shared<test_support::TestHost>("/nowhere");
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  std::atomic<bool> stopping{false};
  std::atomic<int> restarts{0};
  std::optional<std::string> recorded_runtime;
  std::optional<std::string> recorded_source;
  std::function<std::expected<uint16_t, std::string>(RestartRequest const&)> restart_step =
      [this](RestartRequest const& request) { return register_replacement(request); };
  // Guards requests, polls and held_lock. It is separate from the registry mutex, which a restart
  // step may take on its own.
  std::mutex requests_mutex;
  std::vector<RestartRequest> requests;
  std::vector<RecordedPoll> polls;
  std::optional<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard> held_lock;
  std::optional<runtime::JoinHandle<void>> monitor;
  std::optional<runtime::JoinHandle<void>> forwarder;
  std::shared_ptr<SessionState> state = std::make_shared<SessionState>();
  // The monitor makes no HTTP exchange of its own (its restarts are scripted), so the client
  // is only named; its io_context never runs (and is stopped, so that the client stops
  // without it).
  boost::asio::io_context unused_io;
  // The comma expression stops the context before the client receives the reference. unused_io has
  // to be declared above, because members are built in declaration order.
  net::HttpClient http{(unused_io.stop(), unused_io)};
  // Over the runtime below, which it only names until a task starts.
  std::shared_ptr<sidecar::SidecarServices> sidecars =
      std::make_shared<sidecar::SidecarServices>(runtime, http, clock, sidecar::Timings{}, host, registry);
  // Last, so that its tasks stop before anything they use goes away.
  runtime::Runtime runtime;
};

TEST_F(SessionMonitor, a_death_in_the_first_35_seconds_is_restarted_with_every_owner) {
  recorded_runtime = "codex";
  recorded_source = "system-cli";
  register_session("s1", /*dead=*/false,
                   {sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k1"), sidecar::SidecarOwner::goal("g1")});
  int pid = 0;
  {
    std::lock_guard lock(registry->mutex);
    pid = registry->manager.sidecars.at("s1").child->pid();
  }
  // Both receivers are taken before the death, so each would get what its channel announces about
  // it: one notice on the general channel, none on the terminal one.
  auto general = [&] {
    std::lock_guard lock(registry->mutex);
    return registry->manager.lifecycle_tx.subscribe();
  }();
  auto terminal = subscribe_terminal();
  start_monitor();
  wait_for_sleep();
  clock.advance(20s);
  ASSERT_TRUE(log.wait_for("[sidecar] Session sidecar health monitor started"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::exited(pid); }));
  wait_for_sleep();
  // 20 s and 14 s make 34 s. The short real pause gives a pass that came too early time to show up
  // in the counter; the next second reaches 35 s.
  clock.advance(14s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(restarts.load(), 0) << "no pass before 35 s";
  clock.advance(1s);
  wait_for_sleep();

  ASSERT_EQ(restarts.load(), 1);
  auto request = restart_requests().at(0);
  EXPECT_EQ(request.session_id, "s1");
  EXPECT_EQ(request.agent_dir, "/work/s1");
  EXPECT_EQ(request.runtime, "codex");
  EXPECT_EQ(request.runtime_source, "system-cli");
  // The request names one of the three owners, and which one isn't fixed. The step registers that
  // owner alone, so the equality below shows that the monitor added the other two.
  EXPECT_TRUE(registered_owners("s1").contains(request.owner));
  EXPECT_EQ(registered_owners("s1"), owners_of({sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k1"),
                                                sidecar::SidecarOwner::goal("g1")}));
  {
    std::lock_guard lock(registry->mutex);
    EXPECT_TRUE(registry->manager.parked_sidecars.empty());
    EXPECT_EQ(registry->manager.sidecars.at("s1").runtime, "codex");
  }
  EXPECT_EQ(payloads_of("session-sidecar:restarted"),
            std::vector<std::string>{R"({"sessionId":"s1","port":32001})"});
  EXPECT_EQ(log.level_of("[sidecar] Session s1 auto-restarted on port 32001"),
            log::LogLevel::info);
  // A fresh registry gives its first session generation 1, so the notice names the dead sidecar
  // and not the replacement, which got a later number.
  EXPECT_EQ(general.try_recv().value(), (sidecar::LifecycleNotice{"s1", 1}));
  EXPECT_FALSE(terminal.try_recv().has_value()) << "an owned sidecar's removal is not terminal";
  std::lock_guard lock(requests_mutex);
  EXPECT_TRUE(polls.empty()) << "no background owner";
}

TEST_F(SessionMonitor, restarts_only_dead_sidecars_that_something_owns) {
  struct Case {
    char const* id;
    bool dead;
    std::vector<sidecar::SidecarOwner> owners;
    bool restarted;
  };
  // Death and an owner are both needed: a dead sidecar that nobody owns stays as it is, and so
  // does a living one with an owner.
  Case const cases[] = {
      {"tab-only", true, {sidecar::SidecarOwner::tab("t1")}, true},
      {"unowned", true, {}, false},
      {"alive", false, {sidecar::SidecarOwner::tab("t2")}, false},
  };
  for (auto const& c : cases) register_session(c.id, c.dead, c.owners);
  start_monitor();
  first_pass();
  next_pass();
  std::set<std::string> restarted;
  for (auto const& request : restart_requests()) restarted.insert(request.session_id);
  EXPECT_EQ(restarted, std::set<std::string>{"tab-only"});
  std::lock_guard lock(registry->mutex);
  for (auto const& c : cases) {
    EXPECT_TRUE(registry->manager.sidecars.contains(c.id)) << c.id;
    EXPECT_FALSE(registry->manager.parked_sidecars.contains(c.id)) << c.id;
  }
}

TEST_F(SessionMonitor, five_failed_restarts_are_the_last_and_leave_the_held_sidecar_alone) {
  // Failures answered as text and failures of the job itself count alike.
  restart_step = [this](RestartRequest const&) -> std::expected<uint16_t, std::string> {
    // The counter is raised before the step, so attempts 1, 3 and 5 answer with text and attempts
    // 2 and 4 throw. That gives the three and two log lines counted below.
    if (restarts.load() % 2 == 0) throw std::runtime_error("worker boom");
    return std::unexpected(std::string("scripted failure"));
  };
  register_session("s1", true, {sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k1")});
  start_monitor();
  first_pass();
  for (int pass = 2; pass <= 5; ++pass) next_pass();
  ASSERT_EQ(restarts.load(), 5);
  EXPECT_EQ(log.count("[sidecar] Failed to auto-restart session s1: scripted failure"), 3u);
  EXPECT_EQ(log.count("[sidecar] spawn_blocking failed for session s1: worker boom"), 2u);
  EXPECT_EQ(log.level_of("[sidecar] Failed to auto-restart session s1"), log::LogLevel::error);
  EXPECT_EQ(log.level_of("[sidecar] spawn_blocking failed"), log::LogLevel::error);
  size_t const lines = log.lines().size();

  next_pass();
  next_pass();
  EXPECT_EQ(restarts.load(), 5);
  EXPECT_EQ(log.lines().size(), lines) << "a given-up session logs nothing";
  // Giving up doesn't drop the dead sidecar. It stays parked with both owners and is no longer
  // among the registered ones.
  EXPECT_EQ(held_owners("s1"), owners_of({sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k1")}));
  std::lock_guard lock(registry->mutex);
  EXPECT_FALSE(registry->manager.sidecars.contains("s1"));
  EXPECT_TRUE(payloads_of("session-sidecar:restarted").empty());
}

TEST_F(SessionMonitor, an_update_shutdown_tries_nothing_and_clears_the_counts) {
  restart_step = [](RestartRequest const&) -> std::expected<uint16_t, std::string> {
    return std::unexpected(std::string("scripted failure"));
  };
  register_session("s1", true, {sidecar::SidecarOwner::tab("t1")});
  start_monitor();
  first_pass();
  // Together with the first pass this makes four failures, one short of the limit of five.
  for (int pass = 2; pass <= 4; ++pass) next_pass();
  ASSERT_EQ(restarts.load(), 4);
  {
    // The gate object has to live for the whole block, since both passes are to find the shutdown
    // in progress. It goes at the end of the block, and later passes try again.
    auto gate = sidecars->update_gate().begin_shutdown();
    ASSERT_TRUE(gate);
    next_pass();
    next_pass();
    EXPECT_EQ(restarts.load(), 4);
    // What the update shutdown does while its gate is closed.
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // The session comes back and dies again: counted from 0, five more tries, not the one that
  // was left.
  register_session("s1", true, {sidecar::SidecarOwner::tab("t1")});
  // Six passes, five tries: 4 + 5 = 9. A count kept from before would have allowed one more try
  // and stopped at 5.
  for (int pass = 1; pass <= 6; ++pass) next_pass();
  EXPECT_EQ(restarts.load(), 9);
}

TEST_F(SessionMonitor, a_result_that_cannot_be_attached_is_neither_counted_nor_announced) {
  // The restart answers a port but registers nothing: the held sidecar goes back.
  restart_step = [](RestartRequest const&) -> std::expected<uint16_t, std::string> {
    return uint16_t{32500};
  };
  register_session("s1", true, {sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::goal("g1")});
  start_monitor();
  first_pass();
  for (int pass = 2; pass <= 6; ++pass) next_pass();
  EXPECT_EQ(restarts.load(), 6) << "uncounted, so tried past five";
  EXPECT_EQ(held_owners("s1"), owners_of({sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::goal("g1")}));
  EXPECT_TRUE(payloads_of("session-sidecar:restarted").empty());
  EXPECT_FALSE(log.contains("auto-restarted"));

  // The owners are released while the restart runs: nothing is held any more, and the count
  // goes with it.
  restart_step = [this](RestartRequest const&) -> std::expected<uint16_t, std::string> {
    // The step takes the registry mutex itself, so the monitor must not hold it during a restart;
    // if it did, the two would deadlock.
    std::lock_guard lock(registry->mutex);
    registry->manager.remove_session_owner("s1", sidecar::SidecarOwner::tab("t1"));
    registry->manager.remove_session_owner("s1", sidecar::SidecarOwner::goal("g1"));
    return uint16_t{32500};
  };
  // The seventh try finds its owners gone when it returns, and the pass after it has nothing left
  // to try.
  next_pass();
  next_pass();
  EXPECT_EQ(restarts.load(), 7);
  std::lock_guard lock(registry->mutex);
  EXPECT_TRUE(registry->manager.parked_sidecars.empty());
  EXPECT_TRUE(payloads_of("session-sidecar:restarted").empty());
}

TEST_F(SessionMonitor, owners_a_reused_sidecar_already_had_are_kept) {
  // Between two passes a tab ensured a new sidecar while the dead one was still held.
  restart_step = [](RestartRequest const&) -> std::expected<uint16_t, std::string> {
    return std::unexpected(std::string("scripted failure"));
  };
  register_session("s1", true, {sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k1")});
  start_monitor();
  first_pass();
  ASSERT_EQ(held_owners("s1").size(), 2u);
  // The same id is now in both maps: the dead record parked, this living one registered under a
  // newer generation. The parked one is why the next pass still tries.
  register_session("s1", false, {sidecar::SidecarOwner::tab("t2")}, 31600);
  // Plays an ensure that meets a running sidecar: it adds the owner and answers the existing port,
  // registering nothing new.
  restart_step = [this](RestartRequest const& request) -> std::expected<uint16_t, std::string> {
    std::lock_guard lock(registry->mutex);
    registry->manager.add_session_owner(request.session_id, request.owner);
    return uint16_t{31600};
  };
  next_pass();
  // The result is a union: one of t1 and k1 came with the request, the other from the parked
  // record, and t2 was there before.
  EXPECT_EQ(registered_owners("s1"), owners_of({sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k1"),
                                                sidecar::SidecarOwner::tab("t2")}));
  EXPECT_EQ(payloads_of("session-sidecar:restarted"),
            std::vector<std::string>{R"({"sessionId":"s1","port":31600})"});
}

TEST_F(SessionMonitor, a_held_record_left_without_owners_does_not_block_the_next_restart) {
  restart_step = [](RestartRequest const&) -> std::expected<uint16_t, std::string> {
    return std::unexpected(std::string("scripted failure"));
  };
  register_session("s1", true, {sidecar::SidecarOwner::tab("t1")});
  start_monitor();
  first_pass();
  ASSERT_EQ(held_owners("s1").size(), 1u);
  // Another tab started a new sidecar meanwhile; then the first tab let go.
  register_session("s1", false, {sidecar::SidecarOwner::tab("t2")}, 31600);
  int pid = 0;
  {
    std::lock_guard lock(registry->mutex);
    // The removal takes t1 out of the parked record while the new sidecar runs on for t2; its pid
    // is read right after.
    EXPECT_EQ(registry->manager.remove_session_owner("s1", sidecar::SidecarOwner::tab("t1")),
              (sidecar::SidecarManager::OwnerRemoval{true, false}));
    pid = registry->manager.sidecars.at("s1").child->pid();
  }
  // A parked record without owners leads to no try, so the count stays at the one failure from
  // before.
  next_pass();
  ASSERT_EQ(restarts.load(), 1);
  restart_step = [this](RestartRequest const& request) { return register_replacement(request); };
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::exited(pid); }));
  // Now t2's sidecar is dead as well, and the leftover record must not get in its way. The request
  // has to name t2, and t1 must not come back among the owners.
  next_pass();
  ASSERT_EQ(restarts.load(), 2);
  EXPECT_EQ(restart_requests().back().owner, sidecar::SidecarOwner::tab("t2"));
  EXPECT_EQ(registered_owners("s1"), owners_of({sidecar::SidecarOwner::tab("t2")}));
  EXPECT_EQ(payloads_of("session-sidecar:restarted").size(), 1u);
  std::lock_guard lock(registry->mutex);
  EXPECT_TRUE(registry->manager.parked_sidecars.empty());
}

TEST_F(SessionMonitor, the_background_poll_restarts_only_for_a_moved_background_owner) {
  struct Case {
    char const* id;
    std::vector<sidecar::SidecarOwner> owners;
    bool restart_fails;
    bool polled;
  };
  // A poll needs a restart that succeeded and a background owner whose id is that of the session
  // itself. bg-other has a background owner for another id, and bg-fails has the right owner but
  // gets no new sidecar.
  Case const cases[] = {
      {"tab", {sidecar::SidecarOwner::tab("t1")}, false, false},
      {"bg", {sidecar::SidecarOwner::tab("t2"), sidecar::SidecarOwner::background_completion("bg")}, false, true},
      {"bg-other", {sidecar::SidecarOwner::background_completion("elsewhere")}, false, false},
      {"bg-fails", {sidecar::SidecarOwner::background_completion("bg-fails")}, true, false},
  };
  for (auto const& c : cases) register_session(c.id, true, c.owners);
  restart_step = [this](RestartRequest const& request) -> std::expected<uint16_t, std::string> {
    if (request.session_id == "bg-fails") return std::unexpected(std::string("no"));
    return register_replacement(request);
  };
  start_monitor();
  first_pass();
  std::vector<RecordedPoll> recorded;
  {
    std::lock_guard lock(requests_mutex);
    recorded = polls;
  }
  ASSERT_EQ(recorded.size(), 1u);
  std::lock_guard lock(registry->mutex);
  auto const& restarted = registry->manager.sidecars.at("bg");
  EXPECT_EQ(recorded[0], (RecordedPoll{"bg", restarted.port, *registry->manager.generation_for("bg")}));
  // The four dead sidecars took generations 1 to 4 from a counter the sessions share, so a
  // replacement's number is at least 5.
  EXPECT_GT(recorded[0].generation, 4u) << "the new generation, not the dead one's";
}

TEST_F(SessionMonitor, a_restart_waits_for_and_holds_the_session_lifecycle_lock) {
  register_session("s1", true, {sidecar::SidecarOwner::tab("t1")});
  held_lock.emplace(runtime.block_on(state->session_lifecycle_locks().acquire({"s1"})));
  auto other_got_lock = std::make_shared<std::atomic<bool>>(false);
  auto locked_during_restart = std::make_shared<std::atomic<bool>>(false);
  restart_step = [this, other_got_lock, locked_during_restart](RestartRequest const& request) {
    // A rival asks for the same lock from inside the restart. If it still lacks it after 50 ms,
    // the monitor is holding it. The rival is detached and may finish after the step, which is why
    // the flags are shared pointers.
    runtime.spawn(acquire_then_flag(state, other_got_lock)).detach();
    std::this_thread::sleep_for(50ms);
    *locked_during_restart = !other_got_lock->load();
    return register_replacement(request);
  };
  start_monitor();
  // first_pass can't be used here: it waits for the monitor to sleep again, and the monitor is
  // stuck in its pass until the lock is released.
  wait_for_sleep();
  clock.advance(20s);
  wait_for_sleep();
  clock.advance(15s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(restarts.load(), 0) << "waits while someone else holds the session";
  // With the lock free the same pass goes on; the clock isn't moved again.
  release_held_lock();
  wait_for_sleep();
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_TRUE(locked_during_restart->load());
  EXPECT_TRUE(test_support::eventually([&] { return other_got_lock->load(); }));
}

TEST_F(SessionMonitor, the_shutdown_flag_ends_the_monitor_and_skips_the_rest_of_a_pass) {
  register_session("a", true, {sidecar::SidecarOwner::tab("t1")});
  register_session("b", true, {sidecar::SidecarOwner::tab("t2")});
  // The flag goes up inside the first restart, whichever of the two sessions that is. That restart
  // still completes, but the other session must be left out of the pass.
  restart_step = [this](RestartRequest const& request) {
    stopping = true;
    return register_replacement(request);
  };
  start_monitor();
  wait_for_sleep();
  clock.advance(20s);
  wait_for_sleep();
  clock.advance(15s);
  ASSERT_TRUE(test_support::eventually([&] { return restarts.load() == 1; }));
  wait_for_sleep();
  // The monitor has gone back to sleep with the flag set and ends when it next wakes, so the clock
  // has to move once more.
  clock.advance(15s);
  ASSERT_TRUE(test_support::eventually([&] { return monitor->is_finished(); }));
  EXPECT_EQ(restarts.load(), 1) << "the second session was skipped";
}

TEST_F(SessionMonitor, a_set_flag_ends_the_monitor_at_its_next_pass) {
  register_session("a", true, {sidecar::SidecarOwner::tab("t1")});
  start_monitor();
  wait_for_sleep();
  clock.advance(20s);
  wait_for_sleep();
  // Set while the monitor sleeps. On waking it has to heed the flag before it restarts anything,
  // because a dead, owned sidecar is waiting in the registry.
  stopping = true;
  clock.advance(15s);
  ASSERT_TRUE(test_support::eventually([&] { return monitor->is_finished(); }));
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(SessionMonitor, only_a_sidecar_gone_for_good_reaches_the_interface) {
  register_session("owned", true, {sidecar::SidecarOwner::tab("t1")});
  uint64_t const released = register_session("released", false, {sidecar::SidecarOwner::tab("t2")});
  start_forwarder(subscribe_terminal());
  ASSERT_TRUE(log.wait_for("[sidecar] Terminal-event forwarder started"));
  start_monitor();
  first_pass();
  ASSERT_EQ(payloads_of("session-sidecar:restarted").size(), 1u);
  {
    std::lock_guard lock(registry->mutex);
    // t2 is the last owner, so its removal stops the sidecar for good, and that is what sends the
    // terminal notice.
    auto removal = registry->manager.remove_session_owner("released", sidecar::SidecarOwner::tab("t2"));
    ASSERT_TRUE(removal.stopped);
  }
  ASSERT_TRUE(test_support::eventually([&] { return !payloads_of("session:sidecar-terminal").empty(); }));
  // Gives a wrong second event time to arrive before the whole list is compared.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(payloads_of("session:sidecar-terminal"),
            std::vector<std::string>{
                fmt::format(R"({{"sessionId":"released","generation":{}}})", released)});
}

TEST_F(SessionMonitor, a_lagging_forwarder_reconciles_then_reads_what_is_left) {
  register_session("a", false, {sidecar::SidecarOwner::tab("t1")});
  register_session("b", true, {});
  auto receiver = subscribe_terminal();
  {
    std::lock_guard lock(registry->mutex);
    // Nobody reads yet, and the channel keeps 64 notices. Of the 70 sent, gone-0 to gone-5 are
    // lost and gone-6 to gone-69 remain, which gives the lag of 6 in the log line.
    for (uint64_t n = 0; n < 70; ++n)
      registry->manager.terminal_tx.send(sidecar::LifecycleNotice{"gone-" + std::to_string(n), n});
  }
  start_forwarder(std::move(receiver));
  ASSERT_TRUE(
      test_support::eventually([&] { return payloads_of("session:sidecar-terminal").size() == 64; }));
  EXPECT_EQ(log.level_of("[sidecar] Terminal-event forwarder lagged by 6 — emitting reconcile"),
            log::LogLevel::warn);
  auto reconciles = payloads_of("session:sidecar-terminal-reconcile");
  ASSERT_EQ(reconciles.size(), 1u);
  auto live = boost::json::parse(reconciles[0]).at("liveSessionIds").as_array();
  std::set<std::string> ids;
  // Collected into a set because the order of the ids doesn't matter; the size check below rules
  // out duplicates. b is dead but still registered, so it is listed too.
  for (auto const& id : live) ids.insert(std::string(id.as_string()));
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(live.size(), 2u);
  auto notices = payloads_of("session:sidecar-terminal");
  EXPECT_EQ(notices.front(), R"({"sessionId":"gone-6","generation":6})");
  EXPECT_EQ(notices.back(), R"({"sessionId":"gone-69","generation":69})");
  EXPECT_EQ(host->events().front().first, "session:sidecar-terminal-reconcile");
}

TEST_F(SessionMonitor, the_forwarder_ends_when_its_channel_closes_or_after_an_item_at_shutdown) {
  {
    // The sender lives in this block, so leaving the block closes the channel, and that alone ends
    // the first forwarder.
    auto [sender, receiver] = runtime::broadcast<sidecar::LifecycleNotice>(sidecar::kLifecycleChannelCapacity);
    start_forwarder(std::move(receiver));
    ASSERT_TRUE(log.wait_for("[sidecar] Terminal-event forwarder started"));
  }
  ASSERT_TRUE(log.wait_for("[sidecar] Terminal-event forwarder channel closed"));
  EXPECT_EQ(log.level_of("[sidecar] Terminal-event forwarder channel closed"),
            log::LogLevel::info);
  ASSERT_TRUE(test_support::eventually([&] { return forwarder->is_finished(); }));

  auto [sender, receiver] = runtime::broadcast<sidecar::LifecycleNotice>(sidecar::kLifecycleChannelCapacity);
  // Takes the place of the finished handle. This sender lives to the end of the test, so a closed
  // channel can't be what ends the second forwarder.
  start_forwarder(std::move(receiver));
  sender.send({"x", 1});
  ASSERT_TRUE(test_support::eventually([&] { return payloads_of("session:sidecar-terminal").size() == 1; }));
  // The flag alone doesn't wake a forwarder that waits for an item. The next item does: y is still
  // forwarded, and then the task ends.
  stopping = true;
  sender.send({"y", 2});
  ASSERT_TRUE(test_support::eventually([&] { return forwarder->is_finished(); }));
  EXPECT_EQ(payloads_of("session:sidecar-terminal").size(), 2u) << "the item is sent, then it ends";
}

// A real session sidecar (the fake server script), killed with SIGKILL, restarted by a step that
// launches another fake the way an ensure would.
class SessionMonitorWithProcesses : public SessionMonitor {
 protected:
  // Takes a port and a generation under the lock, starts the fake without it, waits until the
  // server answers and registers the sidecar last. Holding the registry mutex across that wait
  // would block the other users of the registry for as long as the process needs to start.
  std::expected<uint16_t, std::string> launch(RestartRequest const& request) {
    uint16_t port = 0;
    uint64_t generation = 0;
    {
      std::lock_guard lock(registry->mutex);
      for (int tries = 0; tries < 500; ++tries) {
        port = registry->manager.take_port_candidate();
        if (sidecar::spawn::is_port_available(port)) break;
      }
      // Needed before the start, because the child gets the number in its environment.
      generation = registry->manager.record_new_generation(request.session_id);
    }
    process::SpawnOptions options;
    options.program = (resources.dir() / "nodejs" / "bin" / "node").string();
    options.arguments = {options.program, (resources.dir() / "server-dist.js").string(), "--port",
                         std::to_string(port), "--quillop-sidecar", "--sidecar-role", "session"};
    options.extra_environment = {"QUILLOP_SIDECAR_ID=" + request.session_id,
                                 "QUILLOP_SIDECAR_GENERATION=" + std::to_string(generation)};
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::null;
    auto spawned = process::spawn_process_group(options, process::Timings{}, runtime::system_clock());
    if (!spawned) return std::unexpected(spawned.error().message());
    int const pid = spawned->pid();
    // A real child on real time, with shorter pauses between connection attempts; the manual
    // clock still drives the monitor.
    // Called by the test and by the monitor's blocking restart job alike.
    auto healthy = sidecar::run_and_wait(
        runtime, sidecar::health::wait_for_health(runtime::system_clock(), sidecar::Timings{}.scaled(0.1), port,
                                                  [pid] { return test_support::process_running(pid); }));
    if (!healthy) return std::unexpected(healthy.error());
    sidecar::SessionSidecar sidecar(request.session_id, request.agent_dir, std::move(*spawned), port);
    sidecar.owners = owners_of({request.owner});
    sidecar.state = sidecar::SidecarState::healthy;
    sidecar.runtime = request.runtime;
    sidecar.runtime_source = request.runtime_source;
    std::lock_guard lock(registry->mutex);
    registry->manager.insert_sidecar_at_generation(request.session_id, generation,
                                                   std::move(sidecar));
    return port;
  }
  int pid_of(std::string const& id) {
    std::lock_guard lock(registry->mutex);
    return registry->manager.sidecars.at(id).child->pid();
  }

  test_support::SidecarSweep sweep;
  test_support::FakeResources resources;
};

TEST_F(SessionMonitorWithProcesses, a_killed_sidecar_comes_back_with_every_owner) {
  sidecar::OwnerSet const all =
      owners_of({sidecar::SidecarOwner::tab("t1"), sidecar::SidecarOwner::task("k1"), sidecar::SidecarOwner::goal("g1")});
  auto first = launch({"s1", "/work/s1", sidecar::SidecarOwner::tab("t1"), "codex", "system-cli"});
  ASSERT_TRUE(first) << first.error();
  {
    std::lock_guard lock(registry->mutex);
    registry->manager.add_session_owner("s1", sidecar::SidecarOwner::task("k1"));
    registry->manager.add_session_owner("s1", sidecar::SidecarOwner::goal("g1"));
  }
  int const old_pid = pid_of("s1");
  restart_step = [this](RestartRequest const& request) { return launch(request); };
  start_monitor();
  wait_for_sleep();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::exited(old_pid); }));
  first_pass();
  // Starting the new Node.js process can outlast the pass wait on a loaded machine.
  test_support::eventually([&] { return !payloads_of("session-sidecar:restarted").empty(); },
                      std::chrono::seconds(60));

  auto restarted = payloads_of("session-sidecar:restarted");
  // Collected for the failure message: if no restart was announced, the monitor's own log helps to
  // tell why.
  std::string monitor_lines;
  for (auto const& [level, line] : log.lines())
    if (line.starts_with("[sidecar] ")) monitor_lines += line + "\n";
  ASSERT_EQ(restarted.size(), 1u) << monitor_lines;
  auto port = boost::json::parse(restarted[0]).at("port").to_number<uint16_t>();
  EXPECT_NE(port, *first);
  EXPECT_EQ(boost::json::parse(restarted[0]).at("sessionId").as_string(), "s1");
  EXPECT_EQ(registered_owners("s1"), all);
  int const new_pid = pid_of("s1");
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(test_support::process_running(new_pid));
  // The fixture's client sits on a stopped context and can't make a request, so this check gets
  // one on the running runtime.
  net::HttpClient checking(runtime.io_context());
  EXPECT_TRUE(runtime.block_on(sidecar::health::check_sidecar_http_health(checking, sidecar::Timings{}, port)));
  {
    std::lock_guard lock(registry->mutex);
    auto& sidecar = registry->manager.sidecars.at("s1");
    EXPECT_EQ(sidecar.port, port);
    EXPECT_EQ(sidecar.runtime, "codex");
    EXPECT_EQ(sidecar.runtime_source, "system-cli");
    EXPECT_TRUE(registry->manager.parked_sidecars.empty());
  }
  // One start for the first launch and one for the restart, so no extra process was begun along
  // the way.
  EXPECT_EQ(resources.events("start").size(), 2u);
}

}  // namespace
}  // namespace quillop::session_sidecar
