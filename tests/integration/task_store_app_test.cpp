// The staged application over a prepared "tasks.jsonl": what a start settles, what it
// leaves alone, what a damaged file does, and which sessions the stored tasks protect.
#include "integration/app_process.hpp"
#include "task_center/task.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace quillop::integration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The interrupted-run entry, as a start writes it after "at":<updatedAt>.
constexpr std::string_view interrupted_tail =
    R"(,"actor":"system","message":"上次运行被应用重启中断,可重新派发以继续","source":"crash"})";
// Starts with a comma because settled() writes the number after "at": directly before it, and ends
// with the brace that closes the history entry.
constexpr std::string_view retired_tail =
    R"(,"actor":"system","message":"Legacy Loop tasks are retired","source":"migration"})";
// The program itself would exit with zero, so the block that the first test waits for comes from
// the missing working folder and not from a failing detector.
constexpr std::string_view command_trigger =
    R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"/bin/true","args":[]}}})";
// Carried by t-recurring, whose trigger-state file is expected to go at a start, while that of the
// command detector's task stays.
constexpr std::string_view always_trigger =
    R"({"source":{"type":"time"},"detector":{"type":"always"}})";
// Also the anchor by which settled() finds where to append, so each line has to hold this text
// exactly once, as its first history entry.
constexpr std::string_view created_entry = R"({"from":null,"to":"todo","at":1,"actor":"user"})";

// The id and creation time repeat what the line holds, so that a test can look up and sort rows
// without parsing them. The two must agree.
struct Row {
  std::string id;
  std::int64_t created_at;
  std::string line;
};

// One task line in the written form (keys in write order, compact).
std::string task_line(std::string const& id, std::string_view mode, std::string_view status,
                      std::int64_t created_at, std::string_view origin,
                      std::string_view extra_front, std::string_view sessions,
                      std::string_view extra_back, std::uint32_t count = 0, bool deleted = false) {
  // The id and the name are pasted in without escaping, so an id must not contain quotes or
  // backslashes.
  std::string out =
      R"({"id":")" + id + R"(","name":")" + id +
      R"(","executor":"agent","workspaceId":"w-1","workspacePath":"/work/w-1","executionMode":")" +
      std::string(mode) + "\"";
  // The extra parts are raw JSON members that bring their own leading comma, or are empty. Their
  // place matters: the first test compares each line with the serializer's text, so a key in the
  // wrong position fails there.
  out += extra_front;
  // A row created at 700 gets "updatedAt":705. Such small times lie far below the clock's, so a
  // line that a start has touched is easy to tell from one it has left alone.
  out += R"(,"sessionIds":)" + std::string(sessions) + R"(,"status":")" + std::string(status) +
         R"(","tags":[],"createdAt":)" + std::to_string(created_at) + R"(,"updatedAt":)" +
         std::to_string(created_at + 5);
  out += extra_back;
  // The history holds just the creation entry whatever the status, so a running row has no entry
  // for its dispatch and anything added later stands out.
  out += R"(,"executionCount":)" + std::to_string(count) + R"(,"statusHistory":[)" +
         std::string(created_entry) + R"(],"dispatchOrigin":")" + std::string(origin) + "\"";
  if (deleted) out += R"(,"deleted":true,"deletedAt":)" + std::to_string(created_at + 5);
  return out + "}";
}

// One task per row of the recovery table and a few the protection rule tells apart, listed
// out of their createdAt order.
// The rows that stay running are ones the scheduler arms once it has started: the scheduled
// and the recurring one fall due far in the future, so it leaves them alone; the command
// detector's once-run is due at once and is blocked by the scheduler: its detector cannot
// start in a working folder that does not exist, and a single-shot task blocks at its first
// failed check.
std::vector<Row> recovery_rows() {
  // Shared by t-once and t-recurring: the first is blocked by the start and gives up its session,
  // the second stays running and keeps it protected.
  std::string const single = R"(,"runMode":"single-session")";
  std::string const far_cron = R"(,"cronExpression":"0 0 1 1 *")";
  // Given to a loop task and to a once task, both running. The loop task is stopped all the same,
  // which shows that its mode decides before its detector does.
  std::string const cmd = R"(,"trigger":)" + std::string(command_trigger);
  std::string const always = R"(,"trigger":)" + std::string(always_trigger);
  // The creation times are distinct, from 100 to 1100 in steps of 100, so the expected order has
  // no ties: t-verifying comes first, and t-once, listed first here, comes seventh.
  return {
      {"t-once", 700,
       task_line("t-once", "once", "running", 700, "direct", single, R"(["s-blocked"])", "")},
      {"t-verifying", 100,
       task_line("t-verifying", "recurring", "verifying", 100, "direct", "", "[]", "", 2)},
      {"t-loop", 200, task_line("t-loop", "loop", "running", 200, "direct", cmd, "[]", "", 4)},
      {"t-command", 300,
       task_line("t-command", "once", "running", 300, "direct", cmd, "[]", "", 1)},
      {"t-recurring", 400,
       task_line("t-recurring", "recurring", "running", 400, "direct", single + far_cron + always,
                 R"(["s-single"])", "", 6)},
      {"t-fresh", 500,
       task_line("t-fresh", "scheduled", "running", 500, "direct",
                 R"(,"runMode":"new-session","dispatchAt":4102444800000)", R"(["s-new"])", "")},
      {"t-ran", 600, task_line("t-ran", "scheduled", "running", 600, "direct", "", "[]", "", 3)},
      {"t-done", 900,
       task_line("t-done", "once", "done", 900, "attached-session", "", R"(["s-done"])",
                 R"(,"lastExecutedAt":1000)", 1)},
      {"t-deleted", 800,
       task_line("t-deleted", "once", "todo", 800, "attached-session", "", R"(["s-deleted"])", "",
                 0, true)},
      {"t-attached", 1000,
       task_line("t-attached", "once", "todo", 1000, "attached-session", "", R"(["s-attached"])",
                 "")},
      {"t-managed", 1100,
       task_line("t-managed", "once", "todo", 1100, "attached-session",
                 R"(,"managedKind":"memory_gardener")", R"(["s-managed"])", "")},
  };
}

// `line` as a start settles it: the new status and time, and the entry appended.
std::string settled(std::string line, std::string const& from, std::string const& to,
                    std::int64_t at, std::string_view tail) {
  // Works on the text instead of parsing and serializing again, so the expected line does not
  // depend on the serializer under test. The colon and quote in the search keep it from matching
  // "statusHistory".
  std::string const old_status = R"("status":")" + from + "\"";
  line.replace(line.find(old_status), old_status.size(), R"("status":")" + to + "\"");
  // The old number ends at the next comma, so another key has to follow; task_line() puts at least
  // executionCount there. For t-ran, "updatedAt":605 becomes the time passed in.
  auto const updated = line.find(R"("updatedAt":)");
  line.replace(updated, line.find(',', updated) - updated, R"("updatedAt":)" + std::to_string(at));
  std::string const entry = R"(,{"from":")" + from + R"(","to":")" + to + R"(","at":)" +
                            std::to_string(at) + std::string(tail);
  // Goes in right after the creation entry and before the closing bracket, which makes it the last
  // entry of a history that had one.
  line.insert(line.find(created_entry) + created_entry.size(), entry);
  return line;
}

// Keeps the order of the rows as given, so the unsorted table reaches the application unsorted.
// The last line ends with a newline too.
std::string file_of(std::vector<Row> const& rows) {
  std::string out;
  for (auto const& row : rows) out += row.line + "\n";
  return out;
}

// A final newline adds no empty element: "a\nb\n" gives two lines. A blank line in the middle
// would count as one.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The folder is walked in no fixed order, so the joined text is fit for finding a message but not
// for comparing the order of messages from different files.
std::string day_logs(std::filesystem::path const& data) {
  std::string out;
  std::error_code ec;
  // With an error code passed in, a missing folder gives an empty range instead of an exception,
  // and the result is an empty text.
  for (auto const& entry : std::filesystem::directory_iterator(data / "logs", ec))
    if (entry.is_regular_file()) out += read_text(entry.path());
  return out;
}

// Uses the wall clock in milliseconds, the unit of the stored times, because its values are
// compared with the updatedAt that another process writes.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A test prepares the files in the home first, then calls start(), and only then asks questions
// over the bridge, since the client is filled by the launch.
class TaskStoreApp : public ::testing::Test {
 protected:
  // A fatal failure returns only from the function it happens in, so callers wrap this call in
  // ASSERT_NO_FATAL_FAILURE again to stop the test as well.
  void start() { ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client)); }

  // The answer of `cmd_session_has_persistent_owners`, or the whole frame when it failed.
  json::value persistent(std::string const& session) {
    auto answer =
        (*client)->call("cmd_session_has_persistent_owners", json::object{{"sessionId", session}});
    // A failed call returns its whole frame, which equals neither true nor false, so the
    // comparison in the test fails and prints the error.
    if (answer["ok"] != true) return answer;
    return answer["result"];
  }

  std::filesystem::path tasks_file() const { return home.data() / "tasks.jsonl"; }
  std::filesystem::path trigger_state(std::string const& id) const {
    return home.data() / "tasks" / id / "trigger-state.json";
  }

  // Declared first and so destroyed last: the client and the process object go before the folder
  // they work in.
  TemporaryHome home;
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(TaskStoreApp, a_start_settles_interrupted_tasks_and_keeps_the_rest) {
  auto rows = recovery_rows();
  // The later checks compare bytes. They mean something only if a row that is read and written
  // without a change comes out the same, so that is established before the launch.
  for (auto const& row : rows) {
    auto read = task_center::Task::deserialize(row.line);
    ASSERT_TRUE(read) << row.line;
    ASSERT_EQ(read->to_json_text(), row.line) << "fixture line is not in the written form";
  }
  home.write(".quillop/tasks.jsonl", file_of(rows));
  // Three tasks get the same state file: the deleted one and the one with another detector should
  // lose it, the command detector's should keep it.
  for (std::string id : {"t-deleted", "t-recurring", "t-command"})
    home.write(".quillop/tasks/" + id + "/trigger-state.json",
               R"({"protocolVersion":1,"checkpointRevision":0,"checkCount":0,)"
               R"("consecutiveFailures":0,"pendingActivation":null,"recentEventIds":[]})");

  // The two readings enclose the launch, so the time given to a settled task has to lie between
  // them.
  std::int64_t const before = now_ms();
  ASSERT_NO_FATAL_FAILURE(start());
  std::int64_t const after = now_ms();
  // The one row the scheduler changes: wait for it, so that the file holds its final form.
  auto const blocked_by_scheduler = [&] {
    // Reads the file anew on each poll. A line that does not parse counts as not there yet, and
    // the next poll tries again.
    for (auto const& line : lines_of(read_text(tasks_file())))
      if (auto task = task_center::Task::deserialize(line);
          task && task->id == "t-command" && task->status == task_center::TaskStatus::blocked)
        return true;
    return false;
  };
  // Waits in 1000 steps of 10 ms, so about ten seconds at the least before giving up. The
  // assertion after it asks once more and shows the file if the block never came.
  for (int i = 0; i < 1000 && !blocked_by_scheduler(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(blocked_by_scheduler()) << read_text(tasks_file());

  auto written = lines_of(read_text(tasks_file()));
  // Deleted and retired tasks keep their lines, so the count stays the same. The equal sizes also
  // keep the index into by_creation below in range.
  ASSERT_EQ(written.size(), rows.size()) << read_text(tasks_file());
  std::vector<Row> by_creation = rows;
  std::stable_sort(by_creation.begin(), by_creation.end(),
                   [](Row const& a, Row const& b) { return a.created_at < b.created_at; });
  std::map<std::string, task_center::Task> tasks;
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto task = task_center::Task::deserialize(written[i]);
    ASSERT_TRUE(task) << written[i];
    EXPECT_EQ(task->id, by_creation[i].id) << "lines are not in createdAt order";
    tasks.emplace(task->id, *task);
  }

  // Dereferences the parse result unchecked, which holds because the loop above has already
  // asserted that each written line parses.
  auto const line_of = [&](std::string const& id) {
    for (auto const& line : written)
      if (task_center::Task::deserialize(line)->id == id) return line;
    return std::string();
  };
  auto const original = [&](std::string const& id) {
    for (auto const& row : rows)
      if (row.id == id) return row.line;
    return std::string();
  };

  // Settled as an interrupted run: status, time and the entry byte for byte.
  for (std::string id : {"t-verifying", "t-ran", "t-once"}) {
    SCOPED_TRACE(id);
    auto const& task = tasks.at(id);
    EXPECT_EQ(task.status, task_center::TaskStatus::blocked);
    // The time is read from the written task and then put into the expected line, so the line
    // comparison would accept any value. These bounds are what tests it.
    EXPECT_GE(task.updated_at, before);
    EXPECT_LE(task.updated_at, after);
    std::string const from = id == "t-verifying" ? "verifying" : "running";
    EXPECT_EQ(line_of(id),
              settled(original(id), from, "blocked", task.updated_at, interrupted_tail));
  }

  // A loop task ends as stopped with the migration entry, not as blocked with the interrupted one,
  // although it was running like the others.
  auto const& loop = tasks.at("t-loop");
  EXPECT_EQ(loop.status, task_center::TaskStatus::stopped);
  EXPECT_EQ(line_of("t-loop"),
            settled(original("t-loop"), "running", "stopped", loop.updated_at, retired_tail));

  // The done task gains lastScheduledAt from lastExecutedAt and nothing else.
  std::string done = original("t-done");
  // The new key belongs between "lastExecutedAt":1000 and the count. Its updatedAt stays 905, so
  // filling the field in does not count as a change of the task.
  done.insert(done.find(R"(,"executionCount")"), R"(,"lastScheduledAt":1000)");
  EXPECT_EQ(line_of("t-done"), done);

  // Compared whole, updatedAt included. t-recurring and t-fresh are running, so this also shows
  // that not every running task is treated as interrupted.
  for (std::string id : {"t-recurring", "t-fresh", "t-deleted", "t-attached", "t-managed"})
    EXPECT_EQ(line_of(id), original(id)) << id << " should be untouched";

  // The start left the detector's task running (its history gained nothing at load); the
  // scheduler then blocked it.
  auto const& command = tasks.at("t-command");
  auto const loaded = task_center::Task::deserialize(original("t-command"));
  // One entry was loaded, so two are expected. An interrupted-run entry from the start would make
  // it three.
  ASSERT_EQ(command.status_history.size(), loaded->status_history.size() + 1);
  EXPECT_EQ(command.status_history.front(), loaded->status_history.front());
  auto const& block = command.status_history.back();
  EXPECT_EQ(block.from, task_center::TaskStatus::running);
  EXPECT_EQ(block.source, task_center::TransitionSource::scheduler);
  // Only the fixed part of the message is looked for. A missing message becomes an empty text,
  // which fails the check instead of throwing.
  EXPECT_NE(block.message.value_or("").find("Detector cwd does not exist or is not a directory: "),
            std::string::npos)
      << block.message.value_or("");

  EXPECT_FALSE(std::filesystem::exists(trigger_state("t-deleted")));
  EXPECT_FALSE(std::filesystem::exists(trigger_state("t-recurring")));
  EXPECT_TRUE(std::filesystem::exists(trigger_state("t-command")));

  // The eleven loaded tasks include the deleted one and the loop task, so the count is that of the
  // lines in the file.
  auto logs = day_logs(home.data());
  EXPECT_NE(logs.find("[task] loaded 11 task(s) from disk"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[task] startup recovery updates persisted"), std::string::npos) << logs;

  struct Case {
    std::string session;
    bool protected_;
  };
  for (auto const& [session, expected] : std::vector<Case>{{"s-attached", true},
                                                           {"s-single", true},
                                                           {"s-managed", true},
                                                           {"s-done", false},
                                                           {"s-deleted", false},
                                                           {"s-blocked", false},
                                                           {"s-new", false},
                                                           {" s-attached", false}}) {
    EXPECT_EQ(persistent(session), json::value(expected)) << session;
  }
}

TEST_F(TaskStoreApp, a_file_that_needs_nothing_is_not_rewritten) {
  std::string const text = task_line("t-attached", "once", "todo", 1000, "attached-session", "",
                                     R"(["s-attached"])", "") +
                           "\n";
  home.write(".quillop/tasks.jsonl", text);
  // Taken before the launch. Equal contents alone would not show that nothing was written, since a
  // rewrite could produce the same bytes.
  struct stat before {};
  ASSERT_EQ(::stat(tasks_file().c_str(), &before), 0);

  ASSERT_NO_FATAL_FAILURE(start());
  // The store answers, so it has loaded.
  EXPECT_EQ(persistent("s-attached"), json::value(true));

  struct stat after {};
  ASSERT_EQ(::stat(tasks_file().c_str(), &after), 0);
  // A file replaced by renaming another over it would have a new inode; one rewritten in place
  // would keep the inode but get a new modification time. Both are checked, the time down to
  // nanoseconds.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_text(tasks_file()), text);
  EXPECT_EQ(day_logs(home.data()).find("[task] startup recovery updates persisted"),
            std::string::npos);
}

TEST_F(TaskStoreApp, a_damaged_file_stays_as_it_is_and_the_store_is_empty) {
  std::string const text = "\n{\"id\":\"t-1\",\"name\":\n" +
                           task_line("t-attached", "once", "todo", 1000, "attached-session", "",
                                     R"(["s-attached"])", "") +
                           "\n";
  home.write(".quillop/tasks.jsonl", text);

  ASSERT_NO_FATAL_FAILURE(start());
  // False although the valid line names this session: one bad line empties the whole store instead
  // of just dropping that task.
  EXPECT_EQ(persistent("s-attached"), json::value(false));
  EXPECT_EQ(read_text(tasks_file()), text);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "tasks.jsonl.tmp"));

  auto logs = day_logs(home.data());
  // Stops after "malformed: " because what follows is the parser's own wording.
  std::string const reason =
      "[task] store is corrupt and will remain read-only: " + tasks_file().string() +
      " line 2 malformed: ";
  auto at = logs.find(reason);
  ASSERT_NE(at, std::string::npos) << logs;
  auto line_start = logs.rfind('\n', at);
  // Cuts out the log line around the match. With newlines at 10 and 60 it takes 50 characters from
  // 11 on, the closing newline included. Without an earlier newline it starts at 0, and the
  // unsigned subtraction wraps to the same kind of length.
  std::string const line = logs.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                       logs.find('\n', at) - line_start);
  EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  EXPECT_EQ(logs.find("[task] loaded "), std::string::npos);

  // The file is compared again after the exit, because a save on the way out would put the empty
  // store in its place.
  EXPECT_EQ(app->stop(), 0);
  EXPECT_EQ(read_text(tasks_file()), text);
}

}  // namespace
}  // namespace quillop::integration
