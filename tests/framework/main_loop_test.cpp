#include "framework/main_loop.hpp"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillop::framework {
namespace {

bool readable(int descriptor) {
  pollfd poller{descriptor, POLLIN, 0};
  return ::poll(&poller, 1, 0) == 1;
}

TEST(MainLoopDrain, the_descriptor_wakes_for_work_and_each_turn_runs_what_was_queued_then) {
  MainLoop loop;
  std::vector<int> ran;
  loop.post([&] { ran.push_back(1); });
  int descriptor = loop.wakeup_descriptor();
  ASSERT_GE(descriptor, 0);
  // Work queued before the descriptor existed still wakes the toolkit's loop.
  EXPECT_TRUE(readable(descriptor));
  loop.bind_main_thread();
  loop.post([&] {
    ran.push_back(2);
    EXPECT_TRUE(loop.is_main_thread());
    loop.post([&] { ran.push_back(3); });
  });
  EXPECT_TRUE(loop.run_pending());
  // What the turn posted waits for the next turn, and the descriptor says so.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(readable(descriptor));
  EXPECT_TRUE(loop.run_pending());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(readable(descriptor));
  loop.unbind_main_thread();
}

TEST(MainLoopDrain, a_stop_from_another_thread_wakes_the_loop_and_queued_work_still_runs) {
  MainLoop loop;
  int descriptor = loop.wakeup_descriptor();
  loop.bind_main_thread();
  bool ran = false;
  std::thread other([&] {
    loop.post([&] { ran = true; });
    loop.stop();
    loop.post([] { ADD_FAILURE() << "work posted after the stop ran"; });
  });
  other.join();
  EXPECT_TRUE(readable(descriptor));
  EXPECT_FALSE(loop.run_pending());
  EXPECT_TRUE(ran);
  loop.unbind_main_thread();
  EXPECT_FALSE(loop.is_main_thread());
}

// Whether or not `run` watches the queue after an item, work posted from another thread then runs
// in order and a stop ends the loop: a watch far longer than any test ends at the post or the
// stop, not at its own end (a watch that missed either would hang here).
TEST(MainLoopRun, runs_work_posted_while_it_watches_and_a_stop_ends_the_watch) {
  using namespace std::chrono_literals;
  for (auto const watch : {std::chrono::microseconds(0), std::chrono::microseconds(24h)}) {
    SCOPED_TRACE(watch.count());
    MainLoop loop(watch);
    std::vector<int> ran;
    std::atomic<int> count = 0;
    auto record = [&](int item) {
      ran.push_back(item);
      EXPECT_TRUE(loop.is_main_thread());
      count.fetch_add(1);
      count.notify_all();
    };
    auto wait_for = [&](int items) {
      for (int seen = count.load(); seen < items; seen = count.load()) count.wait(seen);
    };
    std::thread main([&] { loop.run(); });
    loop.post([&] { record(1); });
    wait_for(1);
    // The loop has run an item: it now watches (or sleeps), and the next post still reaches it.
    loop.post([&] { record(2); });
    wait_for(2);
    loop.post([&] { record(3); });
    loop.post([&] { record(4); });
    wait_for(4);
    loop.stop();
    main.join();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  }
}

}  // namespace
}  // namespace quillop::framework
