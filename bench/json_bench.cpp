// The strict reader and the writers against plain Boost.JSON on a 10,000-line file shaped
// like the task store's lines. Run: build/bench/bench/json_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/json.hpp"

namespace bench {

namespace json = quillop::json;

// Six benchmarks parse or write the same 10,000 task records, half through plain Boost.JSON or its
// values and half through the json library under test. lines() builds the records and writes them
// as text; values() and tasks() parse that text into the inputs of the writing benchmarks, so all
// sides work on the same data. Each of the three is built on first call and then kept for the
// whole process. The json_enum and json_record functions describe how the types map to JSON, and
// set_bytes() turns each run into a throughput.
enum class Status { todo, running, done, stopped };

// The std::type_identity argument carries no data: it selects the overload by type, and
// argument-dependent lookup through it reaches this namespace. A new Status value needs its
// spelling here.
json::Enum<Status> const& json_enum(std::type_identity<Status>) {
  static json::Enum<Status> const spellings(
      "TaskStatus", {{Status::todo, "todo"}, {Status::running, "running"}, {Status::done, "done"}, {Status::stopped, "stopped"}});
  return spellings;
}

struct Transition {
  Status from = Status::todo;
  Status to = Status::todo;
  std::int64_t at = 0;
  std::string actor;
  std::optional<std::string> message;
};

// Pairs each JSON key with a member pointer. The table is built once, and callers get a reference
// to that one static object.
json::Record<Transition> const& json_record(std::type_identity<Transition>) {
  static auto const record = json::Record<Transition>("StatusTransition")
                                 .required("from", &Transition::from)
                                 .required("to", &Transition::to)
                                 .required("at", &Transition::at)
                                 .required("actor", &Transition::actor)
                                 .optional("message", &Transition::message);
  return record;
}

struct Task {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Status status = Status::todo;
  std::string executor;
  std::string workspace_id;
  std::string workspace_path;
  std::string execution_mode;
  std::optional<std::string> run_mode;
  std::optional<std::uint32_t> interval_minutes;
  std::optional<std::string> cron_expression;
  std::optional<std::int64_t> dispatch_at;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
  std::optional<boost::json::value> runtime_config;
  std::vector<std::string> tags;
  std::vector<std::string> session_ids;
  std::vector<Transition> history;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_run_at;
  std::uint32_t run_count = 0;
  bool worktree_mode = false;
};

// Keys and fields do not always share a name: `history` is stored under "statusHistory", and the
// snake_case fields get camelCase keys. A field added to Task stays out of the JSON until it is
// listed here.
json::Record<Task> const& json_record(std::type_identity<Task>) {
  static auto const record = json::Record<Task>("Task")
                                 .required("id", &Task::id)
                                 .required("name", &Task::name)
                                 .optional("description", &Task::description)
                                 .required("status", &Task::status)
                                 .required("executor", &Task::executor)
                                 .required("workspaceId", &Task::workspace_id)
                                 .required("workspacePath", &Task::workspace_path)
                                 .required("executionMode", &Task::execution_mode)
                                 .optional("runMode", &Task::run_mode)
                                 .optional("intervalMinutes", &Task::interval_minutes)
                                 .optional("cronExpression", &Task::cron_expression)
                                 .optional("dispatchAt", &Task::dispatch_at)
                                 .optional("model", &Task::model)
                                 .optional("providerId", &Task::provider_id)
                                 .optional("runtimeConfig", &Task::runtime_config)
                                 .defaulted("tags", &Task::tags)
                                 .defaulted("sessionIds", &Task::session_ids)
                                 .defaulted("statusHistory", &Task::history)
                                 .required("createdAt", &Task::created_at)
                                 .required("updatedAt", &Task::updated_at)
                                 .optional("lastRunAt", &Task::last_run_at)
                                 .defaulted("runCount", &Task::run_count)
                                 .defaulted("worktreeMode", &Task::worktree_mode, json::Skip::when_false);
  return record;
}

// Everything is derived from the index, with no clock or random source, so each run of the program
// measures the same text. The differing remainders mix present and absent fields across the lines.
std::vector<std::string> const& lines() {
  static std::vector<std::string> const generated = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
      Task task;
      // Starting at 1,000,000 keeps the number at seven digits, from task-1000000 to task-1009999,
      // so the ids are all equally long.
      task.id = "task-" + std::to_string(1000000 + i);
      task.name = "Nightly report 夜间报告 #" + std::to_string(i);
      // Odd tasks carry quotes and a newline, which JSON must escape. This exercises the escaping
      // paths and still leaves each task on one line of text.
      if (i % 2) task.description = "Collects the \"numbers\" and writes\na summary";
      // Relies on the enumerators being numbered 0 to 3 without gaps: task 6 gives 2, which is
      // Status::done.
      task.status = static_cast<Status>(i % 4);
      task.executor = i % 3 ? "agent" : "user";
      task.workspace_id = "ws-" + std::to_string(i % 17);
      task.workspace_path = "/home/user/projects/project-" + std::to_string(i % 17);
      task.execution_mode = i % 5 ? "recurring" : "once";
      // Task 10 is "once" and leaves these three optionals empty; task 13 is "recurring" with an
      // interval of 60 + 13 % 7 = 66.
      if (i % 5) {
        task.run_mode = "single-session";
        task.interval_minutes = 60 + static_cast<std::uint32_t>(i % 7);
        task.cron_expression = "0 */2 * * *";
      }
      task.dispatch_at = 1700000000000 + i;
      task.model = "model-large";
      // Every fourth task, 2,500 in all, gets a nested object with a fraction, an array and an
      // integer. The result is dereferenced without a check because the text is a fixed literal.
      if (i % 4 == 0) task.runtime_config = *json::parse(R"({"temperature":0.7,"tools":["read","write"],"limit":4096})");
      task.tags = {"report", "nightly"};
      task.session_ids = {"s-" + std::to_string(i), "s-" + std::to_string(i + 1)};
      // Three transitions per task, with times one apart; the third alone has a message, so the
      // optional key is met both present and absent.
      for (int h = 0; h < 3; ++h)
        task.history.push_back(Transition{Status::todo, Status::running, 1700000000000 + h, "system",
                                          h == 2 ? std::optional<std::string>("started by the scheduler") : std::nullopt});
      task.created_at = 1700000000000;
      task.updated_at = 1700000500000 + i;
      task.last_run_at = 1700000400000;
      task.run_count = static_cast<std::uint32_t>(i);
      task.worktree_mode = i % 9 == 0;
      // The parsing benchmarks read what the record writer produces, so a change to that writer or
      // to the Task table also changes their input.
      out.push_back(json::to_text(task));
    }
    return out;
  }();
  return generated;
}

std::vector<boost::json::value> const& values() {
  static std::vector<boost::json::value> const parsed = [] {
    std::vector<boost::json::value> out;
    for (auto const& line : lines()) out.push_back(boost::json::parse(line));
    return out;
  }();
  return parsed;
}

// Reads the lines back instead of keeping the generated structs, so strict_write_record() starts
// from records that went through the reader.
std::vector<Task> const& tasks() {
  static std::vector<Task> const read = [] {
    std::vector<Task> out;
    for (auto const& line : lines()) out.push_back(*json::from_text<Task>(line));
    return out;
  }();
  return read;
}

// Called after the timed loop, when the iteration count is final: 3 iterations over 5 MB of lines
// count as 15 MB. The writing benchmarks use the size of the input lines too, not of their own
// output, which keeps all six on one scale.
void set_bytes(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto const& line : lines()) bytes += line.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// DoNotOptimize keeps the compiler from dropping a parse whose result is unused. Each result is
// destroyed within the loop, so freeing it is part of the measured time here and in the benchmarks
// below.
void plain_parse(benchmark::State& state) {
  for (auto _ : state)
    for (auto const& line : lines()) benchmark::DoNotOptimize(boost::json::parse(line));
  set_bytes(state);
}

void strict_parse_value(benchmark::State& state) {
  for (auto _ : state)
    for (auto const& line : lines()) benchmark::DoNotOptimize(json::parse(line));
  set_bytes(state);
}

// Goes from text all the way to a Task, so the gap to strict_parse_value() shows the cost or gain
// of filling the struct.
void strict_read_record(benchmark::State& state) {
  for (auto _ : state)
    for (auto const& line : lines()) benchmark::DoNotOptimize(json::from_text<Task>(line));
  set_bytes(state);
}

void plain_serialize(benchmark::State& state) {
  for (auto _ : state)
    for (auto const& value : values()) benchmark::DoNotOptimize(boost::json::serialize(value));
  set_bytes(state);
}

// Takes the same parsed values as plain_serialize(), so the two differ in the serializer alone.
void strict_serialize_sorted(benchmark::State& state) {
  for (auto _ : state)
    for (auto const& value : values()) benchmark::DoNotOptimize(json::serialize(value));
  set_bytes(state);
}

void strict_write_record(benchmark::State& state) {
  for (auto _ : state)
    for (auto const& task : tasks()) benchmark::DoNotOptimize(json::to_text(task));
  set_bytes(state);
}

// No iteration count is fixed, so the library repeats each benchmark until its timing is steady
// enough. They run in this order: the three readers, then the three writers, each group led by its
// plain Boost.JSON baseline.
BENCHMARK(plain_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_parse_value)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_read_record)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_serialize)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_serialize_sorted)->Unit(benchmark::kMillisecond);
BENCHMARK(strict_write_record)->Unit(benchmark::kMillisecond);

}  // namespace bench

// Stands outside the namespace because the macro defines main(), which has to be global.
BENCHMARK_MAIN();
