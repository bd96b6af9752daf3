// Session goals in the staged application, driven through the bridge as the interface drives
// them: a goal created for an ensured session waits paused, runs its turns on the real sidecar
// script once resumed and stops running when paused; a deadline cancels a paused goal and
// tells the user; a crash in the middle of many changes leaves a store that loads; and, on
// the scriptable fake sidecar holding their turns, a dozen running goals leave another
// session's ensure prompt.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"
#include "session_goal/store.hpp"
#include "session_goal/timings.hpp"
#include "support/sidecar_fixture.hpp"
#include "time/rfc3339.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::size_t occurrences(std::string const& text, std::string const& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string rfc3339_in(std::chrono::milliseconds ahead) {
  auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto const at = time::utc_date_time_from_unix_millis((now + ahead).count());
  return time::format_rfc3339_utc(*at, time::UtcDesignator::z);
}

json::object goal_config(std::string const& session, std::filesystem::path const& workspace,
                         std::string const& objective) {
  return {{"workspacePath", workspace.string()},
          {"sessionId", session},
          {"objective", objective},
          {"endConditions", json::object{}},
          {"notifyEnabled", true},
          {"permissionMode", "default"}};
}

// One POST with a JSON body on a connection of its own.
std::optional<LoopbackReply> post_json(std::uint16_t port, std::string const& target,
                                       std::vector<std::string> const& headers,
                                       std::string const& body) {
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\n";
  for (auto const& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return exchange_on_loopback(port, text);
}

class GoalApp : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(workspace); }

  // The staged application, or a copy whose server script is the fake sidecar.
  void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
    LaunchOptions options;
    if (fake) options.executable = tree() / "bin" / "quillop";
    options.environment = std::move(environment);
    options.output_prefix = "run" + std::to_string(++launches) + "-";
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
  }

  std::filesystem::path tree() { return app_tree_with_resources(home.path, fake->dir()); }

  json::object call(std::string const& command, json::value args = json::object()) {
    return (*client)->call(command, args);
  }

  // The day logs once a line logged now has reached them: lines reach the file in order, so
  // everything logged before the call is there too.
  std::string logs_through_now() {
    std::string const label = "mark-" + std::to_string(++marks);
    auto marked = call("cmd_record_renderer_boot_event",
                       json::object{{"stage", "native-init-script"}, {"windowLabel", label}});
    EXPECT_EQ(marked["ok"], true) << json::serialize(marked);
    std::string const line = "[boot] stage=native-init-script window=" + label;
    std::string logs;
    EXPECT_TRUE(eventually([&] {
      logs = day_logs(home);
      return logs.find(line) != std::string::npos;
    })) << "the log never showed " << line;
    return logs;
  }
  json::object ensure(std::string const& session) {
    return call("cmd_ensure_session_sidecar", json::object{{"sessionId", session},
                                                           {"workspacePath", workspace.string()},
                                                           {"ownerType", "tab"},
                                                           {"ownerId", "tab-" + session}});
  }
  json::object create(json::object config) {
    return call("cmd_create_session_goal", json::object{{"config", std::move(config)}});
  }
  std::filesystem::path store_file() const { return home.data() / "session_goals.json"; }

  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::filesystem::path workspace = home.path / "project";
  std::optional<test_support::FakeResources> fake;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
  int launches = 0;
  int marks = 0;
};

TEST_F(GoalApp, a_goal_waits_paused_runs_once_resumed_and_stops_running_when_paused) {
  // Continuation delays a fifth as long: the first retry comes after 0.6 s.
  ASSERT_NO_FATAL_FAILURE(start({{"QUILLOP_GOAL_TIMING_SCALE", "0.2"}}));
  auto ensured = ensure("s-1");
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();

  // The model may not end it, so it keeps taking turns until it is paused.
  auto config = goal_config("s-1", workspace, "Count the open issues");
  config["endConditions"] = json::object{{"aiCanExit", false}};
  auto created = create(config);
  ASSERT_EQ(created["ok"], true) << json::serialize(created) << app->errors();
  auto const goal = created["result"].as_object();
  auto const id = std::string(goal.at("id").as_string());
  EXPECT_EQ(goal.at("status"), "paused");
  EXPECT_EQ(goal.at("revision"), 1);
  EXPECT_EQ(goal.at("controlRevision"), 1);
  ASSERT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("goal_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;

  // The file holds exactly the store's written form of that one goal.
  auto const written = read_text(store_file());
  auto loaded = session_goal::store::load(store_file(), session_goal::UtcDateTime{},
                                          session_goal::store::lock_options({}));
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(session_goal::store::serialize(*loaded).value(), written);
  EXPECT_EQ(session_goal::view_text(loaded->at("s-1")), json::serialize(json::value(goal)));

  struct Refusal {
    json::object args;
    std::string command;
    std::string error;
  };
  auto zero_runs = goal_config("s-2", workspace, "Never run");
  zero_runs["endConditions"] = json::object{{"maxExecutions", 0}};
  Refusal const refusals[] = {
      {{{"config", goal_config("  pending-x", workspace, "Early")}},
       "cmd_create_session_goal",
       "Goal requires a materialized Session identity"},
      {{{"config", zero_runs}},
       "cmd_create_session_goal",
       "endConditions.maxExecutions must be at least 1"},
      {{{"config", goal_config("s-1", workspace, "A second one")}},
       "cmd_create_session_goal",
       "turn_conflict: Current Session already has an unfinished Goal"},
      {{{"goalId", id}, {"status", "complete"}},
       "cmd_mark_session_goal_terminal",
       "User Goal control may only cancel the Goal"},
  };
  for (auto const& refusal : refusals) {
    auto answer = call(refusal.command, refusal.args);
    EXPECT_EQ(answer["ok"], false) << json::serialize(refusal.args);
    EXPECT_EQ(answer["error"], refusal.error.c_str()) << json::serialize(answer);
  }
  EXPECT_EQ(read_text(store_file()), written) << "refusals change nothing";

  auto snapshot = call("cmd_get_user_scheduler_lifecycle_snapshot");
  ASSERT_EQ(snapshot["ok"], true) << json::serialize(snapshot);
  EXPECT_EQ(json::serialize(snapshot["result"]),
            R"({"runningTaskCount":0,"protectedSessionIds":["s-1"]})");

  auto resumed = call("cmd_resume_session_goal", json::object{{"goalId", id}});
  ASSERT_EQ(resumed["ok"], true) << json::serialize(resumed) << app->errors();
  EXPECT_EQ(resumed["result"].at("status"), "active");
  EXPECT_EQ(resumed["result"].at("controlRevision"), 2);

  // The sidecar claims each turn and finalizes it, which arms the next at once.
  auto const dispatched = "[Goal] Dispatching continuation " + id + " turn 2 for Session s-1";
  std::string logs;
  ASSERT_TRUE(eventually(
      [&] {
        logs = day_logs(home);
        return logs.find(dispatched) != std::string::npos;
      }))
      << logs << app->errors();
  EXPECT_EQ(logs.find("failure #"), std::string::npos) << "every turn was settled: " << logs;
  auto const transcript = read_text(home.data() / "sessions" / "s-1.jsonl");
  EXPECT_NE(transcript.find("Count the open issues"), std::string::npos) << transcript;

  auto paused = call("cmd_pause_session_goal", json::object{{"goalId", id}});
  ASSERT_EQ(paused["ok"], true) << json::serialize(paused) << app->errors();
  EXPECT_EQ(paused["result"].at("status"), "paused");
  // Once the turn in hand is settled nothing runs; every dispatch made until then is logged
  // before a line logged after it.
  json::object after;
  ASSERT_TRUE(eventually([&] {
    after = call("cmd_get_session_goal", json::object{{"sessionId", "s-1"}});
    return after["ok"] == true && after["result"].at("isExecuting") == false;
  })) << json::serialize(after);
  EXPECT_EQ(after["result"].at("status"), "paused");
  auto const turns = occurrences(logs_through_now(), "[Goal] Dispatching continuation " + id);
  // A goal still running takes its next turn at once after the last one is finalized, or at
  // the latest after its first retry delay (0.6 s here): a later look would find that turn.
  // Nothing can be awaited for a turn that must not come, so this look waits a few delays.
  std::this_thread::sleep_for(3s);
  auto const later = logs_through_now();
  EXPECT_EQ(occurrences(later, "[Goal] Dispatching continuation " + id), turns) << later;
  after = call("cmd_get_session_goal", json::object{{"sessionId", "s-1"}});
  EXPECT_EQ(after["result"].at("status"), "paused");
  EXPECT_EQ(after["result"].at("isExecuting"), false);
}

// The two turn routes as a session sidecar reaches them: with its own token and generation.
// The goal is made active by a user's turn the test claims itself, which holds the goal, so no
// turn of the sidecar script runs meanwhile; the pause leaves that turn its authority, and its
// finalize on the paused goal withdraws it without counting it.
TEST_F(GoalApp, the_session_sidecar_pauses_its_goal_and_finalizes_through_the_management_api) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto ensured = ensure("s-api");
  ASSERT_EQ(ensured["ok"], true) << json::serialize(ensured) << app->errors();
  auto const session_port =
      static_cast<std::uint16_t>(ensured["result"].as_object().at("port").as_int64());
  auto env = environment_of(sidecar_pid_on(session_port, home.path));
  auto const port = static_cast<std::uint16_t>(std::stoul(env["QUILLOP_MANAGEMENT_PORT"]));
  auto const bearer = "Authorization: Bearer " + env["QUILLOP_MANAGEMENT_TOKEN"];
  auto const generation = std::stoull(env["QUILLOP_SIDECAR_GENERATION"]);
  auto header = [](std::uint64_t value) {
    return "x-quillop-sidecar-generation: " + std::to_string(value);
  };

  auto created = create(goal_config("s-api", workspace, "Answer the mail"));
  ASSERT_EQ(created["ok"], true) << json::serialize(created);
  auto const id = std::string(created["result"].at("id").as_string());
  json::object identity{{"sessionId", "s-api"}, {"goalId", id}, {"queueId", "q-api"}};
  auto claim_body = identity;
  claim_body["kind"] = "user_query";
  claim_body["expectedControlRevision"] = 1;
  auto claimed = post_json(port, "/api/goal/turn/claim", {bearer, header(generation)},
                           json::serialize(claim_body));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(json::parse(claimed->body).at("ok"), true) << claimed->body;

  auto stale = post_json(port, "/api/goal/turn/pause", {bearer, header(generation + 1)},
                         json::serialize(identity));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200u);
  auto const stale_answer = json::parse(stale->body).as_object();
  EXPECT_EQ(stale_answer.at("code"), "stale_turn") << stale->body;
  EXPECT_EQ(stale_answer.at("error"), "stale_turn: Pause belongs to a previous Sidecar generation");

  auto paused = post_json(port, "/api/goal/turn/pause", {bearer, header(generation)},
                          json::serialize(identity));
  ASSERT_TRUE(paused);
  auto const paused_answer = json::parse(paused->body).as_object();
  EXPECT_EQ(paused_answer.at("ok"), true) << paused->body;
  EXPECT_EQ(paused_answer.at("goal").at("status"), "paused");
  EXPECT_EQ(
      call("cmd_get_session_goal", json::object{{"sessionId", "s-api"}})["result"].at("status"),
      "paused");

  auto finalize_body = identity;
  finalize_body["success"] = true;
  auto finalized = post_json(port, "/api/goal/turn/finalize", {bearer, header(generation)},
                             json::serialize(finalize_body));
  ASSERT_TRUE(finalized);
  EXPECT_EQ(json::parse(finalized->body).at("applied"), false) << finalized->body;

  auto unreadable = post_json(port, "/api/goal/turn/finalize", {bearer, header(generation)},
                              json::serialize(identity));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 422u) << unreadable->body;
  auto const body = json::serialize(finalize_body);
  auto plain = exchange_on_loopback(
      port, "POST /api/goal/turn/finalize HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\n" + bearer + "\r\n" + header(generation) +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415u);
  EXPECT_EQ(plain->body, "Expected request with `Content-Type: application/json`");
}

TEST_F(GoalApp, a_deadline_ends_a_paused_goal_and_tells_the_user) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto config = goal_config("s-d", workspace, "  Ship the release ");
  config["endConditions"] = json::object{{"deadline", rfc3339_in(3s)}};
  auto created = create(config);
  ASSERT_EQ(created["ok"], true) << json::serialize(created) << app->errors();
  auto const id = std::string(created["result"].at("id").as_string());

  json::object ended;
  ASSERT_TRUE(eventually(
      [&] {
        ended = call("cmd_get_session_goal",
                     json::object{{"sessionId", "s-d"}, {"includeTerminal", true}});
        return ended["result"].is_object() && ended["result"].at("status") == "canceled";
      }))
      << json::serialize(ended) << app->errors();
  EXPECT_EQ(ended["result"].at("terminalReason"), "Goal deadline reached");
  EXPECT_EQ(call("cmd_get_session_goal", json::object{{"sessionId", "s-d"}})["result"], nullptr);

  json::value notifications;
  ASSERT_TRUE(eventually(
      [&] {
        notifications = call("__shell.notifications")["result"];
        return json::serialize(notifications).find("目标已停止") != std::string::npos;
      }))
      << json::serialize(notifications);
  EXPECT_NE(json::serialize(notifications).find("Ship the release · Goal deadline reached"),
            std::string::npos)
      << json::serialize(notifications);
}

TEST_F(GoalApp, a_crash_in_the_middle_of_many_changes_leaves_a_store_that_loads) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::atomic<int> answered = 0;
  std::atomic<bool> stop = false;
  // Creates and cancels goals on ten sessions in turn, up to 300 changes, from a connection of
  // its own, until the application dies under it.
  std::thread changer([&] {
    auto bridge = BridgeClient::connect(home.path);
    if (!bridge) return;
    std::vector<std::string> ids(10);
    for (int change = 0; change < 300 && !stop; ++change) {
      auto const slot = static_cast<std::size_t>(change / 2 % 10);
      json::object answer;
      if (change % 2 == 0) {
        answer = bridge->call("cmd_create_session_goal",
                              json::object{{"config", goal_config("s-" + std::to_string(slot),
                                                                  workspace, "Change it")}});
        if (answer["ok"] == true) ids[slot] = std::string(answer["result"].at("id").as_string());
      } else {
        answer = bridge->call("cmd_mark_session_goal_terminal",
                              json::object{{"goalId", ids[slot]}, {"status", "canceled"}});
      }
      // The bridge client's own refusals: the application has gone.
      if (answer["error"] == "no answer" || answer["error"] == "write failed") return;
      ++answered;
    }
  });
  ASSERT_TRUE(eventually([&] { return answered >= 120; }, 60s)) << app->errors();
  ::kill(app->pid(), SIGKILL);
  ASSERT_TRUE(app->wait_for_exit().has_value());
  stop = true;
  changer.join();
  client.reset();
  app.reset();

  auto loaded = session_goal::store::load(store_file(), session_goal::UtcDateTime{},
                                          session_goal::store::lock_options({}));
  ASSERT_TRUE(loaded) << loaded.error() << "\n" << read_text(store_file());
  EXPECT_FALSE(loaded->empty());

  ASSERT_NO_FATAL_FAILURE(start());
  auto snapshot = call("cmd_get_user_scheduler_lifecycle_snapshot");
  EXPECT_EQ(snapshot["ok"], true) << json::serialize(snapshot) << app->errors();
}

TEST_F(GoalApp, another_sessions_ensure_answers_promptly_beside_twelve_held_goal_turns) {
  fake.emplace();
  json::object turn{{"success", true}, {"exitReason", "completed"}, {"outputText", "held"}};
  fake->configure(json::object{
      {"routes", json::object{{"POST /goal/execute-sync",
                               json::array{json::object{{"body", turn}, {"delayMs", kHeldPastEveryGuard}}}},
                              {"POST /goal/stop",
                               json::array{json::object{{"body", {{"success", true}}}}}}}}});
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < 12; ++i) {
    auto const session = "s-held-" + std::to_string(i);
    auto created = create(goal_config(session, workspace, "Hold on " + session));
    ASSERT_EQ(created["ok"], true) << json::serialize(created) << app->errors();
    auto resumed =
        call("cmd_resume_session_goal", json::object{{"goalId", created["result"].at("id")}});
    ASSERT_EQ(resumed["ok"], true) << json::serialize(resumed);
  }
  auto held_turns = [&] {
    std::size_t count = 0;
    for (auto const& event : fake->events("request"))
      if (event.at("url") == "/goal/execute-sync") ++count;
    return count;
  };
  ASSERT_TRUE(eventually([&] { return held_turns() == 12; }, 60s))
      << held_turns() << " turns held\n"
      << app->errors();

  // The turns are held past the call's own guard: an ensure that waited behind one of them
  // would go unanswered.
  auto answer = ensure("s-beside");
  EXPECT_EQ(answer["ok"], true) << json::serialize(answer);
}

}  // namespace
}  // namespace quillop::integration
