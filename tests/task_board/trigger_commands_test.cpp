// The trigger commands through the one dispatcher, over a scheduler with a scripted detector
// on the manual clock.

#include "task_board/trigger_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/command_harness.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/scripted_detector.hpp"

namespace quillop::task_board {
namespace {

using task_center::TaskStatus;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;
using task_scheduler::testing::ScriptedDetector;

// The key order matters, since the validation test expects this text back byte for byte. The
// executable has to exist on the test machine, because validation rejects a path that is not a
// file.
constexpr std::string_view kCommandTrigger =
    R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/bin/true","args":[]}}})";

// Gives each test its own scheduler, store and app, with one task that has a command detector (t1)
// and one that has none (plain).
class TriggerCommandsTest : public ::testing::Test, public ControlFixture {
 protected:
  void SetUp() override {
    open({task_scheduler::control_testing::with_command_detector(
              control_task("t1", TaskStatus::stopped)),
          control_task("plain", TaskStatus::todo)});
    give_app_handle();
    // Both objects must be registered with the app before a command runs, because call() passes
    // nothing but a name and a payload. That is why this comes after open() and give_app_handle().
    app().manage(scheduler_ptr());
    app().manage(store_ptr());
  }
  // The payload text must be valid JSON: parse() throws on anything else, so a typo in a request
  // shows up as an exception and not as a command error.
  framework::CommandResult call(std::string_view name, std::string const& json) {
    return harness().call(trigger_commands(), name, framework::Payload(boost::json::parse(json)));
  }
  // A detector test that fails is still a successful command whose value holds "ok":false. Only a
  // command error is a test failure here; it is recorded and an empty string returned, so the
  // caller carries on to its own checks.
  std::string test_reply(std::string const& json) {
    auto answer = call("cmd_task_trigger_test", json);
    EXPECT_TRUE(answer.has_value()) << test_support::error_text(answer);
    return answer ? boost::json::serialize(*answer) : std::string();
  }
};

TEST_F(TriggerCommandsTest, ValidationAnswersTheTriggerInItsOwnKeyOrderOrTheRuleThatFailed) {
  struct Case {
    std::string trigger;
    std::string answer;  // the serialised result, or the error text
    bool ok;
  };
  // The second case feeds its keys shuffled and expects them back as source before detector, with
  // timeoutMs last, so the answer is rebuilt from the parsed trigger and does not echo the input.
  // The third sits one below the lower limit of 1000.
  std::vector<Case> const cases{
      {std::string(kCommandTrigger), std::string(kCommandTrigger), true},
      {R"({"detector":{"timeoutMs":5000,"command":{"args":["-x"],"executable":"/bin/true"},"type":"command"},"source":{"type":"time"}})",
       R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/bin/true","args":["-x"]},"timeoutMs":5000}})",
       true},
      {R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/bin/true","args":[]},"timeoutMs":999}})",
       "trigger timeoutMs must be between 1000 and 300000", false},
      {R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/no/such/program","args":[]}}})",
       "trigger command executable does not exist or is not a file: /no/such/program", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.trigger);
    auto answer = call("cmd_task_trigger_validate", R"({"trigger":)" + c.trigger + "}");
    if (c.ok) {
      ASSERT_TRUE(answer.has_value()) << test_support::error_text(answer);
      EXPECT_EQ(boost::json::serialize(*answer), c.answer);
    } else {
      EXPECT_EQ(test_support::error_text(answer), c.answer);
    }
  }
  // A missing trigger is reported by the dispatcher's argument check, with different wording from
  // the rule texts above.
  auto missing = call("cmd_task_trigger_validate", "{}");
  EXPECT_EQ(test_support::error_text(missing),
            "invalid args `trigger` for command `cmd_task_trigger_validate`: command "
            "cmd_task_trigger_validate missing required key trigger");
}

// Valid requests come in two shapes: taskId without a trigger or workspacePath, or trigger
// together with workspacePath. The list covers neither shape, both mixed, and half of the second.
// ownerTaskId cannot stand in for taskId, and explicit nulls count as absent.
TEST_F(TriggerCommandsTest, AnyOtherArgumentSetIsAnInvalidRequestWithoutARun) {
  auto const trigger = std::string(kCommandTrigger);
  std::vector<std::string> const requests{
      "{}",
      R"({"taskId":"t1","trigger":)" + trigger + "}",
      R"({"taskId":"t1","workspacePath":"/tmp"})",
      R"({"trigger":)" + trigger + "}",
      R"({"workspacePath":"/tmp","ownerTaskId":"t1"})",
      R"({"taskId":null,"trigger":null,"workspacePath":null})",
  };
  for (auto const& request : requests) {
    SCOPED_TRACE(request);
    EXPECT_EQ(
        test_reply(request),
        R"({"failure":{"durationMs":0,"error":{"code":"invalid_request","message":"provide either taskId or trigger + workspacePath","occurredAt":1700000000000}},"ok":false})");
  }
  // The scripted detector records what it is asked to run, so an empty list proves that every
  // refusal came before a run.
  EXPECT_TRUE(detector().requests().empty());
}

TEST_F(TriggerCommandsTest, ATaskTestIgnoresTheSpecArgumentsAndAnswersWithSortedKeys) {
  auto answer = ScriptedDetector::activate("e1");
  // The checkpoint is built with z before a, so the expected "a":2,"z":1 shows that the answer's
  // keys are sorted.
  answer.next_checkpoint = task_trigger::NextCheckpoint::replace(
      {{"z", boost::json::value(1)}, {"a", boost::json::value(2)}});
  // The answer has to be queued before the command is sent, as the detector replies from its
  // script.
  detector().answer(answer);
  EXPECT_EQ(
      test_reply(
          R"({"taskId":"t1","ownerTaskId":"plain","checkpoint":{"x":1},"checkpointRevision":4,"trigger":null})"),
      R"({"ok":true,"result":{"decision":"activate","durationMs":5,"event":{"id":"e1","kind":"mail","occurredAt":"2025-03-01T08:00:00Z"},"exitCode":0,"handoff":{"summary":"Answer the message"},"invocationId":"run-1","nextCheckpoint":{"a":2,"z":1},"reason":{"code":"new-mail","message":"A message arrived"}}})");
  auto requests = detector().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request carried checkpoint {"x":1}, revision 4 and owner plain, yet the detector saw t1
  // with no checkpoint and revision 0. With a taskId, those arguments are dropped without an
  // error.
  EXPECT_EQ(requests[0].task_id, "t1");
  EXPECT_FALSE(requests[0].checkpoint.has_value());
  EXPECT_EQ(requests[0].checkpoint_revision, 0u);

  // The task exists, so this is not an invalid request; it is refused because it has no command
  // detector, again with a duration of 0.
  EXPECT_EQ(
      test_reply(R"({"taskId":"plain"})"),
      R"({"failure":{"durationMs":0,"error":{"code":"detector_not_command","message":"test requires a command Detector","occurredAt":1700000000000}},"ok":false})");
}

TEST_F(TriggerCommandsTest, ASpecTestTakesItsCheckpointArgumentsAndANullCheckpointIsNone) {
  auto const trigger = std::string(kCommandTrigger);
  // The reply text is not compared, but test_reply still checks that the command succeeded. What
  // matters here is the request that reaches the detector.
  test_reply(
      R"({"trigger":)" + trigger +
      R"(,"workspacePath":"/ws","checkpoint":{"c":1},"checkpointRevision":3,"checkpointUpdatedAt":-9})");
  test_reply(R"({"trigger":)" + trigger +
             R"(,"workspacePath":"/ws","checkpoint":null,"ownerTaskId":"plain"})");
  auto requests = detector().requests();
  ASSERT_EQ(requests.size(), 2u);
  // Without an ownerTaskId the run gets a generated id, of which only the prefix is fixed. The
  // second request names plain as its owner and runs under exactly that id.
  EXPECT_TRUE(requests[0].task_id.starts_with("detector-spec-test:"));
  EXPECT_EQ(requests[0].workspace_path, "/ws");
  EXPECT_EQ(requests[0].checkpoint, (task_trigger::JsonObject{{"c", boost::json::value(1)}}));
  EXPECT_EQ(requests[0].checkpoint_revision, 3u);
  // A negative time is passed on as it is, neither rejected nor clamped.
  EXPECT_EQ(requests[0].checkpoint_updated_at, -9);
  EXPECT_EQ(requests[1].task_id, "plain");
  // A null checkpoint arrives as no value rather than as a JSON null, and the revision falls back
  // to 0.
  EXPECT_FALSE(requests[1].checkpoint.has_value());
  EXPECT_EQ(requests[1].checkpoint_revision, 0u);
  EXPECT_FALSE(requests[1].checkpoint_updated_at.has_value());
}

TEST_F(TriggerCommandsTest, ArgumentsOfTheWrongTypeGetTheDispatchersTextBeforeAnythingRuns) {
  auto const trigger = std::string(kCommandTrigger);
  struct Case {
    std::string request;
    std::string key;
  };
  // Each request breaks one argument only, so the key named in the error is unambiguous. The
  // revision must be a whole number of at least 0, hence -1 and 1.5. 9223372036854775808 is one
  // more than a signed 64-bit integer holds. An unknown key inside trigger is blamed on trigger as
  // a whole.
  std::vector<Case> const cases{
      {R"({"trigger":)" + trigger + R"(,"workspacePath":"/ws","checkpoint":7})", "checkpoint"},
      {R"({"trigger":)" + trigger + R"(,"workspacePath":"/ws","checkpointRevision":-1})",
       "checkpointRevision"},
      {R"({"trigger":)" + trigger + R"(,"workspacePath":"/ws","checkpointRevision":1.5})",
       "checkpointRevision"},
      {R"({"trigger":)" + trigger +
           R"(,"workspacePath":"/ws","checkpointUpdatedAt":9223372036854775808})",
       "checkpointUpdatedAt"},
      {R"({"trigger":{"source":{"type":"time"},"detector":{"type":"always"},"extra":1},"workspacePath":"/ws"})",
       "trigger"},
      {R"({"taskId":5})", "taskId"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = call("cmd_task_trigger_test", c.request);
    // Unlike a bad combination of arguments, which answers with "ok":false, a wrong type makes the
    // command itself fail. The ASSERT ends the test if a value comes back.
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(test_support::error_text(answer).starts_with(
        "invalid args `" + c.key + "` for command `cmd_task_trigger_test`: "))
        << test_support::error_text(answer);
  }
  EXPECT_TRUE(detector().requests().empty());
}

}  // namespace
}  // namespace quillop::task_board
