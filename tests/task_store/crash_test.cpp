// A store killed at random points of its work: a child process creates,
// updates, moves and deletes tasks (500 operations in all), the parent kills it
// with SIGKILL after a seeded number of finished operations, reopens the store
// and checks what a crash may not break, then lets the next child go on from
// there.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "support/crash_round.hpp"
#include "support/scratch.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/task_store.hpp"

namespace quillop::task_store {
namespace {

namespace fs = std::filesystem;
using task_center::TaskStatus;

constexpr int kOperations = 500;
constexpr unsigned kSeed = 20261217;

// HOME for the duration of the test: task documents live under it.
class CrashHome {
 public:
  explicit CrashHome(fs::path home) {
    if (char const* value = std::getenv("HOME")) saved_ = value;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~CrashHome() { ::setenv("HOME", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

struct CrashStore {
  runtime::Runtime runtime{
      runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "crash"}};
  LifecycleRegistry control;
  LifecycleRegistry sessions;
  std::shared_ptr<TaskStore> store;

  explicit CrashStore(fs::path const& data)
      : store(TaskStore::open(data, StoreContext{.runtime = &runtime,
                                                 .task_control = &control,
                                                 .session_lifecycle = &sessions,
                                                 .neighbours = idle_neighbours()})) {}
  ~CrashStore() {
    store.reset();
    runtime.stop();
  }

  std::vector<Task> all() {
    task_center::TaskListFilter every;
    every.include_deleted = true;
    every.include_managed = true;
    return runtime.block_on(store->list(every));
  }
};

// A legal move from `from`, chosen by `roll`.
TaskStatus next_status(TaskStatus from, unsigned roll) {
  switch (from) {
    case TaskStatus::todo:
      return TaskStatus::running;
    case TaskStatus::running:
    case TaskStatus::verifying: {
      static constexpr TaskStatus out[] = {TaskStatus::done, TaskStatus::blocked,
                                           TaskStatus::stopped};
      return out[roll % 3];
    }
    case TaskStatus::done:
      return roll % 2 ? TaskStatus::archived : TaskStatus::todo;
    default:
      return TaskStatus::todo;
  }
}

// The child's work from operation `first` on; reports each finished operation
// with one byte on `report`. Never returns.
[[noreturn]] void run_crash_child(fs::path const& data, fs::path const& workspace, int first,
                                  int report) {
  CrashStore open(data);
  if (open.store->read_only_reason()) ::_exit(3);
  std::mt19937 pick(kSeed + static_cast<unsigned>(first));
  auto& rt = open.runtime;
  auto& store = *open.store;
  for (int op = first; op < kOperations; ++op) {
    auto live = rt.block_on(store.list(task_center::TaskListFilter{}));
    unsigned const roll = pick() % 100;
    if (live.empty() || roll < 35) {
      task_center::TaskCreateDirectInput input;
      input.name = "crash task " + std::to_string(op);
      input.workspace_id = "w-crash";
      input.workspace_path = workspace.string();
      input.task_md_content = "# Task " + std::to_string(op) + "\n\nDo the thing.\n";
      if (!rt.block_on(store.create_direct(std::move(input)))) ::_exit(4);
    } else {
      auto const& task = live[pick() % live.size()];
      if (roll < 65) {
        task_center::TaskUpdateInput input;
        input.id = task.id;
        input.name = "renamed at " + std::to_string(op);
        input.prompt = "# Updated at " + std::to_string(op) + "\n";
        (void)rt.block_on(store.update(std::move(input)));
      } else if (roll < 88) {
        TaskUpdateStatusInput move;
        move.id = task.id;
        move.status = next_status(task.status, pick());
        (void)rt.block_on(store.update_status(std::move(move)));
      } else {
        (void)rt.block_on(store.remove(task.id));
      }
    }
    char const done = 1;
    if (::write(report, &done, 1) != 1) ::_exit(5);
  }
  ::_exit(0);
}

// File events of the store's folders: the data folder ("tasks.jsonl" and its temporary),
// "tasks" and every task folder made in it (documents and their temporaries). Counting
// them lets a kill land in any phase of an operation, whatever the machine's speed.
class CrashFileEvents {
 public:
  explicit CrashFileEvents(fs::path const& data)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), docs_(data / "tasks") {
    fs::create_directories(docs_);
    watch(data);
    watch(docs_);
    for (auto const& entry : fs::directory_iterator(docs_))
      if (entry.is_directory()) watch(entry.path());
  }
  ~CrashFileEvents() { ::close(fd_); }
  int fd() const { return fd_; }

  // The events waiting now; new task folders are watched from here on.
  int drain() {
    int count = 0;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t const n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (char* at = buffer; at < buffer + n;) {
        auto const* event = reinterpret_cast<inotify_event const*>(at);
        ++count;
        if ((event->mask & IN_ISDIR) && (event->mask & IN_CREATE) && event->wd == docs_wd_ &&
            event->len > 0)
          watch(docs_ / event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  void watch(fs::path const& folder) {
    int const wd = ::inotify_add_watch(
        fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    if (folder == docs_) docs_wd_ = wd;
  }
  int fd_;
  fs::path docs_;
  int docs_wd_ = -1;
};

// Forks a child from operation `first`; kills it once `kill_after` file events have been
// seen (none: lets it finish). Answers how many operations it reported finished.
int run_crash_round(fs::path const& data, fs::path const& workspace, int first,
                    std::optional<int> kill_after) {
  CrashFileEvents events(data);
  return test_support::run_crash_round(
      [&](int report) { run_crash_child(data, workspace, first, report); },
      test_support::FileEvents{.fd = events.fd(), .drain = [&events] { return events.drain(); }},
      kill_after);
}

TEST(TaskStoreCrash, every_restart_after_a_kill_loads_writable_with_every_task_md) {
  test_support::ScratchDir scratch;
  CrashHome home(scratch.path());
  fs::path const data = scratch.path() / ".quillop";
  fs::path const workspace = scratch.path() / "workspace";
  fs::create_directories(data);
  fs::create_directories(workspace);

  std::mt19937 kills(kSeed);
  int done = 0;
  int rounds = 0;
  while (done < kOperations) {
    std::optional<int> kill_after;
    // Eight kills at seeded points, then the rest to the end.
    if (rounds < 8) kill_after = 1 + static_cast<int>(kills() % 300);
    done += run_crash_round(data, workspace, done, kill_after);
    ++rounds;
    if (::testing::Test::HasFailure()) return;

    CrashStore reopened(data);
    ASSERT_FALSE(reopened.store->read_only_reason())
        << "after round " << rounds << ": " << *reopened.store->read_only_reason();
    ASSERT_TRUE(reopened.store->ensure_writable());
    for (auto const& task : reopened.all()) {
      if (task.dispatch_origin != task_center::TaskDispatchOrigin::direct) continue;
      EXPECT_TRUE(fs::is_regular_file(reopened.store->docs_root() / task.id / "task.md"))
          << "round " << rounds << ": task " << task.id << " has no task.md";
    }
  }
  EXPECT_GE(rounds, 9);
  CrashStore last(data);
  EXPECT_GT(last.all().size(), 50u) << "the workload created too few tasks to mean anything";
}

// An edit of name and document killed when its commit starts: the document comes first, so
// the restarted store may hold the old record, but never beside the old document (the edit's
// text lost in a temporary). Each round starts from a fresh store and task.
TEST(TaskStoreCrash, a_kill_at_the_commit_of_an_edit_finds_its_task_md_already_written) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    test_support::ScratchDir scratch;
    CrashHome home(scratch.path());
    fs::path const data = scratch.path() / ".quillop";
    fs::path const workspace = scratch.path() / "workspace";
    fs::create_directories(workspace);
    std::string id;
    {
      CrashStore open(data);
      task_center::TaskCreateDirectInput input;
      input.name = "before";
      input.workspace_id = "w-crash";
      input.workspace_path = workspace.string();
      input.task_md_content = "old text\n";
      auto created = open.runtime.block_on(open.store->create_direct(std::move(input)));
      ASSERT_TRUE(created.has_value()) << created.error();
      id = created->id;
    }
    // The commit's first file event in the data folder is its temporary's creation.
    test_support::FolderEvents commit_started(data, IN_CREATE);
    (void)test_support::run_crash_round(
        [&](int) {
          CrashStore open(data);
          task_center::TaskUpdateInput input;
          input.id = id;
          input.name = "after";
          input.prompt = "new text\n";
          (void)open.runtime.block_on(open.store->update(std::move(input)));
          ::_exit(0);
        },
        commit_started.events(), 1);

    CrashStore reopened(data);
    ASSERT_FALSE(reopened.store->read_only_reason());
    auto const tasks = reopened.all();
    ASSERT_EQ(tasks.size(), 1u);
    fs::path const folder = reopened.store->docs_root() / id;
    EXPECT_EQ(test_support::read_file(folder / "task.md"), "new text\n")
        << "the record is " << tasks.front().name;

    // The next write leaves the folder with the document alone.
    task_center::TaskUpdateInput again;
    again.id = id;
    again.prompt = "third text\n";
    ASSERT_TRUE(reopened.runtime.block_on(reopened.store->update(std::move(again))).has_value());
    EXPECT_EQ(test_support::entries_of(folder), std::set<std::string>{"task.md"});
  }
}

}  // namespace
}  // namespace quillop::task_store
