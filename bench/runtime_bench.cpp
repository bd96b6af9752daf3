// The runtime's own costs against plain Asio:
//   - an uncontended async Mutex lock/unlock against a strand post round trip, the way plain
//     Asio code serialises access;
//   - spawn + join of a trivial task against a bare co_spawn with a completion.
// Each loop runs inside one coroutine on the runtime; times are wall-clock per iteration.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using quillop::runtime::Mutex;
using quillop::runtime::Runtime;
using quillop::runtime::RuntimeOptions;

Runtime& bench_runtime() {
  static Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "qbench"});
  return runtime;
}

asio::awaitable<int> trivial() { co_return 1; }

void mutex_lock_unlock_uncontended(benchmark::State& state) {
  auto& runtime = bench_runtime();
  Mutex mutex;
  runtime.block_on([](benchmark::State& state, Mutex& mutex) -> asio::awaitable<void> {
    for (auto _ : state) {
      auto guard = co_await mutex.lock();
      benchmark::DoNotOptimize(guard.owns_lock());
    }
  }(state, mutex));
}
BENCHMARK(mutex_lock_unlock_uncontended)->UseRealTime();

void strand_post_round_trip(benchmark::State& state) {
  auto& runtime = bench_runtime();
  auto strand = asio::make_strand(runtime.io_context());
  runtime.block_on([](benchmark::State& state, asio::strand<asio::io_context::executor_type> strand) -> asio::awaitable<void> {
    for (auto _ : state) co_await asio::post(strand, asio::use_awaitable);
  }(state, strand));
}
BENCHMARK(strand_post_round_trip)->UseRealTime();

void spawn_join_round_trip(benchmark::State& state) {
  auto& runtime = bench_runtime();
  runtime.block_on([](benchmark::State& state, Runtime& runtime) -> asio::awaitable<void> {
    for (auto _ : state) {
      auto handle = runtime.spawn(trivial());
      auto result = co_await handle.join();
      benchmark::DoNotOptimize(result);
    }
  }(state, runtime));
}
BENCHMARK(spawn_join_round_trip)->UseRealTime();

void bare_co_spawn_round_trip(benchmark::State& state) {
  auto& runtime = bench_runtime();
  runtime.block_on([](benchmark::State& state, asio::io_context& io) -> asio::awaitable<void> {
    for (auto _ : state) {
      auto result = co_await asio::co_spawn(io.get_executor(), trivial(), asio::use_awaitable);
      benchmark::DoNotOptimize(result);
    }
  }(state, runtime.io_context()));
}
BENCHMARK(bare_co_spawn_round_trip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
