#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/task_control.hpp"

namespace quillop::runtime {

namespace asio = boost::asio;

namespace detail {

struct RuntimeParts {
  explicit RuntimeParts(RuntimeOptions const& options)
      : options(options), blocking(std::max<std::size_t>(1, options.blocking_threads)), work(io.get_executor()) {}

  RuntimeOptions options;
  asio::io_context io;
  asio::thread_pool blocking;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;

  mutable std::mutex tasks_mutex;
  std::condition_variable tasks_changed;
  // Guarded by tasks_mutex.
  bool stopping = false;
  bool stopped = false;
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> live;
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

}  // namespace
}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : parts_(std::make_shared<detail::RuntimeParts>(options)) {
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

std::size_t Runtime::live_task_count() const {
  std::lock_guard lock(parts_->tasks_mutex);
  return parts_->live.size();
}

void Runtime::launch(std::shared_ptr<detail::TaskCore> task, asio::awaitable<void> body,
                     asio::any_io_executor executor) {
  {
    std::lock_guard lock(parts_->tasks_mutex);
    if (parts_->stopping) {
      task->abort();
      task->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
      return;
    }
    parts_->live.emplace(task.get(), task);
  }
  auto control = std::make_shared<detail::TaskControl>();
  control->executor = executor ? std::move(executor) : asio::make_strand(parts_->io);
  executor = control->executor;
  // The spawn itself runs on the task's strand: there Asio starts the body at once instead
  // of posting its first step once more, and a spawn from one of the workers stays on that
  // worker's own queue until the spawning handler returns, instead of waking another thread.
  auto start = [task = std::move(task), parts = std::weak_ptr(parts_), control = std::move(control),
                body = std::move(body)]() mutable {
    auto executor = control->executor;
    auto& signal = control->signal;
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(signal.slot(), [task, parts, control](std::exception_ptr failure) mutable {
                     task->finish(std::move(failure));
                     // A task on another context may end after the runtime has gone.
                     if (auto const held = parts.lock()) {
                       {
                         std::lock_guard lock(held->tasks_mutex);
                         held->live.erase(task.get());
                       }
                       held->tasks_changed.notify_all();
                     }
                     // The control (the strand and the signal the spawn's slot lives in) goes
                     // with this handler. Asio dispatches the handler last thing in the
                     // spawned coroutine's frame, which touches the slot no more; a handle
                     // that outlives the runtime then holds no executor of it.
                     (void)control;
                   }));
    // Only now: an abort must not emit the signal before the spawn has connected its slot.
    task->attach(control);
  };
  asio::defer(executor, std::move(start));
}

asio::awaitable<void> Runtime::run_blocking(std::move_only_function<void()> job) {
  auto wait = std::make_shared<detail::BlockingWait>();
  auto* pool = &parts_->blocking;
  auto const* name = &parts_->options.name;
  auto const* parts = parts_.get();
  co_await detail::suspend(std::make_shared<detail::WaitNode>(), [&](detail::WaitNodePtr const& node) {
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
  std::vector<std::shared_ptr<detail::TaskCore>> running;
  {
    std::lock_guard lock(parts_->tasks_mutex);
    if (parts_->stopping) return;
    parts_->stopping = true;
    for (auto& [key, weak] : parts_->live)
      if (auto task = weak.lock()) running.push_back(std::move(task));
  }
  for (auto& task : running) task->abort();
  running.clear();
  {
    std::unique_lock lock(parts_->tasks_mutex);
    parts_->tasks_changed.wait_for(lock, grace, [this] { return parts_->live.empty(); });
  }
  parts_->work.reset();
  parts_->io.stop();
  for (auto& worker : parts_->workers)
    if (worker.joinable()) worker.join();
  parts_->blocking.join();
}

}  // namespace quillop::runtime
