#include "runtime/runtime.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillop::runtime {

namespace asio = boost::asio;

namespace detail {

// The live tasks, for `stop` to abort and `live_task_count` to count: intrusive lists in
// shards of their own lock, so that spawns and ends on several workers seldom meet on one
// lock, and neither allocates.
class TaskRegistry {
 public:
  TaskRegistry() = default;
  TaskRegistry(TaskRegistry const&) = delete;
  TaskRegistry& operator=(TaskRegistry const&) = delete;

  // Lists `task`; false (and nothing listed) once `close` has begun.
  bool enlist(std::shared_ptr<TaskCore> const& task) {
    // Each thread deals its spawns round the shards: a stampede from one spawner spreads
    // over all of them, and no counter is shared between threads.
    thread_local std::size_t next_shard = 0;
    auto const index = next_shard++ % shard_count;
    auto& shard = shards_[index];
    std::lock_guard lock(shard.mutex);
    if (shard.closed) return false;
    auto& listing = task->listing;
    listing.shard = index;
    listing.self = task;
    listing.previous = nullptr;
    listing.next = shard.head;
    if (shard.head) shard.head->listing.previous = task.get();
    shard.head = task.get();
    ++shard.count;
    return true;
  }

  // Takes a task off the list once it has finished; does nothing for one not listed.
  void delist(TaskCore& task) {
    std::shared_ptr<TaskCore> self;  // released after the unlock
    bool closing = false;
    {
      auto& shard = shards_[task.listing.shard];
      std::lock_guard lock(shard.mutex);
      auto& listing = task.listing;
      if (!listing.self) return;
      if (listing.previous)
        listing.previous->listing.next = listing.next;
      else
        shard.head = listing.next;
      if (listing.next) listing.next->listing.previous = listing.previous;
      listing.previous = listing.next = nullptr;
      self = std::move(listing.self);
      --shard.count;
      closing = shard.closed;
    }
    // Only `stop` waits for the count to fall, and only after it closed the shards.
    if (closing) {
      { std::lock_guard lock(drained_mutex_); }
      drained_.notify_all();
    }
  }

  // Refuses new tasks from now on and gives every listed one.
  std::vector<std::shared_ptr<TaskCore>> close() {
    std::vector<std::shared_ptr<TaskCore>> listed;
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      shard.closed = true;
      for (auto* task = shard.head; task; task = task->listing.next) listed.push_back(task->listing.self);
    }
    return listed;
  }

  // Waits up to `grace` for every listed task to be delisted. Requires: `close` ran.
  void wait_drained(std::chrono::milliseconds grace) {
    std::unique_lock lock(drained_mutex_);
    drained_.wait_for(lock, grace, [this] { return count() == 0; });
  }

  std::size_t count() const {
    std::size_t total = 0;
    for (auto const& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      total += shard.count;
    }
    return total;
  }

  // For a runtime that goes while tasks have not finished (they outlived `stop`'s grace):
  // lets go of every listed task, and of their executors on `context`, which goes next.
  void release_all(asio::execution_context const& context) {
    for (auto& shard : shards_) {
      std::vector<std::shared_ptr<TaskCore>> listed;
      {
        std::lock_guard lock(shard.mutex);
        for (auto* task = shard.head; task;) {
          auto* next = task->listing.next;
          task->listing.previous = task->listing.next = nullptr;
          listed.push_back(std::move(task->listing.self));
          task = next;
        }
        shard.head = nullptr;
        shard.count = 0;
      }
      for (auto& task : listed) task->release_executor_of(context);
    }
  }

 private:
  static constexpr std::size_t shard_count = 16;

  // A cache line each, so that locking one shard does not slow its neighbours.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    // Guarded by mutex.
    TaskCore* head = nullptr;
    std::size_t count = 0;
    bool closed = false;
  };

  std::array<Shard, shard_count> shards_;
  std::mutex drained_mutex_;
  std::condition_variable drained_;
};

// Asio wakes a sleeping thread for new work with one condition-variable signal, and the C
// library's condition variable can lose such a signal when threads wait and wake under load
// (sourceware bug 25847): the work then stayed queued, with every thread asleep, until
// something else was queued, which might be never (a task that did not start, an abort or a
// wake-up that did not arrive, a blocking job that did not run). With a timer always pending
// on the workers' context and on the blocking pool, one idle thread of each sleeps in the
// reactor for at most this long instead of on the condition; when it wakes it runs what is
// queued, so a lost signal delays work by at most this much.
constexpr auto wake_check_period = std::chrono::milliseconds(250);

// One such timer, re-armed by its only handler (one wait pending at a time) until `end`.
// `executor` runs one handler at a time for it: the workers' context holds its one wait, the
// blocking pool's strand its handler and `end` both.
template <class Executor>
class WakeCheck {
 public:
  explicit WakeCheck(Executor executor) : executor_(executor), timer_(std::move(executor)) {}

  void arm() {
    timer_.expires_after(wake_check_period);
    timer_.async_wait([this](boost::system::error_code error) {
      if (!error && !ended_) arm();
    });
  }

  // A context is joined only once it has no work left, and the pending wait is work: the end
  // runs on the timer's executor, where a wait that already fired sees the flag and does not
  // re-arm.
  void end() {
    asio::post(executor_, [this] {
      ended_ = true;
      timer_.cancel();
    });
  }

 private:
  Executor executor_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>
      timer_;
  bool ended_ = false;  // on executor_ only
};

struct RuntimeParts {
  explicit RuntimeParts(RuntimeOptions const& options)
      : options(options), blocking(std::max<std::size_t>(1, options.blocking_threads)), work(io.get_executor()) {}
  // Tasks still listed hold executors of `io`: they let go of them before it goes.
  ~RuntimeParts() { tasks.release_all(io); }

  RuntimeOptions options;
  asio::io_context io;
  asio::thread_pool blocking;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Go before `io` and `blocking`: destroying a timer queues its cancelled wait in its context,
  // where it is dropped unrun. The workers' check ends with the workers' context stopped.
  WakeCheck<asio::io_context::executor_type> wake_check{io.get_executor()};
  WakeCheck<asio::strand<asio::thread_pool::executor_type>> blocking_wake_check{
      asio::make_strand(blocking.get_executor())};
  std::vector<std::thread> workers;
  TaskRegistry tasks;

  std::mutex stop_mutex;
  bool stopping = false;  // guarded by stop_mutex
};

// What runs when a task's body has ended, on the task's executor.
struct TaskEnd {
  std::shared_ptr<TaskCore> task;
  // The runtime, for a task on one of its own strands: those end on its workers, which it
  // joins before it goes.
  RuntimeParts* parts;
  // The runtime, for a task spawned on another executor, which may end after it has gone.
  std::weak_ptr<RuntimeParts> foreign;

  // The spawn connects its cancellation to the task's signal. Named here rather than bound
  // with bind_cancellation_slot: a handler with no executor of its own lets Asio's
  // cancellation handler (which lives in the task) keep no copy of the task's executor.
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return task->cancellation_slot(); }

  void operator()(std::exception_ptr failure) {
    task->finish(std::move(failure));
    if (parts) {
      parts->tasks.delist(*task);
    } else if (auto const held = foreign.lock()) {
      held->tasks.delist(*task);
    }
  }
};

namespace {

// The runtime whose worker or blocking thread this is, if any.
thread_local RuntimeParts const* current_parts = nullptr;

void name_this_thread(std::string const& name) {
  auto truncated = name.substr(0, 15);
  pthread_setname_np(pthread_self(), truncated.c_str());
}

// A blocking job's completion, waited on by the spawning coroutine.
struct BlockingWait final : WaitOwner {
  std::mutex mutex;
  WaitList waiters{mutex, this};

  void give_back(WaitNode&, Wakeups&) override {}
  void after_cancel(Wakeups&) override {}

  void complete(boost::system::error_code result) {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    if (waiters.empty()) return;  // the waiter was cancelled
    if (result) {
      // The job never ran: fail the wait as a cancellation would.
      waiters.fail(waiters.front(), result, wakeups);
      return;
    }
    waiters.grant_front(wakeups);
  }
};

// Owns a blocking job on its way through the pool. If the pool drops it unrun (the runtime
// stopped), the waiting coroutine is failed instead of left suspended for ever.
struct BlockingJob {
  std::shared_ptr<BlockingWait> wait;
  std::move_only_function<void()> job;
  bool ran = false;

  BlockingJob(std::shared_ptr<BlockingWait> wait, std::move_only_function<void()> job)
      : wait(std::move(wait)), job(std::move(job)) {}
  BlockingJob(BlockingJob&& other) noexcept
      : wait(std::move(other.wait)), job(std::move(other.job)), ran(std::exchange(other.ran, true)) {}
  BlockingJob(BlockingJob const&) = delete;
  ~BlockingJob() {
    if (!ran && wait) wait->complete(asio::error::operation_aborted);
  }

  void operator()() {
    ran = true;
    job();
    job = nullptr;  // what the job captured goes before the caller resumes
    wait->complete({});
  }
};

// A task spawned after `stop` began ends at once as aborted, without running.
void refuse(TaskCore& task) {
  task.abort();
  task.finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
}

// What a launch queues on the task's executor.
auto start(std::shared_ptr<TaskCore> const& task, asio::awaitable<void> body, RuntimeParts* parts,
           std::weak_ptr<RuntimeParts> foreign) {
  // The spawn itself runs on the task's executor: there Asio starts the body at once instead
  // of posting its first step once more, and a spawn from one of the workers stays on that
  // worker's own queue until the spawning handler returns, instead of waking another thread.
  return [end = TaskEnd{task, parts, std::move(foreign)}, body = std::move(body)]() mutable {
    auto* const core = end.task.get();
    // Before the spawn, which may end the task (and let go of the last reference to it) before
    // it returns. An abort from now on emits the signal in a handler posted to this executor,
    // so it cannot run before the spawn below has connected its slot.
    core->attach();
    asio::co_spawn(core->executor(), std::move(body), std::move(end));
  };
}

}  // namespace
}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : parts_(std::make_shared<detail::RuntimeParts>(options)) {
  parts_->wake_check.arm();
  parts_->blocking_wake_check.arm();
  auto count = std::max<std::size_t>(1, options.worker_threads);
  parts_->workers.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    parts_->workers.emplace_back([parts = parts_.get(), index] {
      detail::name_this_thread(parts->options.name + "-" + std::to_string(index));
      detail::current_parts = parts;
      parts->io.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(parts_->io); }

asio::io_context& Runtime::io_context() { return parts_->io; }

std::size_t Runtime::live_task_count() const { return parts_->tasks.count(); }

void Runtime::launch(std::shared_ptr<detail::TaskCore> const& task, asio::awaitable<void> body,
                     asio::any_io_executor executor) {
  bool const own = !executor;
  if (own) {
    // Queued on the strand itself, not through a type-erased copy of it.
    auto strand = asio::make_strand(parts_->io);
    task->set_executor(strand);
    if (!parts_->tasks.enlist(task)) return detail::refuse(*task);
    asio::defer(strand, detail::start(task, std::move(body), parts_.get(), {}));
    return;
  }
  task->set_executor(executor);
  if (!parts_->tasks.enlist(task)) return detail::refuse(*task);
  asio::defer(executor, detail::start(task, std::move(body), nullptr, parts_));
}

asio::awaitable<void> Runtime::run_blocking(std::move_only_function<void()> job) {
  auto wait = std::make_shared<detail::BlockingWait>();
  auto* pool = &parts_->blocking;
  auto const* name = &parts_->options.name;
  auto const* parts = parts_.get();
  co_await detail::suspend([&](detail::WaitNode& node) {
    {
      std::lock_guard lock(wait->mutex);
      wait->waiters.push(node);
    }
    asio::post(*pool, [name, parts, blocking = detail::BlockingJob(wait, std::move(job))]() mutable {
      thread_local bool named = false;
      if (!named) {
        detail::name_this_thread(*name + "-blk");
        named = true;
      }
      detail::current_parts = parts;
      blocking();
    });
    return false;
  });
}

void Runtime::require_outside() const {
  // Waiting on the runtime from one of its own threads would wait for ever.
  if (detail::current_parts == parts_.get())
    throw std::logic_error("block_on and stop must not be called on one of the runtime's own threads");
}

void Runtime::stop(std::chrono::milliseconds grace) {
  require_outside();
  {
    std::lock_guard lock(parts_->stop_mutex);
    if (parts_->stopping) return;
    parts_->stopping = true;
  }
  // Every task is either listed before its shard closes, and aborted here, or refused.
  auto running = parts_->tasks.close();
  for (auto& task : running) task->abort();
  running.clear();
  parts_->tasks.wait_drained(grace);
  parts_->work.reset();
  parts_->io.stop();
  for (auto& worker : parts_->workers)
    if (worker.joinable()) worker.join();
  parts_->blocking_wake_check.end();
  parts_->blocking.join();
}

}  // namespace quillop::runtime
