/*
 * Feeds a DebounceQueue invented instants and checks when each path leaves and in which batch. A
 * test calls note for each change, asks next_delivery when to wake, and hands an instant to
 * take_due, which gives back the events due by then. Time goes in as an argument, so nothing
 * sleeps and the expected instants are exact. Three settings interact: the debounce counts from a
 * path's last change, the optional maximum delay from its first undelivered one, and the optional
 * tick spaces one delivery from the next.
 */
#include "fs/debounce_queue.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quillop::fs {
namespace {

using namespace std::chrono_literals;
using TimePoint = DebounceQueue::TimePoint;

// Instants count from the clock's epoch; the nanosecond parameter takes the ms and s literals
// without a cast.
TimePoint at(std::chrono::nanoseconds offset) { return TimePoint{} + offset; }

// Keeps the order of the batch, so comparing the result checks the order of delivery too; the
// kinds are dropped.
std::vector<std::string> names(std::vector<FileEvent> const& events) {
  std::vector<std::string> out;
  for (auto const& event : events) out.push_back(event.path.string());
  return out;
}

// Runs the watcher thread's loop over the queue: wake when it says, take what is due.
// Answers the size of each batch; a wake-up that finds nothing due fails the test.
std::vector<std::size_t> drain(DebounceQueue& queue) {
  std::vector<std::size_t> batches;
  while (auto when = queue.next_delivery()) {
    auto const batch = queue.take_due(*when);
    // With nothing taken, the same wake-up could come back for ever, so the loop stops here.
    if (batch.empty()) {
      ADD_FAILURE() << "woke at " << when->time_since_epoch().count() << " for nothing";
      break;
    }
    batches.push_back(batch.size());
  }
  return batches;
}

TEST(DebounceQueue, APathLeavesOnceItHasBeenQuietForTheDebounce) {
  DebounceQueue queue(100ms, std::nullopt);
  queue.note("a", FileEventKind::modified, at(0ms));
  queue.note("b", FileEventKind::modified, at(30ms));
  // The second change moves "a" from 100 ms to 50 + 100 = 150 ms, behind "b" at 30 + 100 = 130 ms.
  queue.note("a", FileEventKind::modified, at(50ms));

  EXPECT_EQ(queue.next_delivery(), at(130ms));
  EXPECT_TRUE(queue.take_due(at(129ms)).empty());
  EXPECT_EQ(names(queue.take_due(at(130ms))), std::vector<std::string>{"b"});
  EXPECT_EQ(queue.next_delivery(), at(150ms));
  EXPECT_EQ(names(queue.take_due(at(150ms))), std::vector<std::string>{"a"});
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.next_delivery(), std::nullopt);
}

TEST(DebounceQueue, KeepsTheFirstChangeOrderAndMergesKinds) {
  struct Case {
    std::vector<FileEventKind> kinds;
    FileEventKind reported;
  };
  // The later kind replaces the earlier one, except that modified after created stays created.
  Case const cases[] = {
      {{FileEventKind::created, FileEventKind::modified}, FileEventKind::created},
      {{FileEventKind::modified, FileEventKind::removed}, FileEventKind::removed},
      {{FileEventKind::created, FileEventKind::removed}, FileEventKind::removed},
      {{FileEventKind::removed, FileEventKind::created}, FileEventKind::created},
      {{FileEventKind::renamed_from, FileEventKind::modified}, FileEventKind::modified},
  };
  for (auto const& c : cases) {
    DebounceQueue queue(10ms, std::nullopt);
    queue.note("first", FileEventKind::modified, at(0ms));
    for (auto kind : c.kinds) queue.note("merged", kind, at(1ms));
    queue.note("last", FileEventKind::modified, at(2ms));
    // At 1 s all three are past their 10 ms, so they leave in one batch, with "merged" once, at
    // the place of its first change.
    EXPECT_EQ(queue.take_due(at(1s)), (std::vector<FileEvent>{{"first", FileEventKind::modified},
                                                              {"merged", c.reported},
                                                              {"last", FileEventKind::modified}}));
  }
}

TEST(DebounceQueue, WithATickABurstOverASecondLeavesInAtMostTwoBatches) {
  // 1,000 files written evenly over one second, with the production debounce and tick.
  auto burst = [](DebounceQueue& queue) {
    for (int i = 0; i < 1000; ++i)
      queue.note("f" + std::to_string(i), FileEventKind::modified, at(i * 1ms));
  };
  DebounceQueue ticked(5s, 1250ms);
  burst(ticked);
  // The files fall due from 5,000 to 5,999 ms. The first wake-up takes f0 at 5,000 ms, the next
  // may come only at 6,250 ms, and by then the other 999 are due: two batches.
  auto const batches = drain(ticked);
  EXPECT_LE(batches.size(), 2u);
  // A small number of batches counts only if no file was lost on the way.
  EXPECT_EQ(std::accumulate(batches.begin(), batches.end(), std::size_t{0}), 1000u);

  DebounceQueue unticked(5s, std::nullopt);
  burst(unticked);
  // Without a tick the due times lie 1 ms apart, so each file gets a wake-up of its own.
  EXPECT_EQ(drain(unticked).size(), 1000u);
}

TEST(DebounceQueue, WithATickPathsThatFallDueMeanwhileLeaveTogether) {
  DebounceQueue queue(100ms, 200ms);
  queue.note("a", FileEventKind::modified, at(0ms));
  EXPECT_EQ(names(queue.take_due(at(100ms))), std::vector<std::string>{"a"});

  queue.note("b", FileEventKind::modified, at(110ms));
  queue.note("c", FileEventKind::modified, at(150ms));
  // Both are due by 250 ms, but one tick must pass after the delivery at 100 ms.
  EXPECT_EQ(queue.next_delivery(), at(300ms));
  // take_due keeps to the tick by itself: at 299 ms both paths have been quiet long enough, yet
  // nothing is handed out.
  EXPECT_TRUE(queue.take_due(at(299ms)).empty());
  EXPECT_EQ(names(queue.take_due(at(300ms))), (std::vector<std::string>{"b", "c"}));
}

TEST(DebounceQueue, WithATickALoneChangeAfterAQuietSpellIsNotHeldBack) {
  DebounceQueue queue(100ms, 200ms);
  queue.note("a", FileEventKind::modified, at(0ms));
  EXPECT_FALSE(queue.take_due(at(100ms)).empty());
  queue.note("b", FileEventKind::modified, at(1s));
  // The tick begun at 100 ms ran out at 300 ms, so the debounce alone decides: 1,000 + 100 ms.
  EXPECT_EQ(queue.next_delivery(), at(1100ms));
  EXPECT_EQ(names(queue.take_due(at(1100ms))), std::vector<std::string>{"b"});
}

TEST(DebounceQueue, AChangeWhileHeldBackStartsItsQuietTimeAgain) {
  DebounceQueue queue(100ms, 200ms);
  queue.note("a", FileEventKind::modified, at(0ms));
  EXPECT_FALSE(queue.take_due(at(100ms)).empty());
  queue.note("b", FileEventKind::modified, at(110ms));
  queue.note("b", FileEventKind::modified, at(290ms));
  // The later of two limits holds: the tick ends at 300 ms, but the change at 290 ms makes "b" due
  // only at 390 ms.
  EXPECT_EQ(queue.next_delivery(), at(390ms));
  EXPECT_TRUE(queue.take_due(at(300ms)).empty());
  EXPECT_EQ(names(queue.take_due(at(390ms))), std::vector<std::string>{"b"});
}

TEST(DebounceQueue, AMaximumDelayDeliversAPathThatNeverGoesQuiet) {
  // A session file appended every 2 s under a 5 s debounce: the quiet time never runs out.
  struct Case {
    std::optional<std::chrono::nanoseconds> max_delay;
    std::optional<std::chrono::nanoseconds> tick;
    std::vector<TimePoint> delivered;  // when "busy" left, over 12 s of appends
  };
  Case const cases[] = {
      {std::nullopt, std::nullopt, {}},
      {5s, std::nullopt, {at(5s), at(11s)}},
      {5s, 1250ms, {at(5s), at(11s)}},
      // A maximum delay longer than the debounce changes nothing for a quiet path.
      {20s, std::nullopt, {}},
  };
  for (auto const& c : cases) {
    DebounceQueue queue(5s, c.tick, c.max_delay);
    std::vector<TimePoint> delivered;
    for (auto now = at(0s); now <= at(12s); now += 1s) {
      // A delivery is looked for before the append of the same second. With a 5 s limit the append
      // at 0 s leaves at 5 s, the wait starts anew with the append at 6 s, and that one leaves at
      // 11 s.
      if (auto when = queue.next_delivery(); when && *when <= now) {
        auto const batch = queue.take_due(*when);
        if (!batch.empty()) delivered.push_back(*when);
      }
      if ((now - at(0s)) % 2s == 0s) queue.note("busy", FileEventKind::modified, now);
    }
    EXPECT_EQ(delivered, c.delivered) << (c.max_delay ? c.max_delay->count() : -1);
  }
}

TEST(DebounceQueue, AMaximumDelayCountsFromTheFirstChangeSinceTheLastDelivery) {
  DebounceQueue queue(100ms, std::nullopt, 300ms);
  queue.note("a", FileEventKind::modified, at(0ms));
  queue.note("a", FileEventKind::modified, at(80ms));
  queue.note("b", FileEventKind::modified, at(250ms));
  EXPECT_EQ(queue.next_delivery(), at(180ms));  // "a" went quiet before its maximum delay
  EXPECT_EQ(names(queue.take_due(at(180ms))), std::vector<std::string>{"a"});
  // The delivery at 180 ms ended the first wait of "a", so its maximum delay now counts from 200
  // ms, not from 0 ms.
  queue.note("a", FileEventKind::modified, at(200ms));
  queue.note("a", FileEventKind::modified, at(290ms));
  queue.note("b", FileEventKind::modified, at(340ms));
  queue.note("a", FileEventKind::modified, at(380ms));
  queue.note("b", FileEventKind::modified, at(430ms));
  queue.note("a", FileEventKind::modified, at(470ms));
  // "a" waits since 200 ms, "b" since 250 ms: each leaves at its own maximum delay.
  EXPECT_EQ(queue.next_delivery(), at(500ms));
  EXPECT_EQ(names(queue.take_due(at(500ms))), std::vector<std::string>{"a"});
  // For "b" the quiet time ends at 430 + 100 = 530 ms, ahead of 250 + 300 = 550 ms; the earlier of
  // the two is taken.
  EXPECT_EQ(queue.next_delivery(), at(530ms));
  EXPECT_EQ(names(queue.take_due(at(530ms))), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quillop::fs
