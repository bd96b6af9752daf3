// The cron projection of 5,000 tasks, each with a "task.md" and a run file of 20 records,
// against a baseline that reads the same "task.md" and run file and parses the file's last
// line. Every cron list answer projects every listed task, so the projection should cost
// little more than the two reads. Run: build/bench/programs/cron_projection_bench
//
// The program sets HOME to a temporary folder of its own before anything reads it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "fs/file_io.hpp"
#include "json/json.hpp"

namespace bench {

namespace fs = std::filesystem;
namespace cron_task = quillop::cron_task;
namespace task_center = quillop::task_center;

// Both benchmarks walk one fixture, which home() builds on its first call and keeps until the
// program exits, so writing the files falls outside the timed loops. Home creates a fresh folder,
// writes a document and a run file for each task, and keeps the task values in memory beside a
// BenchLink rooted at the document folder. The baseline opens the files itself and parses one
// record, while the projection is handed only the task and the link. Each pass counts the tasks
// whose files came through, and a short count marks the run as failed.
constexpr int kTasks = 5000;
constexpr int kRunsPerTask = 20;

// Only what the projection asks of the task center: the document folder and a due time.
class BenchLink final : public cron_task::TaskCenterLink {
 public:
  explicit BenchLink(fs::path root) : root_(std::move(root)) {}

  // The coroutine members answer at once and await nothing. A caller that reaches one gets an
  // empty value, false, a plain success or the error "unused", and no state changes.
  boost::asio::awaitable<std::optional<task_center::Task>> get(std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::vector<task_center::Task>> list(
      task_center::TaskListFilter) override {
    co_return std::vector<task_center::Task>{};
  }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>>
  update_status_with_task_control_held(std::string, task_center::TaskStatus,
                                       task_center::TransitionActor, task_center::TransitionSource,
                                       std::optional<std::string>,
                                       cron_task::TaskControlGuard const&) override {
    co_return std::unexpected(std::string("unused"));
  }
  // Joins the root and the id without touching the disk, so this version has no error to return,
  // and the baseline dereferences the result on that ground. The id "task-7" gives the folder
  // "task-7" below the root, where Home wrote that task's document.
  std::expected<fs::path, std::string> task_docs_dir(std::string const& id) const override {
    return root_ / id;
  }
  // The due time is derived from the update time alone, one minute later, so no schedule is
  // evaluated here. Task 2 was updated at 1740790802000 and is due at 1740790862000.
  std::expected<std::optional<quillop::time::Instant>, std::string> next_execution_at(
      task_center::Task const& task) const override {
    return quillop::time::instant_from_unix_millis(task.updated_at + 60'000);
  }
  boost::asio::awaitable<std::expected<void, std::string>> start_with_control_held(
      std::string, cron_task::TaskControlGuard const&) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> stop_with_control_held(
      std::string, cron_task::TaskControlGuard const&) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<bool> is_executing(std::string) override { co_return false; }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>> run_task_by_id_with_control(
      std::string, cron_task::TaskControlGuard const&) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel_pending_activation(
      std::string) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>> create_direct(
      task_center::TaskCreateDirectInput) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>> create_system_managed_direct(
      task_center::TaskCreateDirectInput) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>> create_migrated_with_id(
      std::string, task_center::TaskCreateDirectInput, task_center::TaskStatus, std::string) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>> import_legacy_execution_state(
      std::string, std::optional<std::int64_t>, std::string, std::uint32_t) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>> update_with_task_control_held(
      task_center::TaskUpdateInput, cron_task::TaskControlGuard const&) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<task_center::Task, std::string>> set_execution_session(
      std::string, std::string) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string) override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<void> initialize_scheduler(quillop::framework::AppHandle) override { co_return; }

 private:
  fs::path root_;
};

// Owns the folder on disk as well as the values that describe it. The unique_ptr and the declared
// destructor leave it neither copyable nor movable, so one object removes the folder once.
struct Home {
  fs::path path;
  std::vector<task_center::Task> tasks;
  std::unique_ptr<BenchLink> link;

  Home() {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
    // and becomes the path only after the call.
    std::string pattern = (fs::temp_directory_path() / "quillop-bench-cron-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
    fs::path const docs = path / ".quillop" / "tasks";
    link = std::make_unique<BenchLink>(docs);
    for (int i = 0; i < kTasks; ++i) {
      task_center::Task task;
      task.id = "task-" + std::to_string(i);
      task.name = "Task number " + std::to_string(i);
      task.workspace_path = "/home/user/projects/workspace-" + std::to_string(i % 10);
      // The three remainders make a mix that repeats every 12 tasks: task 0 is scheduled, has a
      // cron expression and is stopped, while task 1 is recurring, has none and is running. The
      // interval is set on all of them.
      task.execution_mode = i % 3 == 0 ? task_center::TaskExecutionMode::scheduled
                                       : task_center::TaskExecutionMode::recurring;
      task.dispatch_at = 1740790800000 + i;
      if (i % 2 == 0) task.cron_expression = "0 9 * * *";
      task.interval_minutes = 30;
      task.status =
          i % 4 == 0 ? task_center::TaskStatus::stopped : task_center::TaskStatus::running;
      task.session_ids = {"session-a-" + std::to_string(i), "session-b-" + std::to_string(i)};
      task.created_at = 1740790800000;
      task.updated_at = 1740790800000 + i * 1000;
      task.status_history.push_back({.from = std::nullopt,
                                     .to = task_center::TaskStatus::todo,
                                     .at = task.created_at,
                                     .actor = task_center::TransitionActor::user,
                                     .message = "created",
                                     .source = task_center::TransitionSource::ui});
      fs::create_directories(docs / task.id);
      std::ofstream(docs / task.id / "task.md")
          << "# " << task.name << "\n\nSummarise the new issues of the day and post the digest.\n";
      // This path comes from the library and not from `docs`, so it is asked for only after HOME
      // has been set. The parent folder may exist already, which create_directories accepts.
      auto const runs = cron_task::run_record_path(task.id);
      fs::create_directories(runs.parent_path());
      std::ofstream out(runs, std::ios::binary);
      for (int run = 0; run < kRunsPerTask; ++run) {
        // One JSON record per line, each closed by a newline. Runs 0, 5, 10 and 15 fail with
        // "timed out"; the last one, run 19, succeeds with a duration of 1019 and no error, and it
        // is the record the baseline parses.
        out << quillop::json::to_text(cron_task::CronRunRecord{
                   .ts = 1740790800000 + run * 60'000,
                   .ok = run % 5 != 0,
                   .duration_ms = 1000u + static_cast<unsigned>(run),
                   .content = "The digest was posted with " + std::to_string(run) + " items.",
                   .error = run % 5 == 0 ? std::optional<std::string>("timed out") : std::nullopt})
            << "\n";
      }
      // The move comes last because the paths and the document above still read the task's id and
      // name.
      tasks.push_back(std::move(task));
    }
  }
  ~Home() {
    // With an error_code the removal reports failure without throwing, and an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Home const& home() {
  // Whichever benchmark asks first builds the fixture, so a run filtered down to one of them still
  // finds its files.
  static Home const instance;
  return instance;
}

// The baseline: the two reads and the parse of the last run record, nothing else.
void BM_read_prompt_and_last_run(benchmark::State& state) {
  auto const& h = home();
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto const& task : h.tasks) {
      auto prompt = quillop::fs::read_file(*h.link->task_docs_dir(task.id) / "task.md");
      auto runs = quillop::fs::read_file(cron_task::run_record_path(task.id));
      // A file that cannot be read is left out of the count, which the check after the loop then
      // notices.
      if (!prompt || !runs) continue;
      // The view points into `runs`, which has to stay alive until the record is parsed. Trailing
      // newlines are cut first, since otherwise the search below would stop at the final one and
      // leave an empty last line.
      std::string_view lines = *runs;
      while (lines.ends_with('\n')) lines.remove_suffix(1);
      // For "a\nb" the newline is at 1 and the record starts at 2; a file with a single line gives
      // npos and is parsed whole.
      auto const start = lines.rfind('\n');
      auto record = quillop::json::from_text<cron_task::CronRunRecord>(
          start == std::string_view::npos ? lines : lines.substr(start + 1));
      if (record) ++found;
      benchmark::DoNotOptimize(prompt);
      benchmark::DoNotOptimize(record);
    }
    if (found != h.tasks.size()) state.SkipWithError("a run record did not read");
  }
  // An item is one task, so the reported rate is tasks per second and not passes over the whole
  // set.
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_read_prompt_and_last_run)->Unit(benchmark::kMillisecond);

void BM_task_to_cron(benchmark::State& state) {
  auto const& h = home();
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto const& task : h.tasks) {
      auto row = cron_task::task_to_cron(task, h.link.get());
      // The fixture puts neither the prompt nor a run's outcome into the task value, so a row that
      // shows both got them from the files.
      if (row.last_run_ok && !row.prompt.empty()) ++found;
      benchmark::DoNotOptimize(row);
    }
    if (found != h.tasks.size()) state.SkipWithError("a projection missed its files");
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_task_to_cron)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
