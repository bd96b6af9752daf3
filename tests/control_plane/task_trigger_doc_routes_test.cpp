// The trigger and document routes' handlers over a real store and scheduler on a scratch
// folder, with a scripted detector on the manual clock.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control_plane/task_doc_routes.hpp"
#include "control_plane/task_routes.hpp"
#include "control_plane/task_trigger_routes.hpp"
#include "net/management_api/exchange.hpp"
#include "support/scratch.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_scheduler/scripted_detector.hpp"
#include "task_store/task_docs.hpp"
#include "time/uuid.hpp"

namespace quillop::control_plane {
namespace {

namespace api = net::management_api;
using task_center::TaskStatus;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;
using task_scheduler::testing::ScriptedDetector;

// The keys are deliberately out of order, `source` before `detector` and `type` before `command`,
// so an echo with sorted keys proves that the answer was serialised anew and not copied from the
// request.
constexpr std::string_view kTrigger =
    R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/bin/true","args":[]}}})";

// Dereferences the result unchecked, so it is meant for ids that can name a folder.
std::filesystem::path folder_of(std::string const& id) {
  return *task_store::task_docs_dir(id);
}

class TriggerDocRoutes : public ::testing::Test, public ControlFixture {
 protected:
  void SetUp() override {
    // The documents' folder is found from the task id alone, so a fresh suffix keeps one test's
    // files out of another's way.
    auto const suffix = time::Uuid::random_v4().to_string();
    detector_id_ = "det-" + suffix;
    todo_ = "todo-" + suffix;
    running_ = "run-" + suffix;
    auto deleted = control_task("gone-" + suffix, TaskStatus::done);
    // The record stays in the store with this mark, which lets the tests tell a deleted task's
    // refusal from that of an unknown id.
    deleted.deleted = true;
    deleted.deleted_at = 2'000;
    deleted_ = deleted.id;
    open({task_scheduler::control_testing::with_command_detector(
              control_task(detector_id_, TaskStatus::done)),
          control_task(todo_, TaskStatus::todo), control_task(running_, TaskStatus::running),
          deleted});
    give_app_handle();
    // Filled after open(), when the store and scheduler it points to exist. It is a member because
    // handlers take it by reference, and one test leaves a handler running while it goes on.
    context_ = TaskRouteContext{.tasks = store_ptr(),
                                .scheduler = scheduler_ptr(),
                                .thoughts = nullptr,
                                .sidecars = nullptr,
                                .app = {},
                                .clock = &clock()};
  }
  boost::json::object post(TaskRouteHandler handler, std::string body) {
    api::Request request{.method = "POST",
                         .path = "/api/task/x",
                         .query = "",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body),
                         .disconnect = nullptr};
    return object_of(run(handler(context_, std::move(request))));
  }
  // The query is passed on as given, so the caller must write it percent-encoded, such as %20 for
  // a space.
  boost::json::object get(TaskRouteHandler handler, std::string query) {
    api::Request request{.method = "GET",
                         .path = "/api/task/x",
                         .query = std::move(query),
                         .headers = {},
                         .body = {},
                         .disconnect = nullptr};
    return object_of(run(handler(context_, std::move(request))));
  }
  static boost::json::object object_of(api::Answer const& answer) {
    // Refusals from these routes also come with 200 and `ok` false. The malformed checkpoint,
    // answered with 422, therefore cannot go through this helper.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto value = boost::json::parse(answer.body);
    // Compact, with sorted keys at every depth: the text is its own sorted serialisation.
    EXPECT_EQ(answer.body, json::serialize(value)) << answer.body;
    return value.as_object();
  }

  TaskRouteContext context_;
  std::string detector_id_, todo_, running_, deleted_;
};

TEST_F(TriggerDocRoutes, ValidationEchoesTheTriggerOrAnswersTheRule) {
  auto valid = post(&task_trigger_validate_handler, R"({"trigger":)" + std::string(kTrigger) + "}");
  EXPECT_EQ(
      json::serialize(valid),
      R"({"ok":true,"trigger":{"detector":{"command":{"args":[],"executable":"/bin/true"},"type":"command"},"source":{"type":"time"}}})");
  auto always = post(&task_trigger_validate_handler,
                     R"({"trigger":{"source":{"type":"time"},"detector":{"type":"always"}}})");
  // On a missing key operator[] yields null, so the comparison fails normally instead of throwing.
  EXPECT_EQ(always["ok"], true);
  // Both limits are inclusive: 1000 and 300000 pass, while 999 and 300001, one step outside, are
  // refused.
  for (auto [timeout, ok] :
       {std::pair{999, false}, {1000, true}, {300000, true}, {300001, false}}) {
    auto answer = post(
        &task_trigger_validate_handler,
        R"({"trigger":{"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/bin/true","args":[]},"timeoutMs":)" +
            std::to_string(timeout) + "}}}");
    EXPECT_EQ(answer["ok"], ok) << timeout;
    if (!ok) {
      EXPECT_EQ(answer["error"], "trigger timeoutMs must be between 1000 and 300000");
    }
  }
}

TEST_F(TriggerDocRoutes, ATestAnswersItsFailureAsTheErrorAndTheRecord) {
  // No task "x" exists, yet the answer is about the form of the request: giving both taskId and
  // trigger is refused before the task is looked up.
  EXPECT_EQ(json::serialize(post(&task_trigger_test_handler,
                                 R"({"taskId":"x","trigger":)" + std::string(kTrigger) + "}")),
            R"({"error":"provide either taskId or trigger + workspacePath","ok":false})");
  // The same message appears as the top-level error and inside the result's record. The whole text
  // can be compared because the clock is manual and no detector ran, which leaves the duration at
  // 0.
  EXPECT_EQ(
      json::serialize(post(&task_trigger_test_handler, R"({"taskId":")" + todo_ + R"("})")),
      R"({"error":"test requires a command Detector","ok":false,"result":{"durationMs":0,"error":{"code":"detector_not_command","message":"test requires a command Detector","occurredAt":1700000000000}}})");
  auto deleted = post(&task_trigger_test_handler, R"({"taskId":")" + deleted_ + R"("})");
  EXPECT_EQ(deleted["result"].at("error").at("code"), "task_deleted");
  // All the refusals above must happen before the detector is started.
  EXPECT_TRUE(detector().requests().empty());

  // Scripted after that check, so this answer belongs to the first request that really reaches the
  // detector.
  detector().answer(ScriptedDetector::activate("e1"));
  auto ran = post(&task_trigger_test_handler, R"({"taskId":")" + detector_id_ + R"("})");
  EXPECT_EQ(ran["ok"], true);
  EXPECT_EQ(ran["result"].at("decision"), "activate");
  EXPECT_FALSE(ran.contains("error"));
}

TEST_F(TriggerDocRoutes, AbsentNullAndAnObjectCheckpointAreThreeRequests) {
  task_trigger::TaskTriggerRuntimeState stored;
  // The values 5, 8 and 77 differ from those sent in the requests, so each expectation shows
  // whether the stored state or the request was used.
  stored.checkpoint = task_trigger::JsonObject{{"cursor", boost::json::value(5)}};
  stored.checkpoint_revision = 8;
  stored.checkpoint_updated_at = 77;
  run(core()->triggers().write_state(detector_id_, stored));
  // Left without its closing brace on purpose: every request below appends its own ending, with or
  // without a checkpoint.
  auto const id = R"({"taskId":")" + detector_id_ + R"(")";
  // The answers are ignored here; what counts is the request that the detector received for each
  // call.
  post(&task_trigger_test_handler, id + "}");
  post(&task_trigger_test_handler, id + R"(,"checkpoint":null})");
  post(&task_trigger_test_handler, id + R"(,"checkpoint":{"cursor":1}})");
  post(&task_trigger_test_handler, R"({"trigger":)" + std::string(kTrigger) +
                                       R"(,"workspacePath":"/ws","checkpoint":{"c":2}})");
  auto requests = detector().requests();
  // Must stop the test on a wrong count, since the lines below index up to requests[3].
  ASSERT_EQ(requests.size(), 4u);
  // An absent checkpoint means the stored one, along with its revision and time.
  EXPECT_EQ(requests[0].checkpoint, stored.checkpoint);
  EXPECT_EQ(requests[0].checkpoint_revision, 8u);
  EXPECT_EQ(requests[0].checkpoint_updated_at, 77);
  // An explicit null means no checkpoint at all: the stored revision 8 and time 77 are not used
  // either.
  EXPECT_EQ(requests[1].checkpoint, std::nullopt);
  EXPECT_EQ(requests[1].checkpoint_revision, 0u);
  EXPECT_EQ(requests[1].checkpoint_updated_at, std::nullopt);
  // An object replaces the stored checkpoint for this test run, and the revision is 0 because the
  // value does not come from the stored state.
  EXPECT_EQ(requests[2].checkpoint, (task_trigger::JsonObject{{"cursor", boost::json::value(1)}}));
  EXPECT_EQ(requests[2].checkpoint_revision, 0u);
  // A test of a bare trigger has no task, so the detector is given a made-up id with this prefix.
  EXPECT_TRUE(requests[3].task_id.starts_with("detector-spec-test:"));
  EXPECT_EQ(requests[3].checkpoint, (task_trigger::JsonObject{{"c", boost::json::value(2)}}));

  // A checkpoint that is neither null nor an object, here the number 7, is refused by status and
  // not by an `ok` field.
  auto refused = run(task_trigger_test_handler(
      context_, api::Request{.method = "POST",
                             .path = "/api/task/trigger/test",
                             .query = "",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = id + R"(,"checkpoint":7})",
                             .disconnect = nullptr}));
  EXPECT_EQ(refused.status, 422u) << refused.body;
}

TEST_F(TriggerDocRoutes, ACallerWhoLeavesEndsTheDetectorAndFreesTheSlot) {
  // Makes the next detector run stay pending, so the caller can leave while it is under way.
  detector().hold_next();
  // Shared between the request and the test, which triggers it later from its own thread.
  auto notice = std::make_shared<api::DisconnectNotice>();
  // start() hands back a future without waiting, unlike run(), so this thread can watch the
  // detector and send the notice.
  auto answer = start(task_trigger_test_handler(
      context_, api::Request{.method = "POST",
                             .path = "/api/task/trigger/test",
                             .query = "",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = R"({"taskId":")" + detector_id_ + R"("})",
                             .disconnect = notice}));
  // One deadline serves both polling loops, so a hang ends as a failed check and not as a stuck
  // test run.
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!detector().holding() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(detector().holding());
  // Taken while the detector is held. This copy keeps the cancel flag within reach after the
  // scheduler has dropped the entry.
  auto claim = entry(detector_id_);
  ASSERT_TRUE(claim.has_value());
  notice->notify();
  // The handler must finish after the notice although the detector was never told to answer.
  // Waiting here also makes sure that the cancel flag is read after the handler has acted.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(claim->detector->cancel_requested->load());
  // The entry may go a moment after the answer is ready, so its removal is polled for and not
  // checked once.
  while (entry(detector_id_) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(entry(detector_id_).has_value());
}

TEST_F(TriggerDocRoutes, DocumentsAreReadAndWrittenWithTheirOwnOrderOfChecks) {
  // The write route looks at the name first, the read route at the task first.
  EXPECT_EQ(
      json::serialize(
          post(&task_write_doc_handler, R"({"id":"nope","doc":"progress","content":"x"})")),
      R"x({"error":"progress.md is not writable via this API (progress=agent-appended, alignment=skill-written)","ok":false})x");
  // Document names are matched with their case, so "Task" is not "task".
  EXPECT_EQ(post(&task_write_doc_handler, R"({"id":"nope","doc":"Task","content":"x"})")["error"],
            "unknown doc name: Task (expected task|verify|progress|alignment)");
  EXPECT_EQ(get(&task_read_doc_handler, "id=nope&doc=Task")["error"],
            R"({"code":"not_found","message":"task not found: nope"})");
  // The %20 is decoded but not trimmed, which is why the message shows two spaces before "task".
  EXPECT_EQ(get(&task_read_doc_handler, "id=" + todo_ + "&doc=%20task")["error"],
            "unknown doc name:  task (expected task|verify|progress|alignment)");
  EXPECT_EQ(
      post(&task_write_doc_handler,
           R"({"id":")" + running_ + R"(","doc":"task","content":"x"})")["error"],
      R"({"code":"update_rejected_running","message":"cannot edit task fields while running/verifying"})");
  EXPECT_EQ(post(&task_write_doc_handler,
                 R"({"id":")" + deleted_ + R"(","doc":"verify","content":"x"})")["error"],
            R"({"code":"already_deleted","message":"task has been deleted"})");

  // A document that was never written reads as empty content with `ok` true, not as an error.
  EXPECT_EQ(json::serialize(get(&task_read_doc_handler, "id=" + todo_ + "&doc=verify")),
            R"({"content":"","ok":true})");
  // Mixes multi-byte UTF-8, a CRLF, a bare newline, quotes and a backslash; the text must come
  // back byte for byte, with no line endings normalised.
  std::string const content = "# \xe4\xbb\xbb\xe5\x8a\xa1\r\n\n\"quoted\" \\ end";
  boost::json::object body{{"id", todo_}, {"doc", "verify"}, {"content", content}};
  EXPECT_EQ(json::serialize(post(&task_write_doc_handler, boost::json::serialize(body))),
            R"({"ok":true})");
  EXPECT_EQ(get(&task_read_doc_handler, "id=" + todo_ + "&doc=verify")["content"], content.c_str());
  // The exact set of names also shows that the write leaves no temporary file behind.
  EXPECT_EQ(test_support::entries_of(folder_of(todo_)), std::set<std::string>{"verify.md"});
  // Writing a document also moves the task's own update time. The manual clock stands still, so
  // the two can be compared exactly.
  EXPECT_EQ(run(store().get(todo_))->updated_at, clock().system_now().count());
}

// Agents write the task's folder: what they plant there is never read through, waited on or
// written through, and each read answers at once with its reason.
TEST_F(TriggerDocRoutes, DocumentsAreNeverReadOrWrittenThroughLinksOrPipes) {
  auto const folder = folder_of(todo_);
  std::filesystem::create_directories(folder);
  // Placed beside the task's folder, not in it, so that the links lead outside. The name carries
  // the task id to stay unique.
  auto const victim = folder.parent_path() / ("victim-" + todo_);
  test_support::write_file(victim, "private");
  std::filesystem::create_symlink(victim, folder / "verify.md");
  // A second link waits at verify.tmp, so a write that went through a temporary file of that name
  // and followed the link would overwrite the victim.
  std::filesystem::create_symlink(victim, folder / "verify.tmp");
  // Opening a pipe for reading normally blocks until a writer appears. A read route that did so
  // would hang here, so the refusal has to come without waiting.
  ASSERT_EQ(::mkfifo((folder / "task.md").c_str(), 0600), 0);

  EXPECT_EQ(get(&task_read_doc_handler, "id=" + todo_ + "&doc=verify")["error"],
            "read verify.md: a symbolic link, not followed");
  EXPECT_EQ(get(&task_read_doc_handler, "id=" + todo_ + "&doc=task")["error"],
            "read task.md: not a regular file (a pipe, socket or device)");

  // A write replaces the link with the task's own file; the victim keeps its bytes.
  boost::json::object body{{"id", todo_}, {"doc", "verify"}, {"content", "checked"}};
  EXPECT_EQ(json::serialize(post(&task_write_doc_handler, boost::json::serialize(body))), R"({"ok":true})");
  // Both planted links point at this file, so one comparison covers a write through either of
  // them.
  EXPECT_EQ(test_support::read_file(victim), "private");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "verify.md"));
  EXPECT_EQ(get(&task_read_doc_handler, "id=" + todo_ + "&doc=verify")["content"], "checked");
  // The victim lies outside the task's folder, so it is removed separately.
  std::filesystem::remove(victim);
}

}  // namespace
}  // namespace quillop::control_plane
