/*
 * Runs the bounded queue, oneshot, watch and broadcast channels through coroutines on the
 * fixture's runtime, with the test thread sending, dropping ends or moving a manual clock. An end
 * is dropped by moving it into a local in a nested block, whose closing brace destroys it. Several
 * tests first let a task reach its wait, by polling with eventually or by a short sleep, so that
 * the event under test meets a parked task. Joining a task gives an outer result for the task
 * itself, with the channel's own result inside it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime_test_support.hpp"
#include "runtime/watch.hpp"

namespace quillop::runtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::RuntimeTest;

// Adds nothing to RuntimeTest, which supplies runtime_; it gives these tests a suite name of their
// own.
class ChannelTest : public RuntimeTest {};

// The value comes back in the error, so a caller can retry or drop a message that was not
// accepted.
TEST_F(ChannelTest, try_send_tells_full_from_closed_and_hands_the_value_back) {
  auto [sender, receiver] = channel<std::string>(1);
  EXPECT_TRUE(sender.try_send("a").has_value());
  auto full = sender.try_send("b");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "b");

  // "a" still fills the single slot here, so the next try_send meets a channel that is both full
  // and closed, and closed must win.
  receiver.close();
  auto closed = sender.try_send("c");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "c");
  // What was buffered before the close stays readable.
  EXPECT_EQ(receiver.try_recv().value(), "a");
}

TEST_F(ChannelTest, recv_drains_then_reports_the_end_once_every_sender_is_gone) {
  auto [sender, receiver] = channel<int>(4);
  // A copy is a sender in its own right, so the channel ends only after both have been dropped.
  auto second = sender;
  ASSERT_TRUE(sender.try_send(1).has_value());
  ASSERT_TRUE(second.try_send(2).has_value());
  { auto drop = std::move(sender); }
  { auto drop = std::move(second); }
  auto received = runtime_.block_on([](Receiver<int>& receiver) -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    while (auto item = co_await receiver.recv()) items.push_back(*item);
    co_return items;
  }(receiver));
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
  // With the buffer empty and no sender left, the answer is closed, since nothing more can arrive.
  EXPECT_EQ(receiver.try_recv().error(), TryRecvError::closed);
}

// The single slot is taken by 0, so the sends of 1, 2 and 3 all park. Receiving 0 makes room for
// 1, then 1 for 2, and the items come out as 0, 1, 2, 3.
TEST_F(ChannelTest, send_waits_for_room_and_senders_keep_their_order) {
  auto [sender, receiver] = channel<int>(1);
  ASSERT_TRUE(sender.try_send(0).has_value());
  std::vector<JoinHandle<bool>> senders;
  for (int value = 1; value <= 3; ++value) {
    // The lambda captures nothing and takes its needs as parameters, because the lambda object is
    // gone once this statement ends, while by-value parameters live in the coroutine frame. The
    // task's own sender copy goes with that frame, which lets the receive loop below reach its
    // end.
    senders.push_back(runtime_.spawn([](Sender<int> sender, int value) -> asio::awaitable<bool> {
      auto sent = co_await sender.send(value);
      co_return sent.has_value();
    }(sender, value)));
    // Wait until this sender is parked before starting the next, to fix the order.
    ASSERT_TRUE(eventually([&] { return receiver.waiting_senders() == static_cast<size_t>(value); }));
    EXPECT_FALSE(senders.back().is_finished());
  }
  { auto drop = std::move(sender); }
  auto received = runtime_.block_on([](Receiver<int>& receiver) -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    while (auto item = co_await receiver.recv()) items.push_back(*item);
    co_return items;
  }(receiver));
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3}));
  for (auto& handle : senders) EXPECT_TRUE(runtime_.block_on(handle.join()).value());
}

TEST_F(ChannelTest, a_waiting_send_gets_its_value_back_when_the_receiver_goes) {
  auto [sender, receiver] = channel<int>(1);
  ASSERT_TRUE(sender.try_send(1).has_value());
  auto blocked = runtime_.spawn([](Sender<int> sender) -> asio::awaitable<std::expected<void, int>> {
    co_return co_await sender.send(2);
  }(sender));
  // Gives the send time to park on the full channel, so that dropping the receiver has a waiter to
  // wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  { auto drop = std::move(receiver); }
  // The outer result says whether the task finished, the inner one whether the send did. The inner
  // error is the unsent 2, not the 1 that was already buffered.
  auto result = runtime_.block_on(blocked.join());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), 2);
}

// The log writer's wait: the next item or the flush deadline, whichever comes first. Items
// race the deadline on every round; each must be received exactly once.
TEST_F(ChannelTest, recv_until_never_loses_an_item_to_the_deadline) {
  // Values run from 0 to 1999 in order, so a lost, repeated or reordered item makes the final
  // comparison fail. The channel holds far fewer, so the producer cannot simply queue them all
  // ahead of the consumer.
  constexpr int items = 2000;
  auto [sender, receiver] = channel<int>(8);
  auto clock = std::make_shared<ManualClock>();
  auto timeouts = std::make_shared<std::atomic<int>>(0);
  auto consumer = runtime_.spawn([](Receiver<int> receiver, std::shared_ptr<ManualClock> clock,
                                    std::shared_ptr<std::atomic<int>> timeouts) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      // The deadline is a point on the clock, so it is computed anew in each round. One 1 ms tick
      // is enough to reach it, which keeps the race tight.
      auto next = co_await receiver.recv_until(*clock, clock->now() + std::chrono::milliseconds(1));
      if (next) {
        got.push_back(*next);
      } else if (next.error() == RecvUntilError::timed_out) {
        timeouts->fetch_add(1);
      } else {
        // An error other than a timeout ends the loop, which happens once the producer's sender is
        // gone and the buffer is drained.
        break;
      }
    }
    co_return got;
  }(std::move(receiver), clock, timeouts));
  // The deadline fires at least once before the first item, whatever the machine's load, so
  // a receive that timed out is always followed by receives that must still see every item.
  while (timeouts->load() == 0) {
    clock->advance(std::chrono::milliseconds(1));
    std::this_thread::yield();
  }
  auto ticker = std::make_shared<std::atomic<bool>>(true);
  // A separate thread moves the clock because the test thread is about to block in block_on.
  std::thread advancer([&] {
    while (ticker->load()) {
      clock->advance(std::chrono::milliseconds(1));
      std::this_thread::yield();
    }
  });
  // The sender is moved in, leaving no other sender, so the end of this task is what closes the
  // channel.
  auto producer = runtime_.spawn([](Sender<int> sender) -> asio::awaitable<void> {
    for (int value = 0; value < items; ++value) (void)co_await sender.send(value);
  }(std::move(sender)));
  ASSERT_TRUE(runtime_.block_on(producer.join()).has_value());
  // The consumer is joined while the clock still ticks, so the last buffered items race the
  // deadline too.
  auto result = runtime_.block_on(consumer.join());
  *ticker = false;
  // The thread uses locals of this test by reference and must end before they do. Destroying a
  // std::thread that is still joinable would terminate the program.
  advancer.join();
  ASSERT_TRUE(result.has_value());
  std::vector<int> expected(items);
  for (int value = 0; value < items; ++value) expected[value] = value;
  EXPECT_EQ(*result, expected);
}

TEST_F(ChannelTest, recv_until_times_out_on_the_manual_clock) {
  auto [sender, receiver] = channel<int>(1);
  ManualClock clock;
  auto waiting = runtime_.spawn([](Receiver<int>& receiver, ManualClock& clock) -> asio::awaitable<bool> {
    // The second argument is an absolute time on the clock, not a duration: 99 ms leaves the
    // receive waiting, and the next 1 ms reaches the deadline.
    auto next = co_await receiver.recv_until(clock, std::chrono::milliseconds(100));
    co_return !next && next.error() == RecvUntilError::timed_out;
  }(receiver, clock));
  // Waits for the sleeper to register, so the clock moves only once the receive is really waiting.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  clock.advance(std::chrono::milliseconds(99));
  // A receive that woke too early would have time to finish here and be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(runtime_.block_on(waiting.join()).value());
  // An item sent now is still there for the next receive.
  ASSERT_TRUE(sender.try_send(7).has_value());
  EXPECT_EQ(receiver.try_recv().value(), 7);
}

TEST_F(ChannelTest, oneshot_delivers_once_and_a_dropped_sender_closes) {
  {
    auto [sender, receiver] = oneshot<std::string>();
    auto waiting = runtime_.spawn([](OneshotReceiver<std::string> receiver) -> asio::awaitable<std::expected<std::string, Closed>> {
      co_return co_await receiver.recv();
    }(std::move(receiver)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Sending needs an rvalue, which marks the sender as used up by its one message.
    EXPECT_TRUE(std::move(sender).send("done").has_value());
    EXPECT_EQ(runtime_.block_on(waiting.join()).value().value(), "done");
  }
  {
    auto [sender, receiver] = oneshot<int>();
    auto waiting = runtime_.spawn([](OneshotReceiver<int> receiver) -> asio::awaitable<std::expected<int, Closed>> {
      co_return co_await receiver.recv();
    }(std::move(receiver)));
    { auto drop = std::move(sender); }
    auto result = runtime_.block_on(waiting.join());
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
  }
  {
    auto [sender, receiver] = oneshot<int>();
    { auto drop = std::move(receiver); }
    // With the receiver gone the value is handed back, so 5 is found in the error.
    auto refused = std::move(sender).send(5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), 5);
  }
}

TEST_F(ChannelTest, watch_shows_the_latest_value_and_changed_waits_for_a_newer_one) {
  auto [sender, receiver] = watch<int>(1);
  EXPECT_EQ(*receiver.borrow(), 1);
  // The initial value counts as already seen, so a new receiver reports no change.
  EXPECT_FALSE(receiver.has_changed());
  sender.send(2);
  sender.send(3);
  EXPECT_TRUE(receiver.has_changed());
  auto seen = runtime_.block_on([](WatchReceiver<int>& receiver) -> asio::awaitable<int> {
    // Returns without a further send, since 3 is newer than what this receiver has seen. It also
    // marks 3 as seen, which is why has_changed is false afterwards.
    auto changed = co_await receiver.changed();
    EXPECT_TRUE(changed.has_value());
    co_return *receiver.borrow();
  }(receiver));
  EXPECT_EQ(seen, 3) << "intermediate values are not queued";
  EXPECT_FALSE(receiver.has_changed());

  // The copy starts out having seen 3, so its first wait ends with 4 and its second with the
  // closing of the channel.
  auto waiting = runtime_.spawn([](WatchReceiver<int> receiver) -> asio::awaitable<std::pair<bool, int>> {
    auto first = co_await receiver.changed();
    int value = *receiver.borrow();
    auto second = co_await receiver.changed();
    co_return std::pair{first.has_value() && !second.has_value(), value};
  }(receiver));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  sender.send(4);
  ASSERT_TRUE(eventually([&] { return *receiver.borrow() == 4; }));
  // Gives the task time to take 4 and wait again before the sender goes, so that the closing meets
  // its second wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  { auto drop = std::move(sender); }
  auto result = runtime_.block_on(waiting.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->first) << "a change, then closed";
  EXPECT_EQ(result->second, 4);
}

// With room for two messages, sending 1 to 5 leaves 4 and 5. The send does not wait for slow
// receivers; it overwrites the oldest message and the receiver learns of the gap later.
TEST_F(ChannelTest, broadcast_tells_a_slow_receiver_how_many_it_missed) {
  auto [sender, fast] = broadcast<int>(2);
  auto slow = sender.subscribe();
  for (int value = 1; value <= 5; ++value) {
    // The result is the number of receivers, here fast and slow, whether or not they keep up.
    EXPECT_EQ(sender.send(value), 2u);
    if (value <= 2) {
      EXPECT_EQ(fast.try_recv().value(), value);
    }
  }
  // Retained: 4 and 5. The slow one missed 1, 2 and 3.
  auto lagged = slow.try_recv();
  ASSERT_FALSE(lagged.has_value());
  EXPECT_TRUE(lagged.error().is_lagged());
  EXPECT_EQ(lagged.error().missed, 3u);
  // The lag is reported once and moves the receiver to the oldest retained message, so reading
  // resumes at 4.
  EXPECT_EQ(slow.try_recv().value(), 4);
  EXPECT_EQ(slow.try_recv().value(), 5);
  EXPECT_EQ(slow.try_recv().error().kind, BroadcastRecvError::Kind::empty);
  // The fast one missed only 3.
  EXPECT_EQ(fast.try_recv().error().missed, 1u);

  // This receiver has already read 4 and 5, so 6 is the first message it can see. The sender is
  // dropped right after sending 6, yet the buffered message must still arrive before closed is
  // reported.
  auto waiting = runtime_.spawn([](BroadcastReceiver<int> receiver) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto next = co_await receiver.recv();
      if (!next) {
        EXPECT_EQ(next.error().kind, BroadcastRecvError::Kind::closed);
        break;
      }
      seen.push_back(*next);
    }
    co_return seen;
  }(std::move(slow)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  sender.send(6);
  { auto drop = std::move(sender); }
  EXPECT_EQ(runtime_.block_on(waiting.join()).value(), (std::vector<int>{6}));
}

}  // namespace
}  // namespace quillop::runtime
