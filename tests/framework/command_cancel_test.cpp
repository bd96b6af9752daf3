// The exit's cancellation of running command bodies: every running body, wherever it runs,
// sees its flag set; the set counts a body until it has returned; a call that comes after
// the set is closed is refused without running.
#include "framework/command.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/sidecar_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/json.hpp>

namespace quillop::framework {
namespace {

// Both bodies and the test thread use these, hence the atomics. As globals they keep their values
// between runs in one process, so the test resets them first.
std::atomic<int> bodies_run = 0;
std::atomic<bool> blocking_started = false;

// Works until its flag is set, as a copy loop does between items.
CommandResult work_until_cancelled(CommandCall const& call) {
  ++bodies_run;
  blocking_started = true;
  blocking_started.notify_all();
  // Blocks until the flag is no longer false, so whoever sets it must also notify. With no flag
  // the body skips the wait instead of dereferencing null.
  if (call.cancel) call.cancel->wait(false);
  return boost::json::value(call.cancelled() ? "stopped" : "ran out");
}

// Points at a `Notify` local to the test. It must be set before the task is dispatched, because
// the coroutine dereferences it, and is cleared before that local goes away.
runtime::Notify* task_release = nullptr;

boost::asio::awaitable<CommandResult> await_then_look(CommandCall call) {
  ++bodies_run;
  // Setting the flag does not end this await; the body looks at the flag only once the test
  // releases it.
  co_await task_release->notified();
  co_return boost::json::value(call.cancelled() ? "stopped" : "finished");
}

// Member order matters: `future` is initialised from `promise`. The resolver captures `this`, so
// the object must stay in place until the answer has arrived, and a second answer would make
// `set_value` throw.
struct Answered {
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  Invocation invocation(std::string command) {
    return Invocation{std::move(command), boost::json::object(),
                      Resolver([this](Answer answer) { promise.set_value(std::move(answer)); }), "main"};
  }
};

using test_support::eventually;

TEST(CommandCancel, the_exit_sets_every_running_bodys_flag_and_refuses_later_calls) {
  runtime::Runtime runtime;
  test_support::CommandHarness harness(runtime);
  runtime::Notify release;
  task_release = &release;
  bodies_run = 0;
  blocking_started = false;
  auto& running = harness.app().running_commands();
  Command const blocking = on_blocking_pool("work", &work_until_cancelled);
  Command const task = as_runtime_task("await", &await_then_look);

  Answered blocking_answer;
  auto blocking_call = blocking_answer.invocation("work");
  dispatch(blocking, harness.app(), blocking_call);
  Answered task_answer;
  auto task_call = task_answer.invocation("await");
  dispatch(task, harness.app(), task_call);
  blocking_started.wait(false);
  // The wait above covers just the blocking body; the task's start is polled for, so that both are
  // inside their bodies when the flags are set.
  ASSERT_TRUE(eventually([&] { return bodies_run.load() == 2; }));
  EXPECT_EQ(running.running(), 2u);
  EXPECT_FALSE(running.closed());

  EXPECT_EQ(running.cancel_all(), 2u);
  EXPECT_TRUE(running.closed());
  auto stopped = blocking_answer.future.get();
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, "stopped");
  EXPECT_TRUE(eventually([&] { return running.running() == 1; })) << "the task still awaits, so it still counts";
  release.notify_one();
  auto finished = task_answer.future.get();
  EXPECT_EQ(finished.value, "stopped") << "a task sees its flag after its await";
  EXPECT_TRUE(eventually([&] { return running.running() == 0; }));

  for (auto const* command : {&blocking, &task}) {
    Answered refused;
    auto call = refused.invocation(std::string(command->name));
    dispatch(*command, harness.app(), call);
    // A refused call must still be answered: without an answer `get()` would wait forever.
    auto answer = refused.future.get();
    EXPECT_FALSE(answer.ok) << command->name;
    EXPECT_EQ(answer.value, boost::json::value(kQuittingText)) << command->name;
  }
  EXPECT_EQ(bodies_run.load(), 2) << "a refused call runs no body";
  EXPECT_EQ(running.cancel_all(), 0u);
  task_release = nullptr;
}

}  // namespace
}  // namespace quillop::framework
