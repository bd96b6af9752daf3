// The runtime's own costs against plain Asio:
//   - an uncontended async Mutex lock/unlock against a strand post round trip, the way plain
//     Asio code serialises access;
//   - spawn + join of a trivial task against a bare co_spawn with a completion;
//   - the stampedes a service's callers make: 1,000 tasks spawned at once and joined, and
//     1,000 tasks queued on one Mutex, each holding it for a cache check (two workers, then
//     four), against 1,000 bare co_spawns with a completion each.
// Each loop runs inside one coroutine on the runtime; times are wall-clock per iteration.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <vector>

namespace {

namespace asio = boost::asio;
using quillop::runtime::Mutex;
using quillop::runtime::Runtime;
using quillop::runtime::RuntimeOptions;

Runtime& bench_runtime() {
  static Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "qbench"});
  return runtime;
}

Runtime& four_worker_runtime() {
  static Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1, .name = "qbench4"});
  return runtime;
}

Runtime& one_worker_runtime() {
  static Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "qbench1"});
  return runtime;
}

Runtime& runtime_with(std::int64_t workers) {
  if (workers == 1) return one_worker_runtime();
  return workers == 4 ? four_worker_runtime() : bench_runtime();
}

constexpr int stampede = 1000;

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

using Handles = std::vector<quillop::runtime::JoinHandle<int>>;

// Spawns `stampede` tasks, each made by `make`, into `handles`.
template <class Make>
void spawn_stampede(Runtime& runtime, Handles& handles, Make make) {
  for (int i = 0; i < stampede; ++i) handles.push_back(runtime.spawn(make()));
}

// Joins every task of `handles`, in spawn order, and empties it.
asio::awaitable<void> join_all(Handles& handles) {
  for (auto& handle : handles) benchmark::DoNotOptimize(co_await handle.join());
  handles.clear();
}

void spawn_join_stampede(benchmark::State& state) {
  auto& runtime = runtime_with(state.range(0));
  runtime.block_on([](benchmark::State& state, Runtime& runtime) -> asio::awaitable<void> {
    Handles handles;
    handles.reserve(stampede);
    for (auto _ : state) {
      spawn_stampede(runtime, handles, [] { return trivial(); });
      co_await join_all(handles);
    }
  }(state, runtime));
}
BENCHMARK(spawn_join_stampede)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// What every caller of a cached token does: wait its turn on the one lock, look at the
// cache, go.
asio::awaitable<int> check_cache(Mutex& mutex, int const& cache) {
  auto guard = co_await mutex.lock();
  co_return cache;
}

void mutex_stampede(benchmark::State& state) {
  auto& runtime = runtime_with(state.range(0));
  Mutex mutex;
  int cache = 7;
  runtime.block_on([](benchmark::State& state, Runtime& runtime, Mutex& mutex, int& cache) -> asio::awaitable<void> {
    Handles handles;
    handles.reserve(stampede);
    for (auto _ : state) {
      spawn_stampede(runtime, handles, [&] { return check_cache(mutex, cache); });
      co_await join_all(handles);
    }
  }(state, runtime, mutex, cache));
}
BENCHMARK(mutex_stampede)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// The same queue, the lock taken first by the spawner so that all 1,000 wait, then passed
// from one to the next: the hand-offs alone, after the spawns.
void mutex_hand_off_chain(benchmark::State& state) {
  auto& runtime = runtime_with(state.range(0));
  Mutex mutex;
  int cache = 7;
  runtime.block_on([](benchmark::State& state, Runtime& runtime, Mutex& mutex, int& cache) -> asio::awaitable<void> {
    Handles handles;
    handles.reserve(stampede);
    for (auto _ : state) {
      state.PauseTiming();
      auto holder = mutex.try_lock();
      spawn_stampede(runtime, handles, [&] { return check_cache(mutex, cache); });
      while (mutex.waiter_count() < stampede) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      state.ResumeTiming();
      holder->unlock();
      co_await join_all(handles);
    }
  }(state, runtime, mutex, cache));
}
BENCHMARK(mutex_hand_off_chain)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// The floor: 1,000 bare co_spawns on strands of their own, each completing into a counter,
// and one wake of the waiting coroutine at the end.
void bare_co_spawn_stampede(benchmark::State& state) {
  auto& runtime = runtime_with(state.range(0));
  runtime.block_on([](benchmark::State& state, asio::io_context& io) -> asio::awaitable<void> {
    quillop::runtime::Notify done;
    std::atomic<int> left{0};
    for (auto _ : state) {
      left = stampede;
      for (int i = 0; i < stampede; ++i)
        asio::co_spawn(asio::make_strand(io), trivial(), [&](std::exception_ptr, int value) {
          benchmark::DoNotOptimize(value);
          if (left.fetch_sub(1) == 1) done.notify_one();
        });
      co_await done.notified();
    }
  }(state, runtime.io_context()));
}
BENCHMARK(bare_co_spawn_stampede)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
