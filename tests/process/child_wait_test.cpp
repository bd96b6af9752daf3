/*
 * Checks that a coroutine can await a child's exit without blocking the thread that runs the
 * io_context. Each test spawns a child, lets a coroutine store the awaited status in a local
 * optional, and runs the context before looking at it. One child is still running when the wait
 * begins, the other has already ended.
 */
#include "process/child_wait.hpp"

#include "process/process_test_support.hpp"
#include "process/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace quillop::process {
namespace {

class ChildWait : public testing::ProcessTest {};

TEST_F(ChildWait, completes_with_the_exit_status_while_other_work_runs) {
  // The child lives for about 50 ms, room for several rounds of the 5 ms timer below.
  auto tree = spawn_process_group(
      SpawnOptions{.program = "/bin/sh", .arguments = {"/bin/sh", "-c", "sleep 0.05; exit 5"}}, timings_, clock_);
  ASSERT_TRUE(tree);
  boost::asio::io_context context;
  std::optional<std::expected<ExitStatus, std::error_code>> result;
  int ticks = 0;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> { result = co_await async_wait_for_exit(*tree); },
      boost::asio::detached);
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Ends once the status is in, leaving the context without work, so run_for returns early
        // instead of using its ten seconds.
        while (!result) {
          ++ticks;
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  context.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, (ExitStatus{ExitStatus::Kind::exited, 5}));
  EXPECT_GT(ticks, 1) << "the wait did not block the executor's thread";
  // The asynchronous wait does not use up the status; the owner can still ask for it.
  EXPECT_EQ(tree->try_wait().value(), **result);
}

TEST_F(ChildWait, a_child_that_already_exited_completes_at_once) {
  auto tree = spawn_process_group(SpawnOptions{.program = "/bin/true"}, timings_, clock_);
  ASSERT_TRUE(tree);
  // Makes sure the exit lies in the past before the asynchronous wait starts.
  ASSERT_TRUE(tree->wait());
  boost::asio::io_context context;
  std::optional<std::expected<ExitStatus, std::error_code>> result;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> { result = co_await async_wait_for_exit(*tree); },
      boost::asio::detached);
  context.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result && result->has_value());
  EXPECT_TRUE((*result)->success());
}

}  // namespace
}  // namespace quillop::process
