/*
 * Turns an alignment session's folder into the document folder of a new task and checks what is
 * left on disk, in the tasks file and in the events, both on success and on failure. The first
 * group goes through the store, with HOME pointing to a scratch folder, so that sessions and tasks
 * lie side by side under one root; a test opens the harness, makes a session and then sends a
 * request. The second group calls the folder move directly. The move tries a rename first and
 * falls back to copying and removing, and many of the checks depend on which of the two ways was
 * taken.
 */
#include "task_store/alignment.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "process/process_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/alignment_session_metadata.hpp"
#include "task_center/task.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_store.hpp"
#include "time/uuid.hpp"

namespace quillop::task_store {
namespace {

namespace fs = std::filesystem;

using testing::ImmutableFolder;
using testing::put_file;

using task_center::TaskCreateFromAlignmentInput;
using task_center::TaskStatus;

// Every path below the folder, relative, sorted; links are listed, not followed.
std::vector<std::string> tree_below(fs::path const& root) {
  std::vector<std::string> entries;
  for (auto const& entry : fs::recursive_directory_iterator(root)) {
    // Made relative by text alone, so a link is listed under its own name and not under that of
    // its target.
    entries.push_back(entry.path().lexically_relative(root).string());
  }
  // The iterator gives no fixed order, and the callers compare whole lists.
  std::sort(entries.begin(), entries.end());
  return entries;
}

class AlignmentCreationTest : public ::testing::Test {
 protected:
  AlignmentCreationTest() : home_variable_("HOME", home_.path().string()) {}

  // A session and a task are both direct children of this folder, so the move is normally a rename
  // within one directory.
  fs::path docs_root() const { return home_.path() / ".quillop" / "tasks"; }
  fs::path session_folder() const { return docs_root() / session_id_; }
  std::set<std::string> docs_folders() const {
    // Before the first session there is no root, which counts as having no folders.
    return fs::exists(docs_root()) ? test_support::entries_of(docs_root())
                                   : std::set<std::string>{};
  }

  // The session's folder with an alignment document, a nested note and, when given, its
  // metadata file.
  void make_session(std::optional<std::string> metadata_text) const {
    put_file(session_folder() / "alignment.md", "# Aligned\n");
    put_file(session_folder() / "notes" / "idea.txt", "idea");
    // Without a text the file is left out altogether, which is a different case from a file that
    // does not parse.
    if (metadata_text) put_file(session_folder() / "metadata.json", *metadata_text);
  }
  // Written by the metadata type itself, so the text is complete. Broken texts are spelled out by
  // hand in the test that needs them. Blanks around the path are kept, which lets the tests see
  // them trimmed later.
  static std::string metadata(std::string workspace_id, std::string workspace_path,
                              std::optional<std::string> thought) {
    return task_center::AlignmentSessionMetadata{std::move(workspace_id), std::move(workspace_path),
                                                 std::move(thought), 1'700}
        .to_file_text();
  }

  // The smallest request. It names no workspace, so one has to come from the session's metadata or
  // be added by the test. It copies session_id_ at the time of the call, so a test that changes
  // the id must do so first.
  TaskCreateFromAlignmentInput request() const {
    TaskCreateFromAlignmentInput input;
    input.name = "Ship the aligned plan";
    input.executor = task_center::TaskExecutor::agent;
    input.alignment_session_id = session_id_;
    return input;
  }
  // Runs the coroutine to its end, so the disk and the events can be checked as soon as it
  // returns.
  std::expected<task_center::Task, std::string> create(TaskCreateFromAlignmentInput input) {
    return harness_.run(harness_.store().create_from_alignment(std::move(input)));
  }

  // The order of these members matters. The folder has to exist before HOME can point to it, and
  // the harness is built after both, so it starts under the scratch home. Destruction goes the
  // other way round, so the folder outlives its users.
  test_support::ScratchDir home_;
  process::testing::ScopedVariable home_variable_;
  testing::StoreHarness harness_;
  // Not constant, because the tests that loop over cases need a new session for each creation.
  std::string session_id_ = "align-" + time::Uuid::random_v4().to_simple_string();
};

TEST_F(AlignmentCreationTest, the_session_folder_becomes_the_documents_of_an_ai_aligned_task) {
  test_support::LogCapture logs;
  harness_.open();
  make_session(metadata("ws-meta", "  /home/me/meta  ", "thought-9"));
  // The link tells the two ways of moving apart: a copy refuses links, so finding it in the task's
  // folder later means that the folder was renamed.
  fs::create_symlink("notes/idea.txt", session_folder() / "idea-link");
  auto const files_before = tree_below(session_folder());
  auto input = request();
  input.description = "from the session";
  input.provider_id = "openrouter";
  input.model = "m";
  input.tags = {"x"};
  input.worktree_mode = true;

  auto created = create(input);
  ASSERT_TRUE(created) << created.error();
  auto const now = harness_.now();

  // Built field by field and compared as a whole, so a field that is set without being listed here
  // fails the test. Mode, runtime, status and origin are not in the request and come from the
  // creation itself.
  task_center::Task expected;
  expected.id = created->id;
  expected.name = "Ship the aligned plan";
  expected.executor = task_center::TaskExecutor::agent;
  expected.description = "from the session";
  expected.workspace_id = "ws-meta";
  // The metadata had two blanks on either side of this path.
  expected.workspace_path = "/home/me/meta";
  expected.execution_mode = task_center::TaskExecutionMode::once;
  expected.model = "m";
  expected.provider_id = "openrouter";
  expected.runtime = "builtin";
  expected.source_thought_id = "thought-9";
  expected.status = TaskStatus::todo;
  expected.tags = {"x"};
  expected.created_at = now;
  expected.updated_at = now;
  expected.worktree_mode = true;
  expected.dispatch_origin = task_center::TaskDispatchOrigin::ai_aligned;
  // The history starts with one entry that has no earlier status, and its time equals both
  // created_at and updated_at.
  expected.status_history = {task_center::StatusTransition{
      std::nullopt, TaskStatus::todo, now, task_center::TransitionActor::agent,
      "created (ai-aligned)", task_center::TransitionSource::cli}};
  EXPECT_EQ(*created, expected);
  // The same task has to come back from the store and from the tasks file, so memory and disk
  // agree.
  EXPECT_EQ(harness_.get(created->id), expected);
  EXPECT_EQ(harness_.read_tasks(), std::vector<task_center::Task>{expected});

  auto const target = docs_root() / created->id;
  // symlink_status does not follow links, so a link left at the old place would also count as
  // still being there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(session_folder())));
  EXPECT_EQ(tree_below(target), files_before);
  EXPECT_EQ(test_support::read_file(target / "alignment.md"), "# Aligned\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target / "idea-link")));
  // The link's text is relative to its folder, so it is unchanged by the move and still finds the
  // note in the new place.
  EXPECT_EQ(fs::read_symlink(target / "idea-link"), "notes/idea.txt");
  // The documents are the session's own files and nothing else; no task.md is added to them.
  EXPECT_FALSE(fs::exists(target / "task.md"));

  std::vector<std::string> events;
  for (auto const& event : harness_.neighbours().events()) {
    events.push_back(event.name + " " + boost::json::serialize(event.payload));
  }
  // Comparing the whole list also proves that the creation sends one event and no more.
  EXPECT_EQ(events, std::vector<std::string>{
                        "task:status-changed {\"actor\":\"agent\",\"at\":" + std::to_string(now) +
                        ",\"event\":\"created\",\"from\":null,\"message\":\"created "
                        "(ai-aligned)\",\"source\":\"cli\","
                        "\"taskId\":\"" +
                        created->id + "\",\"to\":\"todo\"}"});
  EXPECT_EQ(logs.count(log::LogLevel::info, "[task] created ai-aligned id=" + created->id +
                                                " name=Ship the aligned plan"),
            1u);
  EXPECT_EQ(logs.count(log::LogLevel::warn, "[task] "), 0u);
}

TEST_F(AlignmentCreationTest, workspace_and_thought_come_from_the_request_before_the_metadata) {
  harness_.open();
  struct Case {
    std::string label;
    std::optional<std::string> metadata_text;
    // Unset means that the request leaves the field out, which is not the same as an empty string.
    std::optional<std::string> workspace_id, workspace_path, thought;
    std::string expected_id, expected_path;
    std::optional<std::string> expected_thought;
  };
  // Each field is settled on its own, so one task can take its id from the metadata and its path
  // from the request. In the first case the empty id counts as given and is not replaced by
  // "ws-meta", while " /request " is trimmed to "/request".
  std::vector<Case> const cases = {
      {"request wins, also when empty", metadata("ws-meta", "/meta", "t-meta"), "", " /request ",
       "t-request", "", "/request", "t-request"},
      {"metadata fills what is absent", metadata("ws-meta", "/meta", "t-meta"), std::nullopt,
       "/request", std::nullopt, "ws-meta", "/request", "t-meta"},
      {"a null thought in the metadata stays unset", metadata("ws-meta", "/meta", std::nullopt),
       "ws-r", std::nullopt, std::nullopt, "ws-r", "/meta", std::nullopt},
      {"no metadata file", std::nullopt, "ws-r", "/request", std::nullopt, "ws-r", "/request",
       std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to come before make_session and request(), as both use the current id, and the previous
    // session's folder has been moved away.
    session_id_ = "align-" + time::Uuid::random_v4().to_simple_string();
    make_session(c.metadata_text);
    auto input = request();
    input.workspace_id = c.workspace_id;
    input.workspace_path = c.workspace_path;
    input.source_thought_id = c.thought;
    auto created = create(input);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->workspace_id, c.expected_id);
    EXPECT_EQ(created->workspace_path, c.expected_path);
    EXPECT_EQ(created->source_thought_id, c.expected_thought);
    EXPECT_FALSE(fs::exists(session_folder()));
  }
}

TEST_F(AlignmentCreationTest, a_metadata_file_that_does_not_read_is_logged_and_passed_over) {
  harness_.open();
  struct Case {
    std::string label;
    std::string text;
    std::string warning;
  };
  // The second text is valid JSON, but a missing field counts as a parse failure too. In the third
  // the byte 0xff can never occur in UTF-8, so the file already fails on reading and gets the
  // other wording.
  std::vector<Case> const cases = {
      {"not JSON", "{oops", "parse failed at "},
      {"no createdAt", R"({"workspaceId":"w","workspacePath":"/m","sourceThoughtId":null})",
       "parse failed at "},
      {"not UTF-8", "{\"workspaceId\":\"\xff\"}", "read failed at "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case, so that the count of one below is not raised by the cases
    // before it.
    test_support::LogCapture logs;
    session_id_ = "align-" + time::Uuid::random_v4().to_simple_string();
    make_session(c.text);
    auto input = request();
    input.workspace_id = "ws-r";
    input.workspace_path = "/request";
    auto created = create(input);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->workspace_id, "ws-r");
    EXPECT_FALSE(created->source_thought_id);
    auto const lines = logs.starting_with("[task] alignment metadata.json ");
    ASSERT_EQ(lines.size(), 1u);
    std::string const prefix = "[task] alignment metadata.json " + c.warning +
                               (session_folder() / "metadata.json").string() + ": ";
    // Only the start and the end are fixed; the cause in between is left to the parser or the
    // reader.
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" — falling back to explicit args")) << lines[0];
    EXPECT_EQ(logs.level_of("[task] alignment metadata.json "), log::LogLevel::warn);

    // Without the request's workspace the creation has nothing to go on.
    session_id_ = "align-" + time::Uuid::random_v4().to_simple_string();
    make_session(c.text);
    auto refused = create(request());
    ASSERT_FALSE(refused);
    // The error speaks of the missing id and not of the broken file, since an unusable file is
    // treated like an absent one.
    EXPECT_EQ(refused.error(),
              "workspaceId missing — pass --workspaceId or ensure alignment metadata.json exists");
  }
}

TEST_F(AlignmentCreationTest, refused_requests_leave_the_session_folder_and_the_store_alone) {
  harness_.open();
  // Left without metadata on purpose, so that a workspace the request omits cannot be filled in
  // from anywhere.
  make_session(std::nullopt);
  auto const files_before = tree_below(session_folder());
  // The shared start of three messages; each case adds the name of its mode and the closing
  // bracket.
  std::string const once_text =
      "create-from-alignment only supports executionMode=once; to set a schedule, create the task "
      "and then "
      "`quillop task update <id> --cronExpression <expr>` or use `create-direct` (got ";
  struct Case {
    std::string label;
    std::function<void(TaskCreateFromAlignmentInput&)> edit;
    std::string error;
  };
  // Several cases are wrong in more than one way, and the expected error fixes the order of the
  // checks: name, session id and workspace in turn, with the provider pair before the mode. The
  // mode and session id cases also lack a workspace, so both are checked before it.
  std::vector<Case> const cases = {
      {"scheduled", [](auto& r) { r.execution_mode = task_center::TaskExecutionMode::scheduled; },
       once_text + "Scheduled)"},
      {"recurring", [](auto& r) { r.execution_mode = task_center::TaskExecutionMode::recurring; },
       once_text + "Recurring)"},
      {"loop", [](auto& r) { r.execution_mode = task_center::TaskExecutionMode::loop; },
       once_text + "Loop)"},
      {"session id with a leading dot", [](auto& r) { r.alignment_session_id = ".hidden"; },
       "alignmentSessionId may not start with '.'"},
      {"empty name before a bad session id",
       [](auto& r) {
         // A name of blanks only counts as empty.
         r.name = " ";
         r.alignment_session_id = "../x";
       },
       "task name is empty"},
      {"provider without model before the mode",
       [](auto& r) {
         r.provider_id = "p";
         r.execution_mode = task_center::TaskExecutionMode::loop;
       },
       "providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model"},
      {"no workspace id and no metadata", [](auto& r) { r.workspace_path = "/w"; },
       "workspaceId missing — pass --workspaceId or ensure alignment metadata.json exists"},
      {"no workspace path and no metadata", [](auto& r) { r.workspace_id = "w"; },
       "workspacePath missing — pass --workspacePath or ensure alignment metadata.json exists"},
      {"relative workspace path",
       [](auto& r) {
         // The path is trimmed before it is judged, so the message quotes "rel/path" without its
         // blanks.
         r.workspace_id = "w";
         r.workspace_path = " rel/path ";
       },
       "workspacePath must be absolute: rel/path"},
  };
  for (auto const& c : cases) {
    auto input = request();
    c.edit(input);
    auto result = create(input);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
  }

  // Everything is in order here except that the session has no folder, which leaves that as the
  // only possible reason.
  auto missing = request();
  missing.alignment_session_id = "never-aligned";
  missing.workspace_id = "w";
  missing.workspace_path = "/w";
  auto result = create(missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "alignment dir not found: " + (docs_root() / "never-aligned").string());

  EXPECT_EQ(tree_below(session_folder()), files_before);
  // The only folder is still the session's, so no refusal left a folder for a new task behind.
  EXPECT_EQ(docs_folders(), std::set<std::string>{session_id_});
  // The harness started without a tasks file, and no refused request got as far as writing one.
  EXPECT_FALSE(harness_.tasks_file_exists());
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(AlignmentCreationTest, a_relative_path_in_the_metadata_is_refused) {
  harness_.open();
  // A path from the metadata has to meet the same rule as one from the request, and it is trimmed
  // in the same way first.
  make_session(metadata("w", " relative/meta ", std::nullopt));
  auto result = create(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "workspacePath must be absolute: relative/meta");
}

TEST_F(AlignmentCreationTest, a_read_only_store_or_a_failed_first_rewrite_moves_nothing) {
  // A line that does not parse fails the validation on opening, after which the store refuses to
  // create anything.
  harness_.write_tasks_file("{broken\n");
  harness_.open();
  make_session(metadata("w", "/w", std::nullopt));
  auto refused = create(request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("Task store is read-only because startup validation failed: "));
  EXPECT_TRUE(fs::exists(session_folder() / "alignment.md"));

  harness_.write_tasks_file("");
  // Opened again on an empty file, since the read-only state came from the validation at the first
  // opening.
  harness_.open();
  // A folder now stands where the rewrite wants to open its temporary file, so the opening fails.
  // The entry inside keeps the folder from being removed as an empty one.
  fs::create_directories(harness_.temporary_path() / "blocker");
  auto failed = create(request());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to open tasks tmp: ")) << failed.error();
  // No folder for a task beside the session's: the move comes after the rewrite and was not
  // reached.
  EXPECT_EQ(docs_folders(), std::set<std::string>{session_id_});
  EXPECT_TRUE(fs::exists(session_folder() / "metadata.json"));
  EXPECT_EQ(harness_.read_tasks_file(), "");
  // The task must not linger in memory either when it could not be written.
  EXPECT_TRUE(harness_.run(harness_.store().list({})).empty());
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(AlignmentCreationTest, of_two_creations_from_one_session_the_second_mover_is_rolled_back) {
  harness_.open();
  make_session(metadata("w", "/w", std::nullopt));
  auto& store = harness_.store();
  // Both pass their checks while the store is busy; the first to move the folder wins.
  auto busy = harness_.run(runtime::RwLock::write_owned(store.lock()));
  auto first = harness_.runtime().spawn(store.create_from_alignment(request()));
  auto second = harness_.runtime().spawn(store.create_from_alignment(request()));
  // The loop is bounded so that a creation that never reaches the lock ends in the failed check
  // below and not in a hang.
  for (int spin = 0; spin < 1'000'000 && store.lock()->waiter_count() < 2; ++spin)
    std::this_thread::yield();
  ASSERT_EQ(store.lock()->waiter_count(), 2u);
  busy.unlock();
  auto first_result = harness_.run(first.join());
  auto second_result = harness_.run(second.join());
  // There are two layers: the outer result tells whether the spawned work ran to its end, the
  // inner one whether the task was created.
  ASSERT_TRUE(first_result);
  ASSERT_TRUE(second_result);

  auto const results = std::vector{*first_result, *second_result};
  // Which of the two wins is left open, so the winner is looked for and not assumed to be the
  // first.
  auto const won = std::ranges::find_if(results, [](auto const& r) { return r.has_value(); });
  auto const lost = std::ranges::find_if(results, [](auto const& r) { return !r.has_value(); });
  ASSERT_NE(won, results.end());
  ASSERT_NE(lost, results.end());
  // The session's folder is gone by then, so the loser's rename fails, and so does the copy tried
  // after it. That is why the error names the copy.
  EXPECT_TRUE(lost->error().starts_with("move alignment dir: copy: ")) << lost->error();
  // The loser's task is gone from the file and from the list, and it sent no event.
  EXPECT_EQ(harness_.read_tasks(), std::vector<task_center::Task>{**won});
  EXPECT_EQ(harness_.run(store.list({})).size(), 1u);
  EXPECT_EQ(harness_.neighbours().events().size(), 1u);

  // The loser's target folder stays behind, empty.
  auto folders = docs_folders();
  folders.erase((*won)->id);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_empty(docs_root() / *folders.begin()));
  EXPECT_TRUE(fs::exists(docs_root() / (*won)->id / "metadata.json"));
}

TEST_F(AlignmentCreationTest,
       a_copied_session_whose_folder_cannot_be_removed_still_becomes_the_task) {
  test_support::LogCapture logs;
  harness_.open();
  make_session(metadata("w", "/w", std::nullopt));
  auto const files_before = tree_below(session_folder());
  std::expected<task_center::Task, std::string> created;
  {
    // The immutable attribute forbids renaming the folder and removing its entries but still
    // allows reading. The rename therefore fails, the copy succeeds and the removal of the source
    // fails. The block limits the pin to the creation.
    ImmutableFolder pinned(session_folder());
    // Setting the attribute needs support from the file system and a privilege, so the test is
    // skipped where it cannot be set.
    if (!pinned.applied()) GTEST_SKIP() << "no immutable attribute on this file system";
    created = create(request());
  }
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(harness_.get(created->id), *created);
  EXPECT_EQ(harness_.read_tasks(), std::vector<task_center::Task>{*created});
  // The documents now exist twice, complete in both places. The copy is what counts, so the failed
  // removal ends in a warning and not in an error.
  EXPECT_EQ(tree_below(docs_root() / created->id), files_before);
  EXPECT_EQ(tree_below(session_folder()), files_before);
  auto const warnings =
      logs.starting_with("[task] create_from_alignment source cleanup failed: remove src: ");
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(logs.level_of("[task] create_from_alignment source cleanup failed: "),
            log::LogLevel::warn);
  EXPECT_EQ(harness_.neighbours().events().size(), 1u);
}

TEST_F(AlignmentCreationTest, a_session_that_cannot_be_copied_is_rolled_back) {
  harness_.open();
  make_session(metadata("w", "/w", std::nullopt));
  // With the folder pinned the rename is ruled out, and a link is something the copy refuses, so
  // neither way of moving is left.
  fs::create_symlink("alignment.md", session_folder() / "a-link");
  auto const files_before = tree_below(session_folder());
  std::expected<task_center::Task, std::string> created;
  {
    ImmutableFolder pinned(session_folder());
    if (!pinned.applied()) GTEST_SKIP() << "no immutable attribute on this file system";
    created = create(request());
  }
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "move alignment dir: copy: unsupported file type in alignment dir: " +
                                 (session_folder() / "a-link").string());
  // The source is removed only after a complete copy, so a copy that stops half way costs the
  // session nothing.
  EXPECT_EQ(tree_below(session_folder()), files_before);
  // Nothing of the task may remain in the file, in the list or among the events.
  EXPECT_EQ(harness_.read_tasks_file(), "");
  EXPECT_TRUE(harness_.run(harness_.store().list({})).empty());
  EXPECT_TRUE(harness_.neighbours().events().empty());
  // What the copy made before it met the link stays under the new task's id.
  auto folders = docs_folders();
  folders.erase(session_id_);
  EXPECT_EQ(folders.size(), 1u);
}

class AlignmentMoveTest : public ::testing::Test {
 protected:
  // Both lie in one scratch folder and so on one file system, where a rename can work. Neither is
  // created here; each test makes what it needs.
  fs::path from() const { return scratch_.path() / "from"; }
  fs::path to() const { return scratch_.path() / "to"; }
  test_support::ScratchDir scratch_;
};

TEST_F(AlignmentMoveTest, a_rename_moves_the_folder_whole) {
  put_file(from() / "a.md", "a");
  fs::create_symlink("a.md", from() / "link");
  // The target does not exist yet, so the rename can succeed. It carries the link along without
  // looking into it.
  auto moved = move_alignment_dir(from(), to());
  ASSERT_TRUE(moved) << moved.error();
  // Set when the copy worked but the source could not be removed; the move itself still counts as
  // done.
  EXPECT_FALSE(moved->cleanup_error);
  EXPECT_FALSE(fs::exists(from()));
  EXPECT_EQ(tree_below(to()), (std::vector<std::string>{"a.md", "link"}));
}

TEST_F(AlignmentMoveTest, when_the_rename_fails_the_folder_is_copied_and_the_source_removed) {
  put_file(from() / "a.md", "a");
  put_file(from() / "deep" / "b.md", "b");
  // A non-empty folder at the target makes the rename fail.
  put_file(to() / "already.md", "x");
  auto moved = move_alignment_dir(from(), to());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->cleanup_error);
  EXPECT_FALSE(fs::exists(from()));
  // The copy merges into what is already there: "already.md" stays next to the two files that were
  // moved.
  EXPECT_EQ(tree_below(to()),
            (std::vector<std::string>{"a.md", "already.md", "deep", "deep/b.md"}));
  EXPECT_EQ(test_support::read_file(to() / "deep" / "b.md"), "b");
}

TEST_F(AlignmentMoveTest, the_copy_refuses_a_link_and_leaves_the_source_intact) {
  put_file(from() / "a.md", "a");
  fs::create_symlink("a.md", from() / "link");
  // Forces the copy, because a rename would have taken the link along without complaint.
  put_file(to() / "already.md", "x");
  auto moved = move_alignment_dir(from(), to());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "copy: unsupported file type in alignment dir: " + (from() / "link").string());
  // Only the source is checked. Whether "a.md" was copied before the link was met depends on the
  // order in which the folder is read.
  EXPECT_EQ(tree_below(from()), (std::vector<std::string>{"a.md", "link"}));
}

TEST_F(AlignmentMoveTest, a_target_that_cannot_be_made_fails_before_anything_is_copied) {
  put_file(from() / "a.md", "a");
  // A plain file stands where the target's parent folder should be, so neither the rename nor the
  // making of the target can work.
  put_file(scratch_.path() / "file", "x");
  auto moved = move_alignment_dir(from(), scratch_.path() / "file" / "to");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("mkdir dst: ")) << moved.error();
  EXPECT_EQ(tree_below(from()), std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace quillop::task_store
