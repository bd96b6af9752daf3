// The event-stream relay's task against a live stream of a local fake, its silence measured
// on a manual clock.
#include "framework/outflow.hpp"
#include "net/http_client.hpp"
#include "net/relay_fakes_support.hpp"
#include "net/sse_proxy.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillop::net::sse_live_tests {
namespace {

using namespace std::chrono_literals;
using test_fakes::FakeOrigin;
using test_fakes::FakeReply;
using test_fakes::SeenRequest;

// Polls a condition that becomes true at once on a healthy machine; bounds a hang only.
bool eventually(std::function<bool()> const& condition) {
  auto const deadline = std::chrono::steady_clock::now() + test_fakes::kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

struct Emitted {
  std::string name;
  std::string payload;
  friend bool operator==(Emitted const&, Emitted const&) = default;
};

class SseRelayLive : public ::testing::Test {
 protected:
  SseRelayLive()
      : origin_([](SeenRequest const&) {
          return FakeReply{.headers = {"Content-Type: text/event-stream"},
                           .body = ": keep-alive\n\n",
                           .stream = true};
        }) {
    state_ = std::make_shared<SseProxyState>(
        runtime_, client_, clock_, timings_,
        // Notified under the lock: the destructor's taking of the lock then orders every
        // notification before the condition variable goes.
        [this](std::string name, std::string payload) {
          std::lock_guard lock(mutex_);
          emitted_.push_back({std::move(name), std::move(payload)});
          changed_.notify_all();
          return true;
        },
        [this](boost::json::object const& record) {
          std::lock_guard lock(mutex_);
          submitted_.push_back(record);
          changed_.notify_all();
        },
        [this] { return outflow_.room(); });
  }
  // An aborted task ends at its next wait, on a worker; the clock, the client and the
  // emitter's fixture must outlive it. Each task holds the state until its frame is gone.
  ~SseRelayLive() override {
    runtime_.block_on(state_->stop_all());
    EXPECT_TRUE(eventually([&] { return state_.use_count() == 1; }));
    // The count is read without ordering; the lock orders the tasks' last notifications
    // before the members go.
    std::lock_guard lock(mutex_);
  }

  void start(std::string const& tab, std::string const& target = "/api/events") {
    runtime_.block_on(state_->start(origin_.url(target), tab));
  }
  std::optional<std::uint64_t> generation(std::string const& tab) {
    return runtime_.block_on(state_->generation_of(tab));
  }
  // Waits for the `count`-th emitted event and answers them all.
  std::vector<Emitted> wait_emitted(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test_fakes::kPatience, [&] { return emitted_.size() >= count; });
    return emitted_;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // The task sleeps on the clock again, waiting for the next piece of the stream.
  void wait_for_the_silence_timer() {
    ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() == 1; }));
  }

  runtime::ManualClock clock_;
  framework::Outflow outflow_;  // stands for the bridge's clients
  runtime::Runtime runtime_;
  Timings const timings_{};
  HttpClient client_{runtime_.io_context()};
  FakeOrigin origin_;
  std::shared_ptr<SseProxyState> state_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;                // guarded by mutex_
  std::vector<boost::json::object> submitted_;  // guarded by mutex_
};

TEST_F(SseRelayLive, relays_events_as_they_arrive_and_hands_a_turns_end_to_the_seam_once) {
  start("t");
  ASSERT_TRUE(origin_.wait_for_streams(1));
  origin_.push("event: chat:message-delta\ndata: {\"text\":\"hi\"}\n\nevent: chat:mess");
  origin_.push("age-complete\r\ndata: {\"completionTerminal\":{\"turnId\":\"t1\"}}\r\n\r\n");
  auto const seen = wait_emitted(2);
  EXPECT_EQ(seen, (std::vector<Emitted>{{"sse:t:chat:message-delta", R"({"text":"hi"})"},
                                        {"sse:t:chat:message-complete",
                                         R"({"completionTerminal":{"turnId":"t1"}})"}}));
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, test_fakes::kPatience, [&] { return !submitted_.empty(); }));
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_EQ(submitted_[0].at("turnId").as_string(), "t1");
}

TEST_F(SseRelayLive, silence_up_to_the_limit_is_allowed_and_at_the_limit_ends_with_one_error) {
  start("t");
  ASSERT_TRUE(origin_.wait_for_streams(1));
  origin_.push("data: 1\n\n");
  ASSERT_EQ(wait_emitted(1).size(), 1u);
  wait_for_the_silence_timer();
  clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.sse_read_timeout) -
                 1ms);
  origin_.push("data: 2\n\n");
  ASSERT_EQ(wait_emitted(2).size(), 2u);
  wait_for_the_silence_timer();
  clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.sse_read_timeout));
  auto const seen = wait_emitted(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].name, "sse:t:error");
  EXPECT_TRUE(seen[2].payload.starts_with("[sse-proxy] Tab t stream error after "))
      << seen[2].payload;
  EXPECT_TRUE(seen[2].payload.ends_with(" chunks: no data from the peer for 60000 ms"))
      << seen[2].payload;
  // The error is emitted under the map's lock with the entry's removal: whoever reacts to it
  // finds the tab free.
  EXPECT_EQ(generation("t"), std::nullopt);
  // A start on the error opens a new connection.
  start("t");
  ASSERT_TRUE(origin_.wait_for_streams(2));
  EXPECT_EQ(origin_.accepted(), 2u);
  origin_.push("data: again\n\n");
  EXPECT_EQ(wait_emitted(4).back(), (Emitted{"sse:t:message", "again"}));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](auto const& e) { return e.name == "sse:t:error"; }),
            1);
}

TEST_F(SseRelayLive, a_second_start_of_a_running_tab_opens_no_connection) {
  start("t");
  ASSERT_TRUE(origin_.wait_for_streams(1));
  origin_.push("data: first\n\n");
  ASSERT_EQ(wait_emitted(1).size(), 1u);
  auto const first = generation("t");
  start("t", "/api/other-events");
  EXPECT_EQ(generation("t"), first);
  origin_.push("data: second\n\n");
  EXPECT_EQ(wait_emitted(2),
            (std::vector<Emitted>{{"sse:t:message", "first"}, {"sse:t:message", "second"}}));
  EXPECT_EQ(origin_.accepted(), 1u);
  EXPECT_EQ(origin_.requests().size(), 1u);
}

TEST_F(SseRelayLive, a_stopped_tab_emits_nothing_more) {
  start("a");
  ASSERT_TRUE(origin_.wait_for_streams(1));
  auto const stopped = generation("a");
  runtime_.block_on(state_->stop("a"));
  EXPECT_EQ(generation("a"), std::nullopt);
  start("b");
  ASSERT_TRUE(origin_.wait_for_streams(2));
  EXPECT_GT(generation("b"), stopped);
  origin_.push("data: after\n\n");
  EXPECT_EQ(wait_emitted(1), (std::vector<Emitted>{{"sse:b:message", "after"}}));
  origin_.end_streams();
  // The stream's normal end is no event of its own.
  ASSERT_TRUE(eventually([&] { return !generation("b").has_value(); }));
  EXPECT_EQ(emitted(), (std::vector<Emitted>{{"sse:b:message", "after"}}));
}

// One 20 MiB event of 1 MiB data lines: none of it reaches the interface, one error event
// says what was dropped, and the stream goes on with the next events as they are.
TEST_F(SseRelayLive, an_event_past_the_cap_is_dropped_whole_with_one_error_and_the_stream_goes_on) {
  start("t");
  ASSERT_TRUE(origin_.wait_for_streams(1));
  origin_.push("data: before\n\n");
  std::string const line = "data: " + std::string(1024 * 1024, 'z');
  for (int i = 0; i < 20; ++i) origin_.push(line + (i == 19 ? "\n\n" : "\n"));
  origin_.push("event: chat:message-delta\ndata: after\n\n");
  auto const seen = wait_emitted(3);
  auto const dropped = 20 * (line.size() + 1) - 1;
  EXPECT_EQ(seen, (std::vector<Emitted>{
                      {"sse:t:message", "before"},
                      {"sse:t:error", fmt::format("[sse-proxy] Tab t dropped an oversized event of {} bytes "
                                                  "(8388608B cap)",
                                                  dropped)},
                      {"sse:t:chat:message-delta", "after"},
                  }));
  EXPECT_TRUE(generation("t").has_value()) << "the stream is still relayed";
  origin_.push("data: later\n\n");
  EXPECT_EQ(wait_emitted(4).back(), (Emitted{"sse:t:message", "later"}));
}

// While a consumer is congested the relay reads nothing more: no piece is taken and no
// silence is counted (it waits for room, not for data); once relieved, what waited arrives.
TEST_F(SseRelayLive, a_congested_consumer_holds_the_stream_back_until_it_is_relieved) {
  start("t");
  ASSERT_TRUE(origin_.wait_for_streams(1));
  origin_.push("data: 0\n\n");
  ASSERT_EQ(wait_emitted(1).size(), 1u);
  wait_for_the_silence_timer();
  outflow_.congest();
  origin_.push("data: 1\n\n");
  ASSERT_EQ(wait_emitted(2).size(), 2u) << "the piece already awaited is taken";
  ASSERT_TRUE(eventually([&] { return clock_.sleeper_count() == 0; }));
  origin_.push("data: 2\n\n");
  // Well past the silence limit: a relay that waited for data would have ended with an error.
  clock_.advance(2 * std::chrono::duration_cast<std::chrono::milliseconds>(timings_.sse_read_timeout));
  EXPECT_EQ(clock_.sleeper_count(), 0u);
  outflow_.relieve();
  EXPECT_EQ(wait_emitted(3), (std::vector<Emitted>{
                                 {"sse:t:message", "0"}, {"sse:t:message", "1"}, {"sse:t:message", "2"}}));
  wait_for_the_silence_timer();
  EXPECT_EQ(emitted().size(), 3u) << "no error: the wait for room counted no silence";
}

}  // namespace
}  // namespace quillop::net::sse_live_tests
