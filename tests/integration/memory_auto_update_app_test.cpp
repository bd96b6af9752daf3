// The memory auto-update task in the staged application: armed at start-up from the agents of
// `config.json`, hidden from the cron list, answered again by its IPC configure, and kept with
// its start time across a restart; its first scan updates a due session through the
// session's sidecar, records the run and writes the batch back into `config.json`.
#include "integration/app_process.hpp"
#include "integration/process_probe.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

namespace quillop::integration {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Log text that comes just before a task id; the tests count it to learn how often the task was
// armed.
constexpr std::string_view armed = "[memory-auto-update] armed managed Task ";

// Counts matches that don't overlap, because each search resumes after the whole match: "aa" in
// "aaa" counts once. `part` must not be empty, or the search would never move on.
std::size_t count_of(std::string const& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// Writes a config with one agent before anything runs; a test may overwrite it, then calls
// start(), and may pair stop() with another start() on the same home to play a restart.
class MemoryAutoUpdateApp : public ::testing::Test {
 protected:
  MemoryAutoUpdateApp() {
    stdfs::create_directories(workspace());
    json::object agent{{"id", "agent-m"},
                       {"name", "Agent M"},
                       {"enabled", true},
                       {"workspacePath", workspace().string()},
                       {"memoryAutoUpdate",
                        {{"enabled", true},
                         {"queryThreshold", 1},
                         {"updateWindowStart", "00:00"},
                         {"updateWindowEnd", "23:59"},
                         {"updateWindowTimezone", "UTC"}}}};
    home.write(".quillop/config.json", json::serialize(json::object{{"agents", json::array{agent}}}));
  }

  // Waits for at least `armed_lines` lines in the logs of the home, which keep those of earlier
  // launches, so a restart has to pass the running total. A failed ASSERT only leaves this
  // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start(std::size_t armed_lines) {
    LaunchOptions options;
    options.await_task_center = true;
    ASSERT_NO_FATAL_FAILURE(launch_app(home, app, client, std::move(options)));
    ASSERT_TRUE(eventually([&] { return count_of(day_logs(home), armed) >= armed_lines; }))
        << day_logs(home);
  }

  // Drops the client before its application ends. Harmless when nothing was launched, and start()
  // can follow.
  void stop() {
    client.reset();
    if (app) app->stop();
    app.reset();
  }

  // Reads the task file afresh on each call, one JSON object per line, so the result is what is on
  // disk now.
  std::vector<json::object> managed_tasks() const {
    std::vector<json::object> out;
    for (auto const& line : nonempty_lines(read_text(home.data() / "tasks.jsonl"))) {
      auto task = json::parse(line).as_object();
      // operator[] gives null for a task without the key, so ordinary tasks are skipped where at()
      // would throw.
      if (task["managedKind"] == "memory_auto_update_batch") out.push_back(task);
    }
    return out;
  }

  // Valid only between start() and stop(): the first dereference opens the outer optional, the
  // arrow the inner one.
  json::object call(std::string const& command, json::value const& args = json::object()) {
    return (*client)->call(command, args);
  }

  stdfs::path workspace() const { return home.path / "W"; }

  // Declared first so that it is destroyed last: the client goes, then the application, then the
  // sweep kills what is left, and only then the home. The sweep also takes its path from here.
  TemporaryHome home;
  ProcessSweep sweep{home.path};
  std::unique_ptr<AppProcess> app;
  std::optional<std::optional<BridgeClient>> client;
};

TEST_F(MemoryAutoUpdateApp, start_up_arms_one_hidden_task_that_a_restart_keeps) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  auto tasks = managed_tasks();
  ASSERT_EQ(tasks.size(), 1u) << read_text(home.data() / "tasks.jsonl");
  // Copied out as strings, since both values are compared with the tasks read after the configure
  // and the restart.
  auto const id = std::string(tasks[0].at("id").as_string());
  auto const start_at = std::string(tasks[0].at("startAt").as_string());
  EXPECT_EQ(tasks[0].at("name"), "Memory Auto-Update");
  EXPECT_EQ(tasks[0].at("status"), "running");
  EXPECT_EQ(tasks[0].at("workspaceId"), "agent-m");
  EXPECT_EQ(tasks[0].at("intervalMinutes"), 30);
  EXPECT_TRUE(start_at.ends_with("+00:00")) << start_at;
  EXPECT_EQ(read_text(home.data() / "tasks" / id / "task.md"),
            "System-managed memory auto-update dispatcher. This Task is hidden from ordinary UI.");
  // Exactly one here, where start() accepts more: a single launch must not arm the task twice.
  EXPECT_EQ(count_of(day_logs(home), std::string(armed) + id + " for agent agent-m workspace " +
                                         workspace().string()),
            1u)
      << day_logs(home);

  auto listed = call("cmd_get_cron_tasks");
  ASSERT_EQ(listed["ok"], true) << json::serialize(listed);
  // Searches the whole serialized answer, so the id is caught in whatever field it might appear.
  EXPECT_EQ(json::serialize(listed["result"]).find(id), std::string::npos);

  auto status = call("cmd_all_agents_status");
  ASSERT_EQ(status["ok"], true) << json::serialize(status);
  EXPECT_EQ(json::serialize(status["result"]),
            R"({"agent-m":{"agentId":"agent-m","agentName":"Agent M","enabled":true}})");

  // The interface's request: only its workspace counts, the file's settings apply.
  auto configured = call("cmd_configure_memory_auto_update_task",
                         json::object{{"request",
                                       {{"agentId", "agent-m"},
                                        {"workspacePath", workspace().string() + "/"},
                                        {"memoryAutoUpdate", {{"enabled", false}}}}}});
  ASSERT_EQ(configured["ok"], true) << json::serialize(configured);
  // The request said enabled false and added a slash to the path, yet the answer is true with the
  // same id: the file's settings won and the path still matched the agent.
  EXPECT_EQ(json::serialize(configured["result"]), R"({"enabled":true,"taskId":")" + id + R"("})");
  EXPECT_EQ(managed_tasks().at(0).at("startAt").as_string(), start_at);

  stop();
  // One line was there before the configure, so the configure and this restart must add two more
  // between them.
  ASSERT_NO_FATAL_FAILURE(start(3));
  auto kept = managed_tasks();
  // Still one task: the restart took up the stored one and did not add a second beside it.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("id").as_string(), id);
  EXPECT_EQ(kept[0].at("startAt").as_string(), start_at);
  EXPECT_EQ(kept[0].at("status"), "running");
  stop();
}

// "HH:MM" of the UTC clock `offset` from now, wrapped around midnight.
std::string utc_hhmm(std::chrono::minutes offset) {
  // The offset is added to a full point in time and only hour and minute are printed, which gives
  // the wrap: 23:30 plus 120 minutes prints 01:30.
  auto const at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &parts);
  return text;
}

// Whole seconds in UTC with a closing Z, such as 2024-05-01T09:30:00Z; the fraction is dropped.
std::string utc_stamp(std::chrono::system_clock::time_point at) {
  auto const seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

TEST_F(MemoryAutoUpdateApp, first_batch_updates_a_due_session_and_records_it) {
  // A window around now (wrapping midnight when it must), and one session of W whose only
  // human message is two hours old: past the quiet time, inside the week.
  json::object agent{{"id", "agent-m"},
                     {"name", "Agent M"},
                     {"enabled", true},
                     {"workspacePath", workspace().string()},
                     {"memoryAutoUpdate",
                      {{"enabled", true},
                       {"queryThreshold", 1},
                       {"updateWindowStart", utc_hhmm(-120min)},
                       {"updateWindowEnd", utc_hhmm(120min)},
                       {"updateWindowTimezone", "UTC"}}}};
  // Replaces the config from the fixture's constructor, so it has to happen before start().
  home.write(".quillop/config.json", json::serialize(json::object{{"agents", json::array{agent}}}));
  std::string const session = "due-session-1";
  auto const said_at = utc_stamp(std::chrono::system_clock::now() - 2h);
  // `agentDir` equals the agent's workspace path, which ties the session to that agent.
  home.write(".quillop/sessions.json",
             json::serialize(json::array{json::object{{"id", session},
                                                      {"title", "Due"},
                                                      {"agentDir", workspace().string()},
                                                      {"lastActiveAt", said_at}}}));
  auto const transcript = home.data() / "sessions" / (session + ".jsonl");
  home.write(".quillop/sessions/" + session + ".jsonl",
             json::serialize(json::object{{"id", "m1"},
                                          {"role", "user"},
                                          {"content", "Remember that the build uses Ninja"},
                                          {"timestamp", said_at}}) +
                 "\n" +
                 json::serialize(json::object{{"id", "m2"},
                                              {"role", "assistant"},
                                              {"content", "Noted."},
                                              {"timestamp", said_at}}) +
                 "\n");

  ASSERT_NO_FATAL_FAILURE(start(1));
  auto tasks = managed_tasks();
  ASSERT_EQ(tasks.size(), 1u) << read_text(home.data() / "tasks.jsonl");
  auto const id = std::string(tasks[0].at("id").as_string());
  // The run file is named after the task id, so it can only be located once the task exists.
  auto const runs = home.data() / "cron_runs" / (id + ".jsonl");

  // The first scan starts ten seconds after the configure.
  ASSERT_TRUE(eventually([&] { return !nonempty_lines(read_text(runs)).empty(); }, 60s))
      << day_logs(home);
  auto const records = nonempty_lines(read_text(runs));
  ASSERT_EQ(records.size(), 1u) << read_text(runs);
  auto record = json::parse(records[0]).as_object();
  EXPECT_EQ(record.at("ok"), true) << records[0];
  auto const summary = std::string(record.at("content").as_string());
  EXPECT_TRUE(summary.starts_with("Memory auto-update batch completed at ")) << summary;
  // The comma and space after each number keep the match exact: "updated=1, " does not match
  // "updated=10, ".
  EXPECT_NE(summary.find("checked=1, eligible=1, updated=1, "), std::string::npos) << summary;
  EXPECT_TRUE(summary.ends_with("failed=0")) << summary;

  EXPECT_EQ(stdfs::file_size(workspace() / "UPDATE_MEMORY.md"), 228u);

  // The sidecar's turn: the marker after the session's lines, the message in today's note.
  auto const lines = nonempty_lines(read_text(transcript));
  // Two lines were written above, so the third is the one the update appended.
  ASSERT_EQ(lines.size(), 3u) << read_text(transcript);
  auto marker = json::parse(lines[2]).as_object();
  EXPECT_EQ(marker.at("role"), "user");
  EXPECT_TRUE(marker.at("content").as_string().starts_with(
      "<system-reminder>\n<MEMORY_UPDATE>Memory updated (source: auto) at "))
      << lines[2];
  // Ties the marker to this very task, not just to some automatic update.
  EXPECT_EQ(marker.at("memoryUpdate").at("taskId").as_string(), id) << lines[2];
  std::vector<stdfs::path> notes;
  for (auto const& entry : stdfs::directory_iterator(workspace() / "memory"))
    notes.push_back(entry.path());
  ASSERT_EQ(notes.size(), 1u);
  // The date comes from the note's own name, not from the clock, so a run that crosses midnight
  // still compares equal.
  auto const date = notes[0].stem().string();
  EXPECT_EQ(notes[0].extension(), ".md");
  // The whole file is compared, which also proves that the assistant's "Noted." was left out.
  EXPECT_EQ(read_text(notes[0]), "# " + date + "\n\n- Remember that the build uses Ninja\n");

  // The write-back: the count of this batch, every other setting as it was, the old file kept.
  ASSERT_TRUE(eventually([&] {
    // Polled, because the run record can be on disk before the config has been written back.
    return read_text(home.data() / "config.json").find("lastBatchSessionCount") != std::string::npos;
  })) << day_logs(home);
  auto config = json::parse(read_text(home.data() / "config.json")).as_object();
  auto const& written = config.at("agents").as_array().at(0).as_object();
  EXPECT_EQ(written.at("id"), "agent-m");
  EXPECT_EQ(written.at("name"), "Agent M");
  auto const& settings = written.at("memoryAutoUpdate").as_object();
  EXPECT_EQ(settings.at("lastBatchSessionCount"), 1) << json::serialize(settings);
  EXPECT_TRUE(settings.contains("lastBatchAt")) << json::serialize(settings);
  // Walks the settings the test wrote, so keys added by the batch are allowed while a lost or
  // changed one fails.
  for (auto const& [key, value] : agent.at("memoryAutoUpdate").as_object())
    EXPECT_EQ(settings.at(key), value) << key;
  EXPECT_TRUE(stdfs::exists(home.data() / "config.json.bak"));
  EXPECT_TRUE((*client)->wait_for_event("agent:config-changed").has_value());

  // The batch's owner let the sidecar go once the turn had answered.
  EXPECT_TRUE(eventually([&] {
    // An answer without "result" yields null, which is not equal to false, so polling goes on
    // until a real false arrives.
    return call("cmd_has_session_sidecar", json::object{{"sessionId", session}})["result"] == false;
  })) << day_logs(home);
  stop();
}

}  // namespace
}  // namespace quillop::integration
