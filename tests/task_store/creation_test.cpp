/*
 * Drives task creation through a real store over scratch folders and compares what it leaves
 * behind: the returned task, the stored record, the "task.md" document, the announced events and
 * the log. The fixture points HOME at a scratch folder before the harness exists, and a test may
 * prepare the tasks file before it opens the store. Tests then start from one valid request,
 * change the fields under test and send it through the ordinary or the system-managed entry. The
 * failure tests check that a refused or broken creation leaves no new record or event behind, and
 * most also look for leftover document folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "process/process_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "task_center/task.hpp"
#include "task_center/task_inputs.hpp"
#include "task_store/store_support.hpp"
#include "task_store/task_store.hpp"
#include "time/uuid.hpp"

namespace quillop::task_store {
namespace {

namespace fs = std::filesystem;

using testing::put_file;

using task_center::TaskCreateDirectInput;
using task_center::TaskStatus;

// A store over a scratch data folder with HOME in a scratch folder of its own, so that the
// documents folders of the tasks it creates can be inspected and broken.
class CreationTest : public ::testing::Test {
 protected:
  // HOME is redirected in the initialiser list, so it already names the scratch folder when
  // harness_ is constructed and when a test opens the store.
  CreationTest() : home_variable_("HOME", home_.path().string()) {}

  // Built from home_ and not from the HOME variable, so the path stays the same while a test has
  // HOME changed.
  fs::path docs_root() const { return home_.path() / ".quillop" / "tasks"; }
  fs::path docs_of(std::string const& id) const { return docs_root() / id; }
  // A missing root counts as no folders, so a test can require an empty set whether or not
  // creation got as far as making the root.
  std::set<std::string> docs_folders() const {
    return fs::exists(docs_root()) ? test_support::entries_of(docs_root())
                                   : std::set<std::string>{};
  }

  // Valid as it stands for ordinary creation, so a refusal comes from the field a test changed.
  // The workspace path is plain text here: no test makes that folder, and creation succeeds
  // without it.
  static TaskCreateDirectInput request() {
    TaskCreateDirectInput input;
    input.name = "Write the weekly report";
    input.executor = task_center::TaskExecutor::agent;
    input.workspace_id = "ws-1";
    input.workspace_path = "/home/me/project";
    input.task_md_content = "# Report\n\nCollect the numbers.\n";
    return input;
  }

  // Takes the request by value: a caller that passes a named request keeps its own copy and can
  // compare the stored task with it afterwards.
  std::expected<task_center::Task, std::string> create(TaskCreateDirectInput input) {
    return harness_.run(harness_.store().create_direct(std::move(input)));
  }
  // The second entry to the store. It demands a supported managed kind, whereas create() refuses
  // any kind that is not blank.
  std::expected<task_center::Task, std::string> create_managed(TaskCreateDirectInput input) {
    return harness_.run(harness_.store().create_system_managed_direct(std::move(input)));
  }

  std::vector<std::string> event_texts() { return testing::event_texts(harness_.neighbours()); }

  // Declaration order matters for these three members. The folder must exist before its path goes
  // into HOME, and destruction runs backwards: the harness goes first, then the HOME override,
  // then the folder.
  test_support::ScratchDir home_;
  process::testing::ScopedVariable home_variable_;
  testing::StoreHarness harness_;
};

TEST_F(CreationTest, direct_creation_stores_the_request_as_a_todo_task_with_its_task_md) {
  test_support::LogCapture logs;
  harness_.open();
  auto input = request();
  // The spaces here and around the workspace path are deliberate: the name must be stored with
  // them, while the path must come back trimmed.
  input.name = "  Write the weekly report ";
  input.workspace_path = " /home/me/project\t";
  input.description = "numbers of the week";
  input.run_mode = task_center::TaskRunMode::single_session;
  // A blank cron expression passes validation and is stored as given, although a non-blank
  // malformed one is refused.
  input.cron_expression = "  ";
  input.model = "gpt";
  input.provider_id = "openrouter";
  input.preselected_session_id = "s-1";
  input.runtime_config = boost::json::value{{"depth", 2}};
  input.mcp_enabled_servers = std::vector<std::string>{"files"};
  input.source_thought_id = "thought-1";
  // The unsorted order and the repeated "b" must both survive, since tags are neither sorted nor
  // made unique.
  input.tags = {"b", "a", "b"};
  input.worktree_mode = true;
  // A blank kind counts as none, so the ordinary entry accepts it and the stored task has no
  // managed kind.
  input.managed_kind = " ";

  auto created = create(input);
  ASSERT_TRUE(created) << created.error();
  // Read after the creation yet expected to equal its timestamps, so the comparison relies on the
  // harness clock standing still in between.
  auto const now = harness_.now();

  task_center::Task expected;
  expected.id = created->id;
  expected.name = "  Write the weekly report ";
  expected.executor = task_center::TaskExecutor::agent;
  expected.description = "numbers of the week";
  expected.workspace_id = "ws-1";
  expected.workspace_path = "/home/me/project";
  expected.execution_mode = task_center::TaskExecutionMode::once;
  expected.run_mode = task_center::TaskRunMode::single_session;
  expected.cron_expression = "  ";
  expected.model = "gpt";
  expected.provider_id = "openrouter";
  expected.preselected_session_id = "s-1";
  // The request names a provider but no runtime, and creation fills in "builtin". With neither
  // given the runtime stays unset, and a runtime that is given is kept.
  expected.runtime = "builtin";
  expected.runtime_config = boost::json::value{{"depth", 2}};
  expected.mcp_enabled_servers = std::vector<std::string>{"files"};
  expected.source_thought_id = "thought-1";
  expected.status = TaskStatus::todo;
  expected.tags = {"b", "a", "b"};
  expected.created_at = now;
  expected.updated_at = now;
  expected.worktree_mode = true;
  // Creation itself is the first history entry. It has no earlier status, and its time is the same
  // value as created_at and updated_at.
  expected.status_history = {task_center::StatusTransition{
      std::nullopt, TaskStatus::todo, now, task_center::TransitionActor::user, "created (direct)",
      task_center::TransitionSource::ui}};
  EXPECT_EQ(*created, expected);

  // Printing the parsed id must give the same text back, which shows that it is already in
  // canonical form.
  auto const parsed = time::Uuid::parse(created->id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), created->id);
  // In the 8-4-4-4-12 layout the hyphens stand at indexes 8 and 13, so index 14 holds the version
  // digit; 4 marks a random UUID.
  EXPECT_EQ(created->id[14], '4');

  EXPECT_EQ(harness_.get(created->id), expected);
  EXPECT_EQ(harness_.read_tasks(), std::vector<task_center::Task>{expected});
  EXPECT_EQ(test_support::read_file(docs_of(created->id) / "task.md"), input.task_md_content);
  // The document must be alone in its folder, so a temporary file left over from writing it would
  // fail here.
  EXPECT_EQ(test_support::entries_of(docs_of(created->id)), std::set<std::string>{"task.md"});

  // Comparing the whole list also proves that exactly one event was sent. The text is matched
  // literally, so the key order and the null for "from" count too.
  EXPECT_EQ(event_texts(),
            std::vector<std::string>{
                "task:status-changed {\"actor\":\"user\",\"at\":" + std::to_string(now) +
                ",\"event\":\"created\",\"from\":null,\"message\":\"created (direct)\",\"source\":"
                "\"ui\",\"taskId\":\"" +
                created->id + "\",\"to\":\"todo\"}"});
  EXPECT_EQ(logs.count(log::LogLevel::info, "[task] created direct id=" + created->id +
                                                " name=  Write the weekly report "),
            1u);
}

TEST_F(CreationTest,
       system_managed_creation_keeps_the_trimmed_kind_and_is_announced_by_the_system) {
  test_support::LogCapture logs;
  harness_.open();
  auto input = request();
  input.managed_kind = "  memory_molt \n";
  // An empty document is accepted and does not stop the creation.
  input.task_md_content = "";

  auto created = create_managed(input);
  ASSERT_TRUE(created) << created.error();
  auto const now = harness_.now();
  EXPECT_EQ(created->managed_kind, "memory_molt");
  ASSERT_EQ(created->status_history.size(), 1u);
  // The same first entry as for ordinary creation, except that actor, message and source name the
  // system and the scheduler in place of the user and the UI.
  EXPECT_EQ(created->status_history[0],
            (task_center::StatusTransition{
                std::nullopt, TaskStatus::todo, now, task_center::TransitionActor::system,
                "created (system-managed)", task_center::TransitionSource::scheduler}));
  EXPECT_EQ(harness_.read_tasks(), std::vector<task_center::Task>{*created});
  EXPECT_EQ(test_support::read_file(docs_of(created->id) / "task.md"), "");
  EXPECT_EQ(event_texts(),
            std::vector<std::string>{
                "task:status-changed {\"actor\":\"system\",\"at\":" + std::to_string(now) +
                ",\"event\":\"created\",\"from\":null,\"message\":\"created (system-managed)\","
                "\"source\":\"scheduler\",\"taskId\":\"" +
                created->id + "\",\"to\":\"todo\"}"});
  EXPECT_EQ(logs.count(log::LogLevel::info, "[task] created direct id=" + created->id + " name="),
            1u);
}

TEST_F(CreationTest, refused_requests_change_nothing_and_say_why) {
  harness_.open();
  std::string const pairing =
      "providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model";
  struct Case {
    std::string label;
    // Selects the entry point: true sends the request through create_managed(), false through
    // create().
    bool system_managed;
    std::function<void(TaskCreateDirectInput&)> edit;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"managed kind through the ordinary surface", false,
       [](auto& r) { r.managed_kind = "memory_molt"; },
       "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces"},
      {"unsupported managed kind through the ordinary surface", false,
       [](auto& r) { r.managed_kind = "x"; },
       "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces"},
      {"system-managed without a kind", true, [](auto&) {},
       "system managed task requires a supported managedKind"},
      {"system-managed with a blank kind", true, [](auto& r) { r.managed_kind = "  "; },
       "system managed task requires a supported managedKind"},
      {"system-managed with another kind", true, [](auto& r) { r.managed_kind = "memory"; },
       "system managed task requires a supported managedKind"},
      {"loop before the name", false,
       [](auto& r) {
         // Two faults at once: the error that comes back shows which check runs first. Here the
         // loop mode is reported and the empty name is not.
         r.execution_mode = task_center::TaskExecutionMode::loop;
         r.name = "";
       },
       "Loop task mode is retired; use a Session Goal"},
      {"blank workspace path before the name", false,
       [](auto& r) {
         // The same method for the path: it is blank after trimming and is reported ahead of the
         // empty name.
         r.workspace_path = "  ";
         r.name = "";
       },
       "workspacePath is empty"},
      {"relative workspace path", false, [](auto& r) { r.workspace_path = " work/project "; },
       "workspacePath must be absolute: work/project"},
      {"blank name", false, [](auto& r) { r.name = " \t "; }, "task name is empty"},
      {"name of 121 characters", false, [](auto& r) { r.name = std::string(121, 'n'); },
       "task name exceeds 120 chars"},
      {"command trigger without executable", false,
       [](auto& r) {
         // The executable holds only spaces, so this case passes only if it is trimmed before the
         // emptiness check.
         task_center::TaskTrigger trigger;
         task_center::CommandDetector command;
         command.command.executable = "  ";
         trigger.detector = command;
         r.trigger = trigger;
       },
       "trigger command executable is empty"},
      {"provider without model", false, [](auto& r) { r.provider_id = "openrouter"; }, pairing},
      {"codex with a provider", false,
       [](auto& r) {
         // A model is set as well, so the pairing rule is satisfied and the refusal can only come
         // from the runtime.
         r.provider_id = "openrouter";
         r.model = "m";
         r.runtime = "codex";
       },
       "外部 runtime 'codex' 自管 provider — 不允许同时指定 providerId（请在该 runtime "
       "自身的设置中切换 provider）"},
      {"invalid cron expression", false, [](auto& r) { r.cron_expression = "every day"; },
       "cron expression invalid: Invalid cron expression 'every day': expected 5-7 fields, got 2"},
      {"cron expression in an unknown zone", false,
       [](auto& r) {
         // Five valid fields, so the expression itself is sound and the time zone alone causes the
         // error.
         r.cron_expression = "0 9 * * *";
         r.cron_timezone = "Mars/Olympus";
       },
       "cron expression invalid: Invalid timezone 'Mars/Olympus' for cron expression"},
  };
  // The cases share one store. An accepted request would spoil the checks after the loop, so
  // ASSERT ends the test at the first one.
  for (auto const& c : cases) {
    auto input = request();
    c.edit(input);
    auto result = c.system_managed ? create_managed(input) : create(input);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
  }
  // Validation comes before any write: even the tasks file has not been created after the whole
  // series of refusals.
  EXPECT_FALSE(harness_.tasks_file_exists());
  EXPECT_TRUE(docs_folders().empty());
  EXPECT_TRUE(harness_.neighbours().events().empty());
  EXPECT_TRUE(harness_.run(harness_.store().list({})).empty());
}

TEST_F(CreationTest, accepted_edge_requests) {
  harness_.open();
  struct Case {
    std::string label;
    std::function<void(TaskCreateDirectInput&)> edit;
    std::function<void(task_center::Task const&)> check;
  };
  std::vector<Case> const cases = {
      {"name of 120 multi-byte characters",
       [](auto& r) {
         r.name.clear();
         // The limit counts characters and not bytes: 120 of these at two bytes each give a name
         // of 240 bytes, which is still accepted.
         for (int i = 0; i < 120; ++i) r.name += "é";
       },
       [](auto const& t) { EXPECT_EQ(t.name.size(), 240u); }},
      {"codex with a model only",
       [](auto& r) {
         // The counterpart of the refused codex request: a model without a provider is allowed,
         // and no provider is filled in.
         r.model = "m";
         r.runtime = "codex";
       },
       [](auto const& t) {
         EXPECT_EQ(t.runtime, "codex");
         EXPECT_FALSE(t.provider_id);
       }},
      {"provider with a runtime of its own",
       [](auto& r) {
         r.provider_id = "p";
         r.model = "m";
         r.runtime = "claude";
       },
       [](auto const& t) { EXPECT_EQ(t.runtime, "claude"); }},
      {"valid cron expression in a zone, stored untrimmed",
       [](auto& r) {
         r.execution_mode = task_center::TaskExecutionMode::scheduled;
         // The surrounding spaces do not make the expression invalid, and they are stored with it.
         r.cron_expression = " 0 9 * * 1-5 ";
         r.cron_timezone = "Europe/Berlin";
       },
       [](auto const& t) {
         EXPECT_EQ(t.cron_expression, " 0 9 * * 1-5 ");
         EXPECT_EQ(t.cron_timezone, "Europe/Berlin");
       }},
      {"nothing optional given", [](auto&) {},
       [](auto const& t) {
         EXPECT_FALSE(t.runtime);
         EXPECT_FALSE(t.managed_kind);
         EXPECT_TRUE(t.tags.empty());
         EXPECT_TRUE(t.session_ids.empty());
         EXPECT_EQ(t.execution_count, 0u);
       }},
  };
  for (auto const& c : cases) {
    auto input = request();
    c.edit(input);
    auto result = create(input);
    ASSERT_TRUE(result) << c.label << ": " << result.error();
    SCOPED_TRACE(c.label);
    c.check(*result);
    EXPECT_EQ(harness_.get(result->id), *result);
  }
  // The store is not reset between cases, so the file must end up with one record for each of
  // them.
  EXPECT_EQ(harness_.read_tasks().size(), cases.size());
}

// Equal content is not treated as a duplicate: each call gets its own id, folder, record and
// event.
TEST_F(CreationTest, two_creations_from_one_request_are_two_tasks) {
  harness_.open();
  auto first = create(request());
  auto second = create(request());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(docs_folders(), (std::set<std::string>{first->id, second->id}));
  EXPECT_EQ(harness_.read_tasks().size(), 2u);
  EXPECT_EQ(harness_.neighbours().events().size(), 2u);
}

TEST_F(CreationTest, a_read_only_store_refuses_before_any_folder_is_made) {
  // Must be written before the store opens, because the content is validated at opening and the
  // failure makes the store read-only.
  harness_.write_tasks_file("not a task\n");
  harness_.open();
  ASSERT_TRUE(harness_.store().read_only_reason());
  auto result = create(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Task store is read-only because startup validation failed: " +
                                *harness_.store().read_only_reason());
  EXPECT_TRUE(docs_folders().empty());
  // The unreadable file must keep its exact content, so that nothing in it is lost to a rewrite.
  EXPECT_EQ(harness_.read_tasks_file(), "not a task\n");
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(CreationTest, a_failed_rewrite_removes_the_new_folder_and_keeps_the_store) {
  harness_.open();
  auto kept = create(request());
  ASSERT_TRUE(kept);
  // Snapshot of the file with one good record, compared byte for byte after the failed rewrite.
  auto const before = harness_.read_tasks_file();
  // Drops the first task's event, so the empty list at the end speaks for the failed creation
  // alone.
  harness_.neighbours().clear();
  // A folder where the temporary file must be created makes the rewrite fail.
  fs::create_directories(harness_.temporary_path() / "blocker");

  auto result = create(request());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to open tasks tmp: ")) << result.error();
  // The document folder is made before the record is committed, so a failed commit has to take it
  // away again. Only the first task's folder may remain.
  EXPECT_EQ(docs_folders(), std::set<std::string>{kept->id});
  EXPECT_EQ(harness_.read_tasks_file(), before);
  // Asks the running store as well as the file: the failed task must not linger in memory either.
  auto const listed = harness_.run(harness_.store().list({}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kept->id);
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(CreationTest, a_documents_root_that_is_a_file_fails_the_folder_creation) {
  harness_.open();
  // Makes ".quillop" but not "tasks", leaving that name free for the plain file that blocks the
  // folder.
  fs::create_directories(docs_root().parent_path());
  put_file(docs_root(), "not a folder");

  auto result = create(request());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create task doc dir: ")) << result.error();
  // The folder step fails first, so the tasks file is not even begun and no record can point to a
  // missing document.
  EXPECT_FALSE(harness_.tasks_file_exists());
  EXPECT_TRUE(harness_.neighbours().events().empty());
}

TEST_F(CreationTest, without_a_home_folder_nothing_is_created) {
  harness_.open();
  // Set after opening, so the missing folder is noticed by the creation itself. This inner
  // override ends before the fixture's own, which keeps the restoring of HOME in the right order.
  process::testing::ScopedVariable no_home("HOME", std::nullopt);
  auto result = create(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot resolve quillop data dir for task docs");
  EXPECT_FALSE(harness_.tasks_file_exists());
}

}  // namespace
}  // namespace quillop::task_store
