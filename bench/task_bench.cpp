// Reading and writing a store's worth of task lines: 10,000 tasks with 50 status-history
// entries each, the size the task store's commit budget is planned for. Each figure is per
// task (items_per_second); the baselines parse and write the same lines as free JSON
// values, with no record rules.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "json/json.hpp"
#include "task_center/task.hpp"

namespace {

using quillop::task_center::Task;

// Each benchmark below handles the whole set once per iteration, because `set_counters` multiplies
// the iterations by this number to get its per-task figure.
constexpr int task_count = 10'000;
constexpr int history_length = 50;

// The task depends on `index` alone, so each run measures the same lines. Index 25 gives "task-25"
// in "workspace-5" (25 % 20), and 20 workspaces are shared by all the tasks.
Task make_task(int index) {
  using namespace quillop::task_center;
  Task task;
  task.id = "task-" + std::to_string(index);
  task.name = "Nightly report " + std::to_string(index);
  task.executor = TaskExecutor::agent;
  task.description = "Summarise what changed in the workspace since the last run";
  task.workspace_id = "workspace-" + std::to_string(index % 20);
  task.workspace_path = "/home/user/projects/workspace-" + std::to_string(index % 20);
  task.execution_mode = TaskExecutionMode::recurring;
  task.run_mode = TaskRunMode::single_session;
  task.end_conditions = TaskEndConditions{1767225600000, 100u, true};
  task.interval_minutes = 60u;
  task.recurring_window = RecurringWindow{"Europe/Berlin", "08:00", "20:00"};
  task.trigger = TaskTrigger{TaskTriggerSource::time,
                             CommandDetector{TaskTriggerCommand{"check-changes", {"--since", "1h"}, std::nullopt}, 5000u}};
  task.model = "model-large";
  task.runtime_config = boost::json::object{{"source", "bundled"}, {"env", boost::json::object{{"A", "1"}}}};
  task.session_ids = {"session-" + std::to_string(index)};
  task.status = TaskStatus::running;
  task.tags = {"daily", "report"};
  task.created_at = 1767200000000 + index;
  task.updated_at = task.created_at + 1000;
  // 25, which is also how many of the 50 entries below move to `running` (the even `i`, 0 to 48).
  task.execution_count = history_length / 2;
  TaskStatus from = TaskStatus::todo;
  for (int i = 0; i < history_length; ++i) {
    StatusTransition change;
    // Only the first entry lacks a `from`; each later one starts where the one before ended, so
    // `i` = 1 goes from `running` to `verifying` and `i` = 2 back again.
    change.from = i == 0 ? std::nullopt : std::optional<TaskStatus>(from);
    change.to = i % 2 == 0 ? TaskStatus::running : TaskStatus::verifying;
    change.at = task.created_at + i * 60'000;
    change.actor = i % 3 == 0 ? TransitionActor::user : TransitionActor::system;
    // Ten of the 50 entries carry a message (`i` = 0, 5, up to 45), so the lines mix entries with
    // and without the optional text.
    if (i % 5 == 0) change.message = "run " + std::to_string(i);
    change.source = TransitionSource::scheduler;
    task.status_history.push_back(change);
    from = change.to;
  }
  return task;
}

// Built on the first call and kept for the rest of the program. The benchmarks call it ahead of
// their timed loops, so making the lines stays out of the figures.
std::vector<std::string> const& task_lines() {
  static std::vector<std::string> const lines = [] {
    std::vector<std::string> out;
    out.reserve(task_count);
    for (int i = 0; i < task_count; ++i) out.push_back(make_task(i).to_json_text());
    return out;
  }();
  return lines;
}

// Read back from `task_lines()` rather than taken from `make_task`, so the writers start from
// tasks as the reader yields them.
std::vector<Task> const& tasks() {
  static std::vector<Task> const all = [] {
    std::vector<Task> out;
    for (auto const& line : task_lines()) out.push_back(Task::deserialize(line).value());
    return out;
  }();
  return all;
}

// Call this after the timed loop: `iterations()` is still 0 before it. Three iterations report
// 30,000 items.
void set_counters(benchmark::State& state) {
  std::size_t bytes = 0;
  // The extra byte is the line's newline. It is credited even where a benchmark handles lines
  // without one, so bytes per second stay comparable between them.
  for (auto const& line : task_lines()) bytes += line.size() + 1;
  state.SetItemsProcessed(state.iterations() * task_count);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void read_tasks(benchmark::State& state) {
  auto const& lines = task_lines();
  for (auto _ : state) {
    for (auto const& line : lines) {
      auto task = Task::deserialize(line);
      if (!task) state.SkipWithError("a task line failed to read");
      benchmark::DoNotOptimize(task);
    }
  }
  set_counters(state);
}
BENCHMARK(read_tasks)->Unit(benchmark::kMillisecond);

void write_tasks(benchmark::State& state) {
  auto const& all = tasks();
  for (auto _ : state) {
    // A fresh string each iteration, so its growth to the whole file's size is part of the figure,
    // as it is in `baseline_serialize_values`.
    std::string file;
    for (auto const& task : all) {
      file += task.to_json_text();
      file += '\n';
    }
    benchmark::DoNotOptimize(file);
  }
  set_counters(state);
}
BENCHMARK(write_tasks)->Unit(benchmark::kMillisecond);

// Goes through a JSON value tree for each task. Each text is dropped before the next is made, so
// unlike `write_tasks` no joined file is built here.
void write_tasks_as_values(benchmark::State& state) {
  auto const& all = tasks();
  for (auto _ : state) {
    for (auto const& task : all) {
      auto text = quillop::json::serialize(task.to_json_value());
      benchmark::DoNotOptimize(text);
    }
  }
  set_counters(state);
}
BENCHMARK(write_tasks_as_values)->Unit(benchmark::kMillisecond);

void baseline_parse_values(benchmark::State& state) {
  auto const& lines = task_lines();
  for (auto _ : state) {
    for (auto const& line : lines) {
      // With an error code `parse` reports a malformed line here instead of throwing.
      boost::system::error_code error;
      auto value = boost::json::parse(line, error);
      if (error) state.SkipWithError("a task line failed to parse");
      benchmark::DoNotOptimize(value);
    }
  }
  set_counters(state);
}
BENCHMARK(baseline_parse_values)->Unit(benchmark::kMillisecond);

void baseline_serialize_values(benchmark::State& state) {
  // Parsed ahead of the loop, so only the serialising and joining is timed.
  std::vector<boost::json::value> values;
  for (auto const& line : task_lines()) values.push_back(boost::json::parse(line));
  for (auto _ : state) {
    std::string file;
    for (auto const& value : values) {
      file += boost::json::serialize(value);
      file += '\n';
    }
    benchmark::DoNotOptimize(file);
  }
  set_counters(state);
}
BENCHMARK(baseline_serialize_values)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
