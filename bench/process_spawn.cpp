// Spawning and reaping /bin/true through a ChildTree against a bare posix_spawn + waitpid,
// and one /proc snapshot of the machine's processes.

#include "process/proc_process_table.hpp"
#include "process/spawn.hpp"
#include "runtime/clock.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

// Both spawn loops wait for their child before the next iteration, so the gap between the two
// figures is what the ChildTree adds to a bare spawn. Real time is used because the parent spends
// much of each iteration blocked, which CPU time would not show. The snapshot benchmark stands
// apart from them; its work depends on how many processes the machine runs, so it reports that
// number too.
extern char** environ;

namespace {

void bare_posix_spawn_and_waitpid(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(bare_posix_spawn_and_waitpid)->UseRealTime();

void child_tree_spawn_and_wait(benchmark::State& state) {
  using namespace quillop::process;
  SpawnOptions const options{.program = "/bin/true"};
  for (auto _ : state) {
    auto tree = spawn_process_group(options, Timings{}, quillop::runtime::system_clock());
    if (!tree) {
      state.SkipWithError("spawn failed");
      break;
    }
    auto status = tree->wait();
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(child_tree_spawn_and_wait)->UseRealTime();

void proc_snapshot(benchmark::State& state) {
  auto& table = quillop::process::system_process_table();
  size_t count = 0;
  for (auto _ : state) {
    auto snapshot = table.snapshot();
    // Overwritten each time, so the counter gives the size of the last snapshot, not an average.
    count = snapshot.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(proc_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
