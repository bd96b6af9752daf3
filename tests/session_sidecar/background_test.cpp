// Background completion against the fake sidecar's scripted session states: starts, the
// polling thread's endings, cancel, restarts and the one-poller rule.
#include "session_sidecar/background.hpp"

#include "session_sidecar/session_commands_support.hpp"
#include "runtime/clock.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/services.hpp"
#include "session_sidecar/session_release.hpp"
#include "sidecar/timings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillop::session_sidecar::background {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::LogCapture;
using testing::register_session;
using testing::session_record;

// One scripted answer to the state request, with status 200 and nothing but the state in its body.
// Tests write other statuses and bodies out by hand.
boost::json::object state(char const* session_state) {
  return {{"status", 200}, {"body", {{"sessionState", session_state}}}};
}

// A complete end-of-turn record. It is compared whole with what the submitter receives, so the
// poller has to pass it on with every field unchanged.
boost::json::object const kTerminal{{"sessionId", "s"},   {"workspacePath", "/w"},
                                    {"turnId", "turn-1"}, {"turnOwner", "user"},
                                    {"origin", "chat"},   {"status", "complete"}};

TEST(SessionSnapshot, reads_the_state_and_passes_the_end_of_turn_record_on_unread) {
  struct Case {
    char const* name;
    std::string body;
    std::optional<std::string> state;
    bool terminal;
  };
  // The state is required and must be a text. The record may be missing or null, but any other
  // value that is not an object makes the whole snapshot unreadable, even when the state beside it
  // is good.
  Case const cases[] = {
      {"running", R"({"sessionState":"running"})", "running", false},
      {"other keys", R"({"sessionState":"idle","turns":3,"x":null})", "idle", false},
      {"null record", R"({"sessionState":"idle","completionTerminal":null})", "idle", false},
      {"record", R"({"sessionState":"idle","completionTerminal":{"turnId":"t"}})", "idle", true},
      {"record not an object", R"({"sessionState":"idle","completionTerminal":"t"})", std::nullopt,
       false},
      {"no state", R"({"completionTerminal":null})", std::nullopt, false},
      {"state not a text", R"({"sessionState":1})", std::nullopt, false},
      {"not JSON", "<html>", std::nullopt, false},
      {"empty", "", std::nullopt, false},
  };
  for (auto const& c : cases) {
    auto snapshot = parse_session_snapshot(c.body);
    // A case without a wanted state is one that must fail to parse, so this compares success with
    // success before any value is read.
    ASSERT_EQ(snapshot.has_value(), c.state.has_value()) << c.name;
    if (!snapshot) continue;
    EXPECT_EQ(snapshot->session_state, *c.state) << c.name;
    EXPECT_EQ(snapshot->completion_terminal.has_value(), c.terminal) << c.name;
  }
  // Starting counts as active just as running does, and the words are matched with their case.
  EXPECT_TRUE(is_active_state("starting"));
  EXPECT_FALSE(is_active_state("Running"));
  EXPECT_EQ(boost::json::serialize(to_json({true, "s"})), R"({"started":true,"sessionId":"s"})");
}

// Each test gets a real fake-sidecar process and a session "s" that points at its port and is
// owned by tab "t". Since the tab is an owner from the start, ending a background completion stops
// the sidecar only in a test that has released the tab first.
class Background : public ::testing::Test {
 protected:
  // Polls come every 20 ms, and the 60 s limit on a whole completion is far beyond what these
  // tests need, so none of them ends by it.
  void SetUp() override { set_up_on(runtime::system_clock(), BackgroundTimings{20ms, 60s, 60s}); }
  // The pollers sleep on `clock` with `timings`; the fake sidecar starts on real time.
  void set_up_on(runtime::Clock& clock, BackgroundTimings timings) {
    SessionTimings session_timings;
    session_timings.background = timings;
    // The harness and the launcher below share one registry handle, so the pollers see the sidecar
    // that the launcher starts. Only the harness gets the given clock: a manual clock stands still
    // until a test advances it, and a start that waited on it would hang.
    harness.emplace(host, testing::HarnessOptions{.clock = &clock,
                                                  .timings = sidecar::Timings{}.scaled(0.1),
                                                  .session_timings = session_timings,
                                                  .registry = registry_handle});
    // The submitter runs on a poller's thread while the test reads the list, so both sides take
    // the mutex.
    pollers().completion_seam()->set_submitter([this](boost::json::object const& terminal) {
      std::lock_guard lock(mutex);
      notices.push_back(terminal);
    });
    sidecar::SidecarServices launcher(harness->runtime, harness->http, runtime::system_clock(),
                                      sidecar::Timings{}.scaled(0.1), host, registry_handle);
    auto started = sidecar::instances::start_tab_sidecar(launcher, "fake", resources.dir());
    ASSERT_TRUE(started) << started.error();
    port = *started;
    // Registered at generation 1, which is the number that the restart test expects to see
    // replaced.
    register_session(registry, "s", 1, session_record("s", port, {sidecar::SidecarOwner::tab("t")}));
  }
  void TearDown() override {
    {
      // The lock is held only while the sidecars are stopped. It has to be free again before the
      // wait below, or a poller that needs it could not come to its end.
      auto lock = harness->lock();
      harness->manager().stop_all();
    }
    // The mutex and the notices are destroyed before the harness, so no poller may still be
    // reporting when the fixture goes away.
    EXPECT_TRUE(test_support::eventually([this] { return !pollers().running("s"); }))
        << "a poller outlived its sidecar";
  }
  BackgroundPollers& pollers() { return harness->state->background_pollers(); }
  // Replaces the whole script. Answers are used up in order and the last one repeats, so a single
  // state holds until the script is replaced. A test can therefore change what a running poller
  // sees next by calling this again.
  void script(boost::json::array answers) {
    resources.configure({{"routes", {{"GET /api/session-state", std::move(answers)}}}});
  }
  session_sidecar::SessionCommandResult start(char const* id = "s") {
    return harness->call(cmd_start_background_completion, {{"sessionId", id}});
  }
  // Keeps only the completion events, in the order in which the host received them, so comparing
  // the whole list also shows that none was sent twice.
  std::vector<std::string> completions() {
    std::vector<std::string> payloads;
    for (auto const& [event, payload] : host->events())
      if (event == "session:background-complete") payloads.push_back(payload);
    return payloads;
  }
  // Takes the registry lock itself, so the tests call it outside their own locked blocks.
  std::vector<sidecar::SidecarOwner> owners(char const* id = "s") {
    auto lock = harness->lock();
    return harness->manager().session_owners(id);
  }
  // Waits for the poller to leave the set, which may come later than the event it sends.
  bool poller_ended() {
    return test_support::eventually([this] { return !pollers().running("s"); });
  }

  test_support::SidecarSweep sweep;
  LogCapture log;
  test_support::FakeResources resources;
  std::shared_ptr<test_support::TestHost> host = std::make_shared<test_support::TestHost>(resources.dir());
  sidecar::SidecarRegistryHandle registry_handle = sidecar::create_sidecar_state();
  sidecar::SidecarRegistry& registry = *registry_handle;
  // Built in set_up_on and not in the constructor, because the clock and the timings are known
  // only there.
  std::optional<testing::SessionHarness> harness;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<boost::json::object> notices;
};

TEST_F(Background, a_starting_sidecar_or_an_ended_turn_starts_nothing) {
  // The port is that of a live sidecar, but the record says that it is still starting.
  register_session(
      registry, "booting", 2,
      session_record("booting", port, {sidecar::SidecarOwner::tab("t")}, sidecar::SidecarState::starting));
  // The script answers "running", so the refusal below comes from the state of the sidecar and not
  // from that of the turn.
  script({state("running")});
  EXPECT_EQ(boost::json::serialize(*start("booting")),
            R"({"started":false,"sessionId":"booting"})");
  EXPECT_TRUE(log.contains("[bg-completion] No running sidecar for session booting"));
  auto headless = start_headless_background_completion(harness->context, "booting");
  ASSERT_TRUE(headless);
  EXPECT_FALSE(headless->started);
  EXPECT_TRUE(log.contains("[bg-completion] Sidecar for headless session booting is not reusable"));
  // Neither refused start may leave a background owner behind, since no poller would be there to
  // release it.
  EXPECT_EQ(owners("booting"), std::vector{sidecar::SidecarOwner::tab("t")});

  script({state("idle")});
  EXPECT_EQ(boost::json::serialize(*start()), R"({"started":false,"sessionId":"s"})");
  EXPECT_TRUE(
      log.contains("[bg-completion] Session s is not active (state: Some(\"idle\")), no "
                   "background completion needed"));
  // An answer without a readable state counts as not active when a completion is started. Once the
  // poller runs, the same answer is retried instead.
  script({{{"status", 503}}});
  EXPECT_EQ(boost::json::serialize(*start()), R"({"started":false,"sessionId":"s"})");
  EXPECT_TRUE(log.contains("[bg-completion] Session s is not active (state: None)"));
  EXPECT_EQ(owners(), std::vector{sidecar::SidecarOwner::tab("t")});
  EXPECT_FALSE(pollers().running("s"));
  // An unknown session is a normal "not started" and not an error.
  auto unknown = start_headless_background_completion(harness->context, "nobody");
  EXPECT_TRUE(unknown && !unknown->started);
}

TEST_F(Background, a_finished_turn_notifies_once_releases_the_owner_and_stops_the_sidecar) {
  // The turn runs until the tab has let the sidecar go: only then does it end.
  script({state("running")});
  EXPECT_EQ(boost::json::serialize(*start()), R"({"started":true,"sessionId":"s"})");
  // The second start also reports true, but it adds neither an owner nor a poller, as the single
  // "Starting polling" line shows.
  EXPECT_EQ(boost::json::serialize(*start()), R"({"started":true,"sessionId":"s"})");
  EXPECT_TRUE(log.contains("[bg-completion] Session s already has a BackgroundCompletion owner"));
  EXPECT_EQ(log.count("[bg-completion] Starting polling for session s"), 1u);
  // Releasing the tab gives false because the background owner still holds the sidecar, which
  // therefore keeps running.
  EXPECT_TRUE(session_sidecar::session_lifecycle::release_session_sidecar(registry, "s", sidecar::SidecarOwner::tab("t")) ==
              false);
  EXPECT_EQ(owners(), std::vector{sidecar::SidecarOwner::background_completion("s")});
  // From the next poll on, the turn is over and carries its record.
  script({{{"status", 200}, {"body", {{"sessionState", "idle"}, {"completionTerminal", kTerminal}}}}});

  ASSERT_TRUE(test_support::eventually([&] { return !completions().empty(); }));
  EXPECT_TRUE(poller_ended());
  // The tab has gone, so the background owner was the last one and releasing it stops the sidecar.
  // That is why the flag is true here and false in the tests that keep the tab.
  EXPECT_EQ(completions(), std::vector<std::string>{R"({"sessionId":"s","sidecarStopped":true})"});
  EXPECT_TRUE(log.contains("[bg-completion] Session s finished (state: idle)"));
  EXPECT_TRUE(log.contains(
      "[bg-completion] Session s background completion finished, sidecar_stopped: true"));
  {
    std::lock_guard lock(mutex);
    // Comparing the whole list shows that the record was passed on exactly once and unchanged.
    EXPECT_EQ(notices, std::vector{kTerminal});
  }
  auto lock = harness->lock();
  EXPECT_FALSE(harness->manager().sidecars.contains("s"));
}

TEST_F(Background, three_unreachable_answers_in_a_row_end_it_and_a_readable_one_resets_the_count) {
  // The start's own state read takes the first answer.
  script({state("running"),
          {{"status", 503}},
          {{"close", true}},
          state("running"),
          {{"status", 503}},
          {{"status", 200}, {"body", "not json"}},
          state("running"),
          {{"status", 503}}});
  // After the start has used the first answer, the poller counts 503 and the closed connection as
  // 1 and 2, and "running" sets it back to 0. The next 503 and the unreadable body give 1 and 2
  // again, followed by another reset. The last 503 then repeats to 1, 2 and 3, so "(2/3)" is
  // logged three times and the giving up once.
  ASSERT_TRUE(start());
  ASSERT_TRUE(test_support::eventually([&] { return !completions().empty(); }));
  EXPECT_TRUE(poller_ended());
  EXPECT_EQ(log.count("[bg-completion] Session s HTTP unreachable (2/3), retrying..."), 3u)
      << "the last answer repeats";
  EXPECT_EQ(log.count("[bg-completion] Session s HTTP unreachable 3 consecutive times, giving up"),
            1u);
  EXPECT_EQ(completions(), std::vector<std::string>{R"({"sessionId":"s","sidecarStopped":false})"})
      << "the tab still owns the sidecar";
  // Giving up still releases the background owner, so only the tab is left.
  EXPECT_EQ(owners(), std::vector{sidecar::SidecarOwner::tab("t")});
  std::lock_guard lock(mutex);
  // The sidecar never delivered an end-of-turn record, so there is nothing to pass on, although
  // the completion event is sent.
  EXPECT_TRUE(notices.empty());
}

// Runs the pollers on a clock that the test moves by hand, with a limit of 300 ms. The clock
// exists before SetUp runs, so its address can be handed to the harness there.
class BackgroundOnManualClock : public Background {
 protected:
  void SetUp() override { set_up_on(clock, BackgroundTimings{20ms, 300ms, 60s}); }
  runtime::ManualClock clock;
};

TEST_F(BackgroundOnManualClock, a_turn_that_never_ends_stops_at_the_safety_limit) {
  script({state("running")});
  // The start reads the state itself without logging "still active", so the count of polls below
  // begins at zero.
  ASSERT_TRUE(start());
  // One poll period at a time, each once the poller sleeps again.
  size_t polls = 0;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        if (!completions().empty()) return true;
        // Both conditions are needed. The poller has to be asleep, and it has to have logged as
        // many polls as there were advances. Right after an advance the sleeper may still be
        // counted, and a second step taken then could make it skip a poll.
        if (clock.sleeper_count() == 1 && log.count("still active (state: running)") == polls) {
          clock.advance(20ms);
          ++polls;
        }
        return false;
      },
      std::chrono::seconds(60)));
  // The 60 min in the message is fixed text and does not follow the timings, since the limit here
  // is 300 ms.
  EXPECT_TRUE(log.contains("[bg-completion] Session s hit safety timeout (60 min), stopping"));
  EXPECT_EQ(completions(), std::vector<std::string>{R"({"sessionId":"s","sidecarStopped":false})"});
  // The limit is passed, not reached: the poll after 300 ms still looks, the one after it stops.
  EXPECT_EQ(log.count("still active (state: running)"), 15u);
  // Sixteen steps of 20 ms: the first fifteen each lead to a logged poll, at 20 ms up to 300 ms,
  // and the sixteenth finds the limit passed.
  EXPECT_EQ(clock.now(), 320ms);
}

TEST_F(Background, stopping_the_pollers_aborts_a_running_one_and_it_leaves_the_set) {
  script({state("running")});
  ASSERT_TRUE(start());
  // Waits for one complete poll, so that the stop meets a poller at work and not one that has yet
  // to begin.
  ASSERT_TRUE(log.wait_for("still active (state: running)"));
  ASSERT_TRUE(pollers().running("s"));
  harness->state->stop();
  EXPECT_TRUE(poller_ended());
  EXPECT_TRUE(completions().empty()) << "an aborted poller sends no event";
  auto left = owners();
  // Aborting a poller does not release its owner, so the tab and the background completion are
  // both still there.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_NE(std::find(left.begin(), left.end(), sidecar::SidecarOwner::background_completion("s")), left.end())
      << "its owner stays until every sidecar stops";
}

TEST_F(Background, cancelling_releases_at_once_and_the_thread_ends_without_an_event) {
  script({state("running")});
  auto cancel = [&] {
    return harness->call(cmd_cancel_background_completion, {{"sessionId", "s"}});
  };
  // With nothing to cancel the command succeeds and answers false. True means that an owner was
  // removed.
  EXPECT_EQ(*cancel(), boost::json::value(false));
  EXPECT_TRUE(
      log.contains("[bg-completion] No BackgroundCompletion owner to cancel for session s"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(log.wait_for("still active (state: running)"));
  EXPECT_EQ(*cancel(), boost::json::value(true));
  // The owner is gone as soon as the command returns. The poller finds out by itself when it next
  // looks, and then leaves.
  EXPECT_EQ(owners(), std::vector{sidecar::SidecarOwner::tab("t")});
  EXPECT_TRUE(log.contains(
      "[bg-completion] Cancelled background completion for session s (sidecar_stopped: false)"));
  EXPECT_TRUE(poller_ended());
  EXPECT_TRUE(
      log.contains("[bg-completion] BackgroundCompletion owner removed for session s (user "
                   "reconnected?), exiting poll"));
  EXPECT_TRUE(completions().empty());
  // The poller sees that its owner has already been removed and does not release it a second time.
  EXPECT_EQ(log.count("[sidecar] Released owner BackgroundCompletion(\"s\")"), 1u);
}

TEST_F(Background, the_poller_follows_a_restart_to_the_new_generation_and_port) {
  // The second sidecar has resources of its own, so the two can be scripted apart. The first stays
  // "running" for good and only the second says "idle", so the completion can come only from the
  // new port.
  test_support::FakeResources second;
  auto second_host = std::make_shared<test_support::TestHost>(second.dir());
  sidecar::SidecarServices launcher(harness->runtime, harness->http, runtime::system_clock(),
                                    sidecar::Timings{}.scaled(0.1), second_host, registry_handle);
  auto second_port = sidecar::instances::start_tab_sidecar(launcher, "fake-2", second.dir());
  ASSERT_TRUE(second_port) << second_port.error();
  script({state("running")});
  second.configure({{"routes", {{"GET /api/session-state", boost::json::array{state("idle")}}}}});
  ASSERT_TRUE(start());
  ASSERT_TRUE(log.wait_for("still active (state: running)"));

  // What the monitor does: a new sidecar under the same id, carrying every owner.
  {
    auto lock = harness->lock();
    auto& manager = harness->manager();
    // The background owner has to be carried over. Without it the poller would take the completion
    // for cancelled and leave without an event.
    auto record = session_record(
        "s", *second_port, {sidecar::SidecarOwner::tab("t"), sidecar::SidecarOwner::background_completion("s")});
    // The generation is raised before the record is inserted under the same number, which is how
    // the poller can tell the new sidecar from the one it knew.
    manager.generations["s"] = 2;
    manager.insert_sidecar_at_generation("s", 2, std::move(record));
  }
  auto ensured = ensure_background_poller(harness->context, "s", *second_port, 2);
  ASSERT_TRUE(ensured);
  // The poller that is already there finds the new sidecar by itself, so asking for one starts no
  // second thread.
  EXPECT_EQ(*ensured, PollerStart::already_running);

  ASSERT_TRUE(test_support::eventually([&] { return !completions().empty(); }));
  EXPECT_TRUE(log.contains(fmt::format(
      "[bg-completion] Rebound session s from generation Some(1) to 2 (port {})", *second_port)));
  // One start line for the whole test confirms that the first poller went on and was not replaced.
  EXPECT_EQ(log.count("[bg-completion] Starting polling for session s"), 1u);
  EXPECT_EQ(completions(), std::vector<std::string>{R"({"sessionId":"s","sidecarStopped":false})"});
}

TEST_F(Background, a_poller_that_lost_a_parked_sidecar_is_started_again_by_the_monitor) {
  script({state("running")});
  ASSERT_TRUE(start());
  ASSERT_TRUE(log.wait_for("still active (state: running)"));
  {
    auto lock = harness->lock();
    auto& manager = harness->manager();
    // Taking the record out and parking it happen under one lock, so no other thread can find it
    // in neither place. The owners stay in the parked record.
    auto parked = manager.remove_sidecar("s");
    manager.parked_sidecars.emplace("s", std::move(*parked));
  }
  EXPECT_TRUE(poller_ended());
  EXPECT_TRUE(log.contains("[bg-completion] Sidecar removed for session s, exiting poll"));
  // A parked sidecar is not a finished turn, so the poller leaves without telling the host.
  EXPECT_TRUE(completions().empty());
  {
    auto ids = harness->call(cmd_get_background_sessions, {});
    EXPECT_EQ(boost::json::serialize(*ids), R"(["s"])") << "parked sidecars count";
  }

  {
    auto lock = harness->lock();
    auto& manager = harness->manager();
    // The owners are moved out before the erase destroys the record that holds them, and are then
    // put into the fresh one. They still include the background completion, without which a new
    // poller would have nothing to work for.
    auto owners = std::move(manager.parked_sidecars.at("s").owners);
    manager.parked_sidecars.erase("s");
    auto record = session_record("s", port, {});
    record.owners = std::move(owners);
    manager.generations["s"] = 3;
    manager.insert_sidecar_at_generation("s", 3, std::move(record));
  }
  auto ensured = ensure_background_poller(harness->context, "s", port, 3);
  ASSERT_TRUE(ensured);
  // The earlier poller has left the set, so this time a new one is started, unlike in the restart
  // test.
  EXPECT_EQ(*ensured, PollerStart::started);
  script({state("idle")});
  ASSERT_TRUE(test_support::eventually([&] { return !completions().empty(); }));
  EXPECT_EQ(completions(), std::vector<std::string>{R"({"sessionId":"s","sidecarStopped":false})"});
  // The new poller releases the owner that the first one left behind.
  EXPECT_EQ(owners(), std::vector{sidecar::SidecarOwner::tab("t")});
}

TEST_F(Background, a_dead_sidecar_finishes_the_completion) {
  script({state("running")});
  ASSERT_TRUE(start());
  ASSERT_TRUE(log.wait_for("still active (state: running)"));
  {
    // The lock keeps the record and its child in place while the pid is read and used. SIGKILL
    // cannot be caught, so the process has no chance to answer another poll.
    auto lock = harness->lock();
    ::kill(harness->manager().sidecars.at("s").child->pid(), SIGKILL);
  }
  ASSERT_TRUE(test_support::eventually([&] { return !completions().empty(); }));
  EXPECT_TRUE(log.contains("[bg-completion] Sidecar process died for session s"));
  // A dead process ends the completion with an event, where a removed sidecar ends it silently.
  // The flag is false even though the process is gone, as the tab has not been released.
  EXPECT_EQ(completions(), std::vector<std::string>{R"({"sessionId":"s","sidecarStopped":false})"});
}

TEST_F(Background, a_poller_that_cannot_start_takes_its_owner_back_and_says_so) {
  // Stopping first makes the pollers refuse new work, while the sidecar itself still runs and
  // reports an active turn.
  harness->state->stop();
  script({state("running")});
  auto result = start();
  // This is an error and not a plain "started: false", because the session did need a completion
  // and could not get one.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to start background completion polling for session s: the background pollers "
            "have stopped; the BackgroundCompletion owner was removed again");
  // The owner is added before the poller starts, so a failed start has to take it back. Otherwise
  // it would hold the sidecar with nobody left to release it.
  EXPECT_EQ(owners(), std::vector{sidecar::SidecarOwner::tab("t")});
  auto headless = start_headless_background_completion(harness->context, "s");
  ASSERT_FALSE(headless);
  EXPECT_EQ(owners(), std::vector{sidecar::SidecarOwner::tab("t")});
  EXPECT_FALSE(pollers().running("s"));
}

TEST_F(Background, headless_starts_poll_without_asking_first_and_the_probe_finds_active_turns) {
  // The headless start does not read the state, so "running" is left for the first poll and "idle"
  // for the second. That gives the single "still active" line checked below; an ordinary start
  // would have used up the first answer itself.
  script({state("running"), state("idle")});
  auto headless = start_headless_background_completion(harness->context, "s");
  ASSERT_TRUE(headless);
  // The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(*headless, (BackgroundCompletionStart{true, "s"}));
  EXPECT_TRUE(log.contains(fmt::format(
      "[bg-completion] Added headless BackgroundCompletion owner to session s (port {})", port)));
  ASSERT_TRUE(test_support::eventually([&] { return !completions().empty(); }));
  EXPECT_EQ(log.count("still active (state: running)"), 1u);

  uint16_t const closed = 1;  // nothing listens there
  // The fake answers at once; the request limit only keeps a fault from hanging the test.
  auto const patience = 60s;
  script({{{"status", 200}, {"body", {{"sessionState", "starting"}}}}});
  // The closed port comes first, so the probe has to get past a failed connection and ask the next
  // one.
  EXPECT_TRUE(harness->runtime.block_on(has_active_turn(harness->http, {closed, port}, patience)));
  script({state("idle")});
  EXPECT_FALSE(harness->runtime.block_on(has_active_turn(harness->http, {closed, port}, patience)));
  // With no ports to ask, no turn can be active.
  EXPECT_FALSE(harness->runtime.block_on(has_active_turn(harness->http, {}, patience)));
}

}  // namespace
}  // namespace quillop::session_sidecar::background
