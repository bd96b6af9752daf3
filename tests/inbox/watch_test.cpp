// Session watches: the look-up of a live target, the registration exchange with its
// start-up window against the fake sidecar, and how answers become results.
#include "inbox/watch.hpp"

#include "fake_target.hpp"
#include "inbox/timings.hpp"
#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace quillop::inbox {
namespace {

using log::LogLevel;
using sidecar::SidecarState;
using test_support::LogCapture;
using namespace std::chrono_literals;

SessionWatchRequest watch_request(std::string target = "target") {
  return SessionWatchRequest{.watch_id = "w1",
                             .watcher_session_id = "watcher",
                             .watcher_resume_workspace_path = "/work/space",
                             .target_session_id = std::move(target),
                             .target_label = "Builder"};
}

SessionWatchResult failed_result() {
  return SessionWatchResult{.watch_id = "w1",
                            .target_session_id = "target",
                            .target_state_at_registration = "unknown",
                            .delivery = "error",
                            .final_state = "registration_failed",
                            .terminal_reason = "watch_registration_failed"};
}

TEST(WatchRequest, reads_with_defaults_and_sends_exactly_six_members) {
  auto read = json::from_value<SessionWatchRequest>(
      boost::json::parse(R"({"watchId":"w","watcherSessionId":"a","targetSessionId":"b","x":1})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (SessionWatchRequest{.watch_id = "w",
                                        .watcher_session_id = "a",
                                        .watcher_resume_workspace_path = std::nullopt,
                                        .target_session_id = "b",
                                        .target_label = ""}));
  EXPECT_EQ(json::serialize(registration_body(*read, LiveState::starting), json::Layout::compact,
                            json::KeyOrder::as_given),
            R"({"observedSidecarState":"starting","targetLabel":"","targetSessionId":"b",)"
            R"("watchId":"w","watcherResumeWorkspacePath":null,"watcherSessionId":"a"})");
  EXPECT_EQ(json::serialize(registration_body(watch_request(), LiveState::healthy)),
            R"({"observedSidecarState":"healthy","targetLabel":"Builder","targetSessionId":"target",)"
            R"("watchId":"w1","watcherResumeWorkspacePath":"/work/space","watcherSessionId":"watcher"})");

  for (std::string missing : {"watchId", "watcherSessionId", "targetSessionId"}) {
    auto json = boost::json::parse(R"({"watchId":"w","watcherSessionId":"a","targetSessionId":"b"})")
                    .as_object();
    json.erase(missing);
    auto refused = json::from_value<SessionWatchRequest>(json);
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error().render(json::Rendering::message_only),
              "missing field `" + missing + "`");
  }
}

TEST(WatchResult, responses_become_results_as_their_claims_say) {
  LogCapture log;
  struct Case {
    std::string name;
    std::string response;
    std::string state;
    std::string delivery;
    std::optional<std::string> final_state, terminal_reason, latest_result;
    bool logged;
  };
  std::vector<Case> const cases = {
      {"accepted alone", R"({"accepted":true})", "unknown", "registered", {}, {}, {}, true},
      {"registered drops the final members",
       R"({"accepted":true,"delivery":"registered","targetStateAtRegistration":"running",
          "finalState":"done","terminalReason":"r","latestResult":"partial","reason":"ignored"})",
       "running", "registered", {}, {}, "partial", true},
      {"accepted but already idle",
       R"({"accepted":true,"delivery":"already_idle","finalState":"completed","targetStateAtRegistration":"idle"})",
       "idle", "already_idle", "completed", {}, {}, false},
      {"accepted with another delivery", R"({"accepted":true,"delivery":"queued"})", "unknown",
       "error", {}, {}, {}, false},
      {"refused with a reason", R"({"accepted":false,"reason":"no such session"})", "unknown",
       "error", {}, {}, {}, false},
      {"refused because idle",
       R"({"accepted":false,"reason":"already_idle","finalState":"completed","terminalReason":"end",
          "latestResult":"42"})",
       "unknown", "already_idle", "completed", "end", "42", false},
      {"refused, claiming registered", R"({"accepted":false,"delivery":"registered"})", "unknown",
       "error", {}, {}, {}, false},
      {"refused alone", R"({"accepted":false,"delivery":null,"reason":null})", "unknown", "error", {},
       {}, {}, false},
  };
  for (auto const& c : cases) {
    auto response = json::from_text<RegisterWatchResponse>(c.response);
    ASSERT_TRUE(response) << c.name;
    size_t before = log.count("[session-watch] registered");
    auto result = result_from_response(watch_request(), *response);
    EXPECT_EQ(result, (SessionWatchResult{.watch_id = "w1",
                                          .target_session_id = "target",
                                          .target_state_at_registration = c.state,
                                          .delivery = c.delivery,
                                          .final_state = c.final_state,
                                          .terminal_reason = c.terminal_reason,
                                          .latest_result = c.latest_result}))
        << c.name << ": " << json::serialize(serialize(result));
    EXPECT_EQ(log.count("[session-watch] registered") - before, c.logged ? 1u : 0u) << c.name;
  }
  EXPECT_TRUE(log.contains(
      "[session-watch] registered watch_id=w1 target=target watcher=watcher state=running"));
  EXPECT_EQ(json::serialize(serialize(failed_result())),
            R"({"delivery":"error","finalState":"registration_failed","targetSessionId":"target",)"
            R"("targetStateAtRegistration":"unknown","terminalReason":"watch_registration_failed",)"
            R"("watchId":"w1"})");
}

TEST(WatchLookup, a_starting_or_healthy_record_is_live_and_its_process_is_not_probed) {
  auto registry = sidecar::create_sidecar_state();
  testing::register_record(*registry, testing::sleeping_record("healthy", 31001, sidecar::SidecarState::healthy));
  testing::register_record(*registry, testing::sleeping_record("starting", 31002, sidecar::SidecarState::starting));
  testing::register_record(*registry, testing::sleeping_record("dead", 31003, sidecar::SidecarState::dead));
  testing::register_record(
      *registry, testing::sleeping_record("exited", 31004, sidecar::SidecarState::starting, /*exited=*/true));
  EXPECT_EQ(lookup_live_port(*registry, "healthy"), (LiveSidecar{31001, LiveState::healthy}));
  EXPECT_EQ(lookup_live_port(*registry, "starting"), (LiveSidecar{31002, LiveState::starting}));
  EXPECT_EQ(lookup_live_port(*registry, "dead"), std::nullopt);
  EXPECT_EQ(lookup_live_port(*registry, "missing"), std::nullopt);
  EXPECT_EQ(lookup_live_port(*registry, "exited"), (LiveSidecar{31004, LiveState::starting}));
  std::lock_guard lock(registry->mutex);
  registry->manager.stop_all();
}

// An attempt may take 500 ms, the exchange's own deadline; the start-up window (2 s, eight
// pauses) and the pauses between attempts pass on the test's clock.
class WatchWithoutFake : public ::testing::Test {
 protected:
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // Runs one registration, moving the clock on by one pause whenever the registration sleeps,
  // and records how many pauses it took and how far the clock moved.
  SessionWatchResult watch(SessionWatchRequest request = watch_request()) {
    auto const started = clock.now();
    pauses = 0;
    auto task = runtime.spawn(
        register_session_watch(registry, runtime, client, clock, timings, std::move(request)));
    while (!task.is_finished()) {
      bool const moved = test_support::eventually(
          [&] { return task.is_finished() || clock.sleeper_count() > 0; });
      if (!moved || pauses > kMostPauses) {
        ADD_FAILURE() << "the registration neither ends nor sleeps as its window allows";
        task.abort();
        break;
      }
      if (clock.sleeper_count() > 0) {
        clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(timings.watch_retry_pause));
        ++pauses;
      }
    }
    waited = clock.now() - started;
    auto result = runtime.block_on(task.join());
    if (!result) return SessionWatchResult{};
    return std::move(*result);
  }
  std::string const failure_line = "[session-watch] failed to register watch_id=w1 target=target: ";

  Timings const timings{.delivery_timeout = 1500ms,
                        .watch_attempt_timeout = 500ms,
                        .watch_startup_window = 2s,
                        .watch_retry_pause = 250ms};
  // The pauses that fit into the window.
  static constexpr size_t kWindowPauses = 8;
  static constexpr size_t kMostPauses = 4 * kWindowPauses;
  size_t pauses = 0;
  std::chrono::milliseconds waited{0};

  LogCapture log;
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  runtime::ManualClock clock;
  runtime::Runtime runtime;
  net::HttpClient client{runtime.io_context()};
};

// The target is the fake sidecar, which needs the port lock.
class Watch : public WatchWithoutFake {
 protected:
  void script(boost::json::array answers) {
    boost::json::object config;
    config["routes"].emplace_object()["POST /api/session-watch/register"] = std::move(answers);
    resources.configure(config);
  }
  size_t attempts() const {
    return testing::requests_to(resources, "/api/session-watch/register").size();
  }

  test_support::SidecarSweep sweep;
  test_support::FakeResources resources;
};

TEST_F(WatchWithoutFake, a_target_without_a_live_sidecar_is_already_idle_without_contact_or_log) {
  uint16_t port = testing::unused_port();
  testing::register_record(*registry, testing::sleeping_record("dead", port, sidecar::SidecarState::dead));
  for (std::string target : {"nobody", "dead"}) {
    auto result = watch(watch_request(target));
    EXPECT_EQ(json::serialize(serialize(result)),
              R"({"delivery":"already_idle","targetSessionId":")" + target +
                  R"(","targetStateAtRegistration":"idle","watchId":"w1"})");
  }
  EXPECT_EQ(log.count("[session-watch]"), 0u);
}

TEST_F(Watch, a_healthy_target_gets_one_attempt_whatever_fails) {
  testing::start_fake_target(resources, *registry, "target", sidecar::SidecarState::healthy);
  struct Case {
    std::string name;
    boost::json::value answer;
    std::string cause;
  };
  std::vector<Case> const cases = {
      {"reset", boost::json::parse(R"({"close":true})"), "target watch register HTTP failed: "},
      {"no head", boost::json::parse(R"({"status":200,"headDelayMs":2000})"),
       "target watch register HTTP failed: "},
      {"unavailable", boost::json::parse(R"({"status":503})"), "target watch register HTTP 503"},
      {"unavailable, the body stalls",
       boost::json::parse(R"({"status":503,"body":"busy","stallAfterHeadMs":2000})"),
       "target watch register HTTP 503"},
      {"bad request", boost::json::parse(R"({"status":400,"body":{"accepted":true}})"),
       "target watch register HTTP 400"},
      {"no accepted member", boost::json::parse(R"({"status":200,"body":{"delivery":"registered"}})"),
       "target watch register response parse failed: missing field `accepted`"},
      {"not json", boost::json::parse(R"({"status":200,"body":"ok"})"),
       "target watch register response parse failed: "},
      {"success head then stall",
       boost::json::parse(R"({"status":200,"body":{"accepted":true},"stallAfterHeadMs":2000})"),
       "target watch register response parse failed: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    script(boost::json::array{c.answer});
    size_t before = attempts();
    size_t lines_before = log.count(failure_line + c.cause);
    EXPECT_EQ(watch(), failed_result()) << c.name;
    EXPECT_EQ(pauses, 0u) << c.name << ": no start-up window for a healthy target";
    EXPECT_EQ(attempts() - before, 1u) << c.name;
    EXPECT_EQ(log.count(failure_line + c.cause) - lines_before, 1u) << c.name;
    EXPECT_EQ(log.level_of(failure_line + c.cause), LogLevel::warn) << c.name;
  }
}

TEST_F(WatchWithoutFake, a_healthy_target_that_refuses_the_connection_fails_at_once) {
  testing::register_record(
      *registry, testing::sleeping_record("target", testing::unused_port(), sidecar::SidecarState::healthy));
  EXPECT_EQ(watch(), failed_result());
  EXPECT_EQ(pauses, 0u) << "no start-up window for a healthy target";
  EXPECT_EQ(waited, 0ms);
  EXPECT_TRUE(log.contains(failure_line + "target watch register HTTP failed: "));
}

TEST_F(Watch, a_registration_sends_the_body_and_passes_on_the_answer) {
  testing::start_fake_target(resources, *registry, "target", sidecar::SidecarState::healthy);
  script(boost::json::array{boost::json::parse(
      R"({"status":200,"body":{"accepted":true,"targetStateAtRegistration":"running",
          "finalState":"done","latestResult":"step 3","extra":true}})")});
  auto request = watch_request();
  request.watcher_resume_workspace_path.reset();
  auto result = watch(request);
  EXPECT_EQ(json::serialize(serialize(result)),
            R"({"delivery":"registered","latestResult":"step 3","targetSessionId":"target",)"
            R"("targetStateAtRegistration":"running","watchId":"w1"})");
  auto requests = testing::requests_to(resources, "/api/session-watch/register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("headers").at("content-type").as_string(), "application/json");
  EXPECT_EQ(boost::json::parse(requests[0].at("body").as_string()),
            boost::json::parse(R"({"observedSidecarState":"healthy","targetLabel":"Builder",
                "targetSessionId":"target","watchId":"w1","watcherResumeWorkspacePath":null,
                "watcherSessionId":"watcher"})"));
}

TEST_F(Watch, a_starting_target_is_retried_until_it_stops_answering_503) {
  testing::start_fake_target(resources, *registry, "target", sidecar::SidecarState::starting);
  script(boost::json::array{
      boost::json::parse(R"({"status":503})"), boost::json::parse(R"({"status":503})"),
      boost::json::parse(R"({"close":true})"), boost::json::parse(R"({"status":503})"),
      boost::json::parse(
          R"({"status":200,"body":{"accepted":true,"targetStateAtRegistration":"starting"}})")});
  auto result = watch();
  EXPECT_EQ(result, (SessionWatchResult{.watch_id = "w1",
                                        .target_session_id = "target",
                                        .target_state_at_registration = "starting",
                                        .delivery = "registered"}));
  EXPECT_EQ(pauses, 4u) << "one pause after each failed attempt";
  EXPECT_EQ(waited, 4 * timings.watch_retry_pause);
  auto requests = testing::requests_to(resources, "/api/session-watch/register");
  ASSERT_EQ(requests.size(), 5u) << "registered by the first attempt after the 503 answers";
  for (auto const& request : requests)
    EXPECT_EQ(boost::json::parse(request.at("body").as_string()).at("observedSidecarState"),
              "starting");
  EXPECT_EQ(log.count("[session-watch] failed"), 0u);
}

TEST_F(Watch, a_starting_target_that_keeps_answering_503_fails_once_the_window_has_passed) {
  testing::start_fake_target(resources, *registry, "target", sidecar::SidecarState::starting);
  script(boost::json::array{boost::json::parse(R"({"status":503})")});
  EXPECT_EQ(watch(), failed_result());
  EXPECT_EQ(waited, timings.watch_startup_window) << "tried until the window had passed, no longer";
  EXPECT_EQ(pauses, kWindowPauses);
  EXPECT_EQ(attempts(), kWindowPauses + 1) << "one attempt at the start and one after each pause";
  EXPECT_EQ(log.count(failure_line + "target watch register HTTP 503"), 1u);

  // A refusal keeps the same window; a non-503 status ends it at once.
  size_t before = attempts();
  script(boost::json::array{boost::json::parse(R"({"status":500})")});
  EXPECT_EQ(watch(), failed_result());
  EXPECT_EQ(pauses, 0u);
  EXPECT_EQ(attempts() - before, 1u);
  EXPECT_TRUE(log.contains(failure_line + "target watch register HTTP 500"));
}

TEST_F(WatchWithoutFake, a_starting_target_that_refuses_connections_is_retried_within_the_window) {
  testing::register_record(
      *registry, testing::sleeping_record("target", testing::unused_port(), sidecar::SidecarState::starting));
  EXPECT_EQ(watch(), failed_result());
  EXPECT_EQ(waited, timings.watch_startup_window);
  EXPECT_EQ(pauses, kWindowPauses);
  EXPECT_EQ(log.count(failure_line + "target watch register HTTP failed: "), 1u);
}

}  // namespace
}  // namespace quillop::inbox
