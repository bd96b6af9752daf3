// The background turn wire forms and their exchange against the fake sidecar's scripted
// answers: what reaches the sidecar, which failures mean "never started" and which leave the
// end of the turn unconfirmed.
#include "session_sidecar/cron_execute.hpp"

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "session_sidecar/session_state.hpp"
#include "sidecar/services.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/timings.hpp"
#include "support/sidecar_fixture.hpp"
#include "task_center/task.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace quillop::session_sidecar::cron_execute {
namespace {

// Builds a payload with the optional fields filled, so two calls differ only in
// `initialize_session`. Any key that appears in one text and not the other is therefore dropped
// because of that flag and not because the field was empty.
CronExecutePayload full_task_payload(bool initialize_session) {
  CronExecutePayload payload;
  payload.task_id = "task-1";
  payload.queue_id = "q-1";
  payload.prompt = "do it";
  payload.managed_kind = "memory";
  payload.initialize_session = initialize_session;
  payload.session_id = "s1";
  payload.ai_can_exit = false;
  payload.permission_mode = "auto";
  payload.model = "m";
  payload.provider_id = "p";
  payload.runtime = "codex";
  payload.runtime_config = boost::json::parse(R"({"source":"system-cli"})");
  payload.mcp_enabled_servers = std::vector<std::string>{"a", "b"};
  payload.run_mode = "single_session";
  payload.interval_minutes = 15;
  // This is the largest 32-bit unsigned value. The expected text holds the same digits, so a
  // writer that passed through a signed 32-bit type would fail here.
  payload.execution_number = 4294967295u;
  payload.schedule_kind = "every";
  // The inner `handoff` null has to survive into the text. Leaving absent fields out applies to
  // the payload's own optionals, not to nulls inside a JSON value it carries.
  payload.activation_event = boost::json::parse(R"({"event":{"id":"e"},"handoff":null})");
  return payload;
}

// Whole texts are compared instead of parsed objects, so a change in key order fails as surely as
// a changed value.
TEST(TurnWireForms, a_task_payload_keeps_its_key_order_and_leaves_absent_fields_out) {
  EXPECT_EQ(
      cron_payload_text(full_task_payload(true)),
      R"({"taskId":"task-1","queueId":"q-1","prompt":"do it","managedKind":"memory",)"
      R"("initializeSession":true,"sessionId":"s1","aiCanExit":false,"permissionMode":"auto",)"
      R"("model":"m","providerId":"p","runtime":"codex","runtimeConfig":{"source":"system-cli"},)"
      R"("mcpEnabledServers":["a","b"],"runMode":"single_session","intervalMinutes":15,)"
      R"("executionNumber":4294967295,"scheduleKind":"every",)"
      R"("activationEvent":{"event":{"id":"e"},"handoff":null}})");
  // The same fields are set, but without initialisation the text loses `model`, `providerId`,
  // `runtime`, `runtimeConfig` and `mcpEnabledServers`. `permissionMode` and the schedule fields
  // stay, so the flag does not strip every optional setting.
  EXPECT_EQ(
      cron_payload_text(full_task_payload(false)),
      R"({"taskId":"task-1","queueId":"q-1","prompt":"do it","managedKind":"memory",)"
      R"("initializeSession":false,"sessionId":"s1","aiCanExit":false,"permissionMode":"auto",)"
      R"("runMode":"single_session","intervalMinutes":15,"executionNumber":4294967295,)"
      R"("scheduleKind":"every","activationEvent":{"event":{"id":"e"},"handoff":null}})");
  // With only the three texts set, `initializeSession` is still written as false. `aiCanExit`
  // disappears here, while the payloads above wrote it as false: an unset flag and a false one
  // have different wire forms.
  CronExecutePayload bare;
  bare.task_id = "t";
  bare.queue_id = "q";
  bare.prompt = "p";
  EXPECT_EQ(cron_payload_text(bare),
            R"({"taskId":"t","queueId":"q","prompt":"p","initializeSession":false})");
}

TEST(TurnWireForms, a_task_record_fills_the_payload) {
  using task_center::TaskExecutionMode;
  using task_center::TaskRunMode;
  // Model, runtime and server list are set once for all rows, yet only the initialising row shows
  // them in its text. The record always fills them in; the flag decides whether they are written.
  task_center::Task task;
  task.id = "task-9";
  task.model = "m";
  task.runtime = "codex";
  task.mcp_enabled_servers = std::vector<std::string>{"x"};
  task.interval_minutes = 5;
  // Each row checks three derivations. The execution number is the stored count plus one (0 gives
  // 1, 41 gives 42) and stays at 4294967295 instead of wrapping to 0. A missing run mode becomes
  // `new_session`. The schedule kind is `at` for once, `every` for recurring, `cron` when a
  // recurring task has an expression, and no key at all for a loop.
  struct Case {
    std::string name;
    TaskExecutionMode mode;
    std::optional<TaskRunMode> run_mode;
    std::optional<std::string> cron;
    uint32_t executions;
    bool initialize;
    std::string want;
  } const cases[] = {
      {"once, no run mode", TaskExecutionMode::once, std::nullopt, std::nullopt, 0, false,
       R"({"taskId":"task-9","queueId":"q","prompt":"p","initializeSession":false,"aiCanExit":false,)"
       R"("runMode":"new_session","intervalMinutes":5,"executionNumber":1,"scheduleKind":"at"})"},
      {"recurring without cron, new session", TaskExecutionMode::recurring,
       TaskRunMode::new_session, std::nullopt, 41, false,
       R"({"taskId":"task-9","queueId":"q","prompt":"p","initializeSession":false,"aiCanExit":false,)"
       R"("runMode":"new_session","intervalMinutes":5,"executionNumber":42,"scheduleKind":"every"})"},
      {"recurring with cron", TaskExecutionMode::recurring, TaskRunMode::single_session,
       "0 * * * *", 7, false,
       R"({"taskId":"task-9","queueId":"q","prompt":"p","initializeSession":false,"aiCanExit":false,)"
       R"("runMode":"single_session","intervalMinutes":5,"executionNumber":8,"scheduleKind":"cron"})"},
      {"loop at the count's limit, initialising", TaskExecutionMode::loop, std::nullopt,
       std::nullopt, 4294967295u, true,
       R"({"taskId":"task-9","queueId":"q","prompt":"p","initializeSession":true,"aiCanExit":false,)"
       R"("model":"m","runtime":"codex","mcpEnabledServers":["x"],"runMode":"new_session",)"
       R"("intervalMinutes":5,"executionNumber":4294967295})"},
  };
  // One task object serves every row, so each pass must assign all four varying fields, including
  // the empty ones. Otherwise the cron expression of the third row would leak into the loop row.
  for (auto const& c : cases) {
    task.execution_mode = c.mode;
    task.run_mode = c.run_mode;
    task.cron_expression = c.cron;
    task.execution_count = c.executions;
    auto payload = cron_payload_for_task(
        task, CronTurnStart{.queue_id = "q", .prompt = "p", .initialize_session = c.initialize});
    EXPECT_EQ(json::to_text(payload), c.want) << c.name;
  }
  // A default-constructed set of end conditions is enough to turn `ai_can_exit` true, where the
  // rows above, which set none, got false. The session id comes from the turn start, not from the
  // task, which is why no row above has a `sessionId` key.
  task.end_conditions = task_center::TaskEndConditions{};
  auto with_conditions = cron_payload_for_task(task, CronTurnStart{.session_id = "s"});
  EXPECT_EQ(with_conditions.ai_can_exit, true);
  EXPECT_EQ(with_conditions.session_id, "s");
}

TEST(TurnWireForms, a_goal_payload_writes_every_key) {
  // The revision is the largest 64-bit unsigned value. A signed 64-bit number cannot hold it and a
  // double would round it, so the exact digits in the text show that it is written as an unsigned
  // integer.
  GoalExecutePayload payload{.goal_id = "g",
                             .objective = "ship",
                             .session_id = "s",
                             .turn_number = 3,
                             .ai_can_exit = true,
                             .permission_mode = "plan",
                             .queue_id = "gq",
                             .expected_control_revision = 18446744073709551615u};
  EXPECT_EQ(
      goal_payload_text(payload),
      R"({"goalId":"g","objective":"ship","sessionId":"s","turnNumber":3,"aiCanExit":true,)"
      R"("permissionMode":"plan","queueId":"gq","expectedControlRevision":18446744073709551615})");
}

TEST(TurnWireForms, a_response_is_read_by_its_rules) {
  // `success` is the one field a response must have. Comparing the whole struct also pins the
  // defaults of the others: flags false, optionals empty.
  auto minimal = read_background_turn_response(R"({"success": true})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, BackgroundTurnResponse{.success = true});

  // Every known field gets a value other than its default, so a key read into the wrong member
  // shows up in the comparison. The unknown `extra` key is skipped without an error.
  auto full = read_background_turn_response(
      R"({"success":false,"error":"boom","sessionId":"s","exitReason":"done","turnDispatched":true,)"
      R"("aiRequestedExit":true,"outputText":"out","terminationUnconfirmed":true,"extra":[1]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (BackgroundTurnResponse{.success = false,
                                           .error = "boom",
                                           .session_id = "s",
                                           .exit_reason = "done",
                                           .turn_dispatched = true,
                                           .ai_requested_exit = true,
                                           .output_text = "out",
                                           .termination_unconfirmed = true}));

  // For the optional fields a null means the same as a missing key. The plain booleans are
  // stricter: the table below expects null to be refused for `turnDispatched` and
  // `terminationUnconfirmed`, although either may be left out.
  auto nulls = read_background_turn_response(
      R"({"success":true,"error":null,"sessionId":null,"exitReason":null,"aiRequestedExit":null,"outputText":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, BackgroundTurnResponse{.success = true});

  struct Case {
    std::string name, body, error_start;
  } const refused[] = {
      {"missing success", R"({"error":"x"})", "missing field `success`"},
      {"null success", R"({"success":null})", "invalid type: null, expected a boolean"},
      {"null flag", R"({"success":true,"turnDispatched":null})", "invalid type: null"},
      {"null unconfirmed", R"({"success":true,"terminationUnconfirmed":null})",
       "invalid type: null"},
      {"duplicate key", R"({"success":true,"success":false})", "duplicate field `success`"},
      {"wrong type", R"({"success":true,"outputText":5})", "invalid type: integer `5`"},
      {"not JSON", "<html>", ""},
  };
  for (auto const& c : refused) {
    auto read = read_background_turn_response(c.body);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.name << ": " << read.error();
  }
}

// Responses write absent optionals as null, unlike task payloads, which leave the key out. The
// helper fills in a failed turn that was not reported as dispatched and whose end is unconfirmed.
TEST(TurnWireForms, a_written_response_keeps_its_key_order) {
  EXPECT_EQ(json::to_text(unconfirmed_transport_response("s1", "lost")),
            R"({"success":false,"error":"lost","sessionId":"s1","exitReason":null,)"
            R"("turnDispatched":false,"aiRequestedExit":null,"outputText":null,)"
            R"("terminationUnconfirmed":true})");
}

// Only an object whose `source` is one of two exact strings gives a result. A number, another
// text, a bare array holding a known text and a missing config all give nothing instead of an
// error.
TEST(TurnWireForms, runtime_source_comes_only_from_the_two_known_texts) {
  struct Case {
    std::optional<boost::json::value> config;
    std::optional<std::string> want;
  } const cases[] = {
      {boost::json::parse(R"({"source":"system-cli"})"), "system-cli"},
      {boost::json::parse(R"({"source":"managed-provider"})"), "managed-provider"},
      {boost::json::parse(R"({"source":"other"})"), std::nullopt},
      {boost::json::parse(R"({"source":1})"), std::nullopt},
      {boost::json::parse(R"(["system-cli"])"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (auto const& c : cases)
    EXPECT_EQ(runtime_source_from_runtime_config(c.config), c.want)
        << (c.config ? boost::json::serialize(*c.config) : "none");
}

// Runs turns against real sidecar processes started from the fake resources. Member order matters:
// `host` needs the directory of `resources`, `http` needs the io context of `runtime`, and
// `context` needs all of them, so it is declared last and destroyed first.
class TurnExchange : public ::testing::Test {
 protected:
  // Runs before any fixture member is destroyed, so the processes are stopped while the registry,
  // runtime and resource directory still exist. The manager is touched only with the registry
  // mutex held.
  void TearDown() override {
    std::lock_guard lock(registry->mutex);
    registry->manager.stop_all();
  }
  // The turn functions take a shared guard, so the caller acquires the session's lifecycle lock
  // first and hands over shared ownership of it.
  session_sidecar::keyed_lifecycle::SharedLifecycleGuard lock_session(std::string id) {
    std::vector<std::string> keys{std::move(id)};
    return std::make_shared<session_sidecar::keyed_lifecycle::KeyedLifecycleGuard>(
        runtime.block_on(context.state->session_lifecycle_locks().acquire(std::move(keys))));
  }
  // Without a port the turn must ensure a sidecar itself; with one it posts straight to that port.
  // A payload with no session locks the empty key, which names no lock, so the call still gets
  // through to the check inside `execute_cron_task`. The owner is built before the payload is
  // moved away.
  TurnResult run_task(CronExecutePayload payload, std::optional<uint16_t> port) {
    auto guard = lock_session(payload.session_id.value_or(""));
    auto owner = sidecar::SidecarOwner::task(payload.task_id);
    return runtime.block_on(execute_cron_task(context, std::move(owner), resources.dir().string(),
                                              std::move(payload), port, std::move(guard)));
  }
  CronExecutePayload task_payload() {
    CronExecutePayload payload;
    payload.task_id = "task-1";
    payload.queue_id = "q";
    payload.prompt = "go";
    payload.session_id = "s1";
    return payload;
  }
  // Picks the recorded POST requests for one route, in the order they were recorded. The record
  // covers the whole test, so a second turn on the same route makes the count 2, not 1.
  std::vector<boost::json::object> posts(std::string_view url) {
    std::vector<boost::json::object> found;
    for (auto& event : resources.events("request"))
      if (event.at("method").as_string() == "POST" && event.at("url").as_string() == url)
        found.push_back(std::move(event));
    return found;
  }

  test_support::SidecarSweep sweep;
  test_support::LogCapture log;
  test_support::FakeResources resources;
  std::shared_ptr<test_support::TestHost> host = std::make_shared<test_support::TestHost>(resources.dir());
  sidecar::SidecarRegistryHandle registry = sidecar::create_sidecar_state();
  runtime::Runtime runtime;
  net::HttpClient http{runtime.io_context()};
  // Real sidecars on real time, with every wait shrunk.
  session_sidecar::SessionContext context{
      std::make_shared<sidecar::SidecarServices>(runtime, http, runtime::system_clock(),
                                                 sidecar::Timings{}.scaled(0.05), host, registry),
      std::make_shared<SessionState>(SessionTimings{}.scaled(0.05))};
};

TEST_F(TurnExchange, outcomes_follow_what_the_sidecar_answers) {
  boost::json::value const valid_failure =
      boost::json::parse(R"({"success":false,"error":"model refused","turnDispatched":true})");
  // The route's answers are used up in order, one per turn: a status 500 with a valid body, a
  // connection closed without an answer, and readable JSON that lacks `success`.
  resources.configure(
      {{"routes",
        {{"POST /cron/execute-sync", boost::json::array{{{"status", 500}, {"body", valid_failure}},
                                                        {{"close", true}},
                                                        {{"body", {{"accepted", true}}}}}}}}});
  auto first = run_task(task_payload(), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (BackgroundTurnResponse{
                        .success = false, .error = "model refused", .turn_dispatched = true}))
      << "a 500 with a valid body is taken at its word";
  auto sent = posts("/cron/execute-sync");
  ASSERT_EQ(sent.size(), 1u);
  // The bytes the fake received are compared with the text form itself, which ties the exchange to
  // the wire tests above.
  EXPECT_EQ(sent[0].at("body").as_string(), cron_payload_text(task_payload()));
  EXPECT_EQ(sent[0].at("headers").at("content-type").as_string(), "application/json");
  EXPECT_TRUE(
      log.contains("[sidecar] Background turn task-1 response: status=500 Internal Server "
                   "Error, body={\"success\":false"));
  // The response left out `aiRequestedExit`. The parsed line logs that as `None`, while the perf
  // line below flattens it to false, so the two logs are not interchangeable.
  EXPECT_TRUE(
      log.contains("[sidecar] Background turn task-1 parsed response: success=false, "
                   "error=Some(\"model refused\"), ai_requested_exit=None"));
  EXPECT_TRUE(log.contains("[perf] trace=background_job phase=task_execute"));
  // The perf status follows the turn's own outcome: the exchange worked and the body was read, but
  // `success` was false, so it says error. The payload names no runtime, which is logged as
  // `builtin`.
  EXPECT_TRUE(
      log.contains("status=error runtime=builtin sessionId=s1 detail.executionId=task-1 "
                   "detail.statusCode=500 detail.isNewSidecar=true "
                   "detail.aiRequestedExit=false"));
  // The port is copied out so the next two turns reach the sidecar already running. The inner
  // block ends the lock before they start, since holding the registry mutex across a blocking turn
  // could stall any code that needs it.
  uint16_t port = 0;
  {
    std::lock_guard lock(registry->mutex);
    auto const& sidecar = registry->manager.sidecars.at("s1");
    port = sidecar.port;
    EXPECT_TRUE(sidecar.owners.contains(sidecar::SidecarOwner::task("task-1")));
  }

  // The sidecar had the request before it closed, so the turn may have run. The result is
  // therefore a value marked unconfirmed, not an error, even though its text starts like that of a
  // refused connection, which is an error.
  auto closed = run_task(task_payload(), port);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed->termination_unconfirmed);
  EXPECT_FALSE(closed->success);
  EXPECT_FALSE(closed->turn_dispatched);
  EXPECT_EQ(closed->session_id, "s1");
  EXPECT_TRUE(closed->error->starts_with("[sidecar] HTTP request failed: ")) << *closed->error;
  // One request from the first turn and one from this one. A resend would make it 3 and might run
  // the same turn twice.
  EXPECT_EQ(posts("/cron/execute-sync").size(), 2u)
      << "a turn the sidecar closed on without an answer is not sent again";

  auto unreadable = run_task(task_payload(), port);
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_TRUE(unreadable->termination_unconfirmed);
  // The column is where the object ended without the field: `{"accepted":true}` is 17 characters
  // long, so the closing brace sits at column 17.
  EXPECT_EQ(*unreadable->error,
            "[sidecar] Failed to parse response JSON: missing field `success` at line 1 column 17 "
            "(body: {\"accepted\":true})");
  // Spaces in the error are logged as underscores, which keeps the value one token in a line of
  // space-separated fields.
  EXPECT_TRUE(log.contains("detail.executionId=task-1 detail.statusCode=200 "
                           "detail.error=[sidecar]_Failed_to_parse_response_JSON:_"))
      << "an answer that could not be read still names its status";
}

TEST_F(TurnExchange, a_goal_turn_posts_its_payload_to_its_own_route) {
  boost::json::value const answer =
      boost::json::parse(R"({"success":true,"aiRequestedExit":true})");
  resources.configure(
      {{"routes", {{"POST /goal/execute-sync", boost::json::array{{{"body", answer}}}}}}});
  auto guard = lock_session("gs");
  // The payload is passed as a copy and not moved, because its text is compared with the posted
  // body afterwards. The fields not set here keep their defaults and are still written, as a goal
  // payload has no keys that drop out.
  GoalExecutePayload payload{.goal_id = "g1", .session_id = "gs", .queue_id = "gq"};
  auto first = runtime.block_on(execute_goal_turn(
      context, sidecar::SidecarOwner::goal("g1"), resources.dir().string(), payload, std::nullopt, guard));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->success);
  EXPECT_EQ(first->ai_requested_exit, true);
  auto sent = posts("/goal/execute-sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("body").as_string(), goal_payload_text(payload));
  EXPECT_TRUE(log.contains("detail.aiRequestedExit=true"));
}

TEST_F(TurnExchange, an_answer_is_read_in_the_charset_its_content_type_names) {
  // The fake sends its text as UTF-8 bytes; a label naming another charset reads those bytes
  // as that charset's characters.
  struct Case {
    char const* name;
    std::string content_type;
    std::string error;
  };
  // `é` is sent as the two bytes C3 A9. Read as windows-1252 these are `Ã` and `©`, hence the
  // doubled characters in the third row. A missing charset and an unknown label both fall back to
  // UTF-8.
  Case const cases[] = {
      {"no charset", "application/json", "café"},
      {"UTF-8 named", "application/json; charset=UTF-8", "café"},
      {"windows-1252 named", "application/json; charset=windows-1252", "cafÃ©"},
      {"an unknown label", "application/json; charset=x-no-such-charset", "café"},
  };
  boost::json::array answers;
  // Answers are scripted in the order of `cases`, and the loop below runs one turn per case, so
  // the two must stay in step.
  for (auto const& c : cases)
    answers.push_back(boost::json::object{
        {"headers", {{"content-type", c.content_type}}},
        {"body", boost::json::parse(R"({"success":false,"error":"café","turnDispatched":true})")}});
  resources.configure({{"routes", {{"POST /cron/execute-sync", answers}}}});
  // Empty for the first turn, which starts the sidecar. Its port is then kept, so the remaining
  // cases go to the same process.
  std::optional<uint16_t> port;
  for (auto const& c : cases) {
    auto turn = run_task(task_payload(), port);
    ASSERT_TRUE(turn) << c.name << ": " << turn.error();
    EXPECT_EQ(turn->error, c.error) << c.name;
    if (!port) {
      std::lock_guard lock(registry->mutex);
      port = registry->manager.sidecars.at("s1").port;
    }
  }
}

TEST_F(TurnExchange, a_body_lost_after_the_head_leaves_the_turn_unconfirmed) {
  // The status line and headers arrive but the body breaks off. Once a head has come back the
  // request was certainly received, so this too is an unconfirmed turn, with a text that tells it
  // apart from a failed request and from a body that could not be parsed.
  resources.configure(
      {{"routes",
        {{"POST /cron/execute-sync",
          boost::json::array{{{"closeAfterHead", true}, {"body", "{\"success\""}}}}}}});
  auto lost = run_task(task_payload(), std::nullopt);
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_TRUE(lost->termination_unconfirmed);
  EXPECT_TRUE(lost->error->starts_with("[sidecar] Failed to read response body: ")) << *lost->error;
}

TEST_F(TurnExchange, turns_that_never_reach_a_sidecar_are_errors) {
  // Nothing listens on this port, so the connection fails before any request is delivered. The
  // turn cannot have started, and the caller gets an error instead of an unconfirmed response.
  auto refused = run_task(task_payload(), test_support::free_port_for_fake());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("[sidecar] HTTP request failed: ")) << refused.error();

  // The session id is optional in the payload but required for running the turn, and the message
  // names the task so the caller can find it.
  auto without_session = task_payload();
  without_session.session_id.reset();
  auto missing = run_task(without_session, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "[sidecar] execute_cron_task requires session_id for task task-1");

  {
    // The shutdown handle stays alive in this block while the turn runs, so ensuring a sidecar
    // meets a shutdown in progress and is refused.
    auto gate = context.sidecars->update_gate().begin_shutdown();
    ASSERT_TRUE(gate);
    auto shut = run_task(task_payload(), std::nullopt);
    ASSERT_FALSE(shut);
    EXPECT_EQ(shut.error(), "ensure_sidecar failed: UPDATE_SHUTDOWN_IN_PROGRESS");
  }
  // The caller receives only the inner message; the log line puts the task id in front of it.
  EXPECT_TRUE(
      log.contains("[sidecar] ensure_session_sidecar failed for task task-1: "
                   "ensure_sidecar failed: UPDATE_SHUTDOWN_IN_PROGRESS"));
  // Covers all three cases: none launched a process, including the first, where a given port that
  // does not answer is not replaced by a new sidecar.
  EXPECT_TRUE(resources.events("start").empty());
}

TEST_F(TurnExchange, a_task_turn_ensures_its_runtime_from_the_payload) {
  resources.configure(
      {{"routes",
        {{"POST /cron/execute-sync", boost::json::array{{{"body", {{"success", true}}}}}}}}});
  auto payload = task_payload();
  payload.initialize_session = true;
  payload.runtime = "codex";
  // The source in the runtime config has to reach the new process as an environment variable, so
  // it must be known when the sidecar is launched and not only when the turn is posted.
  payload.runtime_config = boost::json::parse(R"({"source":"managed-provider"})");
  auto done = run_task(payload, std::nullopt);
  ASSERT_TRUE(done) << done.error();
  auto starts = resources.events("start");
  // Exactly one launch, so the environment read below belongs to the sidecar that served this
  // turn.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("env").at("QUILLOP_RUNTIME_SOURCE").as_string(), "managed-provider");
  EXPECT_TRUE(log.contains("status=ok runtime=codex sessionId=s1"));
}

}  // namespace
}  // namespace quillop::session_sidecar::cron_execute
