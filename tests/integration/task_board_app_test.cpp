// The staged application's task board through its bridge client, `quillop-ipc`: the exact
// texts its commands print, the events a status move and a session append send (or do not
// send), many appends at once, an alignment session's metadata file, and the thought a task
// was made from, marked at creation and cleared at deletion.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "integration/process_probe.hpp"
#include "integration/seeded_tasks.hpp"
#include "task_center/task.hpp"
#include "thought/thought.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using task_center::Task;
using task_center::TaskExecutionMode;
using task_center::TaskStatus;

// Seeds task and thought files in a temporary home, starts the app on them, and then talks to it
// only through runs of the `quillop-ipc` tool, whose printed text and exit code are compared word
// for word. Seeding has to come before start(), so each test calls start() itself. A separate
// event tap collects what the app announces. To show that an event was not sent, a test sends a
// later one that must arrive and then counts what came before it. Side effects are checked in the
// task, thought and log files.
constexpr std::string_view kManagedText =
    "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

// The error is itself a JSON text, built here by hand without escaping, so it fits plain ids:
// "t-none" gives a message that ends in "task not found: t-none".
std::string not_found(std::string const& id) {
  return R"({"code":"not_found","message":"task not found: )" + id + "\"}";
}

class TaskBoardApp : public ::testing::Test {
 protected:
  // Makes the workspace folder and nothing more. The app is left for start(), so that a test can
  // put its files in place first.
  void SetUp() override { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return home.path / "work"; }
  // The folder is the month of creation. write_thought stamps 1,700,000,000,000 ms, which falls on
  // 14 November 2023, hence 2023-11; another created_at would need another folder.
  std::filesystem::path thought_file(std::string const& id) const {
    return home.data() / "thoughts" / "2023-11" / (id + ".md");
  }

  Task task(std::string const& id, TaskStatus status = TaskStatus::todo) const {
    return seeded_task(id, "Board " + id, workspace(), TaskExecutionMode::once, status);
  }

  void write_tasks(std::vector<Task> const& tasks) {
    write_seeded_tasks(home, tasks, "Tidy the notes\n");
  }

  // A thought of November 2023 that already lists `task_ids`.
  void write_thought(std::string const& id, std::int64_t updated_at,
                     std::vector<std::string> task_ids) {
    thought::Thought note;
    note.id = id;
    note.content = "Note " + id + " #idea";
    note.tags = {"idea"};
    note.created_at = 1'700'000'000'000;
    note.updated_at = updated_at;
    note.converted_task_ids = std::move(task_ids);
    // home.write takes a path relative to the home, while thought_file gives the full one.
    home.write(thought_file(id).lexically_relative(home.path), thought::serialize_thought(note));
  }

  // Launches without a bridge client, as the tests go through the command-line tool.
  void start() { ASSERT_NO_FATAL_FAILURE(launch_app(home, app)); }

  IpcToolRun ipc(std::string const& command, std::string const& args) {
    return run_ipc_tool(home.path, command, args);
  }
  // What a command printed: its result, or "error: " and its error.
  std::string answer(std::string const& command, std::string const& args) {
    // Exit code 0 gives the output and 1 gives the error. Any other code is put into the text, so
    // a crash or a failed start of the tool cannot pass for an expected answer. The final newline
    // is kept, which is why the expected texts end in one.
    auto const run = ipc(command, args);
    if (run.exit_code == 0) return run.out;
    if (run.exit_code == 1) return "error: " + run.err;
    return "exit " + std::to_string(run.exit_code) + ": " + run.err;
  }

  // An unknown id prints null, which becomes an empty object here, so callers can test with
  // empty().
  json::object stored(std::string const& id) {
    auto const run = ipc("cmd_task_get", R"({"id":")" + id + "\"}");
    auto value = json::parse(run.out);
    return value.is_object() ? value.as_object() : json::object();
  }

  // Starts the event tap and waits until it sees the events the application sends: appends
  // to the probe task until one of them comes through.
  void tap_events(std::string const& probe_task) {
    ASSERT_TRUE(tap.start());
    int probe = 0;
    ASSERT_TRUE(eventually(
        [&] {
          // Each try needs a new session id, because an id that the task already has sends no
          // event. With a fixed id, an append made before the tap was listening would use up the
          // single event, and the loop would wait in vain.
          auto const session = "probe-" + std::to_string(++probe);
          (void)ipc("cmd_task_append_session",
                    R"({"id":")" + probe_task + R"(","sessionId":")" + session + "\"}");
          return !tap.payloads("task:session-appended").empty();
        },
        10s));
  }

  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  // Built idle and started by tap_events. It is declared after `app`, so it is destroyed before
  // the app it listens to.
  IpcEventTap tap{home.path};
};

TEST_F(TaskBoardApp, refusals_and_empty_answers_print_their_exact_texts) {
  auto gardener = task("t-gardener");
  // This field is what makes the task a managed one, which the ordinary commands must refuse.
  gardener.managed_kind = "memory_gardener";
  write_tasks({task("t-todo"), gardener});
  ASSERT_NO_FATAL_FAILURE(start());

  struct Case {
    std::string command;
    std::string args;  // "ID" stands for the task's id
  };
  std::vector<Case> const cases = {
      {"cmd_task_update", R"({"input":{"id":"ID","name":"Renamed"}})"},
      {"cmd_task_update_status", R"({"input":{"id":"ID","status":"running"}})"},
      {"cmd_task_archive", R"({"id":"ID"})"},
      {"cmd_task_delete", R"({"id":"ID"})"},
      {"cmd_task_append_session", R"({"id":"ID","sessionId":"s-1"})"},
  };
  // Kept to show afterwards that the ten refusals, five commands on two tasks, left the file as it
  // was to the byte.
  auto const before = read_text(home.data() / "tasks.jsonl");
  for (auto const& c : cases) {
    for (std::string const id : {"t-none", "t-gardener"}) {
      auto args = c.args;
      // Replaces the first "ID", two characters long. The search is case-sensitive, so the keys
      // "id" and "sessionId" are not hit.
      args.replace(args.find("ID"), 2, id);
      auto const expected = id == "t-none" ? not_found(id) : std::string(kManagedText);
      EXPECT_EQ(answer(c.command, args), "error: " + expected + "\n") << c.command << " " << id;
    }
  }
  EXPECT_EQ(read_text(home.data() / "tasks.jsonl"), before);

  // Asking for an unknown task is not an error and prints null, while asking for its run stats is
  // one.
  EXPECT_EQ(answer("cmd_task_get", R"({"id":"t-none"})"), "null\n");
  EXPECT_EQ(answer("cmd_task_get_run_stats", R"({"id":"t-none"})"),
            "error: " + not_found("t-none") + "\n");
  EXPECT_EQ(answer("cmd_task_update_status", R"({"input":{"id":"t-todo","status":"done"}})"),
            "error: "
            R"({"code":"invalid_transition","message":"invalid transition from todo to done"})"
            "\n");
  // The check covers just the beginning, so whatever follows the key's name is left open.
  EXPECT_TRUE(
      answer("cmd_task_get", "{}")
          .starts_with(
              "error: invalid args `id` for command `cmd_task_get`: command cmd_task_get missing "
              "required key id"));
}

TEST_F(TaskBoardApp, a_new_task_has_empty_run_stats_and_stopping_a_done_task_sends_nothing) {
  // Seeded as running to get a history, then turned into done. The last history entry is changed
  // along with the status so that the two agree.
  auto done = task("t-done", TaskStatus::running);
  done.status = TaskStatus::done;
  done.status_history.back().to = TaskStatus::done;
  write_tasks({done, task("t-todo"), task("t-probe")});
  ASSERT_NO_FATAL_FAILURE(start());

  json::object input{{"name", "Fresh"},
                     {"executor", "user"},
                     {"workspaceId", "w-1"},
                     {"workspacePath", workspace().string()},
                     {"taskMdContent", "Do the fresh thing"},
                     {"executionMode", "once"}};
  auto const created =
      ipc("cmd_task_create_direct", json::serialize(json::object{{"input", input}}));
  ASSERT_EQ(created.exit_code, 0) << created.err;
  auto const id = std::string(json::parse(created.out).at("id").as_string());
  // A task that has never run has zero counts and nulls, not missing keys, and the order of the
  // keys is part of the check.
  EXPECT_EQ(answer("cmd_task_get_run_stats", R"({"id":")" + id + "\"}"),
            R"({"executionCount":0,"lastExecutedAt":null,"lastSuccess":null,"lastDurationMs":null,)"
            R"("schedulerStatus":"todo","sessionCount":0,"nextExecutionAt":null})"
            "\n");

  // The tap must be known to work before the silent move, or a missing event would prove nothing.
  // The probe task keeps this traffic away from the tasks under test.
  ASSERT_NO_FATAL_FAILURE(tap_events("t-probe"));
  // Stopping a task that is done succeeds but changes nothing: the answer is the seeded task to
  // the letter, and neither the status nor the message "halt" is taken over.
  EXPECT_EQ(answer("cmd_task_update_status",
                   R"({"input":{"id":"t-done","status":"stopped","message":"halt"}})"),
            done.to_json_text() + "\n");
  // A move that does send its event, to know the tap has seen everything sent before it.
  EXPECT_EQ(
      ipc("cmd_task_update_status", R"({"input":{"id":"t-todo","status":"running"}})").exit_code,
      0);
  // Events are told apart by the task id in their payload, since the tap collects those of every
  // task.
  auto const changed_of = [&](std::string const& task_id) {
    auto const all = tap.payloads("task:status-changed");
    return std::count_if(all.begin(), all.end(), [&](std::string const& payload) {
      return payload.find(R"("taskId":")" + task_id + "\"") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually([&] { return changed_of("t-todo") == 1; }));
  EXPECT_EQ(changed_of("t-done"), 0);
  auto const after = ipc("cmd_task_get", R"({"id":"t-done"})").out;
  auto const line = done.to_json_text();
  // cmd_task_get prints the stored task with a docs key added at the end. Dropping the closing
  // brace from the expected line and adding the key gives the prefix that the answer must start
  // with.
  EXPECT_TRUE(after.starts_with(line.substr(0, line.size() - 1) + R"(,"docs":)")) << after;
}

TEST_F(TaskBoardApp, appends_announce_each_new_session_once_and_fifty_at_once_all_land) {
  auto single = task("t-single", TaskStatus::running);
  single.execution_mode = TaskExecutionMode::recurring;
  // Due once a year, at midnight on 1 January, so the schedule stays out of the way while the test
  // appends sessions itself.
  single.cron_expression = "0 0 1 1 *";
  single.run_mode = task_center::TaskRunMode::single_session;
  write_tasks({task("t-append"), single, task("t-probe")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(tap_events("t-probe"));

  auto const first = answer("cmd_task_append_session", R"({"id":"t-append","sessionId":"s-1"})");
  EXPECT_NE(first.find(R"("sessionIds":["s-1"])"), std::string::npos) << first;
  // The repeat must print the same text as the first append: no second entry, and no other field
  // of the task touched.
  EXPECT_EQ(answer("cmd_task_append_session", R"({"id":"t-append","sessionId":"s-1"})"), first);
  // The count is taken first, then one more probe is sent under an id not used before. Once the
  // count has grown, events sent earlier for t-append should have arrived as well.
  auto const probe_count = tap.payloads("task:session-appended").size();
  (void)ipc("cmd_task_append_session", R"({"id":"t-probe","sessionId":"probe-last"})");
  ASSERT_TRUE(
      eventually([&] { return tap.payloads("task:session-appended").size() > probe_count; }));
  auto const appended = tap.payloads("task:session-appended");
  EXPECT_EQ(std::count(appended.begin(), appended.end(),
                       std::string(R"({"sessionId":"s-1","taskId":"t-append"})")),
            1);
  // The count above looks for the exact payload; this one looks for the task in any payload, so a
  // second event of a different shape would be found too.
  EXPECT_EQ(std::count_if(appended.begin(), appended.end(),
                          [](std::string const& payload) {
                            return payload.find("t-append") != std::string::npos;
                          }),
            1);

  constexpr int kAppends = 50;
  // All fifty tools are started before the first is waited for, so their appends overlap. Each has
  // a session id and a last argument of its own.
  std::vector<IpcToolChild> children;
  std::vector<std::string> expected;
  for (int i = 0; i < kAppends; ++i) {
    auto const session = "p-" + std::to_string(i);
    expected.push_back(session);
    children.push_back(start_ipc_tool(home.path, "cmd_task_append_session",
                                      R"({"id":"t-single","sessionId":")" + session + "\"}",
                                      "append-" + std::to_string(i)));
  }
  for (auto const& child : children) {
    // The long limit allows for fifty processes competing for the machine.
    auto const run = finish_ipc_tool(child, 60s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  std::vector<std::string> ids;
  auto const single_now = stored("t-single");
  for (auto const& id : single_now.at("sessionIds").as_array()) ids.emplace_back(id.as_string());
  // The appends land in no fixed order, so both lists are sorted. They are sorted as text, with
  // "p-10" before "p-2", which does no harm as both sides follow the same rule. Equal lists mean
  // that no append was lost and none was stored twice.
  std::sort(ids.begin(), ids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST_F(TaskBoardApp, alignment_metadata_refuses_unsafe_ids_and_writes_the_file_whole) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string id;
    std::string error;
  };
  // One id for each way to be refused: a reserved device name in lower case, too many characters,
  // a path separator, and nothing at all.
  std::vector<Case> const cases = {
      {"aux", "alignmentSessionId matches a Windows reserved device name (AUX)"},
      {std::string(129, 'b'), "alignmentSessionId is empty or too long"},
      {"a/b", "alignmentSessionId contains invalid character '/'"},
      {"", "alignmentSessionId is empty or too long"},
  };
  auto const request = [&](std::string const& id) {
    return json::serialize(json::object{{"alignmentSessionId", id},
                                        {"workspaceId", "w-1"},
                                        {"workspacePath", workspace().string()},
                                        {"sourceThoughtId", nullptr}});
  };
  for (auto const& c : cases)
    EXPECT_EQ(answer("cmd_task_write_alignment_metadata", request(c.id)),
              "error: " + c.error + "\n");
  // A refusal must come before any folder is made. "a" is what "a/b" would have created on its
  // way, and "AUX" is the form that the error message uses.
  for (auto const* folder : {"aux", "a", "AUX"})
    EXPECT_FALSE(std::filesystem::exists(home.data() / "tasks" / folder)) << folder;
  EXPECT_FALSE(std::filesystem::exists(home.data() / "tasks" / std::string(129, 'b')));

  // The file's createdAt cannot be known beforehand, so the clock is read before and after the
  // call and the stamp must lie between the two, ends included.
  auto const before = now_ms();
  EXPECT_EQ(answer("cmd_task_write_alignment_metadata", request("align-1")), "null\n");
  auto const after = now_ms();
  auto const text = read_text(home.data() / "tasks" / "align-1" / "metadata.json");
  auto const stamp_at = text.find("\"createdAt\": ");
  ASSERT_NE(stamp_at, std::string::npos) << text;
  // 13 is the length of the key with its quotes, colon and space. stoll reads the digits and stops
  // at the line break after them.
  auto const stamp = std::stoll(text.substr(stamp_at + 13));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // Compares the whole file with the stamp just read put back in: two spaces of indent, this order
  // of keys, an explicit null, and no line break at the end.
  EXPECT_EQ(text,
            "{\n"
            "  \"workspaceId\": \"w-1\",\n"
            "  \"workspacePath\": \"" +
                workspace().string() +
                "\",\n"
                "  \"sourceThoughtId\": null,\n"
                "  \"createdAt\": " +
                std::to_string(stamp) + "\n}");
}

TEST_F(TaskBoardApp, a_task_made_from_a_thought_is_linked_to_it_and_an_unknown_thought_is_logged) {
  write_thought("th-old", 1'700'000'000'000, {});
  // Seeded with an update time 500 seconds later than th-old, which matters for the order of the
  // list below.
  write_thought("th-new", 1'700'000'500'000, {});
  ASSERT_NO_FATAL_FAILURE(start());

  auto const create = [&](std::string const& thought_id) {
    json::object input{{"name", "From " + thought_id},
                       {"executor", "user"},
                       {"workspaceId", "w-1"},
                       {"workspacePath", workspace().string()},
                       {"taskMdContent", "Made from a thought"},
                       {"executionMode", "once"},
                       {"sourceThoughtId", thought_id}};
    auto const run = ipc("cmd_task_create_direct", json::serialize(json::object{{"input", input}}));
    // Not fatal, because GoogleTest's ASSERT macros need a function that returns void and this
    // lambda returns the id.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto const value = json::parse(run.out);
    EXPECT_EQ(value.at("sourceThoughtId"), thought_id.c_str());
    return std::string(value.at("id").as_string());
  };

  auto const linked = create("th-old");
  // Read without waiting, so the link has to be in the thought's file by the time the command
  // answers.
  EXPECT_NE(read_text(thought_file("th-old")).find("convertedTaskIds: [\"" + linked + "\"]\n"),
            std::string::npos)
      << read_text(thought_file("th-old"));
  auto const list = json::parse(ipc("cmd_thought_list", "{}").out);
  ASSERT_TRUE(list.is_array() && !list.as_array().empty()) << list;
  // th-old now stands first although th-new was seeded as the more recent: being linked counts as
  // an update and moves the thought up.
  EXPECT_EQ(list.as_array()[0].at("id"), "th-old");
  EXPECT_EQ(list.as_array()[0].at("convertedTaskIds"), json::array{json::value(linked)});

  // A thought that does not exist does not stop the creation. The task is stored and keeps the
  // sourceThoughtId it was given, and the failed link appears as a warning in the log.
  auto const unlinked = create("th-missing");
  EXPECT_FALSE(stored(unlinked).empty());
  auto const warning =
      "[task] created " + unlinked + " but thought link_task failed: Thought not found: th-missing";
  EXPECT_TRUE(eventually([&] { return day_logs(home).find(warning) != std::string::npos; }))
      << day_logs(home);
}

TEST_F(TaskBoardApp, deleting_takes_the_task_off_its_thought_or_only_logs_when_that_fails) {
  auto twice = task("t-twice");
  twice.source_thought_id = "th-twice";
  auto stuck = task("t-stuck");
  stuck.source_thought_id = "th-stuck";
  write_tasks({twice, stuck});
  // The task is listed twice on purpose: the deletion must take out both entries and leave t-other
  // alone.
  write_thought("th-twice", 1'700'000'000'000, {"t-twice", "t-other", "t-twice"});
  write_thought("th-stuck", 1'700'000'000'000, {"t-stuck"});
  // The rewrite's temporary cannot be made where a folder stands.
  std::filesystem::create_directories(thought_file("th-stuck").string() + ".tmp");
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_EQ(answer("cmd_task_delete", R"({"id":"t-twice"})"), "null\n");
  EXPECT_NE(read_text(thought_file("th-twice")).find("convertedTaskIds: [\"t-other\"]\n"),
            std::string::npos)
      << read_text(thought_file("th-twice"));

  // Taken after the start, so the comparison below covers the deletion alone.
  auto const stuck_before = read_text(thought_file("th-stuck"));
  // The answer is the same null as for the deletion that went well, because a failed unlink does
  // not fail the command.
  EXPECT_EQ(answer("cmd_task_delete", R"({"id":"t-stuck"})"), "null\n");
  // Deleting marks the task and keeps its record, so it can still be read with deleted set to
  // true.
  EXPECT_EQ(stored("t-stuck").at("deleted"), true);
  EXPECT_EQ(read_text(thought_file("th-stuck")), stuck_before);
  auto const list = json::parse(ipc("cmd_thought_list", "{}").out);
  ASSERT_TRUE(list.is_array()) << list;
  auto const entry = std::find_if(list.as_array().begin(), list.as_array().end(),
                                  [](json::value const& v) { return v.at("id") == "th-stuck"; });
  // Fatal, because the next check dereferences the iterator.
  ASSERT_NE(entry, list.as_array().end()) << list;
  // The app's own list must agree with the file: since the rewrite failed, the thought still names
  // the deleted task in both.
  EXPECT_EQ(entry->at("convertedTaskIds"), json::array{json::value("t-stuck")});
  // Ends at the colon, as the reason that follows is not fixed by this test.
  auto const warning = "[task] deleted t-stuck but thought unlink_task failed: ";
  EXPECT_TRUE(eventually([&] { return day_logs(home).find(warning) != std::string::npos; }))
      << day_logs(home);
}

}  // namespace
}  // namespace quillop::integration
