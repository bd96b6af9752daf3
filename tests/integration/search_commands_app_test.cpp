// The staged application with a session and a workspace: the search commands through
// `quillop-ipc`, from the index status after the start-up pass to invalidating a workspace's
// file index by a spelling other than its canonical root.
#include "integration/app_process.hpp"
#include "integration/ipc_tool.hpp"
#include "search/file_indexer.hpp"
#include "support/scratch.hpp"
#include "support/thought_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace quillop::integration {
namespace {

using namespace std::chrono_literals;

// Failures are recorded without ending the test. Output that is not JSON comes back as null, so
// callers check is_object() before they open an answer whose kind is in doubt.
boost::json::value answer_of(IpcToolRun const& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  boost::system::error_code error;
  auto value = boost::json::parse(run.out, error);
  EXPECT_FALSE(error) << run.out;
  return value;
}

TEST(SearchCommandsApp, answers_the_search_commands_through_the_bridge) {
  TemporaryHome home;
  std::filesystem::create_directories(home.data() / "sessions");
  // Everything is written before the launch so that the start-up pass finds it. The session's id
  // also names its file of lines: "s1" goes with sessions/s1.jsonl.
  test_support::write_file(home.data() / "sessions.json",
                           R"([{"id":"s1","title":"Parser work","lastActiveAt":"2026-01-01T00:00:00Z"}])");
  test_support::write_file(home.data() / "sessions" / "s1.jsonl",
                           R"({"id":"m1","role":"user","content":"We need to refactor the parser before Friday"})"
                           "\n");
  auto const workspace = home.path / "project";
  std::filesystem::create_directories(workspace);
  // The sole file in the workspace, which is why the counts below are 1.
  test_support::write_file(workspace / "notes.txt", "a needle in the notes\n");
  auto const thoughts = test_support::write_thought_fixture(home.data() / "thoughts");
  std::unique_ptr<AppProcess> app;
  ASSERT_NO_FATAL_FAILURE(launch_app(home, app));

  // The start-up pass runs in the background: title and line, two documents.
  boost::json::value status;
  // The sleep stands in the loop's step, so a match leaves at once without it. If the 20 s run
  // out, `status` keeps the last answer and the checks below print it.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    status = answer_of(run_ipc_tool(home.path, "cmd_search_index_status", "{}"));
    if (status.is_object() && status.as_object().at("session_doc_count") == 2) break;
  }
  // Opening a value that is no object would throw, so this check is fatal.
  ASSERT_TRUE(status.is_object()) << status;
  EXPECT_EQ(status.as_object().at("session_doc_count"), 2);
  EXPECT_EQ(status.as_object().at("index_dir"), boost::json::value((home.data() / "search_index").native()));

  auto sessions = answer_of(run_ipc_tool(home.path, "cmd_search_sessions", R"({"query":"refactor"})"));
  ASSERT_TRUE(sessions.is_object()) << sessions;
  // The word stands in the message and not in the title "Parser work", so one of the two documents
  // matches.
  EXPECT_EQ(sessions.as_object().at("totalCount"), 1);
  // A query of spaces alone finds nothing; it neither fails nor matches everything.
  auto blank = answer_of(run_ipc_tool(home.path, "cmd_search_sessions", R"({"query":"   "})"));
  EXPECT_EQ(blank.as_object().at("totalCount"), 0);

  // Refresh through a trailing "/": the index is keyed by the canonical root.
  std::string const spelled = workspace.native() + "/";
  // The path is pasted into the JSON text unescaped, which works as long as the home's path holds
  // no quote or backslash.
  EXPECT_EQ(answer_of(run_ipc_tool(home.path, "cmd_refresh_workspace_index",
                                   R"({"workspace":")" + spelled + R"("})")),
            boost::json::parse("[1,0]"));
  // The slot is computed from the spelling without the slash, though the refresh used the one with
  // it. This finds the folder only while home.path is itself canonical.
  auto const index_dir = home.data() / "search_index" / "workspaces" /
                         search::file_indexer::slot_name(workspace.native());
  EXPECT_TRUE(std::filesystem::exists(index_dir / ".file_index_manifest.json"));

  // The search uses the spelling with the slash as well and must reach the index just built. The
  // hit's path is relative to the workspace.
  auto files = answer_of(run_ipc_tool(home.path, "cmd_search_workspace_files",
                                      R"({"query":"needle","workspace":")" + spelled + R"("})"));
  ASSERT_TRUE(files.is_object()) << files;
  EXPECT_EQ(files.as_object().at("totalFiles"), 1);
  EXPECT_EQ(files.as_object().at("hits").as_array().at(0).as_object().at("path"), "notes.txt");
  // The folder named here does not exist, yet the call succeeds: a blank query is answered before
  // the workspace is looked at. The next call, with a real query, is refused for such a path.
  auto blank_files = answer_of(run_ipc_tool(home.path, "cmd_search_workspace_files",
                                            R"({"query":" ","workspace":"/not/checked"})"));
  EXPECT_EQ(blank_files.as_object().at("totalFiles"), 0);
  EXPECT_TRUE(blank_files.as_object().at("hits").as_array().empty());
  // The run is kept as it is, because answer_of would record the expected exit code 1 as a
  // failure.
  auto const missing = run_ipc_tool(home.path, "cmd_search_workspace_files",
                                    R"({"query":"needle","workspace":")" + (home.path / "nope").native() + R"("})");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Workspace path is not a directory or does not exist: "), std::string::npos)
      << missing.err;

  // Invalidating by the same spelling drops the canonical root's index too.
  EXPECT_EQ(answer_of(run_ipc_tool(home.path, "cmd_invalidate_workspace_index",
                                   R"({"workspace":")" + spelled + R"("})")),
            nullptr);
  // The path was computed before the index was dropped, so this looks at the same folder that held
  // the manifest.
  EXPECT_FALSE(std::filesystem::exists(index_dir));
  // Invalidating a workspace that has no index is no error and gives the same null.
  EXPECT_EQ(answer_of(run_ipc_tool(home.path, "cmd_invalidate_workspace_index", R"({"workspace":"/never/indexed"})")),
            nullptr);

  // Thoughts are searched with the archived ones; tasks over the (empty) store.
  auto found_thoughts = answer_of(run_ipc_tool(home.path, "cmd_search_thoughts", R"({"query":" WORK "})"));
  ASSERT_TRUE(found_thoughts.is_object()) << found_thoughts;
  EXPECT_EQ(found_thoughts.as_object().at("total"), 2);
  // The archived thought is expected second, at index 1. `last` refers into found_thoughts, which
  // must stay alive and unchanged while it is used.
  auto const& last = found_thoughts.as_object().at("hits").as_array().at(1).as_object();
  EXPECT_EQ(last.at("id"), boost::json::value(thoughts.archived_id));
  // An explicit null is accepted as the limit.
  EXPECT_EQ(answer_of(run_ipc_tool(home.path, "cmd_search_tasks", R"({"query":"x","limit":null})")),
            boost::json::parse(R"({"hits":[],"total":0})"));

  // Stopped first, so that the log is read after the application has finished writing it.
  EXPECT_EQ(app->stop(), 0);
  auto const logs = day_logs(home);
  // The query is logged as it was sent, with its outer spaces and capitals, hence the two spaces
  // before the arrow. What follows the bracket is left open.
  EXPECT_NE(logs.find("[search] thought query= WORK  → 2 hits ("), std::string::npos) << logs;
  EXPECT_NE(logs.find("[search] task query=x → 0 hits ("), std::string::npos) << logs;
}

}  // namespace
}  // namespace quillop::integration
