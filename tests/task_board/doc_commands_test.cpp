// The task document commands through the one dispatcher, over a store in a scratch folder
// whose tasks keep their documents in the test home's "tasks" folder, and an opener that
// records how it was started.

#include "task_board/doc_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "framework/shell_open.hpp"
#include "support/command_harness.hpp"
#include "support/scratch.hpp"
#include "task_scheduler/control_fixture.hpp"
#include "task_store/task_docs.hpp"
#include "time/uuid.hpp"

namespace quillop::task_board {
namespace {

using task_center::Task;
using task_center::TaskStatus;
using task_scheduler::control_testing::control_task;
using task_scheduler::control_testing::ControlFixture;

// Reading, writing and opening all answer a managed task with this same text, and the tests
// compare it whole.
constexpr std::string_view kManaged =
    "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

std::filesystem::path folder_of(std::string const& id) {
  return *task_store::task_docs_dir(id);
}

// The opener stand-in: writes its argument count, its argument and whether that was a folder
// when it ran.
std::filesystem::path write_recorder(std::filesystem::path const& folder) {
  // The script writes opened.part and then moves it to opened. The waiting side looks only for the
  // final name, so it cannot pick up a record that is half written.
  auto const script = folder / "opener";
  auto const record = folder / "opened";
  test_support::write_file(script,
                           "#!/bin/sh\n"
                           "if [ -d \"$1\" ]; then kind=folder; else kind=missing; fi\n"
                           "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$kind\" > '" +
                               (folder / "opened.part").string() + "'\n" + "mv '" +
                               (folder / "opened.part").string() + "' '" + record.string() + "'\n");
  // The script is started as a program, so its owner needs the execute bit; the "#!" line then
  // hands it to sh.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

class DocCommandsTest : public ::testing::Test, public ControlFixture {
 protected:
  void SetUp() override {
    // Fresh ids: every test of the program shares the home's "tasks" folder.
    auto const suffix = time::Uuid::random_v4().to_string();
    todo_ = "todo-" + suffix;
    running_ = "run-" + suffix;
    deleted_ = "gone-" + suffix;
    managed_ = "managed-" + suffix;
    // Deletion here is a flag and a time on a record that otherwise stays, with status done. That
    // lets the tests tell a deleted task, which some commands still accept, from an unknown id.
    auto deleted = control_task(deleted_, TaskStatus::done);
    deleted.deleted = true;
    deleted.deleted_at = 2'000;
    auto managed = control_task(managed_, TaskStatus::todo);
    managed.managed_kind = "memory_gardener";
    open({control_task(todo_, TaskStatus::todo), control_task(running_, TaskStatus::running),
          deleted, managed});
    // Commands find the store and the opener among the application's managed objects, so both have
    // to be registered before the first call.
    app().manage(store_ptr());
    app().manage(std::make_shared<framework::ShellOpen>(write_recorder(scratch_.path()).string()));
  }
  framework::CommandResult call(std::string_view name, boost::json::object args) {
    return harness().call(doc_commands(), name, framework::Payload(boost::json::value(args)));
  }
  // gtest's fatal ASSERT macros cannot be used in a function that returns a value, so an
  // unexpected success is recorded here as a non-fatal failure.
  std::string error_of(framework::CommandResult const& result) {
    EXPECT_FALSE(result.has_value());
    return test_support::error_text(result);
  }
  // The opener's record, once it has run (waited for in real time, as long as a start needs).
  std::optional<std::string> opened() {
    auto const record = scratch_.path() / "opened";
    // The deadline uses the steady clock because the opener is a real process that the fixture's
    // own clock does not drive. On timeout the empty result makes the caller's comparison fail, so
    // the test does not hang.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(record)) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return test_support::read_file(record);
  }

  test_support::ScratchDir scratch_;
  std::string todo_, running_, deleted_, managed_;
};

TEST_F(DocCommandsTest, ReadingAnswersTheTextOrEmptyTextAndRefusesWhatIsNotADocument) {
  // alignment.md is present but empty and progress.md is not created at all; reading has to answer
  // empty text for both.
  std::filesystem::create_directories(folder_of(todo_));
  test_support::write_file(folder_of(todo_) / "task.md", "# Do\r\nit\n");
  test_support::write_file(folder_of(todo_) / "alignment.md", "");
  // A folder under the document's name exists yet cannot be read as a file. Unlike permission
  // bits, this forces the read error for root as well.
  std::filesystem::create_directories(folder_of(todo_) / "verify.md");
  std::filesystem::create_directories(folder_of(deleted_));
  test_support::write_file(folder_of(deleted_) / "verify.md", "checked");
  std::filesystem::create_directories(folder_of(running_));
  // The byte 0xff cannot occur in UTF-8, so this document exists and can be opened but is refused
  // as text.
  test_support::write_file(folder_of(running_) / "task.md", "bad \xff byte");

  struct Case {
    std::string id;
    std::string doc;
    std::optional<std::string> text;  // none: an error
    std::string error;                // the error, or its beginning for system texts
  };
  // Adding "x" to the managed id gives one that no task has, and the "not found" answer shows that
  // ids are matched whole. "Task" and "task.md" show the same for document names, in case and in
  // extension. The deleted task still answers with its text, so deletion does not close documents
  // to reading.
  std::vector<Case> const cases{
      {todo_, "task", "# Do\r\nit\n", ""},
      {todo_, "alignment", "", ""},
      {todo_, "progress", "", ""},
      {deleted_, "verify", "checked", ""},
      {managed_ + "x", "task", std::nullopt,
       R"({"code":"not_found","message":"task not found: )" + managed_ + R"(x"})"},
      {managed_, "task", std::nullopt, std::string(kManaged)},
      {todo_, "Task", std::nullopt,
       "unknown doc name: Task (expected task|verify|progress|alignment)"},
      {todo_, "task.md", std::nullopt,
       "unknown doc name: task.md (expected task|verify|progress|alignment)"},
      {todo_, "verify", std::nullopt, "read verify.md: "},
      {running_, "task", std::nullopt, "read task.md: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id + " " + c.doc);
    auto answer = call("cmd_task_read_doc", {{"id", c.id}, {"doc", c.doc}});
    if (c.text) {
      ASSERT_TRUE(answer.has_value()) << test_support::error_text(answer);
      EXPECT_EQ(*answer, boost::json::value(*c.text));
    } else if (c.error.ends_with(": ")) {
      // An expected error ending in ": " stands for a beginning only. For "read verify.md: " the
      // answer must start that way and go on for at least one more character, the system's reason,
      // whose wording is left open.
      auto const text = error_of(answer);
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << text;
    } else {
      EXPECT_EQ(error_of(answer), c.error);
    }
  }
  auto none = call("cmd_task_read_doc", {{"id", managed_}, {"doc", "verify"}});
  EXPECT_EQ(error_of(none), kManaged);
}

TEST_F(DocCommandsTest, WritingChecksTheNameFirstThenTheTaskThenItsStatus) {
  struct Case {
    std::string id;
    std::string doc;
    std::string error;
  };
  // Rows that break two rules at once show the order of the checks. "no-such-task" with "progress"
  // is refused for the document, while the same id with "task" gets past the name and fails on the
  // lookup. The deleted task, whose documents can be read, is refused here.
  std::vector<Case> const cases{
      {"no-such-task", "progress", "progress.md is AI-owned and not writable via this API"},
      {todo_, "alignment", "alignment.md is AI-owned and not writable via this API"},
      {"no-such-task", "Task", "unknown doc name: Task (expected task|verify|progress|alignment)"},
      {"no-such-task", "task", R"({"code":"not_found","message":"task not found: no-such-task"})"},
      {managed_, "task", std::string(kManaged)},
      {managed_, "verify", std::string(kManaged)},
      {deleted_, "verify", R"({"code":"already_deleted","message":"task has been deleted"})"},
      {running_, "task",
       R"({"code":"update_rejected_running","message":"cannot edit task fields while running/verifying"})"},
  };
  // Gives the running task a document with known text, so that the checks after the loop can show
  // that a refused write neither changed it nor left another file beside it.
  std::filesystem::create_directories(folder_of(running_));
  test_support::write_file(folder_of(running_) / "task.md", "as it was");
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id + " " + c.doc);
    EXPECT_EQ(
        error_of(call("cmd_task_write_doc", {{"id", c.id}, {"doc", c.doc}, {"content", "new"}})),
        c.error);
  }
  EXPECT_EQ(test_support::read_file(folder_of(running_) / "task.md"), "as it was");
  EXPECT_EQ(test_support::entries_of(folder_of(running_)), std::set<std::string>{"task.md"});
  // The refusal comes before any directory is made, so the deleted task still has no folder.
  EXPECT_FALSE(std::filesystem::exists(folder_of(deleted_)));
  // A task whose folder does not exist reads as empty text, and reading creates nothing.
  EXPECT_FALSE(std::filesystem::exists(folder_of(todo_)));
  auto empty = call("cmd_task_read_doc", {{"id", todo_}, {"doc", "verify"}});
  ASSERT_TRUE(empty.has_value()) << test_support::error_text(empty);
  EXPECT_EQ(*empty, boost::json::value(""));
  EXPECT_FALSE(std::filesystem::exists(folder_of(todo_)));
}

TEST_F(DocCommandsTest, AWrittenDocumentReadsBackByteForByteWithNoTemporaryLeft) {
  // Moves the clock away from where it stood when the store was opened, so the updated_at check at
  // the end sees a time stamped by the write itself.
  clock().advance(std::chrono::seconds(3));
  // A byte order mark, a CRLF, a tab, trailing blanks and two final newlines: any trimming or
  // newline conversion on the way in or out would change at least one of them.
  std::string const content = "\xef\xbb\xbf line one\r\n\ttwo  \n\n";
  auto written = call("cmd_task_write_doc", {{"id", todo_}, {"doc", "task"}, {"content", content}});
  ASSERT_TRUE(written.has_value()) << test_support::error_text(written);
  EXPECT_TRUE(written->is_null());
  // Just the document may remain, so whatever file the write used on the way has to be gone by the
  // time the command answers.
  EXPECT_EQ(test_support::entries_of(folder_of(todo_)), std::set<std::string>{"task.md"});
  auto read = call("cmd_task_read_doc", {{"id", todo_}, {"doc", "task"}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, boost::json::value(content));
  EXPECT_EQ(run(store().get(todo_))->updated_at, clock().system_now().count());
}

TEST_F(DocCommandsTest, OpeningCreatesTheFolderFirstAndHandsItToTheOpenerAlone) {
  // The folder must be absent at the start. The recorder tests its argument while it runs, so the
  // word "folder" in its record shows that the directory was made before the opener started. The
  // leading 1 is the argument count: the path is passed alone.
  ASSERT_FALSE(std::filesystem::exists(folder_of(deleted_)));
  auto answer = call("cmd_task_open_docs_dir", {{"id", deleted_}});
  ASSERT_TRUE(answer.has_value()) << test_support::error_text(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(opened(), "1|" + folder_of(deleted_).string() + "|folder\n");

  EXPECT_EQ(error_of(call("cmd_task_open_docs_dir", {{"id", "no-such-task"}})),
            R"({"code":"not_found","message":"task not found: no-such-task"})");
  EXPECT_EQ(error_of(call("cmd_task_open_docs_dir", {{"id", managed_}})), kManaged);
  // The managed task is refused before its folder would be made.
  EXPECT_FALSE(std::filesystem::exists(folder_of(managed_)));
}

TEST_F(DocCommandsTest, AnOpenerThatCannotStartIsNamedAfterTheFolderIsMade) {
  // Clearing drops the opener registered in SetUp so that another can take its place. The store
  // goes with it and has to be registered again, or the command would have no task to look up.
  app().state().clear();
  app().manage(store_ptr());
  app().manage(std::make_shared<framework::ShellOpen>((scratch_.path() / "missing").string()));
  EXPECT_EQ(error_of(call("cmd_task_open_docs_dir", {{"id", todo_}})),
            "open finder: No such file or directory");
  // The folder is made before the start is tried, so it is there although nothing opened it.
  EXPECT_TRUE(std::filesystem::is_directory(folder_of(todo_)));

  // A file where the folder should be.
  test_support::write_file(folder_of(running_), "not a folder");
  auto const text = error_of(call("cmd_task_open_docs_dir", {{"id", running_}}));
  EXPECT_TRUE(text.starts_with("mkdir task dir: ")) << text;
  // Takes the stray file away again, since the "tasks" folder is shared by the tests of this
  // program.
  std::filesystem::remove(folder_of(running_));
}

}  // namespace
}  // namespace quillop::task_board
